#pragma once
// The core's side of the stand-in cloud as the daemon's key server makes it: the key server over
// the stand-in's files (the core's certificate and key, the stand-in's CA), the TLS configuration
// of the cloud's HTTPS services (device certificate, ALPN "x-zthn-http-ca") and an HTTP client
// with it. Failures are test failures. In fg_testing_cloud.
#include <chrono>
#include <memory>

namespace fg::fakes {
class StandInCloud;
}
namespace fg::httpclient {
class HttpClient;
class TlsConfig;
}
namespace fg::keyserver {
class KeysteadSecurityObjectLoader;
}

namespace fg::testing {

std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> CoreLoader(const fakes::StandInCloud& cloud);
std::shared_ptr<const httpclient::TlsConfig> CoreHttpTls(const fakes::StandInCloud& cloud);
std::shared_ptr<const httpclient::HttpClient> CoreHttpClient(const fakes::StandInCloud& cloud,
                                                             std::chrono::nanoseconds timeout = std::chrono::seconds(10));

}  // namespace fg::testing
