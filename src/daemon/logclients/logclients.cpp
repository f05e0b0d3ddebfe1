#include "daemon/logclients/logclients.h"

#include <utility>

#include "cloudsdk/corelogs/corelogs.h"
#include "httpclient/httpclient.h"
#include "keyserver/loader.h"
#include "keyserver/tls.h"

namespace fg::daemon::logclients {
namespace {

class factory final : public LogClientFactory {
 public:
  explicit factory(std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> keys) : keys_(std::move(keys)) {}

  Result<std::shared_ptr<cloudsdk::logs::SkylogsAPI>> NewLogClient(LogClientSettings settings) const override {
    auto tls = keyserver::GenerateIvrelHttpTLSConfig(*keys_);
    if (!tls)
      return Fail(Error::WithCause("Error occured while generating TLS config: " + tls.error().Message(), tls.error()));
    return cloudsdk::corelogs::NewLogClient({.region = std::move(settings.region),
                                             .tokenExchangeEndpoint = std::move(settings.tokenExchangeEndpoint),
                                             .http = httpclient::GenerateHttpClient(*tls, settings.timeout)});
  }

 private:
  const std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> keys_;
};

}  // namespace

std::shared_ptr<const LogClientFactory> NewFactory(std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> keys) {
  return std::make_shared<const factory>(std::move(keys));
}

}  // namespace fg::daemon::logclients
