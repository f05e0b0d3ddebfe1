/*
 * Packs subscriptions into connections and keeps one of them chosen for publishing. The
 * constructor computes the groups, EstablishConn builds a pool for each and then starts them, and
 * the pools report back through onConnect and onDisconnect. One index n ties together a group, its
 * pool, its client id and its callbacks, so neither vector may be reordered or shortened. Those
 * callbacks keep the connected flags that Publish consults.
 */
#include "components/cloudspooler/connections/cloudmanager.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "logging/logging.h"

namespace fg::components::cloudspooler::connections {
namespace {

using cloudmqtt::pool::MQTTConfigOverrides;
using cloudmqtt::pool::MQTTConnectionCallBacks;
using cloudmqtt::pool::PerTopicSubscriptionCallbackAdapter;
using cloudmqtt::pool::SubscriptionPoolI;

constexpr std::size_t kCap = kMaxSubscriptionsPerConnection;

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("cloud_spooler"));
}

// Rounds up: 100 subscriptions need 2 groups, 101 need 3 and none need 0.
std::size_t groupsFor(std::size_t n) { return (n + kCap - 1) / kCap; }

using Group = std::vector<Subscription>;

// Moves the last k subscriptions of from, in their order, to the end of to.
void moveLast(Group& from, Group& to, std::size_t k) {
  // k must not exceed the size of from, and the two groups must be different objects. With a, b, c
  // in from and k = 2, to gains b, c and from keeps a.
  to.insert(to.end(), from.end() - static_cast<std::ptrdiff_t>(k), from.end());
  from.resize(from.size() - k);
}

// The builder used when the configuration gives no override; it returns the built pool behind its
// interface.
Result<std::unique_ptr<SubscriptionPoolI>> defaultBuildSmqttPool(
    std::shared_ptr<const PerTopicSubscriptionCallbackAdapter> adapter, MQTTConnectionCallBacks callbacks,
    const std::string& endpoint, std::shared_ptr<const httpclient::TlsConfig> tlsConfig,
    MQTTConfigOverrides overrides) {
  cloudmqtt::pool::SubscriptionPoolBuilder b(endpoint, std::move(tlsConfig), std::move(adapter), Logger());
  b.WithConnectionCallback(std::move(callbacks)).WithConfigOverrides(std::move(overrides));
  auto pool = b.Build();
  if (!pool) return Fail(pool.error());
  return std::unique_ptr<SubscriptionPoolI>(std::move(*pool));
}

class CloudManager final : public CloudManagerI {
 public:
  explicit CloudManager(CloudManagerConfig config)
      : config_(std::move(config)),
        subscriptionGroups_(distributeSubscriptions(config_.Subscriptions, config_.LeastImportantSubscripionTarget)) {}
  // Closing waits for running callbacks, which use this object's members, so it must finish before
  // they are destroyed.
  ~CloudManager() override { Close(); }

  Status EstablishConn() override {
    // Concurrent callers wait for the first run to finish, then read the error it stored.
    std::call_once(connectOnce_, [this] { connectErr_ = establish(); });
    if (connectErr_) return Fail(*connectErr_);
    return Ok();
  }

  Status Publish(std::string_view topic, std::string_view payload, uint8_t qos) override {
    std::shared_ptr<cloudmqtt::IDevice> client;
    {
      std::lock_guard l(connectionMu_);
      // The chosen connection may be down, since the index is kept when no other is up; hence the
      // second test. The client is copied under the lock and used after it, and the shared pointer
      // keeps it alive meanwhile.
      if (publishConnection_ && connections_[*publishConnection_].connected)
        client = connections_[*publishConnection_].pool->Connection();
    }
    if (!client) return Fail(std::string(kNoConnection));
    return client->Publish(topic, payload, qos);
  }

  void Close() override {
    std::vector<SubscriptionPoolI*> pools;
    {
      std::lock_guard l(connectionMu_);
      for (auto& c : connections_) pools.push_back(c.pool.get());
    }
    // Runs without the lock: Close waits for callbacks, and onConnect and onDisconnect take that
    // lock, so holding it would deadlock. The raw pointers stay valid because connections are
    // never removed.
    for (auto* p : pools) p->Close();
  }

 private:
  struct connection {
    std::unique_ptr<SubscriptionPoolI> pool;
    bool connected = false;
  };

