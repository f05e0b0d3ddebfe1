#pragma once
// The subscription pool: keeps one cloud MQTT connection up and its subscriptions in place. The
// caller describes the connection and the topics once; the pool then connects in the background
// with endless randomised back-off, subscribes every topic after every connection (the first and
// each automatic reconnection), retries topics that failed, and forces a reconnection when
// topics stay unsubscribed. Progress reaches the caller through optional callbacks.
//
// Connect back-off: the pause before attempt n + 1 (n from 0) is one second plus a whole number
// of seconds drawn below min(cap, 2^n), the cap being MaxRetryInterval and at least 1 s; so a
// broker that refuses us is never hammered, even with MaxRetryInterval 0.
//
// Per connection, one subscribe task: a pass over all topics (each topic tried up to 5 times,
// pauses capped at min(MaxRetryInterval, 5) s and 30 s in all), then, while topics remain, a
// pass over those left at each tick of the retry interval (MaxRetryInterval, 1 s when 0); after
// the second pass with topics left, the client is made to reconnect and the next connection
// starts over with all topics.
//
// Tasks and locks: the connect task (until the first success) and the subscribe tasks run in the
// pool's own task group; the client calls the connect and disconnect handlers on tasks of its
// own, which the pool makes strictly alternate. The pool lock guards `connected` and the current
// subscribe task's stop; it is held over each client Connect and while the caller's OnConnect
// and OnDisconnect run. Lock order: the pool lock before the client's own locks.
//
// A pool is built unconnected, started once by ConnectAndSubscribe, and stopped by Close (or its
// destruction): Close ends the connect and subscribe tasks, waits for them and for handlers in
// progress, and makes later handler calls do nothing. The client itself lives on as long as
// someone holds Connection().
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/clock.h"
#include "commons/error.h"
#include "cloudmqtt/device.h"

namespace fg::logging {
class Logger;
}

namespace fg::cloudmqtt::pool {

using cloudmqtt::IDevice;
using cloudmqtt::MessageCallback;

// Makes the client from its settings; NewDeviceClient by default.
using ClientCreateFunc =
    std::function<Result<std::shared_ptr<IDevice>>(std::shared_ptr<cloudmqtt::ConnectionInput> input)>;

using OnSubscribeHandler = std::function<void(const std::string& topic)>;
using OnSubscribeErrorHandler = std::function<void(const std::string& topic, const Error& err)>;
using OnInfoHandler = std::function<void(const std::string& text)>;

// The caller's view of the pool's progress; each may be empty. OnConnect and OnDisconnect run
// under the pool lock, so they hold up connection attempts until they return.
struct MQTTConnectionCallBacks {
  std::function<void()> OnConnect;
  std::function<void(const Error&)> OnDisconnect;
  OnSubscribeHandler OnSubscribe;
  OnSubscribeErrorHandler OnSubscribeError;
  OnInfoHandler OnInfo;
};

// Settings that replace the client's defaults. Numbers are seconds; a zero number and an empty
// client id leave the setting as it was; PersistentSession always applies.
struct MQTTConfigOverrides {
  uint32_t ConnectDisconnectTimeout = 0;
  uint32_t MQTTOperationTimeout = 0;
  uint32_t MaxRetryInterval = 0;
  uint16_t KeepAlive = 0;
  bool PersistentSession = false;
  uint32_t PingTimeout = 0;
  std::string ClientId;
};

// A topic's subscription: its QoS and handler.
struct TopicSubscription {
  uint8_t Qos = 0;
  MessageCallback Callback;
};

// The topics and their handlers.
class SubscriptionCallbackAdapterI {
 public:
  virtual ~SubscriptionCallbackAdapterI() = default;
  virtual Result<TopicSubscription> CallbackFuncByTopic(const std::string& topic) const = 0;
  virtual std::vector<std::string> TopicNames() const = 0;
  virtual Status TrySubscribe(IDevice& client, const std::string& topic) const = 0;
};

// Topics from two tables. Errors: "callback for %s does not exist", "qos for %s does not exist".
class PerTopicSubscriptionCallbackAdapter final : public SubscriptionCallbackAdapterI {
 public:
  std::map<std::string, MessageCallback> PerTopicCallback;
  std::map<std::string, uint8_t> PerTopicQos;

