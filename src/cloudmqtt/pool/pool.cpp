/*
 * Connects one MQTT client and subscribes the configured topics again after each connection.
 * ConnectAndSubscribe creates the client and starts a task that retries until the first connection
 * stands; later reconnections are left to the client. A connect event starts a subscribe task, and
 * a disconnect event ends that task's waiting between passes. The two handlers take turns through
 * `connected`, guarded by connectionMu, even when their events overlap. A subscribe task makes up
 * to two passes over the topics and then forces a reconnect if some are still missing. Close
 * releases waiting handlers first, then cuts off the client and waits for the tasks.
 */
#include "cloudmqtt/pool/pool.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "commons/task_group.h"
#include "commons/utf8.h"
#include "logging/logging.h"
#include "logging/task_report.h"
#include "retry/retry.h"

namespace fg::cloudmqtt::pool {
using namespace fg::commons;

using logging::String;
using logging::Uint;
using namespace std::chrono_literals;

Error SubscriptionPoolConfigurationError(std::string message) {
  return Error(std::move(message)).Tagged(kSubscriptionPoolConfigurationError);
}

// Accepts 1 to 124 characters without a newline. The limit counts characters, not bytes: 124
// two-byte letters pass with 248 bytes, while a 125th character fails.
bool ValidClientId(std::string_view id) {
  // Characters as UTF-8 decoding sees them; a byte that starts no valid sequence counts as one.
  std::size_t chars = 0;
  while (!id.empty()) {
    if (id.front() == '\n') return false;
    // The minimum of 1 keeps the loop moving when no valid sequence starts here.
    const std::size_t n = std::max<std::size_t>(1, commons::utf8::ValidSequenceLength(id));
    id.remove_prefix(n);
    if (++chars > 124) return false;
  }
  return chars >= 1;
}

// Draws one random byte per try and drops those from 208 up, so a letter may take several draws.
// For example, 207 % 52 is 51 and gives 'Z', while 208 would start again at 'a' and is thrown
// away.
std::string RandomIdentifier(std::size_t n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  out.reserve(n);
  std::optional<std::mt19937_64> fallback;
  while (out.size() < n) {
    unsigned char b = 0;
    if (::getrandom(&b, 1, 0) == 1) {
      // 208 is the largest multiple of 52 below 256: the bytes above it would favour some letters.
      if (b < 208) out.push_back(kLetters[b % kLetters.size()]);
      continue;
    }
    // Reached when getrandom delivers no byte. The generator is seeded from the clock once per
    // call and supplies this letter; the next letter tries getrandom again.
    if (!fallback) {
      fallback.emplace(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count()));
    }
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    out.push_back(kLetters[pick(*fallback)]);
  }
  return out;
}

// What the client's handlers reach the pool through: cleared by Close, which waits for the
// handlers in progress, so a client that outlives the pool calls into nothing.
struct HandlerGate {
  // Handlers hold this shared for their whole run and Close takes it exclusively. Sharing matters:
  // onConnect may be waiting for onDisconnect to finish, which an exclusive lock would keep out.
  std::shared_mutex mu;
  IvrelMQTTSubscriptionPool::State* state = nullptr;
};

struct IvrelMQTTSubscriptionPool::State {
  // Members are initialised in the order of their declaration, so `configuration` has to stay
  // declared before `clock`, whose initialiser reads it. The clock and the logger are held by
  // reference and must outlive the pool.
  State(SubscriptionConfiguration cfg, logging::Logger& logger)
      : configuration(std::move(cfg)),
        log(logger),
        clock(configuration.clock ? *configuration.clock : RealClock()),
        gate(std::make_shared<HandlerGate>()),
        tasks(TaskGroup::Options{.name = "the MQTT subscription pool", .report = logging::TaskReport(logger)}) {
    gate->state = this;
  }

