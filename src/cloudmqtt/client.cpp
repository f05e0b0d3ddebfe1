/*
 * Wraps an MQTT library client as an IDevice and keeps a connection status of its own, because
 * connect and connection-lost events can arrive out of order. Creation fills in defaults, works
 * out the endpoint and registers both event handlers. Connect waits for the acknowledgement, and
 * for a new connection it is the connect event that then sets the status to connected. Connect and
 * the handlers share connectStatus and connectInvalid under mu_, and a handler whose event came
 * too early waits for the opposite one. Publish, Subscribe and Unsubscribe work without that lock.
 */
#include "cloudmqtt/client.h"

#include <condition_variable>
#include <mutex>

#include "commons/task_group.h"
#include "logging/logging.h"

namespace fg::cloudmqtt {

Error ErrTimeout() {
  // Built once and copied out, so Connect can use SameAs to recognise the error that waitForToken
  // returned.
  static const Error e = Error("operation timed out").Tagged(kErrTimeout);
  return e;
}

namespace {

using cloudmqtt::connection::Token;
using cloudmqtt::connection::TokenKind;

Status waitForToken(const Token& token, std::chrono::nanoseconds limit) {
  // A token that has already failed is reported at once, without waiting.
  if (auto e = token.Err()) return Fail(*e);
  bool completed = true;
  // Zero means no limit, not an immediate time-out.
  if (limit == std::chrono::nanoseconds::zero()) token.Wait();
  else completed = token.WaitTimeout(limit);
  // Asked before the time-out is looked at, so a token that failed just as the time ran out
  // reports its own error.
  if (auto e = token.Err()) return Fail(*e);
  if (!completed) return Fail(ErrTimeout());
  return Ok();
}

Result<uint8_t> readConnack(const Token& token) {
  if (token.Kind() != TokenKind::Connect) return Failf("could not parse connect token: {}", token.KindName());
  return token.ReturnCode();
}

Result<std::map<std::string, uint8_t>> readSuback(const Token& token) {
  if (token.Kind() != TokenKind::Subscribe) return Failf("could not parse subscribe token: {}", token.KindName());
  return token.Results();
}

class ivrelMQTTClient final : public IDevice {
 public:
  ivrelMQTTClient(std::shared_ptr<ConnectionInput> input, ClientSeams seams)
      : clientId(input->ClientId),
        config(std::move(input)),
        logger(config->Logger),
        parseConnect(seams.parseConnect ? std::move(seams.parseConnect) : readConnack),
        parseSubscribe(seams.parseSubscribe ? std::move(seams.parseSubscribe) : readSuback),
        processToken(seams.processToken ? std::move(seams.processToken) : waitForToken),
        tasks_(std::make_unique<commons::TaskGroup>(commons::TaskGroup::Options{.name = "ivrel handlers"})) {}

  ~ivrelMQTTClient() override {
    {
      // Set under mu_, so a handler that has tested closing_ but is not yet asleep cannot miss the
      // notification below. Without that wake-up, joining the handlers in client.reset() would not
      // end.
      std::lock_guard l(mu_);
      closing_ = true;
    }
    connectStatusCond.notify_all();
    client.reset();  // ends the library and joins its handler tasks, which may be waiting here
    // Comes after the library is gone: from then on no event can start another task, so this wait
    // covers the last one.
    tasks_->Wait();
    tasks_.reset();
  }

  Status init(const std::string& endpoint,
              const std::function<Result<std::shared_ptr<cloudmqtt::connection::Client>>(cloudmqtt::connection::ClientOptions)>& make) {
    using std::chrono::seconds;
    cloudmqtt::connection::ClientOptions o;
    o.broker = "tcps://" + endpoint;
    o.tls = config->TlsConfig;
    o.clientId = config->ClientId;
    o.connectTimeout = seconds(config->ConnectDisconnectTimeout);
    o.cleanSession = config->CleanSession;
    o.autoReconnect = config->AutoReconnect;
    o.maxReconnectInterval = seconds(config->MaxReconnectInterval);
    o.keepAlive = seconds(config->KeepAlive);
    o.pingTimeout = seconds(config->PingTimeout);
    // Both callbacks hold a bare this. That works because the destructor ends the library before
    // any member they use is destroyed.
    o.onConnect = [this] { handleConnect(); };
    o.onConnectionLost = [this](const Error& e) { handleConnectionLost(e); };
    o.logger = config->Logger;
    auto c = make ? make(std::move(o)) : cloudmqtt::connection::NewClient(std::move(o));
    if (!c) return Fail(c.error());
    client = std::move(*c);
    return Ok();
  }

  std::string ClientId() const override { return clientId; }
  const ConnectionInput& Config() const override { return *config; }

