#pragma once
// The core's log client: the log service's client for a region, signing with the credentials
// the token exchange hands the core's certificate. What the daemon's cloud module builds for
// the log upload.
#include <chrono>
#include <memory>
#include <string>

#include "commons/clock.h"
#include "commons/error.h"

namespace fg::httpclient {
class HttpClient;
}  // namespace fg::httpclient

namespace fg::cloudsdk::logs {
class SkylogsAPI;
}  // namespace fg::cloudsdk::logs

namespace fg::cloudsdk::corelogs {

struct Settings {
  // The log service is the one the built-in endpoint model gives for the region, unless
  // endpoint names another URL for it (its FIPS endpoint in FIPS mode), used as given.
  std::string region;
  std::string endpoint;
  // "host[:port]" of the token exchange.
  std::string tokenExchangeEndpoint;
  // Presents the core's certificate: for the token exchange and the log service alike.
  std::shared_ptr<const httpclient::HttpClient> http;
  int maxRetries = 3;
  commons::Clock* clock = nullptr;  // null: the real clock
};

// Fails when region is empty or has no log service endpoint, or no HTTP client or token
// exchange is given.
Result<std::shared_ptr<logs::SkylogsAPI>> NewLogClient(Settings settings);

}  // namespace fg::cloudsdk::corelogs
