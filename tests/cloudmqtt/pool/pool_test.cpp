/*
 * Runs the subscription pool against a scripted client, a fake clock and a captured logger, and
 * judges it by the order of its events and log records. The fixture's factory keeps the fake it
 * makes, so a test can script refusals beforehand and drop the connection later. Connecting and
 * subscribing go on after the start call has returned, so tests first wait for a record, an event
 * or a waiter on the clock, and only then advance time or count. The retry code's clock and random
 * source live outside the fixture and are put back after each pool test.
 */
#include "cloudmqtt/pool/pool.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commons/clock.h"
#include "cloudmqtt/pool/fake_device.h"
#include "logging/logging.h"
#include "retry/retry.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::cloudmqtt::pool {
using namespace fg::commons;
namespace {

using namespace std::chrono_literals;
using cloudmqtt::pool::testing::Events;
using cloudmqtt::pool::testing::FakeDevice;

// The fixture captures this logger and the builders hand it to the pool, so both must use the same
// name or the log checks would find nothing.
constexpr std::string_view kLogger = "smqtt-pool-test";

// The pool only hands the TLS configuration on to its client factory; the fake client never
// reads it, so any distinct non-null pointer stands in for one.
std::shared_ptr<const httpclient::TlsConfig> FakeTls() {
  // Being static, the marker has one address for the whole run, so two calls give equal pointers
  // and a test can compare the client's TLS configuration with a fresh call.
  static int marker;
  // Sharing ownership with an empty pointer gives a non-null pointer that owns nothing, so no
  // deleter ever runs on the marker.
  return std::shared_ptr<const httpclient::TlsConfig>(std::shared_ptr<void>(),
                                                       reinterpret_cast<const httpclient::TlsConfig*>(&marker));
}

// Topics with QoS 1, or none when the topic has no QoS entry.
std::shared_ptr<PerTopicSubscriptionCallbackAdapter> Topics(const std::vector<std::string>& topics) {
  auto a = std::make_shared<PerTopicSubscriptionCallbackAdapter>();
  for (const auto& t : topics) {
    // The fake client ignores the message callback it is given, so this one only has to exist for
    // the topic to be listed.
    a->PerTopicCallback[t] = [](std::string_view, std::string_view) -> Status { return Ok(); };
    a->PerTopicQos[t] = 1;
  }
  return a;
}

// Holds what the pool tests share: the fake clock, the event list, the last fake client made and
// the pool under test. A test sets prepare_ if it needs a script, calls Start with a builder, and
// then waits on the log or the events.
class PoolTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    capture_ = &CaptureLogger(kLogger);
    // The previous clock is kept because the replacement points into this fixture and must not
    // stay installed after it is gone.
    prevClock_ = retry::SetClock(&clock_);
    // Every drawn pause is zero unless a test scripts otherwise.
    retry::SetRandom([] { return 0.0; });
  }
  void TearDown() override {
    // The pool goes first: while it lives, its work may still use the fake clock and the scripted
    // random source that the next lines take away.
    pool_.reset();
    retry::SetClock(prevClock_);
    retry::SetRandom({});
    LoggingTest::TearDown();
  }

  // A builder whose factory makes the fake (prepared by prepare_) and whose callbacks note
  // themselves in the event list.
  SubscriptionPoolBuilder Builder(std::shared_ptr<const SubscriptionCallbackAdapterI> adapter) {
    SubscriptionPoolBuilder b("broker.example:8883", FakeTls(), std::move(adapter), logging::GetLogger(kLogger));
    b.WithClock(clock_)
        .WithClientCreate([this](std::shared_ptr<cloudmqtt::ConnectionInput> in) -> Result<std::shared_ptr<IDevice>> {
          // The fixture keeps its own reference, so a test can still inspect and drive the client
          // after the pool is gone. A later call replaces it.
          device_ = std::make_shared<FakeDevice>(std::move(in), events_, clock_);
          // The script is applied before the pool receives the client, so even the first connect
          // attempt already follows it.
          if (prepare_) prepare_(*device_);
          return std::shared_ptr<IDevice>(device_);
        })
        .WithConnectionCallback(MQTTConnectionCallBacks{
            .OnConnect = [this] { events_->Add("onConnect"); },
            .OnDisconnect = [this](const Error& e) { events_->Add("onDisconnect " + e.Message()); },
            .OnSubscribe = [this](const std::string& t) { events_->Add("subscribed " + t); },
            .OnSubscribeError = [this](const std::string& t,
                                       const Error& e) { events_->Add("error " + t + ": " + e.Message()); },
            .OnInfo = [this](const std::string& text) { events_->Add("info " + text); },
        });
    return b;
  }

  // Builds and starts the pool. The factory runs inside ConnectAndSubscribe, so device_ is set on
  // return, while connecting and subscribing may still be under way.
  void Start(const SubscriptionPoolBuilder& b) {
    auto built = b.Build();
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    pool_ = std::move(*built);
    ASSERT_TRUE(pool_->ConnectAndSubscribe().has_value());
  }

  // Waits in real time, not on the fake clock, and gives false when the record does not come
  // within ten seconds.
  bool Logged(std::string_view needle) { return capture_->appender().WaitFor(needle, 10s); }
  std::size_t CountLogged(std::string_view needle) {
    std::size_t n = 0;
    // Adds one for each record that contains the text, however often it occurs in that record.
    for (const auto& m : capture_->Messages()) n += m.find(needle) != std::string::npos;
    return n;
  }
  // The place of the first record containing needle; -1 when none does.
  long PlaceOf(std::string_view needle) {
    const auto ms = capture_->Messages();
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (ms[i].find(needle) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
  // Lets the subscribe ticker's next tick come once the task waits for it.
  void Tick(Duration interval = 1s) {
    // Waiting for the sleeper comes first: time advanced before the task waits on the clock would
    // not count towards its tick.
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(interval);
  }

  FakeClock clock_;
  Clock* prevClock_ = nullptr;
  fg::testing::LogCapture* capture_ = nullptr;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::function<void(FakeDevice&)> prepare_;
  std::shared_ptr<FakeDevice> device_;
  std::unique_ptr<IvrelMQTTSubscriptionPool> pool_;
};

TEST_F(PoolTest, BuildRefusesAMissingEndpointTlsConfigurationOrAdapter) {
  auto& log = logging::GetLogger(kLogger);
  // Each case leaves out exactly one of the three required arguments, so the message shows which
  // check refused it.
  struct Case {
    std::string name;
    SubscriptionPoolBuilder builder;
    std::string error;
  };
  std::vector<Case> cases = {
      {"endpoint", SubscriptionPoolBuilder("", FakeTls(), Topics({"a"}), log),
       "Missing MQTT endpoint for ivrel subscription pool"},
      {"tls", SubscriptionPoolBuilder("h:1", nullptr, Topics({"a"}), log),
       "Missing tlsConfig for ivrel subscription pool"},
      {"adapter", SubscriptionPoolBuilder("h:1", FakeTls(), nullptr, log),
       "Missing subscribe callback for ivrel subscription pool"},
  };
  for (auto& c : cases) {
    auto built = c.builder.Build();
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().Message(), c.error) << c.name;
    // Callers can recognise the failure by its kind as well as by its text, so both are fixed
    // here.
    EXPECT_TRUE(built.error().Is(kSubscriptionPoolConfigurationError)) << c.name;
  }
}