  Result<TopicSubscription> CallbackFuncByTopic(const std::string& topic) const override;
  // The topics that have a callback, in no promised order.
  std::vector<std::string> TopicNames() const override;
  Status TrySubscribe(IDevice& client, const std::string& topic) const override;
};

// Kind tag of Build's errors; the error's message is the whole text.
inline constexpr ErrorKind kSubscriptionPoolConfigurationError{"SubscriptionPoolConfigurationError"};
Error SubscriptionPoolConfigurationError(std::string message);

// What Build makes. Numbers start at zero, the client id empty, the session clean.
struct SubscriptionConfiguration {
  std::shared_ptr<const httpclient::TlsConfig> TlsConfig;
  std::string Endpoint;
  uint32_t ConnectDisconnectTimeout = 0;
  uint16_t KeepAlive = 0;
  uint32_t PingTimeout = 0;
  uint32_t MQTTOperationTimeout = 0;
  uint32_t MaxRetryInterval = 0;
  std::string ClientId;
  bool PersistentSession = false;
  ClientCreateFunc clientCreate;
  std::shared_ptr<const SubscriptionCallbackAdapterI> subscriptionCallback;
  std::function<void()> onConnect;
  std::function<void(const Error&)> onDisconnect;
  OnSubscribeHandler onSubscribe;
  OnSubscribeErrorHandler onSubscribeError;
  OnInfoHandler onInfo;
  // The clock of the pool's own waits (the connect back-off's floor, the subscribe ticker); the
  // real clock when null. The retry routines' waits go through the retry package's clock.
  commons::Clock* clock = nullptr;
};

// What callers hold.
class SubscriptionPoolI {
 public:
  virtual ~SubscriptionPoolI() = default;
  // Picks the client id, creates the client and starts connecting; the client factory's error,
  // or none at once. A second call fails: a pool is started once.
  virtual Status ConnectAndSubscribe() = 0;
  // The client, to publish through once the pool has connected; null before ConnectAndSubscribe.
  virtual std::shared_ptr<IDevice> Connection() const = 0;
  // Stops the pool's tasks and waits for them and for the handlers in progress; idempotent.
  // Not from the pool's own callbacks, which run under the pool lock.
  virtual void Close() = 0;
};

class IvrelMQTTSubscriptionPool final : public SubscriptionPoolI {
 public:
  IvrelMQTTSubscriptionPool(SubscriptionConfiguration configuration, logging::Logger& logger);
  ~IvrelMQTTSubscriptionPool() override;
  IvrelMQTTSubscriptionPool(const IvrelMQTTSubscriptionPool&) = delete;
  IvrelMQTTSubscriptionPool& operator=(const IvrelMQTTSubscriptionPool&) = delete;

  Status ConnectAndSubscribe() override;
  std::shared_ptr<IDevice> Connection() const override;
  void Close() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The pool over a configuration, not connected.
std::unique_ptr<IvrelMQTTSubscriptionPool> NewIvrelMQTTSubscriptionPool(SubscriptionConfiguration configuration,
                                                                        logging::Logger& logger);

class SubscriptionPoolBuilder {
 public:
  SubscriptionPoolBuilder(std::string mqttEndpoint, std::shared_ptr<const httpclient::TlsConfig> tlsConfig,
                          std::shared_ptr<const SubscriptionCallbackAdapterI> subscribeCallback,
                          logging::Logger& logger);

  SubscriptionPoolBuilder& WithConnectionCallback(MQTTConnectionCallBacks callbacks);
  SubscriptionPoolBuilder& WithClientCreate(ClientCreateFunc clientCreate);
  SubscriptionPoolBuilder& WithConfigOverrides(MQTTConfigOverrides overrides);
  SubscriptionPoolBuilder& WithClock(commons::Clock& clock);

  // The pool, not connected, or a SubscriptionPoolConfigurationError: "Missing MQTT endpoint
  // for ivrel subscription pool", "Missing tlsConfig for ivrel subscription pool", "Missing
  // subscribe callback for ivrel subscription pool".
  Result<std::unique_ptr<IvrelMQTTSubscriptionPool>> Build() const;

 private:
  std::string mqttEndpoint_;
  std::shared_ptr<const httpclient::TlsConfig> tlsConfig_;
  std::optional<MQTTConnectionCallBacks> connectionCallBack_;
  std::optional<MQTTConfigOverrides> configOverrides_;
  std::shared_ptr<const SubscriptionCallbackAdapterI> subscribeCallback_;
  ClientCreateFunc clientCreate_;
  logging::Logger& logger_;
  commons::Clock* clock_ = nullptr;
};

// NewDeviceClient as a factory.
ClientCreateFunc DefaultClientCreate();

// Whether the pool takes id as given: one to 124 characters, none a line feed.
bool ValidClientId(std::string_view id);
// n letters drawn uniformly from a-z and A-Z with the system's cryptographic random source.
std::string RandomIdentifier(std::size_t n);

}  // namespace fg::cloudmqtt::pool
