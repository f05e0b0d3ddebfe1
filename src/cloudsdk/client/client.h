#pragma once
// The service client every generated cloud service client embeds: the merged configuration,
// the service's description, a private copy of the handler lists and the retry policy; it makes
// the requests of the service's operations. Also the default retry policy, with its jittered
// exponential back-off, and the two debug handlers that dump requests and replies to the
// configured logger.
//
// A Client is built once and then only read, by any number of threads at once.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/config/config.h"
#include "cloudsdk/request/handlers.h"
#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::client {

using Duration = commons::Duration;

inline constexpr std::string_view kLogRequestHandler = "zanthsdk.client.LogRequest";
inline constexpr std::string_view kLogResponseHandler = "zanthsdk.client.LogResponse";
inline constexpr std::string_view kLogResponseBodyHandler = "zanthdk.client.LogResponse.ResponseBody";

// The default retry count of a service client.
inline constexpr int kDefaultRetryerMaxNumRetries = 3;

// Jittered exponential back-off. A zero duration stands for its default (30 ms, 500 ms, 300 s,
// 300 s), applied on every call and never stored.
class DefaultRetryer : public request::Retryer {
 public:
  int NumMaxRetries = 0;
  Duration MinRetryDelay{0};
  Duration MinThrottleDelay{0};
  Duration MaxRetryDelay{0};
  Duration MaxThrottleDelay{0};

  int MaxRetries() const override { return NumMaxRetries; }
  Duration RetryRules(const request::Request& r) const override;
  bool ShouldRetry(const request::Request& r) const override;
};

inline constexpr Duration kDefaultMinRetryDelay = std::chrono::milliseconds(30);
inline constexpr Duration kDefaultMinThrottleDelay = std::chrono::milliseconds(500);
inline constexpr Duration kDefaultMaxRetryDelay = std::chrono::seconds(300);
inline constexpr Duration kDefaultMaxThrottleDelay = std::chrono::seconds(300);

// The Retry-After delay of a 429 or 503 reply whose header holds a decimal number of seconds.
std::optional<Duration> RetryAfterDelay(const request::Request& r);

// The process-wide random source of the retry jitter: a uniform draw from [0, n), under a lock.
std::int64_t SharedRandomInt63n(std::int64_t n);
// Reseeds it (tests).
void SeedSharedRandom(std::int64_t seed);

class Client {
 public:
  std::shared_ptr<request::Retryer> Retryer;
  request::ClientInfo ClientInfo;
  config::Config Config;
  request::Handlers Handlers;

  // A new request over copies of the client's configuration, description and handler lists,
  // with the client's retryer.
  std::unique_ptr<request::Request> NewRequest(std::shared_ptr<request::Operation> op,
                                               request::ShapeRef params,
                                               request::ShapeRef data) const;
  // "zanthsdk.client.LogRequest" at the front of the Send list, "zanthsdk.client.LogResponse"
  // at its back.
  void AddDebugHandlers();

  int MaxRetries() const { return Retryer->MaxRetries(); }
  Duration RetryRules(const request::Request& r) const { return Retryer->RetryRules(r); }
  bool ShouldRetry(const request::Request& r) const { return Retryer->ShouldRetry(r); }
};

using Option = std::function<void(Client&)>;

// A client over the configuration and description, with a copy of the handler lists. The
// retryer is the configuration's when it holds a std::shared_ptr<request::Retryer>, else a
// DefaultRetryer of MaxRetries (3 when absent or -1); the debug handlers are added, then the
// options run in order.
std::unique_ptr<Client> New(config::Config cfg, request::ClientInfo info,
                            const request::Handlers& handlers, std::vector<Option> options = {});

// What a configuration provider (the session) hands a new service client.
struct Config {
  std::shared_ptr<config::Config> Config;
  request::Handlers Handlers;
  std::string PartitionID;
  std::string Endpoint;
  std::string SigningRegion;
  std::string SigningName;
  bool SigningNameDerived = false;
};

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual client::Config ClientConfig(std::string_view serviceName,
                                      const std::vector<config::Config>& cfgs) = 0;
};

// The debug handlers on their own (the client adds them itself).
request::NamedHandler LogHTTPRequestHandler();
request::NamedHandler LogHTTPResponseHandler();

// The text standing for a masked secret in a dump.
inline constexpr std::string_view kMasked = "****";

}  // namespace fg::cloudsdk::client
