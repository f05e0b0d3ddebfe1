#pragma once
// The credentials proxy's work handler: every invocation, whatever its payload and invoker, is
// answered with the group's temporary cloud credentials as the token exchange gave them,
//   {"Credentials":{"AccessKeyId":..,"SecretAccessKey":..,"SessionToken":..,"Expiration":..}},
// or fails with the error of the last exchange (the work loop posts it as the function error
// "Handled", which the daemon's credentials endpoint reads back).
//
// The last outcome is cached so that functions asking often do not each reach the cloud:
//   good credentials expiring at E     until E - 5 min (nothing cached when that has passed)
//   an expired or unreadable Expiration nothing cached
//   refused with 400, 403 or 404        120 s
//   refused with 500                    60 s
//   refused with any other status       300 s
//   no answer (or another failure)      nothing cached
// The work loop calls Handle one item at a time, so the cache takes no lock. Neither the
// credentials nor the reply ever reach a log line or an error text.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/clock.h"
#include "commons/error.h"
#include "cloudclients/tokenexchange/client.h"
#include "httpclient/httpclient.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "componentruntime/runtime.h"
#include "group/system/system_lumos.h"

namespace fg::components::credentialsproxy {

// The logger of the component: the one MY_FUNCTION_ZRN names, or "Credbroker" without it.
inline constexpr std::string_view kDefaultLoggerName = "Credbroker";
logging::Logger& Logger();

// How long good credentials stop being served before they expire.
inline constexpr std::chrono::minutes kExpiryMargin{5};

// How long a refusal with that HTTP status is served from the cache.
std::chrono::seconds ErrorCacheDuration(int status);

using CredswapClientFactory = std::function<std::shared_ptr<cloudclients::tokenexchange::CredswapClientI>(
    std::string endpoint, std::shared_ptr<const httpclient::HttpClient> client)>;

// What the proxy is built with besides its configuration; empty members take the real ones.
struct CredbrokerProxyDeps {
  commons::Clock* clock = nullptr;             // calendar time (WallNow)
  CredswapClientFactory newCredswapClient;     // cloudclients::tokenexchange::NewCredswapClient
};

class CredbrokerProxy final : public componentruntime::LifeCycleWorkHandler {
 public:
  explicit CredbrokerProxy(std::shared_ptr<cloudclients::tokenexchange::CredswapClientI> client, commons::Clock* clock = nullptr);

  Status After() override { return Ok(); }
  Status Before() override { return Ok(); }
  // Ignores payload and context: Respond.
  Result<std::string> Handle(std::string_view input, const componentruntime::Context& ctx) override;
  // Reads no payload, so none is held.
  size_t InputBound() const override { return group::system::kCredbrokerInputBound; }

  // The reply JSON, or the cached or fresh error (logged at WARN "Credbroker Encountered
  // runtime error: <text>"). A refusal's error carries its text with the body as it came as
  // the function error to post (ipcclient::kHandlerErrorMessage), which the endpoint reads back.
  Result<std::string> Respond();
  // Fetches when AreCredentialsExpired, then serves the cached outcome.
  Result<cloudclients::tokenexchange::CredbrokerResponse> GetCredentials();
  // True when nothing is cached (zero CacheExpiry) or the cache time has passed.
  bool AreCredentialsExpired() const;

  std::optional<cloudclients::tokenexchange::CredbrokerResponse> Credentials;  // the last credentials received
  std::optional<Error> CredentialError;                              // the last fetch's error
  commons::WallTime CacheExpiry{};                                   // zero: nothing cached
  std::shared_ptr<cloudclients::tokenexchange::CredswapClientI> CredbrokerClient;

 private:
  void getCredentialsFromCloud();
  commons::WallTime getExpiryPolicyForErr(const Error& err) const;

  commons::Clock* clock_;
  // Any function may ask for credentials at will: the lines of failed answers are limited.
  logging::RepeatLimiter failedLog_, shortLivedLog_;
};

// The proxy over a token-exchange client to endpoint ("host[:port]" of the cloud's HTTPS
// services) whose HTTP client presents tls and gives up after timeout (0: never). Errors:
// "Cannot create Credbroker Proxy with nil tlsConfig", "failed to create Credbroker client".
Result<std::shared_ptr<CredbrokerProxy>> NewCredbrokerProxy(std::shared_ptr<const httpclient::TlsConfig> tls,
                                                            std::string endpoint, std::chrono::seconds timeout,
                                                            CredbrokerProxyDeps deps = {});

}  // namespace fg::components::credentialsproxy
