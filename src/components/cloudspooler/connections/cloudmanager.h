#pragma once
// The cloud spooler's connections to the cloud broker. The subscriptions are split into groups
// of at most 50, one MQTT connection (a subscription pool) per group; connection n has the
// client id "<prefix>-c<n, two digits at least>" and a persistent session when its first
// subscription is persisted. Every message is published on one connection that is up: the first
// that came up, replaced only when it goes down by the lowest-numbered one still up. Connection
// events and incoming messages go to the spooler's callbacks.
//
// Packing: persisted subscriptions first, 50 a connection in their order; the others per target,
// where a target's subscriptions stay on one connection whenever their number allows, and those
// of the least important target (the router's) fill the free places.
//
// Lock: connectionMu guards the connections' flags and the publish connection; it is never held
// while publishing or while a callback runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "cloudmqtt/pool/pool.h"
#include "httpclient/httpclient.h"

namespace fg::components::cloudspooler::connections {

inline constexpr std::size_t kMaxSubscriptionsPerConnection = 50;
inline constexpr std::string_view kNoConnection = "no connection was established before calling publish";

struct Subscription {
  std::string Topic;
  uint8_t Qos = 0;
  std::string Target;  // the ZRN of the function that receives the topic's messages
  bool Persisted = false;
  bool operator==(const Subscription&) const = default;
};

// Each may be empty. OnConnect and OnDisconnect get the subscriptions of the one connection.
struct ConnectionCallbacks {
  std::function<void(const std::vector<Subscription>&)> OnConnect;
  std::function<void(const Error&, const std::vector<Subscription>&)> OnDisconnect;
  std::function<void(const std::string& topic)> OnSubscribe;
  std::function<void(const std::string& topic, const Error&)> OnSubscribeError;
  std::function<void(const std::string& text)> OnInfo;
  std::function<Status(std::string_view topic, std::string_view payload)> OnMessage;
};

using BuildSmqttPoolFunc = std::function<Result<std::unique_ptr<cloudmqtt::pool::SubscriptionPoolI>>(
    std::shared_ptr<const cloudmqtt::pool::PerTopicSubscriptionCallbackAdapter> adapter,
    cloudmqtt::pool::MQTTConnectionCallBacks callbacks, const std::string& endpoint,
    std::shared_ptr<const httpclient::TlsConfig> tlsConfig, cloudmqtt::pool::MQTTConfigOverrides overrides)>;

struct CloudManagerConfig {
  std::string Endpoint;
  uint16_t KeepAlive = 0;
  uint32_t PingTimeout = 0;
  uint32_t MQTTOperationTimeout = 0;
  uint32_t MaxRetryInterval = 0;
  uint32_t ConnectDisconnectTimeout = 0;
  std::string ClientIdPrefix;
  std::shared_ptr<const httpclient::TlsConfig> TlsConfig;
  std::vector<Subscription> Subscriptions;
  std::string LeastImportantSubscripionTarget;
  ConnectionCallbacks Callbacks;
  BuildSmqttPoolFunc BuildSmqttPoolOverride;  // empty: the subscription pool builder
};

class CloudManagerI {
 public:
  virtual ~CloudManagerI() = default;
  // Builds and starts every connection, once; every call returns that one run's error. The
  // connections come up in the background.
  virtual Status EstablishConn() = 0;
  // One message on the publish connection; kNoConnection while none is up.
  virtual Status Publish(std::string_view topic, std::string_view payload, uint8_t qos) = 0;
  // Stops every connection's pool and waits for its callbacks in progress; idempotent. Not from
  // a callback.
  virtual void Close() = 0;
};

std::unique_ptr<CloudManagerI> NewCloudManagerI(CloudManagerConfig config);

// The groups, one per connection, as described above. Targets are visited in the order of
// their first subscription.
std::vector<std::vector<Subscription>> distributeSubscriptions(const std::vector<Subscription>& subscriptions,
                                                               std::string_view leastImportantTarget);

// "%s-c%02d".
std::string ConnectionClientId(std::string_view prefix, std::size_t n);

}  // namespace fg::components::cloudspooler::connections
