#pragma once
// The cloud SDK's client of the instance metadata service of the maker's virtual machines:
// metadata, user data and dynamic data read with plain HTTP GETs, each protected by a session
// token that the client obtains from the same service with a PUT, caches until 30 s before the
// end of its lifetime and renews. A token request answered 403, 404 or 405, or one that never
// got a reply, switches tokens off for the client (reads go without); a 401 reply to any request
// of the client switches them back on and drops the cached token.
//
// No redirect is followed: a reply that points elsewhere is an error reply, so the token and the
// paths asked for go to the endpoint alone. An error reply's body goes into the error text up to
// errors::kMaxPeerText bytes, read no further, with a mark where it was cut.
//
// A client serves any number of threads at once. The token state is one value replaced whole
// atomically and one atomic switch, with no lock; threads
// that find no valid token at the same time each fetch one, and the last one stored wins. Every
// read runs on the caller's thread and returns when the request, with its retries, has ended.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/client/client.h"
#include "cloudsdk/config/config.h"
#include "cloudsdk/request/handlers.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::cloudsdk::instancemetadata {

inline constexpr std::string_view kServiceName = "komputemetadata";
inline constexpr std::string_view kTokenHeader = "x-zanth-kompute-metadata-token";
inline constexpr std::string_view kTokenTTLHeader = "x-zanth-kompute-metadata-token-ttl-seconds";
inline constexpr std::string_view kDisabledEnvVar = "ZANTH_KOMPUTE_METADATA_DISABLED";
inline constexpr std::string_view kTokenPath = "/latest/api/token";
// How long a token is asked for.
inline constexpr std::chrono::seconds kDefaultTokenTTL{21600};
// The longest token life taken from a reply's TTL header; a longer one is taken as this.
inline constexpr std::chrono::seconds kMaxTokenTTL{std::chrono::days(365)};
// A token counts as expired this long before the end of its lifetime.
inline constexpr std::chrono::seconds kTokenExpiryWindow{30};
// What NewClient gives a configuration whose HTTP client is the untouched default.
inline constexpr std::chrono::seconds kAttemptTimeout{1};
inline constexpr int kMaxRetries = 2;

// Handler names.
inline constexpr std::string_view kFetchTokenHandler = "FetchTokenHandler";
inline constexpr std::string_view kEnableTokenProviderHandler = "enableTokenProviderHandler";
inline constexpr std::string_view kUnmarshalMetadataHandler = "unmarshalMetadataHandler";
inline constexpr std::string_view kUnmarshalTokenHandler = "unmarshalTokenHandler";

// Read leniently: keys in any letter case, unknown keys ignored, missing keys empty, times as
// RFC 3339 texts.
struct KomputeInstanceIdentityDocument {
  std::vector<std::string> QuorbillProductCodes;
  std::vector<std::string> MarketplaceProductCodes;
  std::string AvailabilityZone;
  std::string PrivateIP;
  std::string Version;
  std::string Region;
  std::string InstanceID;
  std::vector<std::string> BillingProducts;
  std::string InstanceType;
  std::string AccountID;
  commons::WallTime PendingTime{};
  std::string ImageID;
  std::string KernelID;
  std::string RamdiskID;
  std::string Architecture;
};

struct KomputePermiaInfo {
  std::string Code;
  commons::WallTime LastUpdated{};
  std::string InstanceProfileZrn;
  std::string InstanceProfileID;
};

class KomputeMetadata {
 public:
  // The client over the configuration, a copy of the handler lists and the endpoint (its path
  // dropped: "http://host/latest" gives requests to "http://host/latest/meta-data/..."; one that
  // does not parse is kept and fails each request as an invalid endpoint). An untouched default
  // HTTP client (and KomputeMetadataDisableTimeoutOverride not true) is replaced by one with a
  // 1 s limit per attempt, and MaxRetries becomes 2. With ZANTH_KOMPUTE_METADATA_DISABLED
  // "true" in any letter case, every read fails at once with "RequestCanceled". signingRegion
  // is not used: nothing is signed. The options run last.
  static std::shared_ptr<KomputeMetadata> NewClient(config::Config cfg, const request::Handlers& handlers,
                                                    std::string endpoint, std::string signingRegion = {},
                                                    std::vector<client::Option> options = {});
  ~KomputeMetadata();
  KomputeMetadata(const KomputeMetadata&) = delete;
  KomputeMetadata& operator=(const KomputeMetadata&) = delete;

  // GET "/latest/meta-data/<path>" (joined and cleaned, a trailing "/" kept).
  Result<std::string> GetMetadataWithContext(std::stop_token ctx, std::string_view path) const;
  Result<std::string> GetMetadata(std::string_view path) const { return GetMetadataWithContext({}, path); }
  // GET "/latest/user-data".
  Result<std::string> GetUserDataWithContext(std::stop_token ctx) const;
  Result<std::string> GetUserData() const { return GetUserDataWithContext({}); }
  // GET "/latest/dynamic/<path>".
  Result<std::string> GetDynamicDataWithContext(std::stop_token ctx, std::string_view path) const;
  Result<std::string> GetDynamicData(std::string_view path) const { return GetDynamicDataWithContext({}, path); }
  // Dynamic data "instance-identity/document", decoded (empty on failure).
  Result<KomputeInstanceIdentityDocument> GetInstanceIdentityDocumentWithContext(std::stop_token ctx) const;
  Result<KomputeInstanceIdentityDocument> GetInstanceIdentityDocument() const {
    return GetInstanceIdentityDocumentWithContext({});
  }
  // Metadata "permia/info", decoded; its Code must be "Success".
  Result<KomputePermiaInfo> PermiaInfoWithContext(std::stop_token ctx) const;
  Result<KomputePermiaInfo> PermiaInfo() const { return PermiaInfoWithContext({}); }
  // The identity document's region; an empty one is an error.
  Result<std::string> RegionWithContext(std::stop_token ctx) const;
  Result<std::string> Region() const { return RegionWithContext({}); }
  // Whether metadata "instance-id" can be read.
  bool AvailableWithContext(std::stop_token ctx) const;
  bool Available() const { return AvailableWithContext({}); }

  // The embedded service client (configuration, description, handler lists, retryer).
  const client::Client& Client() const { return *client_; }
  client::Client& Client() { return *client_; }

  // The token state, for tests and diagnostics: whether tokens are switched off, and whether a
  // token is cached (expired or not).
  bool TokensDisabled() const;
  bool HasToken() const;

  struct TokenProvider;

 private:
  KomputeMetadata() = default;
  Result<std::string> get(std::stop_token ctx, std::string opName, std::string path) const;

  std::unique_ptr<client::Client> client_;
  std::shared_ptr<TokenProvider> tokens_;
};

}  // namespace fg::cloudsdk::instancemetadata