  Status Connect() override {
    debug("New MQTT connection attempt");
    // Held until Connect returns, the wait for the token included, so an event of this attempt is
    // handled only once its outcome is known.
    std::unique_lock l(mu_);
    debug("Acquired lock for connection attempt");
    // Declared after the lock and so destroyed before it: the line is logged while the lock is
    // still held.
    struct Release {
      ivrelMQTTClient* c;
      ~Release() { c->debug("Releasing lock for connection attempt"); }
    } release{this};

    // An open connection alone is not enough: if the status is disconnected, the attempt goes on
    // to drop the connection and make a new one.
    if (client->IsConnectionOpen() && (connectStatus == kStatusConnecting || connectStatus == kStatusConnected)) {
      connectStatus = kStatusConnected;
      debug("Already connected so doing nothing");
      return Ok();
    }
    // A failed earlier attempt left this true, and the handlers would ignore the events of this
    // one.
    connectInvalid = false;
    connectStatus = kStatusDisconnecting;
    disconnect(false);
    // Neither handler waits in this state: handleConnect waits while connected,
    // handleConnectionLost while disconnected.
    connectStatus = kStatusConnecting;
    auto token = client->Connect();
    // Zero sets no limit here; the limit is the connectTimeout that init gave the library.
    if (auto st = processToken(*token, std::chrono::nanoseconds::zero()); !st) {
      // After a time-out the library may still be connecting with IsConnected false, and an
      // unforced disconnect would then do nothing. Hence the force in this case.
      markInvalid(st.error().SameAs(ErrTimeout()));
      return st;
    }
    auto code = parseConnect(*token);
    if (!code) {
      markInvalid(false);
      return Fail(code.error());
    }
    // Code 0 is MQTT's "accepted". A code of 5 fails with "0x5" in the text.
    if (*code != 0) {
      markInvalid(false);
      return Failf("connection acknowledgement received with undefined return code: 0x{:X}", *code);
    }
    debug("Connection request is valid");
    debug("Finished connection attempt, waiting for OnConnect Handler");
    return Ok();
  }

  Status Disconnect() override { return Fail("Disconnect not supported, consider using Reconnect"); }

  Status Publish(std::string_view topic, std::string_view payload, uint8_t qos) override {
    if (logger) logger->Debug("Publish topic={} qos={}", topic, qos);
    auto token = client->Publish(topic, qos, false, payload);
    return processToken(*token, operationTimeout());
  }

  void Reconnect() override {
    debug("Forcing connection lost on MQTT client");
    client->ForceConnectionLost();
  }

  Status Subscribe(std::string_view topic, uint8_t qos, MessageCallback callback) override {
    if (logger) logger->Debug("Subscribe topic={} qos={}", topic, qos);
    // An empty callback is allowed; its messages are dropped.
    auto token = client->Subscribe(topic, qos, [cb = std::move(callback)](const cloudmqtt::connection::Message& m) {
      if (cb) (void)cb(m.topic, m.payload);  // the callback's result is not used
    });
    if (auto st = processToken(*token, operationTimeout()); !st) return st;
    auto results = parseSubscribe(*token);
    if (!results) return Fail(results.error());
    if (results->empty()) return Fail("subscription acknowledgement does not contain any result");
    auto it = results->find(std::string(topic));
    if (it == results->end()) return Fail("subscription acknowledgement does not contain topic result");
    // The value is the QoS the broker granted, which may be lower than the one asked for: a
    // request for 1 answered with 0 is a success. A value such as 3 ends in the default case as
    // "0x3".
    switch (it->second) {
      case 0:
      case 1:
        return Ok();
      case 2:
        return Fail("subscription acknowledgement contains unsupported QoS 2 mode");
      case 0x80:
        return Fail("subscription acknowledgement contains MQTT failure code");
      default:
        return Failf("subscription acknowledgement contains undefined result: 0x{:X}", it->second);
    }
  }

  Status Unsubscribe(std::string_view topic) override {
    if (logger) logger->Debug("Unsubscribe topic={}", topic);
    auto token = client->Unsubscribe(topic);
    return processToken(*token, operationTimeout());
  }

  uint8_t status() const {
    std::lock_guard l(mu_);
    return connectStatus;
  }

 private:
  void debug(std::string_view line) const {
    if (logger) logger->Debug("{}", line);
  }

  // Must not be zero, which waitForToken takes as no limit; creation replaces a configured 0 with
  // 5.
  std::chrono::nanoseconds operationTimeout() const { return std::chrono::seconds(config->MQTTOperationTimeout); }

  // Under the status lock.
  void markInvalid(bool force) {
    connectStatus = kStatusDisconnected;
    // Until a later Connect clears this, newly arriving events are ignored, so a late one from the
    // failed attempt cannot change the status or reach the caller's handlers.
    connectInvalid = true;
    debug("Marking connection request as invalid");
    disconnect(force);
  }

  void disconnect(bool force) {
    if (logger) logger->Debug("Disconnect client force={}", force);
    if (!force && !client->IsConnected()) return;
    debug("Disconnecting client");
    if (auto st = client->Disconnect(0); !st && logger)
      logger->Warnf("Received error while disconnecting", logging::String("errorString", st.error().Message()));
  }

  void startTask(std::function<void()> fn) {
    tasks_->StartOrRun("ivrel handler", [fn = std::move(fn)](std::stop_token) { fn(); });
  }