  void connectTask(std::stop_token st);
  Status connectionAttempt();
  void onConnect();
  void onDisconnect(const Error& cause);
  void subscribeTask(uint32_t intervalSeconds, std::stop_token connection, std::stop_token group);
  std::vector<std::string> defaultSubscribe(const std::vector<std::string>& topics, std::stop_token group);

  const SubscriptionConfiguration configuration;
  logging::Logger& log;
  Clock& clock;
  std::string clientId;  // the one chosen by ConnectAndSubscribe

  mutable std::mutex clientMu;  // guards client
  std::shared_ptr<IDevice> client;
  std::atomic<bool> started{false};

  // Guards connected, closed and stopSubscribing. It is also held during the client's Connect and
  // during the user's onConnect and onDisconnect callbacks.
  std::mutex connectionMu;  // the pool lock
  std::condition_variable connectionCond;
  bool connected = false;
  bool closed = false;
  std::shared_ptr<std::stop_source> stopSubscribing;  // the current subscribe task's

  std::atomic<uint64_t> countConnect{0};
  std::atomic<uint64_t> countDisconnect{0};

  std::shared_ptr<HandlerGate> gate;
  TaskGroup tasks;  // last: its tasks use everything above
};

IvrelMQTTSubscriptionPool::IvrelMQTTSubscriptionPool(SubscriptionConfiguration configuration, logging::Logger& logger)
    : state_(std::make_unique<State>(std::move(configuration), logger)) {}

IvrelMQTTSubscriptionPool::~IvrelMQTTSubscriptionPool() { Close(); }

std::unique_ptr<IvrelMQTTSubscriptionPool> NewIvrelMQTTSubscriptionPool(SubscriptionConfiguration configuration,
                                                                        logging::Logger& logger) {
  return std::make_unique<IvrelMQTTSubscriptionPool>(std::move(configuration), logger);
}

// Null until ConnectAndSubscribe has created the client. The returned pointer shares ownership, so
// the client can outlive the pool.
std::shared_ptr<IDevice> IvrelMQTTSubscriptionPool::Connection() const {
  std::lock_guard lk(state_->clientMu);
  return state_->client;
}

// Must not be called from the onConnect or onDisconnect callback: those run with connectionMu
// held, and this locks it again. It also blocks while a Connect is in progress, for the same lock.
// The destructor runs it once more after an explicit call.
void IvrelMQTTSubscriptionPool::Close() {
  State& s = *state_;
  {
    // Has to come before the gate is locked: a handler waiting on connectionCond holds the gate
    // shared, and only `closed` with this notification is sure to let it go.
    std::lock_guard lk(s.connectionMu);
    s.closed = true;
    if (s.stopSubscribing) s.stopSubscribing->request_stop();
    s.connectionCond.notify_all();
  }
  s.tasks.Stop();
  {
    // Handlers in progress see `closed` and return; later ones find no pool.
    std::unique_lock lk(s.gate->mu);
    s.gate->state = nullptr;
  }
  // Waits without connectionMu, since the connect and subscribe tasks lock it themselves and could
  // not finish otherwise.
  s.tasks.Wait();
}