TEST_F(PoolTest, TheClientGetsTheConfigurationWithOverridesApplied) {
  struct Case {
    std::string name;
    std::optional<MQTTConfigOverrides> overrides;
    uint16_t keepAlive;
    uint32_t ping, operation, connectDisconnect, maxRetry;
    bool cleanSession;
    std::string clientId;  // empty: a random one
  };
  // The values of the second case all differ, so two swapped fields would show: 7 is the connect
  // and disconnect timeout, 3 the operation timeout, 9 the longest reconnect interval, 30 the
  // keep-alive and 4 the ping timeout. The flag is inverted on the way, so true there gives a
  // CleanSession of false.
  const std::vector<Case> cases = {
      {"no overrides: the client's defaults and a clean session", std::nullopt, 0, 0, 0, 0, 0, true, ""},
      {"all overrides", MQTTConfigOverrides{7, 3, 9, 30, true, 4, "core-1"}, 30, 4, 3, 7, 9, false, "core-1"},
      {"zeros and an empty id leave the settings; the session always applies", MQTTConfigOverrides{}, 0, 0, 0, 0, 0,
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Builder(Topics({}));
    // The first case never calls the setter, which keeps "no overrides given" apart from the third
    // case, where overrides are given but hold only defaults.
    if (c.overrides) b.WithConfigOverrides(*c.overrides);
    Start(b);
    ASSERT_TRUE(device_);
    const auto& in = device_->Input();
    EXPECT_EQ(in.Endpoint, "broker.example:8883");
    EXPECT_EQ(in.TlsConfig, FakeTls());
    EXPECT_EQ(in.KeepAlive, c.keepAlive);
    EXPECT_EQ(in.PingTimeout, c.ping);
    EXPECT_EQ(in.MQTTOperationTimeout, c.operation);
    EXPECT_EQ(in.ConnectDisconnectTimeout, c.connectDisconnect);
    EXPECT_EQ(in.MaxReconnectInterval, c.maxRetry);
    EXPECT_EQ(in.CleanSession, c.cleanSession);
    EXPECT_TRUE(in.AutoReconnect);
    EXPECT_EQ(in.Logger, &logging::GetLogger(kLogger));
    EXPECT_TRUE(in.HostPrefix.empty() && in.Region.empty() && in.Port.empty());
    // A random identifier cannot be predicted, so only its length is checked here.
    if (c.clientId.empty()) {
      EXPECT_EQ(in.ClientId.size(), 8u);
    } else {
      EXPECT_EQ(in.ClientId, c.clientId);
    }
    EXPECT_EQ(pool_->Connection(), device_);
    auto again = pool_->ConnectAndSubscribe();
    EXPECT_FALSE(again.has_value()) << "a pool is started once";
    pool_.reset();
    // Clearing the client makes the check after the next Start prove that the factory ran again in
    // that round.
    device_.reset();
  }
}

// Build succeeds although the factory is bound to fail, because the factory is first called by
// ConnectAndSubscribe. Its error comes back with the text unchanged, and the pool has neither a
// client nor a logged connect attempt.
TEST_F(PoolTest, TheFactorysErrorIsReturnedAndNothingStarts) {
  SubscriptionPoolBuilder b("h:1", FakeTls(), Topics({"a"}), logging::GetLogger(kLogger));
  b.WithClientCreate([](std::shared_ptr<cloudmqtt::ConnectionInput>) -> Result<std::shared_ptr<IDevice>> {
    return Fail("no client today");
  });
  auto pool = b.Build();
  ASSERT_TRUE(pool.has_value());
  auto st = (*pool)->ConnectAndSubscribe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no client today");
  EXPECT_EQ((*pool)->Connection(), nullptr);
  EXPECT_FALSE(capture_->Contains("Connecting with MQTT."));
}

TEST_F(PoolTest, AnInvalidClientIdIsReplacedByEightRandomLetters) {
  struct Case {
    std::string name;
    std::string configured;
    bool kept;
    bool warned;
  };
  std::string twoByte;
  // Each round adds one character of two bytes, giving 124 characters in 248 bytes. Keeping this
  // identifier shows that the limit counts characters and not bytes.
  for (int i = 0; i < 124; ++i) twoByte += "\xc3\xa9";
  // The limit lies between 124 and 125 characters. An empty identifier is replaced without a
  // warning, since it means that none was configured, while a rejected one is reported.
  const std::vector<Case> cases = {
      {"empty", "", false, false},
      {"124 characters", std::string(124, 'x'), true, false},
      {"124 two-byte characters", twoByte, true, false},
      {"125 characters", std::string(125, 'x'), false, true},
      {"a line feed", "core\n1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of the previous round would otherwise add to the warnings counted below.
    capture_->appender().Clear();
    auto b = Builder(Topics({}));
    b.WithConfigOverrides(MQTTConfigOverrides{.ClientId = c.configured});
    Start(b);
    const std::string used = device_->Input().ClientId;
    if (c.kept) {
      EXPECT_EQ(used, c.configured);
    } else {
      ASSERT_EQ(used.size(), 8u);
      for (char ch : used) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) << used;
    }
    const auto warnings = capture_->appender().Messages(logging::LogLevel::Warn);
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("Specified clientId is invalid, so using a random one instead.\t"))
          << warnings[0];
      EXPECT_NE(warnings[0].find("\"invalidClientId\": "), std::string::npos) << warnings[0];
      // The logged replacement must be the identifier the client really received, not a second
      // random one.
      EXPECT_NE(warnings[0].find(fmt::format("\"randomClientId\": \"{}\"", used)), std::string::npos) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    pool_.reset();
  }
}