  void handleConnect() {
    debug("Handle new connection event");
    std::unique_lock l(mu_);
    debug("Acquired lock for new connection event");
    if (connectInvalid) {
      debug("Invalid connection request. Not handling connection event");
      return;
    }
    // If the link drops and comes back and the connect event is handled first, the status is still
    // connected. The wait gives up mu_, the lost event sets disconnected and notifies, and this
    // event goes on, so OnDisconnect is started before OnConnect.
    while (connectStatus == kStatusConnected && !closing_) {
      debug("Out of order event handling - connect status is already connected. Waiting for disconnect event.");
      connectStatusCond.wait(l);
    }
    if (closing_) return;
    // Handed to the task group because mu_ is held here, and a caller's handler may call Connect,
    // which takes it.
    if (config->OnConnect) startTask(config->OnConnect);
    debug("Update status to connected");
    connectStatus = kStatusConnected;
    connectStatusCond.notify_all();
    debug("Releasing lock for new connection event");
  }

  void handleConnectionLost(const Error& err) {
    if (logger) logger->Debug("Connection lost errorString={}", err.Message());
    std::unique_lock l(mu_);
    debug("Acquired lock for connection lost");
    if (connectInvalid) {
      debug("Invalid connection request. Not handling connection lost event");
      return;
    }
    // The mirror of handleConnect: a loss that overtakes its own connect event waits until that
    // one has set the status to connected.
    while (connectStatus == kStatusDisconnected && !closing_) {
      debug("Out of order event handling - connect status is already disconnected. Waiting for connect event.");
      connectStatusCond.wait(l);
    }
    if (closing_) return;
    // The error is captured by copy, since the reference need not outlive this call.
    if (config->OnDisconnect) startTask([h = config->OnDisconnect, err] { h(err); });
    debug("Update status to disconnected");
    connectStatus = kStatusDisconnected;
    connectStatusCond.notify_all();
    debug("Releasing lock for connection lost");
  }

 public:
  // In the order of the record the client is described by.
  std::shared_ptr<cloudmqtt::connection::Client> client;
  // Members are initialised in this order: clientId is read before config takes the input over,
  // and logger is read through config.
  const std::string clientId;
  const std::shared_ptr<ConnectionInput> config;
  // Not owned, so the logger must outlive the client; null turns logging off.
  logging::Logger* const logger;
  std::condition_variable connectStatusCond;  // over mu_, the status lock
  uint8_t connectStatus = kStatusDisconnected;
  bool connectInvalid = false;
  const std::function<Result<uint8_t>(const Token&)> parseConnect;
  const std::function<Result<std::map<std::string, uint8_t>>(const Token&)> parseSubscribe;
  const std::function<Status(const Token&, std::chrono::nanoseconds)> processToken;

 private:
  mutable std::mutex mu_;
  bool closing_ = false;  // the client is being destroyed: events stop waiting
  std::unique_ptr<commons::TaskGroup> tasks_;  // the caller's handlers
};

}  // namespace

Result<std::shared_ptr<IDevice>> NewClientWithSeams(std::shared_ptr<ConnectionInput> input, ClientSeams seams) {
  if (!input || !input->TlsConfig) return Fail("TLS configuration not provided");
  // The defaults are written into the caller's own object, and Config() shows them too. Zero and
  // empty count as not set.
  ConnectionInput& in = *input;
  if (in.Region.empty()) in.Region = std::string(kDefaultRegion);
  if (in.Port.empty()) in.Port = "8883";
  if (in.ConnectDisconnectTimeout == 0) in.ConnectDisconnectTimeout = 30;
  if (in.MQTTOperationTimeout == 0) in.MQTTOperationTimeout = 5;
  if (in.MaxReconnectInterval == 0) in.MaxReconnectInterval = 60;
  if (in.KeepAlive == 0) in.KeepAlive = 600;

  // A custom endpoint is used as it stands, so Region and Port have no effect on it and it must
  // bring its own port if one is needed.
  std::string endpoint = in.Endpoint;
  if (endpoint.empty()) {
    if (in.HostPrefix.empty()) return Fail("host Prefix is not provided and no custom host url is provided.");
    endpoint = fmt::format("{}.{}.{}.{}:{}", in.HostPrefix, kServiceLabel, in.Region, kCloudDomain, in.Port);
  }
  // Taken out first, because the next line moves the rest of the seams into the client.
  auto make = std::move(seams.newLibrary);
  auto c = std::make_shared<ivrelMQTTClient>(std::move(input), std::move(seams));
  if (auto st = c->init(endpoint, make); !st) return Fail(st.error());
  return std::shared_ptr<IDevice>(std::move(c));
}

Result<std::shared_ptr<IDevice>> NewClient(std::shared_ptr<ConnectionInput> input) {
  return NewClientWithSeams(std::move(input), {});
}

Result<std::shared_ptr<IDevice>> NewDeviceClient(std::shared_ptr<ConnectionInput> input) {
  return NewClient(std::move(input));
}

uint8_t ConnectStatusOf(const IDevice& client) {
  // An IDevice of another type has no status to read here and counts as disconnected.
  auto* c = dynamic_cast<const ivrelMQTTClient*>(&client);
  return c ? c->status() : kStatusDisconnected;
}

}  // namespace fg::cloudmqtt
