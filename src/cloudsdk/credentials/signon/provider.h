#pragma once
// Credentials from a sign-on session: the provider reads the sign-on access token from the
// cache file that the sign-on tool keeps under the user's home directory and trades it for the
// temporary credentials of a role in an account (GetRoleCredentials of the sign-on portal,
// cloudsdk/onesign). It only reads the cache file, never writes it and never renews the access
// token: an expired token makes every retrieval fail until the file holds a valid one.
//
// The cache file: "<HOME>/.zanth/onesign/cache/<sha1 of the start URL, 40 lower-case hex
// digits>.json" (relative to the working directory when HOME is empty), one JSON object with
// "accessToken" (a non-empty text) and "expiresAt" (an RFC 3339 date-time text); keys match in
// any letter case, others are ignored.
//
// No lock of its own: the SDK's credential cache (cloudsdk/credentials Credentials) runs one
// retrieval at a time and reads IsExpired only between retrievals.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/client/client.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/onesign/client.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::cloudsdk::credentials::signon {

inline constexpr std::string_view kProviderName = "OnesignProvider";
// The SDK error code (cloudsdk/errors) of every failure to use the cache file: missing,
// unreadable, not the expected JSON, an empty or expired access token. Its message is
// kInvalidTokenMessage; the cause, when there is one, the read or decoding error.
inline constexpr std::string_view kErrCodeInvalidToken = "OnesignProviderInvalidToken";
inline constexpr std::string_view kInvalidTokenMessage = "the Onesign session has expired or is invalid";

// The cache directory: HOME joined with ".zanth/onesign/cache", or that relative path when HOME
// is empty.
std::string DefaultCacheLocation();
// The cache file of a start URL in a cache directory.
std::string CacheFilePath(std::string_view cacheDir, std::string_view startURL);

class Provider final : public ProviderWithContext, public Expirer {
 public:
  Provider(std::shared_ptr<onesign::OnesignAPI> client, std::string accountID, std::string roleName,
           std::string startURL);
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::shared_ptr<onesign::OnesignAPI> Client;
  std::string AccountID;
  std::string RoleName;
  std::string StartURL;
  // The present, to judge the access token and the credentials' expiry; empty: the system clock.
  std::function<commons::WallTime()> Now;
  // The cache directory; empty: DefaultCacheLocation().
  std::function<std::string()> CacheLocation;

  Result<Value> Retrieve() override { return RetrieveWithContext({}); }
  // Reads the cache file and calls the portal with its token; a failure of the portal comes back
  // as the client gave it. On success the credentials expire at the reply's expiration.
  Result<Value> RetrieveWithContext(std::stop_token ctx) override;
  bool IsExpired() override { return expiry_.IsExpired(); }
  commons::WallTime ExpiresAt() override { return expiry_.ExpiresAt(); }

 private:
  Expiry expiry_;
};

using Option = std::function<void(Provider&)>;

// Credentials over a provider whose client is a new sign-on client from the configuration
// provider; the options run last, in order.
std::shared_ptr<Credentials> NewCredentials(client::ConfigProvider& cfgs, std::string accountID, std::string roleName,
                                            std::string startURL, std::vector<Option> options = {});
// The same with the given client.
std::shared_ptr<Credentials> NewCredentialsWithClient(std::shared_ptr<onesign::OnesignAPI> client,
                                                      std::string accountID, std::string roleName,
                                                      std::string startURL, std::vector<Option> options = {});

}  // namespace fg::cloudsdk::credentials::signon