  std::optional<Error> establish() {
    // The empty group yields one connection with no topics and no persistent session, so
    // publishing works without subscriptions.
    if (subscriptionGroups_.empty()) {
      Logger().Debugf("No subscriptions provided, but creating one connection for publish.");
      subscriptionGroups_.emplace_back();
    }
    // Every pool is stored before the first one starts, so a callback finds its own index and can
    // look at the others. From here on the groups stay unchanged, which lets callbacks read them
    // without the lock.
    for (std::size_t n = 0; n < subscriptionGroups_.size(); ++n) {
      auto pool = buildConnectionPool(n);
      if (!pool) return pool.error();
      std::lock_guard l(connectionMu_);
      connections_.push_back({std::move(*pool), false});
    }
    for (std::size_t n = 0; n < subscriptionGroups_.size(); ++n) {
      SubscriptionPoolI* pool;
      {
        std::lock_guard l(connectionMu_);
        pool = connections_[n].pool.get();
      }
      // The first failure ends the start; pools started earlier stay as they are until Close.
      if (auto st = pool->ConnectAndSubscribe(); !st) return st.error();
    }
    Logger().Infof("Established MQTT connections to the cloud.");
    return std::nullopt;
  }

  Result<std::unique_ptr<SubscriptionPoolI>> buildConnectionPool(std::size_t n) {
    const Group& group = subscriptionGroups_[n];
    MQTTConnectionCallBacks callbacks{
        .OnConnect = [this, n] { onConnect(n); },
        .OnDisconnect = [this, n](const Error& err) { onDisconnect(err, n); },
        .OnSubscribe = config_.Callbacks.OnSubscribe,
        .OnSubscribeError = config_.Callbacks.OnSubscribeError,
        .OnInfo = config_.Callbacks.OnInfo,
    };
    auto adapter = std::make_shared<PerTopicSubscriptionCallbackAdapter>();
    for (const auto& s : group) {
      // Each topic gets its own copy of the message callback. Without one, a message is answered
      // with Ok and dropped.
      adapter->PerTopicCallback[s.Topic] = [cb = config_.Callbacks.OnMessage](std::string_view topic,
                                                                             std::string_view payload) -> Status {
        if (!cb) return Ok();
        return cb(topic, payload);
      };
      adapter->PerTopicQos[s.Topic] = s.Qos;
    }
    // The first subscription can speak for the group because persisted and other subscriptions are
    // never packed together.
    MQTTConfigOverrides overrides{
        .ConnectDisconnectTimeout = config_.ConnectDisconnectTimeout,
        .MQTTOperationTimeout = config_.MQTTOperationTimeout,
        .MaxRetryInterval = config_.MaxRetryInterval,
        .KeepAlive = config_.KeepAlive,
        .PersistentSession = !group.empty() && group.front().Persisted,
        .PingTimeout = config_.PingTimeout,
        .ClientId = ConnectionClientId(config_.ClientIdPrefix, n),
    };
    // Choosing between a std::function and a plain function creates a temporary, which the
    // reference keeps alive to the end of the scope.
    const auto& build = config_.BuildSmqttPoolOverride ? config_.BuildSmqttPoolOverride : defaultBuildSmqttPool;
    return build(adapter, std::move(callbacks), config_.Endpoint, config_.TlsConfig, std::move(overrides));
  }

  void onConnect(std::size_t n) {
    {
      std::lock_guard l(connectionMu_);
      if (n >= connections_.size()) return;
      connections_[n].connected = true;
      // A working publish connection is left alone. If 0 was chosen and went down with no other
      // up, the next to connect, say 2, takes over.
      if (!publishConnection_ || !connections_[*publishConnection_].connected) publishConnection_ = n;
    }
    // Called after the lock is released, so the callback can publish, which takes the same lock.
    if (config_.Callbacks.OnConnect) config_.Callbacks.OnConnect(subscriptionGroups_[n]);
  }

  void onDisconnect(const Error& err, std::size_t n) {
    {
      std::lock_guard l(connectionMu_);
      if (n >= connections_.size()) return;
      connections_[n].connected = false;
      // The flag of n is already cleared, so the search cannot pick it again. If nothing is up the
      // index stays, and Publish refuses because of the flag.
      if (publishConnection_ == n) {
        for (std::size_t i = 0; i < connections_.size(); ++i) {
          if (connections_[i].connected) {
            publishConnection_ = i;
            break;
          }
        }
      }
    }
    if (config_.Callbacks.OnDisconnect) config_.Callbacks.OnDisconnect(err, subscriptionGroups_[n]);
  }

  // Must stay declared before the groups, whose initialiser reads the configuration after it was
  // moved in here.
  CloudManagerConfig config_;
  std::vector<Group> subscriptionGroups_;
  std::once_flag connectOnce_;
  std::optional<Error> connectErr_;
  std::mutex connectionMu_;
  std::vector<connection> connections_;
  std::optional<std::size_t> publishConnection_;
};

}  // namespace

// The number is padded, not cut: 3 gives "-c03" and 120 gives "-c120".
std::string ConnectionClientId(std::string_view prefix, std::size_t n) { return fmt::format("{}-c{:02d}", prefix, n); }