// Success means that the client exists and the connecting task has started, not that a connection
// stands. The exchange lets just one of several concurrent calls go on.
Status IvrelMQTTSubscriptionPool::ConnectAndSubscribe() {
  State& s = *state_;
  if (s.started.exchange(true)) return Fail("the subscription pool is already started");
  const SubscriptionConfiguration& cfg = s.configuration;

  s.clientId = cfg.ClientId;
  if (!ValidClientId(cfg.ClientId)) {
    s.clientId = RandomIdentifier(8);
    // An empty id is taken as a request for a random one and gets no warning; only an id that was
    // given and rejected is logged.
    if (!cfg.ClientId.empty()) {
      s.log.Warnf("Specified clientId is invalid, so using a random one instead.",
                  String("invalidClientId", cfg.ClientId), String("randomClientId", s.clientId));
    }
  }

  auto input = std::make_shared<cloudmqtt::ConnectionInput>();
  input->TlsConfig = cfg.TlsConfig;
  input->ClientId = s.clientId;
  input->Endpoint = cfg.Endpoint;
  input->KeepAlive = cfg.KeepAlive;
  input->PingTimeout = cfg.PingTimeout;
  input->MQTTOperationTimeout = cfg.MQTTOperationTimeout;
  input->ConnectDisconnectTimeout = cfg.ConnectDisconnectTimeout;
  input->CleanSession = !cfg.PersistentSession;
  input->MaxReconnectInterval = cfg.MaxRetryInterval;
  // connectTask ends after the first connection, so every later one depends on the client
  // reconnecting by itself and calling OnConnect again.
  input->AutoReconnect = true;
  input->Logger = &s.log;
  input->OnConnect = [gate = s.gate] {
    std::shared_lock lk(gate->mu);
    if (gate->state) gate->state->onConnect();
  };
  input->OnDisconnect = [gate = s.gate](const Error& cause) {
    std::shared_lock lk(gate->mu);
    if (gate->state) gate->state->onDisconnect(cause);
  };

  auto made = cfg.clientCreate(std::move(input));
  if (!made) {
    // Lets the caller try again, as no client was stored and no task is running yet.
    s.started = false;
    return Fail(made.error());
  }
  {
    std::lock_guard lk(s.clientMu);
    s.client = *made;
  }
  if (auto st = s.tasks.Start("connecting to the MQTT broker", [&s](std::stop_token stop) { s.connectTask(stop); });
      !st) {
    return Fail(st.error());
  }
  return Ok();
}

// Retries until the first connection stands or the group is stopped. Should the retry helper give
// up without either, the outer loop rests for MaxRetryInterval seconds, at least one, and starts a
// new round with `attempt` back at zero.
void IvrelMQTTSubscriptionPool::State::connectTask(std::stop_token st) {
  log.Infof("Connecting with MQTT.", String("endpoint", configuration.Endpoint), String("clientId", clientId));
  const auto floor = std::chrono::seconds(1);
  const double cap = std::max<uint32_t>(configuration.MaxRetryInterval, 1);
  for (;;) {
    uint64_t attempt = 0;
    Status connected = retry::RetryNoExpire(
        "establish MQTT connection", 1s, 1, 2, cap, true,
        [&]() -> Status {
          // The drawn pause may be zero; a refusing broker still gets a second's rest.
          if (attempt++ > 0 && !clock.Sleep(floor, st)) return Fail("the subscription pool is closing");
          return connectionAttempt();
        },
        st);
    // Checked before the result, so a pool that is closing ends here quietly, whether or not the
    // last attempt succeeded.
    if (st.stop_requested()) return;
    if (connected) break;
    if (!clock.Sleep(std::chrono::seconds(std::max<uint32_t>(configuration.MaxRetryInterval, 1)), st)) return;
  }
  log.Infof("MQTT connection established.", String("endpoint", configuration.Endpoint), String("clientId", clientId));
}

Status IvrelMQTTSubscriptionPool::State::connectionAttempt() {
  const std::string attemptId = RandomIdentifier(4);
  log.Debugf("MQTT connection attempt.", String("attemptId", attemptId), String("clientId", clientId));
  Status st;
  {
    // Holding the lock across Connect keeps onConnect from going past its own lock until Connect
    // has returned. `client` is read without clientMu because it is set before this task starts
    // and not replaced afterwards.
    std::lock_guard lk(connectionMu);
    st = client->Connect();
  }
  if (!st) {
    log.Warnf("MQTT connection attempt failed and will be retried.", String("attemptId", attemptId),
              String("clientId", clientId), String("errorString", st.error().Message()));
    return st;
  }
  log.Infof("MQTT connection successful.", String("attemptId", attemptId), String("clientId", clientId));
  return st;
}