TEST(RandomIdentifier, DrawsEveryLetterAndNothingElse) {
  std::string all;
  // This makes 3200 letters from an alphabet of 52. With even draws a given letter is missing
  // about once in 10^27 runs, so the test does not fail by chance.
  for (int i = 0; i < 400; ++i) all += RandomIdentifier(8);
  EXPECT_EQ(all.size(), 3200u);
  for (char c = 'a'; c <= 'z'; ++c) EXPECT_NE(all.find(c), std::string::npos) << c;
  for (char c = 'A'; c <= 'Z'; ++c) EXPECT_NE(all.find(c), std::string::npos) << c;
  EXPECT_EQ(all.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_EQ(RandomIdentifier(4).size(), 4u);
}

// The pause before each connect attempt is at least a second and at most the cap.
TEST_F(PoolTest, ConnectBackOffHasAOneSecondFloorAndMaxRetryIntervalAsItsCap) {
  struct Case {
    std::string name;
    uint32_t maxRetryInterval;
    std::optional<double> random;  // none: the real source, checked against bounds only
    std::vector<Duration> waits;   // with a scripted random number
    std::size_t failures;
  };
  // With the largest draws the pause doubles from one second until it meets the cap: a cap of 4
  // gives 1, 2, 4, 4, 4. Without a cap it stays at one second whatever is drawn. There is one
  // measured pause for each failure.
  const std::vector<Case> cases = {
      {"no cap: one second apart, never back to back", 0, 0.999, {1s, 1s, 1s, 1s}, 4},
      {"no cap, the smallest draws", 0, 0.0, {1s, 1s, 1s}, 3},
      {"cap 4, the largest draws", 4, 0.999, {1s, 2s, 4s, 4s, 4s}, 5},
      {"cap 60, the largest draws", 60, 0.999, {1s, 2s, 4s, 8s, 16s, 32s}, 6},
      {"cap 3, real draws", 3, std::nullopt, {}, 10},
  };
  // Nothing in this test advances the clock by hand, so it has to move on by itself whenever the
  // pool pauses.
  clock_.SetAutoAdvance(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->appender().Clear();
    if (c.random) {
      retry::SetRandom([r = *c.random] { return r; });
    } else {
      retry::SetRandom({});
    }
    prepare_ = [&](FakeDevice& d) {
      std::vector<std::string> errs;
      for (std::size_t i = 0; i < c.failures; ++i) errs.push_back(fmt::format("refused {}", i));
      d.FailConnects(errs);
    };
    auto b = Builder(Topics({}));
    b.WithConfigOverrides(MQTTConfigOverrides{.MaxRetryInterval = c.maxRetryInterval});
    Start(b);
    // Subscribing follows the successful connect, so after this record no further attempt can be
    // added to the times read next.
    ASSERT_TRUE(Logged("All topics subscribed."));
    const auto times = device_->ConnectTimes();
    // The scripted failures are followed by one attempt that succeeds.
    ASSERT_EQ(times.size(), c.failures + 1);
    std::vector<Duration> waits;
    // The differences of neighbouring times are the pauses; whatever passes before the first
    // attempt is not measured.
    for (std::size_t i = 1; i < times.size(); ++i) waits.push_back(times[i] - times[i - 1]);
    if (c.random) {
      EXPECT_EQ(waits, c.waits);
    } else {
      for (auto w : waits) {
        EXPECT_GE(w, 1s);
        EXPECT_LE(w, std::chrono::seconds(c.maxRetryInterval));
      }
    }
    EXPECT_EQ(CountLogged("MQTT connection attempt failed and will be retried."), c.failures);
    EXPECT_TRUE(capture_->Contains("\"errorString\": \"refused 0\""));
    EXPECT_EQ(CountLogged("MQTT connection established."), 1u);
    // An adapter without topics has nothing to do.
    EXPECT_LT(PlaceOf("No topics to subscribe."), PlaceOf("All topics subscribed."));
    // The pool must end before the next round changes the random source and the script.
    pool_.reset();
  }
}

TEST_F(PoolTest, OnConnectRunsBeforeSubscribingAndEachTopicReportsInOrder) {
  Start(Builder(Topics({"a", "b"})).WithConfigOverrides({}));
  ASSERT_TRUE(Logged("All topics subscribed."));
  // Comparing the whole history also proves that nothing else happened, such as a second attempt
  // on a topic that was accepted.
  const std::vector<std::string> want = {
      "connect",
      "onConnect",
      "info Trying to subscribe to topic a",
      "subscribe a qos 1",
      "subscribed a",
      "info Trying to subscribe to topic b",
      "subscribe b qos 1",
      "subscribed b",
  };
  EXPECT_EQ(events_->All(), want);
  const long connected = PlaceOf("MQTT connection connected. Start subscribing.");
  const long start = PlaceOf("Start subscribing.\t{\"numOfTopics\": 2");
  // A missing record has place -1, which would pass a less-than check, so the first place is
  // checked on its own; the later two are then proven present by being larger.
  ASSERT_GE(connected, 0);
  EXPECT_LT(connected, start);
  EXPECT_LT(start, PlaceOf("All topics subscribed."));
  EXPECT_FALSE(capture_->Contains("Some topics are not subscribed"));
}

// The broker refuses one topic (return code 0x80) for the whole first connection: five
// attempts, a tick, five more on that topic alone, a tick, then a forced reconnection, after
// which everything is subscribed again.
TEST_F(PoolTest, TopicsThatStayUnsubscribedForceAReconnection) {
  prepare_ = [](FakeDevice& d) {
    // The fake counts connections from 1, and a forced reconnection raises the count to 2, so the
    // refusal ends with the first connection.
    d.SetSubscribe([](const std::string& topic, int connection) -> Status {
      if (topic == "bad" && connection == 1) return Fail("subscription refused by the broker (0x80)");
      return Ok();
    });
  };
  Start(Builder(Topics({"bad", "good"})));
  ASSERT_TRUE(Logged("Some topics are not subscribed, will retry.\t{\"numRemainingTopics\": 1"));
  EXPECT_EQ(events_->Count("error bad: subscription refused by the broker (0x80)"), 5u);
  Tick();
  // The tenth error shows that the second round has used up its five attempts, so the next tick
  // leads to the reconnection and not to that round.
  ASSERT_TRUE(events_->WaitFor("error bad: subscription refused by the broker (0x80)", 10));
  Tick();
  ASSERT_TRUE(Logged("All topics subscribed."));
  EXPECT_EQ(events_->Count("error bad: subscription refused by the broker (0x80)"), 10u);
  EXPECT_EQ(events_->Count("reconnect"), 1u);
  // Once on each connection: the second round on the first connection leaves out the topic that
  // was already accepted.
  EXPECT_EQ(events_->Count("subscribe good qos 1"), 2u) << "the new connection subscribes every topic";
  EXPECT_EQ(events_->Count("subscribed bad"), 1u);
  EXPECT_TRUE(capture_->Contains(
      "Could not subscribe all topics. Client will disconnect, reconnect, and resubscribe\t{\"subscriptionAttempts\": 2"));
  const auto all = events_->All();
  const auto reconnect = std::find(all.begin(), all.end(), "reconnect");
  // The copy starts with the reconnect event itself, so the handlers' events are expected from
  // index 1 on.
  const std::vector<std::string> after(reconnect, all.end());
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[1], "onDisconnect forced reconnection");
  EXPECT_EQ(after[2], "onConnect");
  // Three rounds in all: both topics on the first connection, the refused one alone after a tick,
  // and both again on the second connection.
  EXPECT_EQ(CountLogged("Start subscribing.\t{\"numOfTopics\": 2"), 2u);
  EXPECT_EQ(CountLogged("Start subscribing.\t{\"numOfTopics\": 1"), 1u);
}