std::vector<std::vector<Subscription>> distributeSubscriptions(const std::vector<Subscription>& subscriptions,
                                                               std::string_view leastImportantTarget) {
  std::vector<Group> out;
  Group persisted;
  std::vector<std::pair<std::string, Group>> buckets;  // in the order of each target's first subscription
  // Counts the unpersisted subscriptions not yet cut off as full groups; the choice of packing
  // below depends on it.
  std::size_t remaining = 0;
  for (const auto& s : subscriptions) {
    if (s.Persisted) {
      persisted.push_back(s);
      continue;
    }
    ++remaining;
    auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.first == s.Target; });
    if (it == buckets.end()) {
      buckets.emplace_back(s.Target, Group{});
      it = buckets.end() - 1;
    }
    it->second.push_back(s);
  }
  Logger().Debugf("Breaking persisted subscriptions into groups.",
                  logging::Uint("totalPersistedSubs", persisted.size()),
                  logging::Uint("persistedGroupsToCreate", groupsFor(persisted.size())));
  // 120 persisted subscriptions give groups of 50, 50 and 20. The last is not topped up with
  // others, since persistence belongs to a whole connection.
  for (std::size_t i = 0; i < persisted.size(); i += kCap) {
    out.emplace_back(persisted.begin() + static_cast<std::ptrdiff_t>(i),
                     persisted.begin() + static_cast<std::ptrdiff_t>(std::min(i + kCap, persisted.size())));
  }
  Logger().Debugf("Breaking non-persisted subscriptions into groups.", logging::Uint("subCount", remaining),
                  logging::Uint("groupCount", groupsFor(remaining)));

  auto isLeast = [&](const auto& b) { return b.first == leastImportantTarget; };
  // Cuts from the end: of 120 subscriptions the last 50 go out first, then the 50 before them, and
  // the first 20 stay.
  auto splitFull = [&](Group& g) {
    while (g.size() >= kCap) {
      Group full;
      moveLast(g, full, kCap);
      out.push_back(std::move(full));
      remaining -= kCap;
    }
  };
  // The least important target is spared here so that its subscriptions remain available as
  // filler. Each other bucket is left with at most 49.
  for (auto& b : buckets) {
    if (!isLeast(b)) splitFull(b.second);
  }
  std::erase_if(buckets, [](const auto& b) { return b.second.empty(); });
  if (buckets.empty()) return out;

  // What is left fits one connection, so packing by target would gain nothing.
  if (remaining <= kCap) {
    Group all;
    for (auto& b : buckets) all.insert(all.end(), b.second.begin(), b.second.end());
    out.push_back(std::move(all));
    return out;
  }
  // With buckets of 30 and 40, 70 subscriptions need two connections and there are two buckets, so
  // each goes out whole. A multiple of 50, such as 60 least important and 40 others, goes on to
  // the filling below, which makes two full connections.
  if (buckets.size() == groupsFor(remaining) && remaining % kCap != 0) {
    for (auto& b : buckets) {
      // Only the least important bucket can hold more than 50 here; it is cut into full
      // connections from its end like the others were, its rest a connection of its own.
      if (isLeast(b)) splitFull(b.second);
      if (!b.second.empty()) out.push_back(std::move(b.second));
    }
    return out;
  }

  // Tops up the other buckets in turn. With 30, 45 and 200 least important, the first takes 20,
  // the second 5, and 175 remain. Once the filler runs out, the buckets not yet reached are kept
  // for the last step.
  auto least = std::find_if(buckets.begin(), buckets.end(), isLeast);
  if (least != buckets.end()) {
    Group leastGroup = std::move(least->second);
    buckets.erase(least);
    bool leastLeft = true;
    std::vector<std::pair<std::string, Group>> kept;
    for (auto& b : buckets) {
      if (leastLeft && leastGroup.empty()) leastLeft = false;
      if (!leastLeft) {
        kept.push_back(std::move(b));
        continue;
      }
      moveLast(leastGroup, b.second, std::min(kCap - b.second.size(), leastGroup.size()));
      out.push_back(std::move(b.second));
    }
    buckets = std::move(kept);
    // Filler is left over only when every other bucket was topped up, so it is then the sole
    // bucket remaining.
    if (leastLeft && !leastGroup.empty()) buckets.emplace_back(std::string(leastImportantTarget), std::move(leastGroup));
  }
  // Packs the rest back to back, which may divide a target. Buckets of 45 and 20 give a group of
  // 50, holding 5 from the second, and a group of 15.
  Group running;
  for (auto& b : buckets) {
    splitFull(b.second);
    while (!b.second.empty()) {
      moveLast(b.second, running, std::min(kCap - running.size(), b.second.size()));
      if (running.size() == kCap) {
        out.push_back(std::move(running));
        // A moved-from vector has no guaranteed content, so it is emptied explicitly before reuse.
        running.clear();
      }
    }
  }
  if (!running.empty()) out.push_back(std::move(running));
  return out;
}

// Only computes the groups; nothing connects until EstablishConn is called.
std::unique_ptr<CloudManagerI> NewCloudManagerI(CloudManagerConfig config) {
  return std::make_unique<CloudManager>(std::move(config));
}

}  // namespace fg::components::cloudspooler::connections
