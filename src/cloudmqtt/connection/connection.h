#pragma once
// An MQTT 3.1.1 client over TLS: our own SSL_CTX from an httpclient::TlsConfig (keys in files,
// on a token or behind the key server), dialled directly or through the proxy of "all_proxy".
//
// Every acknowledged operation gives a Token that completes on the broker's answer (QoS 1
// PUBLISH on PUBACK, SUBSCRIBE on SUBACK, UNSUBSCRIBE on UNSUBACK, CONNECT on CONNACK) or fails
// when the connection goes; a QoS 0 PUBLISH completes once written. Operations while the client
// is not connected fail at once with "not connected"; nothing is queued for a later connection
// and subscriptions are never resumed by the client: its user subscribes again after each
// connection.
//
// Threads: one Asio event loop per client carries the dial, the TLS connection and all its I/O
// and timers (keep-alive, ping time-out, connect time-out, reconnect back-off). Incoming
// messages go through a queue of 100 to one dispatcher thread that calls the handlers one after
// another in arrival order; a full queue stops reading from the broker (and holds the ping
// time-out) rather than blocking the loop, so a slow handler never delays a PINGREQ. The connect
// and connection-lost handlers each run on a task of their own.
//
// Reconnection: with autoReconnect, a connection lost after it was established (network
// failure, ping time-out, ForceConnectionLost) is reconnected at once, then after 1 s, 2 s, 4 s
// ... capped at maxReconnectInterval. A failed Connect is not retried.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::httpclient {
class TlsConfig;
}
namespace fg::proxy {
class Dialer;
}
namespace fg::logging {
class Logger;
}

namespace fg::cloudmqtt::connection {

enum class TokenKind : uint8_t { Connect, Subscribe, Publish, Unsubscribe };

// The completion of one operation. Waits may come from any thread; Complete is called once.
class Token {
 public:
  explicit Token(TokenKind kind) : kind_(kind) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  TokenKind Kind() const { return kind_; }
  // The token's type as a name: "*client.ConnectToken", "*client.PublishToken" ...
  std::string_view KindName() const;

  void Wait() const;
  // True when the token completed within limit.
  bool WaitTimeout(std::chrono::nanoseconds limit) const;
  bool Done() const;
  // The failure, once completed with one.
  std::optional<Error> Err() const;

  // Connect: the CONNACK return code (meaningful once completed without an error).
  uint8_t ReturnCode() const;
  bool SessionPresent() const;
  // Subscribe: the SUBACK result per requested topic filter (granted QoS, or 0x80).
  std::map<std::string, uint8_t> Results() const;

  // Completion, by the client (and by fakes in tests). Only the first call counts.
  void SetConnack(uint8_t returnCode, bool sessionPresent);
  void SetResults(std::map<std::string, uint8_t> results);
  void Complete(std::optional<Error> err = std::nullopt);

 private:
  const TokenKind kind_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::optional<Error> err_;
  uint8_t returnCode_ = 0;
  bool sessionPresent_ = false;
  std::map<std::string, uint8_t> results_;
};
using TokenPtr = std::shared_ptr<Token>;

struct Message {
  std::string topic;
  std::string payload;  // bytes
  uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
  uint16_t messageId = 0;
};
using MessageHandler = std::function<void(const Message&)>;
using OnConnectHandler = std::function<void()>;
using ConnectionLostHandler = std::function<void(const Error& cause)>;

struct ClientOptions {
  // "tcps://host:port" (also "ssl://", "tls://"): MQTT over TLS on TCP.
  std::string broker;
  std::shared_ptr<const httpclient::TlsConfig> tls;  // required
  std::string clientId;
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(30);  // dial to CONNACK; 0: none
  bool cleanSession = true;
  bool autoReconnect = true;
  std::chrono::nanoseconds maxReconnectInterval = std::chrono::minutes(10);
  std::chrono::seconds keepAlive{30};  // 0: no pings
  // How long a PINGRESP may take before the connection is dropped; 0: the keep-alive interval.
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(10);
  OnConnectHandler onConnect;
  ConnectionLostHandler onConnectionLost;
  // How the broker is reached; null: proxy::FromEnvironment() at each dial (an unusable proxy
  // URL fails the attempt).
  std::shared_ptr<const proxy::Dialer> dialer;
  logging::Logger* logger = nullptr;  // null: no log lines
};

class Client {
 public:
  virtual ~Client() = default;
  // Connected, or reconnecting under automatic reconnection.
  virtual bool IsConnected() const = 0;
  // Connected now.
  virtual bool IsConnectionOpen() const = 0;
  // Fails at once while connected ("already connected") or while an attempt is running.
  virtual TokenPtr Connect() = 0;
  // Waits up to quiesceMs for outstanding acknowledgements, sends DISCONNECT and closes; no
  // connection-lost handler, no reconnection. Fails with "disconnect: a connection change is
  // under way" while connecting, reconnecting or disconnecting; nothing to do when disconnected.
  virtual Status Disconnect(uint32_t quiesceMs) = 0;
  // Drops the connection exactly as a network failure would (handler and reconnection included).
  virtual void ForceConnectionLost() = 0;
  // QoS 0 or 1.
  virtual TokenPtr Publish(std::string_view topic, uint8_t qos, bool retained, std::string_view payload) = 0;
  // The handler gets the messages whose topics match filter, on the dispatcher thread.
  virtual TokenPtr Subscribe(std::string_view filter, uint8_t qos, MessageHandler handler) = 0;
  virtual TokenPtr Unsubscribe(std::string_view filter) = 0;
};

// Nothing connects yet. Fails on a broker URL it cannot use or a missing TLS configuration.
Result<std::shared_ptr<Client>> NewClient(ClientOptions options);

}  // namespace fg::cloudmqtt::connection