// Runs on the client's handler task. If the previous connection's onDisconnect has not finished
// yet, `connected` is still true and this waits for it, so the user's callbacks alternate as well.
void IvrelMQTTSubscriptionPool::State::onConnect() {
  const uint64_t count = ++countConnect;
  log.Debugf("Entering OnConnect.", String("clientId", clientId), Uint("count", count));
  std::unique_lock lk(connectionMu);
  connectionCond.wait(lk, [&] { return !connected || closed; });
  if (closed) return;
  log.Infof("MQTT connection connected. Start subscribing.", String("clientId", clientId), Uint("count", count));
  if (configuration.onConnect) configuration.onConnect();
  // Must not be zero: subscribeTask advances its tick by this interval in a loop that would never
  // end with a step of 0.
  const uint32_t interval = configuration.MaxRetryInterval ? configuration.MaxRetryInterval : 1;
  log.Debugf("Subscribe retry configuration.", Uint("IntervalInSeconds", interval), Uint("count", count));
  // Each connection gets a stop source of its own, so a disconnect ends the waiting of that
  // connection's task and leaves the next one's alone.
  auto stop = std::make_shared<std::stop_source>();
  stopSubscribing = stop;
  // The task waits for this lock before it subscribes, so it starts on a set `connected`.
  auto started = tasks.Start("subscribing to MQTT topics", [this, interval, stop](std::stop_token group) {
    subscribeTask(interval, stop->get_token(), group);
  });
  if (!started) {
    log.Errorf("Unable to start subscribing.", String("clientId", clientId),
               String("errorString", started.error().Message()));
  }
  // Set even when the task could not be started, because onDisconnect waits for it and would
  // otherwise hang until Close.
  connected = true;
  connectionCond.notify_all();
}

// Waits until onConnect has finished for the connection that was lost, then stops its subscribe
// task before the user's callback runs. Clearing `connected` last lets a waiting onConnect
// proceed.
void IvrelMQTTSubscriptionPool::State::onDisconnect(const Error& cause) {
  const uint64_t count = ++countDisconnect;
  log.Debugf("Entering OnDisconnect", String("clientId", clientId), Uint("count", count));
  std::unique_lock lk(connectionMu);
  connectionCond.wait(lk, [&] { return connected || closed; });
  if (closed) return;
  log.Warnf("MQTT connection disconnected.", String("clientId", clientId), Uint("count", count));
  if (stopSubscribing) stopSubscribing->request_stop();
  if (configuration.onDisconnect) configuration.onDisconnect(cause);
  connected = false;
  connectionCond.notify_all();
}

