#include "daemon/logclients/logclients.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "cloudclients/tokenexchange/client.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/endpoints/endpoints.h"
#include "cloudsdk/logs/client.h"
#include "cloudsdk/session/session.h"
#include "cloudsdk/tokenexchange/provider.h"
#include "commons/quote.h"
#include "commons/url.h"
#include "httpclient/httpclient.h"
#include "keyserver/loader.h"
#include "keyserver/tls.h"

namespace fg::daemon::logclients {
namespace {

// Whether endpoint is "https://" and a host that differs from the region's usual log service
// host (usual, a URL the endpoint model built from the checked region) in its first label only,
// that label being a lower-case DNS label: nothing but the region and the service's own domain
// can choose where the core's logs and signatures go.
bool isEndpointOfRegion(std::string_view endpoint, std::string_view usual) {
  constexpr std::string_view kScheme = "https://";
  if (!endpoint.starts_with(kScheme) || !usual.starts_with(kScheme)) return false;
  const std::string_view host = endpoint.substr(kScheme.size());
  const std::string_view usualHost = usual.substr(kScheme.size());
  const std::size_t dot = host.find('.');
  const std::size_t usualDot = usualHost.find('.');
  if (dot == std::string_view::npos || usualDot == std::string_view::npos) return false;
  if (host.substr(dot) != usualHost.substr(usualDot)) return false;
  const std::string_view label = host.substr(0, dot);
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// One session for the daemon, made by the first log client that can be built; each later
// client is made from it with the region asked for. The credentials come from the token
// exchange over the core's certificate, kept in one credentials cache per exchange endpoint.
class factory final : public LogClientFactory {
 public:
  explicit factory(std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> keys) : keys_(std::move(keys)) {}

  Result<std::shared_ptr<cloudsdk::logs::SkylogsAPI>> NewLogClient(LogClientSettings settings) const override {
    if (settings.tokenExchangeEndpoint.empty()) return Fail("log client: no token exchange endpoint");
    auto tls = keyserver::GenerateIvrelHttpTLSConfig(*keys_);
    if (!tls)
      return Fail(Error::WithCause("Error occured while generating TLS config: " + tls.error().Message(), tls.error()));

    std::lock_guard lock(mu_);
    if (!credentials_ || exchangeEndpoint_ != settings.tokenExchangeEndpoint) {
      auto exchange = cloudclients::tokenexchange::NewCredswapClient(
          settings.tokenExchangeEndpoint, httpclient::GenerateHttpClient(*tls, settings.timeout));
      if (!exchange) return Fail("log client: no token exchange client");
      credentials_ = cloudsdk::credentials::NewCredentials(cloudsdk::tokenexchange::NewCredbrokerProvider(std::move(exchange)));
      exchangeEndpoint_ = settings.tokenExchangeEndpoint;
    }
    if (!session_) {
      // The log service is reached with the system's authorities and no client certificate;
      // a CA bundle or client certificate from the environment goes into the session's own
      // client, never into one the daemon shares. No region here: with none from the group,
      // the session's (the environment's) stands.
      cloudsdk::config::Config base;
      base.WithHTTPClient(httpclient::GenerateHttpClient(nullptr, settings.timeout)).WithCredentials(credentials_);
      auto s = cloudsdk::session::NewSession({base});
      if (!s) return Fail(Error::Wrap("log client: session", s.error()));
      session_ = std::move(*s);
    }
    const std::string region =
        settings.region.empty() ? cloudsdk::config::StringValue(session_->Config->Region) : settings.region;
    // Checked before anything is built from the region: a host name, a signing scope.
    if (!cloudsdk::session::ValidRegionIdentifier(region))
      return Fail(fmt::format("log client: invalid region {}", commons::Quote(region)));
    auto resolved = cloudsdk::endpoints::DefaultResolver().EndpointFor(cloudsdk::logs::kEndpointsID, region);
    if (!resolved) return Fail(Error::Wrap("log client", resolved.error()));
    if (!settings.endpoint.empty() && !isEndpointOfRegion(settings.endpoint, resolved->URL))
      return Fail(fmt::format("log client: endpoint {} is not a log service endpoint of region {}",
                              commons::QuoteUrl(settings.endpoint), commons::Quote(region)));

    cloudsdk::config::Config cfg;
    cfg.WithRegion(region).WithCredentials(credentials_);
    if (!settings.endpoint.empty()) cfg.WithEndpoint(settings.endpoint);
    std::shared_ptr<cloudsdk::logs::SkylogsAPI> client = cloudsdk::logs::New(*session_, {cfg});
    return client;
  }

 private:
  const std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> keys_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<cloudsdk::session::Session> session_;
  mutable std::shared_ptr<cloudsdk::credentials::Credentials> credentials_;
  mutable std::string exchangeEndpoint_;
};

}  // namespace

std::shared_ptr<const LogClientFactory> NewFactory(std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> keys) {
  return std::make_shared<const factory>(std::move(keys));
}

}  // namespace fg::daemon::logclients