TEST_F(PoolTest, ALostConnectionEndsTheSubscribeTaskAndTheNextOneStartsOver) {
  prepare_ = [](FakeDevice& d) {
    d.SetSubscribe([](const std::string& topic, int connection) -> Status {
      if (topic == "bad" && connection == 1) return Fail("subscription refused by the broker (0x80)");
      return Ok();
    });
  };
  Start(Builder(Topics({"bad", "good"})));
  ASSERT_TRUE(Logged("Some topics are not subscribed, will retry."));
  // The task is now waiting for its tick and the clock is never advanced here, so only the lost
  // connection can end that wait.
  ASSERT_TRUE(clock_.BlockUntil(1));
  device_->LoseConnection();
  ASSERT_TRUE(Logged("All topics subscribed."));
  // The ended task and the new one run side by side; either may log first.
  EXPECT_TRUE(Logged("Stop subscription attempts, client has disconnected."));
  EXPECT_TRUE(capture_->Contains("MQTT connection disconnected."));
  // The client came back by itself, so the pool had no reason to force a reconnection as in the
  // test before.
  EXPECT_EQ(events_->Count("reconnect"), 0u);
  EXPECT_EQ(events_->Count("onDisconnect connection lost"), 1u);
  EXPECT_EQ(events_->Count("onConnect"), 2u);
  EXPECT_EQ(events_->Count("subscribe good qos 1"), 2u);
  EXPECT_EQ(events_->Count("subscribed bad"), 1u);
}