void IvrelMQTTSubscriptionPool::State::subscribeTask(uint32_t intervalSeconds, std::stop_token connection,
                                                     std::stop_token group) {
  std::shared_ptr<IDevice> c;
  {
    std::lock_guard lk(clientMu);
    c = client;
  }
  const std::string id = c->ClientId();
  {
    std::unique_lock lk(connectionMu);
    // The connection may already be gone by the time the task gets the lock; the next onConnect
    // starts a fresh task.
    if (!connected) {
      lk.unlock();
      log.Debugf("Cancelling subscribe because not connected.");
      return;
    }
  }
  // Ends the ticker's wait when the connection goes or the pool closes.
  std::stop_source ended;
  // If a token is already stopped, its callback runs right here. Both callbacks refer to `ended`,
  // so they are declared after it and destroyed before it.
  std::stop_callback onLost(connection, [&] { ended.request_stop(); });
  std::stop_callback onClose(group, [&] { ended.request_stop(); });

  uint64_t attempts = 0;
  // A pass receives only the group's token. A lost connection therefore does not cut it short but
  // is noticed at the next tick.
  auto pass = [&](const std::vector<std::string>& topics) -> std::vector<std::string> {
    if (topics.empty()) {
      log.Debugf("No topics to subscribe.");
      return {};
    }
    ++attempts;
    log.Infof("Start subscribing.", Uint("numOfTopics", topics.size()), String("clientId", id));
    return defaultSubscribe(topics, group);
  };

  std::vector<std::string> remaining = pass(configuration.subscriptionCallback->TopicNames());
  const Duration interval = std::chrono::seconds(intervalSeconds);
  std::optional<SteadyTime> nextTick;
  while (!remaining.empty()) {
    if (group.stop_requested()) return;
    log.Infof("Some topics are not subscribed, will retry.", Uint("numRemainingTopics", remaining.size()),
              String("clientId", id));
    // A ticker: ticks at fixed times; one missed while a pass ran is taken at once, the rest dropped.
    if (!nextTick) nextTick = clock.Now() + interval;
    const Duration wait = *nextTick - clock.Now();
    // An overdue tick skips the sleep but still has to look at `ended`. With a 10 s interval and
    // the first pass ending at 0, the second starts at 10; if it ends at 35, the tick of 20 is
    // taken at once and the next moves to 40, dropping 30.
    const bool ticked = wait <= Duration::zero() ? !ended.stop_requested() : clock.Sleep(wait, ended.get_token());
    if (!ticked) {
      if (group.stop_requested()) return;
      log.Infof("Stop subscription attempts, client has disconnected.");
      return;
    }
    const SteadyTime now = clock.Now();
    while (*nextTick <= now) *nextTick += interval;
    // The first pass counts as attempt 1, so one tick leads to a second pass and the tick after
    // that to the reconnect.
    if (attempts < 2) {
      remaining = pass(remaining);
      continue;
    }
    log.Warnf("Could not subscribe all topics. Client will disconnect, reconnect, and resubscribe",
              Uint("subscriptionAttempts", attempts), String("clientId", id));
    // Called without connectionMu, which onDisconnect needs. The new connection starts another
    // task that begins with the full topic list, so this one ends.
    c->Reconnect();
    return;
  }
  log.Infof("All topics subscribed.");
}

// Tries the topics one after another and returns, in their order, those that failed. One topic's
// failure does not keep the others from being tried.
std::vector<std::string> IvrelMQTTSubscriptionPool::State::defaultSubscribe(const std::vector<std::string>& topics,
                                                                           std::stop_token group) {
  std::shared_ptr<IDevice> c;
  {
    std::lock_guard lk(clientMu);
    c = client;
  }
  const SubscriptionConfiguration& cfg = configuration;
  // Limits the cap to 5 seconds: a MaxRetryInterval of 60 gives 5, one of 3 stays 3.
  const double cap = std::min<uint32_t>(cfg.MaxRetryInterval, 5);
  std::vector<std::string> remaining;
  for (const std::string& topic : topics) {
    // Untried topics are reported as remaining, so that subscribeTask sees a list that is not
    // empty and stops, instead of logging that all were subscribed.
    if (group.stop_requested()) {
      remaining.push_back(topic);
      continue;
    }
    Status done = retry::Retry(
        "FG subscribe to cloud topics", 1s, 1, 2, cap, 5, 30s, true,
        [&]() -> Status {
          if (cfg.onInfo) cfg.onInfo(fmt::format("Trying to subscribe to topic {}", topic));
          Status st = cfg.subscriptionCallback->TrySubscribe(*c, topic);
          if (!st) {
            // Called for each failed try, so one topic can be reported several times in a pass and
            // still succeed.
            if (cfg.onSubscribeError) cfg.onSubscribeError(topic, st.error());
            return st;
          }
          if (cfg.onSubscribe) cfg.onSubscribe(topic);
          return st;
        },
        group);
    if (!done) remaining.push_back(topic);
  }
  return remaining;
}

