#pragma once
// The daemon's system shadows: the daemon keeps a cloud MQTT connection of its own, apart from
// the cloud spooler's, for the core's system shadows (the deployment shadow "<core>-fda" and the
// telemetry configuration shadow "<core>-fcf"). The manager opens that connection through the
// subscription pool, subscribes the topics of each tracked shadow that has a handler (QoS 0):
//   $zanth/things/<shadow>/shadow/get/rejected   GetRejectedHandler
//   $zanth/things/<shadow>/shadow/get/accepted   GetAcceptedHandler
//   $zanth/things/<shadow>/shadow/update/delta   DeltaHandler
// and, whenever a get-accepted topic is subscribed (after every connection), asks the cloud for
// the shadow's document with an empty publish (QoS 1) on "$zanth/things/<shadow>/shadow/get".
// So the handlers see the same document again after each reconnection and must take that.
// The connection's client becomes the daemon's shared cloud client.
//
// The handlers run on the MQTT client's delivery task, one message after the other; the
// connection callbacks on the pool's tasks. The manager holds no state that changes after New.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "cloudmqtt/pool/pool.h"
#include "cloudmqtt/device.h"
#include "cloudmqtt/shared_client.h"

namespace fg::httpclient {
class TlsConfig;
}
namespace fg::logging {
class Logger;
}

namespace fg::daemon::systemshadows {

inline constexpr std::size_t kMaxCoreNameLength = 124;

struct TrackedShadowConfig {
  std::string ShadowName;
  cloudmqtt::MessageCallback GetAcceptedHandler;  // each may be empty: its topic is not subscribed
  cloudmqtt::MessageCallback DeltaHandler;
  cloudmqtt::MessageCallback GetRejectedHandler;
};

// The three topics of a shadow.
std::string GetRejectedTopic(std::string_view shadowName);
std::string GetAcceptedTopic(std::string_view shadowName);
std::string DeltaTopic(std::string_view shadowName);

using TlsConfigFn = std::function<Result<std::shared_ptr<const httpclient::TlsConfig>>()>;
// Starts the pool; by default its ConnectAndSubscribe.
using PoolConnectFn = std::function<Status(cloudmqtt::pool::SubscriptionPoolI& pool)>;

// What the manager needs of the configuration and the process.
struct ShadowManagerDeps {
  std::string ThingZrn;           // coreThing.thingZrn
  std::string CoreClientId;       // coreThing.coreClientId; the thing name when empty or invalid
  std::string IvrelMQTTEndpoint;  // "host:port" of the cloud's broker
  uint32_t ConnectTimeout = 0;    // seconds, as the configuration gives them (0: the client's default)
  uint32_t OperationTimeout = 0;
  uint32_t MaxConnectionRetryInterval = 0;
  uint16_t KeepAlive = 0;
  uint32_t PingTimeout = 0;
  // The TLS configuration of the cloud's broker (the core's certificate, ALPN "x-zthn-mqtt-ca").
  TlsConfigFn GenerateTlsConfig;
  // Set to the connection's client.
  std::shared_ptr<cloudmqtt::SharedCloudClient> SharedClient;
  cloudmqtt::pool::ClientCreateFunc ClientCreate;  // NewDeviceClient when empty
  PoolConnectFn ConnectPool;                      // ConnectAndSubscribe when empty
  logging::Logger* Logger = nullptr;              // the "runtime" logger when null
};

class ShadowManager {
 public:
  ShadowManager(std::string clientId, std::string coreName, std::vector<TrackedShadowConfig> trackedShadows,
                std::unique_ptr<cloudmqtt::pool::SubscriptionPoolI> pool);
  // Closes the connection's tasks.
  ~ShadowManager();
  ShadowManager(const ShadowManager&) = delete;
  ShadowManager& operator=(const ShadowManager&) = delete;

  const std::string& ClientId() const { return clientId_; }
  const std::string& CoreName() const { return coreName_; }
  cloudmqtt::pool::SubscriptionPoolI& Pool() const { return *subscriptionPool_; }

 private:
  std::string clientId_;
  std::string coreName_;
  std::vector<TrackedShadowConfig> trackedShadows_;
  std::unique_ptr<cloudmqtt::pool::SubscriptionPoolI> subscriptionPool_;
};

// Opens the connection (the pool keeps it up with retries and reconnections) and returns at
// once. Errors: "nil config passed to shadow manager" (no list; an empty one is fine), "Error
// occured while generating TLS config: <cause>", "invalid core thing zrn provided: <zrn>",
// "core name length has exceeded the limit length 124", the pool's configuration errors and the
// connector's error.
Result<std::unique_ptr<ShadowManager>> New(const std::optional<std::vector<TrackedShadowConfig>>& trackedShadows,
                                           ShadowManagerDeps deps);

// The topic table: for each shadow in order its topics with a handler, QoS 0; a later shadow of
// the same name replaces the earlier one's handlers.
std::shared_ptr<cloudmqtt::pool::PerTopicSubscriptionCallbackAdapter> constructSubscriptions(
    const std::vector<TrackedShadowConfig>& trackedShadows);

}  // namespace fg::daemon::systemshadows
