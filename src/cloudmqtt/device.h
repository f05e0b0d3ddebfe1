#pragma once
// The cloud MQTT client as its users hold it: MQTT 3.1.1 over TLS with the core's certificate
// towards the device cloud's broker, with automatic reconnection. Every acknowledged operation
// waits at most the configured operation time-out; connect and connection-lost events reach the
// caller's handlers strictly alternating, each on a task of its own. The subscription pool
// creates and drives it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::httpclient {
class TlsConfig;
}
namespace fg::logging {
class Logger;
}

namespace fg::cloudmqtt {

// The handler of one subscribed topic: the topic and the payload. Its result is ignored.
using MessageCallback = std::function<Status(std::string_view topic, std::string_view payload)>;
using OnConnectHandler = std::function<void()>;
using OnDisconnectHandler = std::function<void(const Error& cause)>;

// The settings. The client keeps the record it was made with and writes its defaults into it.
struct ConnectionInput {
  std::shared_ptr<const httpclient::TlsConfig> TlsConfig;  // required
  std::string ClientId;
  std::string HostPrefix;  // first label of the default broker host (only without Endpoint)
  std::string Region;      // region label of the default broker host
  std::string Port;        // port of the default broker host
  std::string Endpoint;    // broker host, ":" and port; used unchanged when set
  uint32_t ConnectDisconnectTimeout = 0;  // seconds; default 30
  uint32_t MQTTOperationTimeout = 0;      // seconds; default 5
  uint16_t KeepAlive = 0;                 // seconds; default 600
  uint32_t PingTimeout = 0;               // seconds; no default
  bool CleanSession = false;
  bool AutoReconnect = false;
  uint32_t MaxRetryInterval = 0;      // not read by the client; the pool's retry interval
  uint32_t MaxReconnectInterval = 0;  // seconds; cap of the reconnect back-off; default 60
  OnConnectHandler OnConnect;
  OnDisconnectHandler OnDisconnect;
  logging::Logger* Logger = nullptr;  // none: nothing is logged
};

// "operation timed out"
inline constexpr ErrorKind kErrTimeout{"ErrTimeout"};
Error ErrTimeout();

class IDevice {
 public:
  virtual ~IDevice() = default;
  virtual std::string ClientId() const = 0;
  // The settings with their defaults filled in.
  virtual const ConnectionInput& Config() const = 0;
  virtual Status Connect() = 0;
  // Not supported: "Disconnect not supported, consider using Reconnect".
  virtual Status Disconnect() = 0;
  // Not retained; waits for the acknowledgement up to MQTTOperationTimeout.
  virtual Status Publish(std::string_view topic, std::string_view payload, uint8_t qos) = 0;
  // Drops the current connection as a network failure would; the client then reconnects.
  virtual void Reconnect() = 0;
  virtual Status Subscribe(std::string_view topic, uint8_t qos, MessageCallback callback) = 0;
  virtual Status Unsubscribe(std::string_view topic) = 0;
};

// The client over the settings (their defaults written into *input); nothing connects yet.
Result<std::shared_ptr<IDevice>> NewDeviceClient(std::shared_ptr<ConnectionInput> input);

}  // namespace fg::cloudmqtt
