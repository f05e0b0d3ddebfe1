// The cloud manager: how subscriptions are packed onto connections, and which connection
// publishes as connections come and go (over pools the test drives through their callbacks).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "components/cloudspooler/connections/cloudmanager.h"
#include "cloudmqtt/device.h"

namespace fg::components::cloudspooler::connections {
namespace {

constexpr const char* kRouter = "router";

// The topics are numbered from 0 under the target's name, so Subs("A", 2) gives A/0 and A/1, both
// with Target "A". An n of 0 gives an empty list.
std::vector<Subscription> Subs(const std::string& target, int n, bool persisted = false) {
  std::vector<Subscription> out;
  for (int i = 0; i < n; ++i) out.push_back({target + "/" + std::to_string(i), 0, target, persisted});
  return out;
}

// Group sizes, and for each group how many of each target it holds.
std::vector<std::map<std::string, int>> Shape(const std::vector<std::vector<Subscription>>& groups) {
  std::vector<std::map<std::string, int>> out;
  for (const auto& g : groups) {
    std::map<std::string, int> m;
    // operator[] starts a new target at 0, so each subscription adds one. The order inside a group
    // is lost here, while the order of the groups is kept and compared.
    for (const auto& s : g) ++m[s.Target];
    out.push_back(m);
  }
  return out;
}

TEST(DistributeSubscriptions, PacksTargetsOntoConnectionsOfAtMostFifty) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> targets;  // in order; "P" is persisted, for the router
    // A persisted "P" entry shows up here under kRouter, since the subscriptions made for it carry
    // the router as their target.
    std::vector<std::map<std::string, int>> shape;
  };
  // The number of connections needed is the total divided by 50, rounded up. When the targets fit
  // that number each gets its own: 30 + 40 = 70 needs two and there are two. 30 + 30 + 40 = 100
  // also needs two but has three targets, so the router's 40 are split 20 and 20 into the gaps
  // beside A and B. With 30, 20 and 60 the total of 110 needs three, one per target, and cutting
  // the router's 60 then makes a fourth.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"120 persisted", {{"P", 120}}, {{{kRouter, 50}}, {{kRouter, 50}}, {{kRouter, 20}}}},
      {"70 fit two", {{"A", 30}, {kRouter, 40}}, {{{"A", 30}}, {{kRouter, 40}}}},
      {"105 fit three", {{"A", 30}, {"B", 30}, {kRouter, 45}}, {{{"A", 30}}, {{"B", 30}}, {{kRouter, 45}}}},
      {"100 fill the gaps", {{"A", 30}, {"B", 30}, {kRouter, 40}}, {{{"A", 30}, {kRouter, 20}}, {{"B", 30}, {kRouter, 20}}}},
      {"small ones share", {{"A", 10}, {kRouter, 10}}, {{{"A", 10}, {kRouter, 10}}}},
      {"a big target is cut from its end", {{"A", 120}}, {{{"A", 50}}, {{"A", 50}}, {{"A", 20}}}},
      // The router's bucket is not cut before the count-per-connection test: it is cut here.
      {"a big least important bucket", {{"A", 30}, {"B", 20}, {kRouter, 60}},
       {{{"A", 30}}, {{"B", 20}}, {{kRouter, 50}}, {{kRouter, 10}}}},
      {"persisted first, then the rest", {{"A", 5}, {"P", 3}}, {{{kRouter, 3}}, {{"A", 5}}}},
      // The router's few fill the first gap; the rest are packed in turn, so C is split.
      {"general packing", {{"A", 40}, {"B", 40}, {"C", 40}, {kRouter, 5}},
       {{{"A", 40}, {kRouter, 5}}, {{"B", 40}, {"C", 10}}, {{"C", 30}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Subscription> subs;
    for (const auto& [t, n] : c.targets) {
      auto more = t == "P" ? Subs(kRouter, n, true) : Subs(t, n);
      // The targets are appended in the order of the case, so "persisted first" puts A ahead of P
      // in the input and shows that the grouping itself moves the persisted ones forward.
      subs.insert(subs.end(), more.begin(), more.end());
    }
    const auto groups = distributeSubscriptions(subs, kRouter);
    EXPECT_EQ(Shape(groups), c.shape);
    size_t total = 0;
    for (const auto& g : groups) {
      EXPECT_LE(g.size(), kMaxSubscriptionsPerConnection);
      total += g.size();
    }
    // With the limit checked per group, this sum shows that the split changed neither the number
    // of subscriptions nor lost some to a cut.
    EXPECT_EQ(total, subs.size());
  }
}

TEST(ConnectionClientId, IsThePrefixAndTheNumberWithTwoDigitsAtLeast) {
  EXPECT_EQ(ConnectionClientId("core", 0), "core-c00");
  EXPECT_EQ(ConnectionClientId("core", 7), "core-c07");
  EXPECT_EQ(ConnectionClientId("core", 100), "core-c100");
}

// Accepts whatever it is asked and keeps just the topics published, so a test can tell which
// connection a message went out on.
class RecordingDevice final : public cloudmqtt::IDevice {
 public:
  explicit RecordingDevice(std::string id) : id_(std::move(id)) {}
  std::string ClientId() const override { return id_; }
  const cloudmqtt::ConnectionInput& Config() const override { return input_; }
  Status Connect() override { return Ok(); }
  Status Disconnect() override { return Ok(); }
  Status Publish(std::string_view topic, std::string_view, uint8_t) override {
    // The lock covers the append alone. The tests read the vector directly, so they must do so
    // after Publish has returned.
    std::lock_guard l(mu_);
    published.emplace_back(topic);
    return Ok();
  }
  void Reconnect() override {}
  Status Subscribe(std::string_view, uint8_t, cloudmqtt::MessageCallback) override { return Ok(); }
  Status Unsubscribe(std::string_view) override { return Ok(); }
  std::vector<std::string> published;

 private:
  std::mutex mu_;
  std::string id_;
  cloudmqtt::ConnectionInput input_;
};

// Starting the pool does not report a connection. The test fires the stored callbacks itself and
// so decides when, and in which order, connections come up or drop.
struct FakePool final : cloudmqtt::pool::SubscriptionPoolI {
  Status ConnectAndSubscribe() override {
    started = true;
    return Ok();
  }
  std::shared_ptr<cloudmqtt::IDevice> Connection() const override { return device; }
  void Close() override {}
  bool started = false;
  std::shared_ptr<RecordingDevice> device;
  cloudmqtt::pool::MQTTConnectionCallBacks callbacks;
  cloudmqtt::pool::MQTTConfigOverrides overrides;
  std::vector<std::string> topics;
};

// The callbacks and the builder capture this, so a Built must stay in place and outlive the
// manager; the tests declare it first for that reason. The pools are borrowed pointers, usable
// while their owner keeps them.
struct Built {
  std::vector<FakePool*> pools;
  CloudManagerConfig Config(std::vector<Subscription> subs) {
    CloudManagerConfig c{.ClientIdPrefix = "core", .Subscriptions = std::move(subs), .LeastImportantSubscripionTarget = kRouter};
    c.Callbacks.OnConnect = [this](const std::vector<Subscription>& g) { events.push_back("connect " + std::to_string(g.size())); };
    c.Callbacks.OnDisconnect = [this](const Error&, const std::vector<Subscription>& g) {
      events.push_back("disconnect " + std::to_string(g.size()));
    };
    c.BuildSmqttPoolOverride = [this](auto adapter, auto callbacks, const std::string&, auto, auto overrides)
        -> Result<std::unique_ptr<cloudmqtt::pool::SubscriptionPoolI>> {
      auto p = std::make_unique<FakePool>();
      p->device = std::make_shared<RecordingDevice>(overrides.ClientId);
      p->callbacks = std::move(callbacks);
      p->overrides = overrides;
      p->topics = adapter->TopicNames();
      // The raw pointer is taken before the return moves p away, after which p would be null.
      pools.push_back(p.get());
      return std::unique_ptr<cloudmqtt::pool::SubscriptionPoolI>(std::move(p));
    };
    return c;
  }
  std::vector<std::string> events;
};

// Without subscriptions one connection is made for publishing; nothing publishes before it is up.
TEST(CloudManager, WithoutSubscriptionsOneConnectionPublishesOnceUp) {
  Built b;
  auto m = NewCloudManagerI(b.Config({}));
  EXPECT_EQ(m->Publish("t", "p", 1).error().Message(), kNoConnection);
  ASSERT_TRUE(m->EstablishConn());
  ASSERT_TRUE(m->EstablishConn());  // once
  ASSERT_EQ(b.pools.size(), 1u);
  EXPECT_TRUE(b.pools[0]->started);
  EXPECT_EQ(b.pools[0]->overrides.ClientId, "core-c00");
  EXPECT_FALSE(b.pools[0]->overrides.PersistentSession);
  // A started pool is not enough to publish: its OnConnect has to arrive first.
  EXPECT_EQ(m->Publish("t", "p", 1).error().Message(), kNoConnection);
  b.pools[0]->callbacks.OnConnect();
  ASSERT_TRUE(m->Publish("t", "p", 1));
  EXPECT_EQ(b.pools[0]->device->published, (std::vector<std::string>{"t"}));
  EXPECT_EQ(b.events, (std::vector<std::string>{"connect 0"}));
}

// The first connection up publishes; when it drops, the lowest-numbered one still up takes
// over; with none up publishing fails until one connects.
TEST(CloudManager, ThePublishConnectionFollowsConnectionsComingAndGoing) {
  Built b;
  auto subs = Subs(kRouter, 120, true);
  auto m = NewCloudManagerI(b.Config(subs));
  ASSERT_TRUE(m->EstablishConn());
  ASSERT_EQ(b.pools.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.pools[i]->overrides.ClientId, ConnectionClientId("core", i));
    EXPECT_TRUE(b.pools[i]->overrides.PersistentSession);
  }
  EXPECT_EQ(b.pools[2]->topics.size(), 20u);

  // Gives the index of the pool that published, -1 if the manager refused, or -2 if no device
  // shows the topic. Each call needs a fresh topic, or an older entry on a lower-numbered pool
  // could match.
  auto publishedOn = [&](const std::string& topic) -> int {
    if (!m->Publish(topic, "", 1)) return -1;
    for (size_t i = 0; i < b.pools.size(); ++i) {
      const auto& p = b.pools[i]->device->published;
      if (!p.empty() && p.back() == topic) return static_cast<int>(i);
    }
    return -2;
  };
  // The highest-numbered pool connects first, so the choice of 2 below can come from order of
  // arrival and not from the number.
  b.pools[2]->callbacks.OnConnect();
  b.pools[1]->callbacks.OnConnect();
  EXPECT_EQ(publishedOn("a"), 2);
  b.pools[0]->callbacks.OnConnect();
  EXPECT_EQ(publishedOn("b"), 2);  // stays while up
  // Pools 0 and 1 are both up now. Pool 1 connected earlier, yet 0 takes over, because a
  // replacement is chosen by number.
  b.pools[2]->callbacks.OnDisconnect(Error("lost"));
  EXPECT_EQ(publishedOn("c"), 0);
  b.pools[0]->callbacks.OnDisconnect(Error("lost"));
  b.pools[1]->callbacks.OnDisconnect(Error("lost"));
  EXPECT_EQ(publishedOn("d"), -1);
  b.pools[1]->callbacks.OnConnect();
  EXPECT_EQ(publishedOn("e"), 1);
  // Pool 2 connected first and holds the last 20 of the 120 subscriptions, after two groups of 50.
  EXPECT_EQ(b.events.front(), "connect 20");
}

// A pool that cannot be built fails the establishment, every time it is asked.
TEST(CloudManager, APoolThatCannotBeBuiltFailsTheEstablishment) {
  // BuildSmqttPoolOverride is left unset here, so the fakes play no part and the real builder's
  // error comes back through EstablishConn.
  CloudManagerConfig c{.ClientIdPrefix = "core", .Subscriptions = Subs("A", 3)};
  auto m = NewCloudManagerI(c);  // no endpoint, no TLS: the pool builder refuses
  auto st = m->EstablishConn();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Missing MQTT endpoint for ivrel subscription pool");
  EXPECT_EQ(m->EstablishConn().error().Message(), st.error().Message());
}

}  // namespace
}  // namespace fg::components::cloudspooler::connections