TEST_F(PoolTest, ClosingStopsAPoolThatIsStillConnecting) {
  // Far more refusals than the test can use up, so the pool cannot connect before it is closed.
  prepare_ = [](FakeDevice& d) { d.FailConnects(std::vector<std::string>(100, "refused")); };
  Start(Builder(Topics({"a"})));
  ASSERT_TRUE(Logged("MQTT connection attempt failed and will be retried."));
  ASSERT_TRUE(clock_.BlockUntil(1));
  // The fake clock stands still, so closing has to break off the pause between attempts; waiting
  // it out would never end.
  fg::testing::FinishesWithin([&] { pool_.reset(); });
  EXPECT_EQ(device_->ConnectTimes().size(), 1u);
  // The client outlives the pool; its handlers now reach nothing.
  device_->LoseConnection();
}

TEST(PerTopicSubscriptionCallbackAdapter, NamesItsTopicsAndRefusesThoseWithoutAnEntry) {
  PerTopicSubscriptionCallbackAdapter a;
  a.PerTopicCallback["t/one"] = [](std::string_view, std::string_view) -> Status { return Ok(); };
  // One topic has both entries, one only a callback and one only a QoS, which covers each way a
  // lookup can end.
  a.PerTopicCallback["t/no-qos"] = a.PerTopicCallback["t/one"];
  a.PerTopicQos["t/one"] = 1;
  a.PerTopicQos["t/no-callback"] = 0;
  auto names = a.TopicNames();
  std::sort(names.begin(), names.end());
  // The names come from the callback entries alone: a topic without a QoS is listed and fails on
  // lookup, while a topic with only a QoS is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"t/no-qos", "t/one"}));
  auto one = a.CallbackFuncByTopic("t/one");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Qos, 1);
  EXPECT_EQ(a.CallbackFuncByTopic("t/no-qos").error().Message(), "qos for t/no-qos does not exist");
  EXPECT_EQ(a.CallbackFuncByTopic("t/no-callback").error().Message(), "callback for t/no-callback does not exist");
}

}  // namespace
}  // namespace fg::cloudmqtt::pool
