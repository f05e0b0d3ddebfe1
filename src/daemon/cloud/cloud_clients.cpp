// The HTTP clients of the cloud services, for the daemon (daemon/cloud_module.h:
// CloudClientFactory).
#include <utility>

#include "daemon/cloud/factories_internal.h"
#include "httpclient/httpclient.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"

namespace fg::daemon::cloud {
namespace {

// Makes HTTP clients with the time-out the caller gives. Only MakeCloudHttpClients uses the key
// server; GenerateHttpClient works from the TLS configuration passed in.
class cloudClients final : public CloudClientFactory {
 public:
  explicit cloudClients(Keys keys) : keys_(std::move(keys)) {}

  Result<CloudHttpClients> MakeCloudHttpClients(std::chrono::nanoseconds timeout) const override {
    // Built anew on each call, from what the loader holds at that time. On failure no client is
    // made, and the cause stays attached to the error.
    auto tls = keyserver::GenerateIvrelHttpTLSConfig(*keys_.loader);
    if (!tls)
      return Fail(Error::WithCause("Error occured while generating TLS config: " + tls.error().Message(), tls.error()));
    // The first client carries the key server's TLS configuration; the second is given none.
    return CloudHttpClients{httpclient::GenerateHttpClient(*tls, timeout), httpclient::GenerateHttpClient(nullptr, timeout)};
  }

  std::shared_ptr<const httpclient::HttpClient> GenerateHttpClient(
      std::shared_ptr<const httpclient::TlsConfig> tls, std::chrono::nanoseconds timeout) const override {
    return httpclient::GenerateHttpClient(std::move(tls), timeout);
  }

 private:
  const Keys keys_;
};

}  // namespace

std::shared_ptr<const CloudClientFactory> NewCloudClients(Keys keys) {
  return std::make_shared<const cloudClients>(std::move(keys));
}

}  // namespace fg::daemon::cloud
