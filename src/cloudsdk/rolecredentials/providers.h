#pragma once
// Credentials from the token service: AssumeRoleProvider assumes a role (with a one-time code
// from a multi-factor device when a serial number is set), WebIdentityRoleProvider assumes one
// with a web-identity token read afresh from a file at every retrieval. Both are used through
// the SDK's credential cache (cloudsdk/credentials Credentials), which runs one retrieval at a
// time and is the only caller of IsExpired meanwhile: the providers hold no lock of their own.
//
// Failures, as the session's credential resolution branches on them:
//   assume role, serial number without code or code source:
//       "AssumeRoleTokenNotAvailable" "assume role with MFA enabled, but neither TokenCode nor
//       TokenProvider are set";
//   assume role, the code source or the call fails: that error unchanged;
//   web identity, the token file cannot be read: "WebIdentityErr" "failed fetching WebIdentity
//       token: " caused by "WebIdentityErr" "unable to read file at <path>";
//   web identity, the call fails: "WebIdentityErr" "failed to retrieve credentials" caused by the
//       call's error.
// A reply without credentials, or without their key id or secret, is refused with
// "InvalidResponse" rather than cached as empty keys; a missing session token reads as empty and a
// missing expiration as the zero time, so the cache asks again at the next read.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/client/client.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/tokenservice/client.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::cloudsdk::rolecredentials {

inline constexpr std::string_view kAssumeRoleProviderName = "AssumeRoleProvider";
inline constexpr std::string_view kWebIdentityProviderName = "WebIdentityCredentials";

inline constexpr std::string_view kErrCodeAssumeRoleTokenNotAvailable = "AssumeRoleTokenNotAvailable";
inline constexpr std::string_view kErrCodeWebIdentity = "WebIdentityErr";
inline constexpr std::string_view kErrCodeInvalidIdentityToken = "InvalidIdentityToken";

// The requested lifetime of an assumed role when the provider names none: 15 minutes. Callers may
// change it before providers are made or retrieve.
extern commons::Duration DefaultRoleDuration;

// Anything that assumes a role; the token client is one (through NewAssumeRoler).
class AssumeRoler {
 public:
  virtual ~AssumeRoler() = default;
  virtual tokenservice::Outcome<tokenservice::AssumeRoleOutput> AssumeRole(const tokenservice::AssumeRoleInput& in) = 0;
};
// One that also takes the caller's context: the provider uses it when the client offers it.
class AssumeRolerWithContext : public AssumeRoler {
 public:
  virtual tokenservice::Outcome<tokenservice::AssumeRoleOutput> AssumeRoleWithContext(
      std::stop_token ctx, const tokenservice::AssumeRoleInput& in) = 0;
};
// The token client as an AssumeRolerWithContext.
std::shared_ptr<AssumeRolerWithContext> NewAssumeRoler(std::shared_ptr<tokenservice::TokenvendAPI> client);

class AssumeRoleProvider final : public credentials::ProviderWithContext, public credentials::Expirer {
 public:
  // now: calendar time for the expiry and the generated session name; empty: the system clock.
  explicit AssumeRoleProvider(std::function<commons::WallTime()> now = {});

  credentials::Expiry Expiry;
  std::shared_ptr<AssumeRoler> Client;
  std::string RoleZRN;
  // Filled once with a generated name (nanoseconds since the epoch) when empty, and kept.
  std::string RoleSessionName;
  std::optional<std::vector<std::optional<tokenservice::Tag>>> Tags;
  std::optional<std::vector<std::string>> TransitiveTagKeys;
  // Requested lifetime; zero at a retrieval becomes DefaultRoleDuration, kept.
  commons::Duration Duration{0};
  std::optional<std::string> ExternalID;
  std::optional<std::string> Policy;
  std::optional<std::vector<std::optional<tokenservice::PolicyDescriptorType>>> PolicyZrns;
  // Multi-factor device; with it a fixed TokenCode, else TokenProvider asked at every retrieval
  // (on the retrieving thread; it may wait for a person).
  std::optional<std::string> SerialNumber;
  std::optional<std::string> TokenCode;
  std::function<Result<std::string>()> TokenProvider;
  commons::Duration ExpiryWindow{0};
  // The largest share of Duration by which the requested lifetime is shortened at random.
  double MaxJitterFrac = 0;

  Result<credentials::Value> Retrieve() override { return RetrieveWithContext({}); }
  Result<credentials::Value> RetrieveWithContext(std::stop_token ctx) override;
  bool IsExpired() override { return Expiry.IsExpired(); }
  commons::WallTime ExpiresAt() override { return Expiry.ExpiresAt(); }

 private:
  std::function<commons::WallTime()> now_;
};

// Where a web-identity token comes from.
class TokenFetcher {
 public:
  virtual ~TokenFetcher() = default;
  virtual Result<std::string> FetchToken(std::stop_token ctx) = 0;
};

// The whole content of a file, exactly as read (a trailing newline stays).
class FetchTokenPath final : public TokenFetcher {
 public:
  explicit FetchTokenPath(std::string path) : path_(std::move(path)) {}
  Result<std::string> FetchToken(std::stop_token ctx) override;

 private:
  std::string path_;
};

class WebIdentityRoleProvider final : public credentials::ProviderWithContext, public credentials::Expirer {
 public:
  WebIdentityRoleProvider(std::shared_ptr<tokenservice::TokenvendAPI> client, std::shared_ptr<TokenFetcher> fetcher,
                          std::string roleZRN, std::string roleSessionName,
                          std::function<commons::WallTime()> now = {});

  credentials::Expiry Expiry;
  std::optional<std::vector<std::optional<tokenservice::PolicyDescriptorType>>> PolicyZrns;
  // Requested lifetime; zero lets the service choose.
  commons::Duration Duration{0};
  commons::Duration ExpiryWindow{0};

  Result<credentials::Value> Retrieve() override { return RetrieveWithContext({}); }
  Result<credentials::Value> RetrieveWithContext(std::stop_token ctx) override;
  bool IsExpired() override { return Expiry.IsExpired(); }
  commons::WallTime ExpiresAt() override { return Expiry.ExpiresAt(); }

 private:
  std::shared_ptr<tokenservice::TokenvendAPI> client_;
  std::shared_ptr<TokenFetcher> fetcher_;
  std::string roleZRN_;
  std::string roleSessionName_;
  std::function<commons::WallTime()> now_;
};

using AssumeRoleOption = std::function<void(AssumeRoleProvider&)>;

// A credential cache over an AssumeRoleProvider whose client is a new token client made from the
// configuration provider (signed with sign, normally signer::SignRequestHandler()), with the role
// and DefaultRoleDuration; the options run last, in order.
std::shared_ptr<credentials::Credentials> NewCredentials(client::ConfigProvider& provider, request::NamedHandler sign,
                                                         std::string roleZRN,
                                                         const std::vector<AssumeRoleOption>& options = {});
// The same over a client the caller made.
std::shared_ptr<credentials::Credentials> NewCredentialsWithClient(std::shared_ptr<AssumeRoler> client,
                                                                   std::string roleZRN,
                                                                   const std::vector<AssumeRoleOption>& options = {});

// A credential cache over a WebIdentityRoleProvider with a new token client made from the
// configuration provider, reading the token from the file at tokenPath.
std::shared_ptr<credentials::Credentials> NewWebIdentityCredentials(client::ConfigProvider& provider,
                                                                    request::NamedHandler sign, std::string roleZRN,
                                                                    std::string roleSessionName, std::string tokenPath);

}  // namespace fg::cloudsdk::rolecredentials