SubscriptionPoolBuilder::SubscriptionPoolBuilder(std::string mqttEndpoint,
                                                 std::shared_ptr<const httpclient::TlsConfig> tlsConfig,
                                                 std::shared_ptr<const SubscriptionCallbackAdapterI> subscribeCallback,
                                                 logging::Logger& logger)
    : mqttEndpoint_(std::move(mqttEndpoint)),
      tlsConfig_(std::move(tlsConfig)),
      subscribeCallback_(std::move(subscribeCallback)),
      logger_(logger) {}

SubscriptionPoolBuilder& SubscriptionPoolBuilder::WithConnectionCallback(MQTTConnectionCallBacks callbacks) {
  connectionCallBack_ = std::move(callbacks);
  return *this;
}

SubscriptionPoolBuilder& SubscriptionPoolBuilder::WithClientCreate(ClientCreateFunc clientCreate) {
  clientCreate_ = std::move(clientCreate);
  return *this;
}

SubscriptionPoolBuilder& SubscriptionPoolBuilder::WithConfigOverrides(MQTTConfigOverrides overrides) {
  configOverrides_ = std::move(overrides);
  return *this;
}

// Keeps only the address: the clock must outlive the builder's use and any pool built with it.
// Without this call the pool uses RealClock().
SubscriptionPoolBuilder& SubscriptionPoolBuilder::WithClock(Clock& clock) {
  clock_ = &clock;
  return *this;
}

// Checks the three required parts in turn and reports the first one missing. It copies from the
// builder and changes nothing in it, so it can be called again for another pool.
Result<std::unique_ptr<IvrelMQTTSubscriptionPool>> SubscriptionPoolBuilder::Build() const {
  if (mqttEndpoint_.empty()) {
    return Fail(SubscriptionPoolConfigurationError("Missing MQTT endpoint for ivrel subscription pool"));
  }
  if (!tlsConfig_) return Fail(SubscriptionPoolConfigurationError("Missing tlsConfig for ivrel subscription pool"));
  if (!subscribeCallback_) {
    return Fail(SubscriptionPoolConfigurationError("Missing subscribe callback for ivrel subscription pool"));
  }
  SubscriptionConfiguration cfg;
  cfg.Endpoint = mqttEndpoint_;
  cfg.TlsConfig = tlsConfig_;
  cfg.subscriptionCallback = subscribeCallback_;
  cfg.clientCreate = clientCreate_ ? clientCreate_ : DefaultClientCreate();
  cfg.clock = clock_;
  if (connectionCallBack_) {
    cfg.onConnect = connectionCallBack_->OnConnect;
    cfg.onDisconnect = connectionCallBack_->OnDisconnect;
    cfg.onSubscribe = connectionCallBack_->OnSubscribe;
    cfg.onSubscribeError = connectionCallBack_->OnSubscribeError;
    cfg.onInfo = connectionCallBack_->OnInfo;
  }
  if (configOverrides_) {
    const MQTTConfigOverrides& o = *configOverrides_;
    // Zero or empty means "not overridden" and keeps the configuration's default, so an override
    // cannot set a value to 0.
    if (o.KeepAlive != 0) cfg.KeepAlive = o.KeepAlive;
    if (o.PingTimeout != 0) cfg.PingTimeout = o.PingTimeout;
    if (o.ConnectDisconnectTimeout != 0) cfg.ConnectDisconnectTimeout = o.ConnectDisconnectTimeout;
    if (o.MQTTOperationTimeout != 0) cfg.MQTTOperationTimeout = o.MQTTOperationTimeout;
    if (o.MaxRetryInterval != 0) cfg.MaxRetryInterval = o.MaxRetryInterval;
    if (!o.ClientId.empty()) cfg.ClientId = o.ClientId;
    // A bool has no unset value, so this is copied whenever overrides were given, even if they
    // were meant for other fields.
    cfg.PersistentSession = o.PersistentSession;
  }
  return NewIvrelMQTTSubscriptionPool(std::move(cfg), logger_);
}

}  // namespace fg::cloudmqtt::pool
