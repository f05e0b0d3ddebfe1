/*
 * Feeds JSON documents to the telemetry shadow's handlers and checks what reaches a real telemetry
 * agent and a recording publish function. A handler returns before its effects are complete: a
 * background task sets the agent's intervals and publishes a report of those in effect, so the
 * tests wait for results instead of reading them at once. The publish function can be held or made
 * to fail, which shows how the task and the handlers behave meanwhile. The remaining tests cover
 * the names derived from the core's ZRN, the direct publish to the health topic and the choice of
 * logger.
 */
#include "telemetryagent/shadow.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::telemetryagent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kCoreZrn = "zrn:zanth:ivrel:eu-west-1:150987654321:thing/core-1";
constexpr const char* kUpdateTopic = "$zanth/things/core-1-fcf/shadow/update";

// Arguments are aggregation first, then publication. The doubled braces are fmt's escapes. Some
// tests cut the first 9 characters, {"state":, with substr(9) to nest the rest under another key;
// the brace left over at the end then closes their own "state" object.
std::string delta(int64_t a, int64_t p) {
  return fmt::format(R"({{"state":{{"telemetryConfiguration":{{"aggregationIntervalSeconds":{},"publishIntervalSeconds":{}}}}}}})", a, p);
}
// Takes its arguments in the same order as delta but writes the publication interval first:
// payloads are compared as exact text, so the key order must match what the shadow writes.
std::string reported(int64_t a, int64_t p) {
  return fmt::format(R"({{"state":{{"reported":{{"telemetryConfiguration":{{"publishIntervalSeconds":{},"aggregationIntervalSeconds":{}}}}}}}}})", p, a);
}

struct Sent {
  std::string topic, payload;
  uint8_t qos;
  bool operator==(const Sent&) const = default;
};

// The publish callback captures the fixture and may run on the shadow's task while the test's
// thread looks on, so hold, failures and sent are touched under mu.
struct ShadowTest : ::testing::Test {
  ShadowTest() : log("telemetry-shadow-test") {}
  void SetUp() override {
    agent = NewTelemetryAgent(AgentDeps{.addSystemMetrics = [](MetricsMap&) {}, .logger = &log.logger()});
    auto s = NewTelemetryShadow(TelemetryShadowDeps{.ThingZrn = kCoreZrn,
                                                    .Agent = agent,
                                                    .Publish =
                                                        [this](std::string_view t, std::string_view p, uint8_t q) -> Status {
                                                          std::unique_lock l(mu);
                                                          // The wait gives up mu, so a test can still call
                                                          // Sends() or change the flags while a publish is
                                                          // held.
                                                          if (hold) cv.wait(l, [&] { return !hold; });
                                                          // Each failing call uses up one failure and records
                                                          // nothing: with failures at 2, the third call is the
                                                          // first to appear in sent.
                                                          if (failures > 0) {
                                                            --failures;
                                                            return Fail("not connected");
                                                          }
                                                          sent.push_back({std::string(t), std::string(p), q});
                                                          return Ok();
                                                        },
                                                    .Logger = &log.logger()});
    ASSERT_TRUE(s) << s.error().Message();
    shadow = *s;
  }
  // The held publish is released before Stop, since it would otherwise stay blocked on cv. The
  // null checks matter because TearDown also runs after a failed assertion in SetUp, when shadow
  // may not be set.
  void TearDown() override {
    {
      std::lock_guard l(mu);
      hold = false;
    }
    cv.notify_all();
    if (shadow) shadow->Stop();
    if (agent) agent->Stop();
  }
  // Returns a copy, so a test can index it while the task goes on appending.
  std::vector<Sent> Sends() {
    std::lock_guard l(mu);
    return sent;
  }

  // Declared first and so destroyed last: the agent and the shadow are given its logger. The
  // mutex, cv and sent are destroyed before the shadow, which is why TearDown stops it while they
  // still exist.
  testing::LogCapture log;
  std::shared_ptr<TelemetryAgent> agent;
  std::shared_ptr<TelemetryShadow> shadow;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int failures = 0;
  std::vector<Sent> sent;
};

TEST(TelemetryShadowNames, FromTheCoreThingZrn) {
  auto agent = NewTelemetryAgent(AgentDeps{.addSystemMetrics = [](MetricsMap&) {}});
  // The longest name taken: 124 characters and the 4 of "-fcf" make a shadow name of 128. The case
  // with one more "a" is refused.
  const std::string n124(124, 'a');
  const struct {
    std::string zrn;
    bool withAgent;
    const char* error;  // null: made
    // Null in a case that is made means that the length alone is checked, not the text.
    const char* shadowName;
  } cases[] = {
      {kCoreZrn, true, nullptr, "core-1-fcf"},
      {"zrn:zanth-cn:ivrel:cn-north-1:150987654321:thing/c", true, nullptr, "c-fcf"},
      {"zrn:zanth:ivrel:r:1:thing/" + n124, true, nullptr, nullptr},
      {"zrn:zanth:ivrel:r:1:thing/" + n124 + "a", true, "core name length has exceeded the limit length 124", nullptr},
      {"zrn:zanth:ivrel:r:1:group/x", true, "invalid core thing zrn provided: zrn:zanth:ivrel:r:1:group/x", nullptr},
      {kCoreZrn, false, "nil telemetry agent was passed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zrn);
    auto s = NewTelemetryShadow(TelemetryShadowDeps{.ThingZrn = c.zrn, .Agent = c.withAgent ? agent : nullptr});
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    if (c.shadowName) {
      EXPECT_EQ((*s)->ShadowName(), c.shadowName);
    } else {
      EXPECT_EQ((*s)->ShadowName().size(), 128u);
    }
    (*s)->Stop();
  }
  EXPECT_EQ(HealthTopic("core-1"), "$zanth/things/core-1-fts/ferngate/health/json");
}

TEST_F(ShadowTest, ADeltaSetsTheIntervalsAndTheyAreReported) {
  ASSERT_TRUE(shadow->DeltaHandler("t", delta(60, 300)));
  ASSERT_TRUE(testing::WaitUntil([&] { return !Sends().empty(); }));
  EXPECT_EQ(Sends()[0], (Sent{kUpdateTopic, reported(60, 300), 1}));
  EXPECT_EQ(agent->getMetricsConfig(), (TelemetryConfiguration{.PublishIntervalSeconds = 300, .AggregationIntervalSeconds = 60}));

  // The same again (a reconnection re-delivers the desired state): nothing new.
  ASSERT_TRUE(shadow->GetAcceptedHandler("t", R"({"state":{"desired":)" + delta(60, 300).substr(9) + "}"));
  // Looked for without waiting: the repeat is recognised by the time the handler returns.
  EXPECT_TRUE(log.Contains("The incoming metrics config is already in progress. Abandon this request."));
  // Only one interval given, and one out of range: the other stays; what is in effect is reported.
  ASSERT_TRUE(shadow->DeltaHandler("t", R"({"state":{"telemetryConfiguration":{"publishIntervalSeconds":-7}}})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return Sends().size() == 2; }));
  // The -7 is refused, so publication stays at 300, and aggregation, not given, stays at 60. A
  // report goes out although nothing changed.
  EXPECT_EQ(Sends()[1].payload, reported(60, 300));
  ASSERT_TRUE(shadow->DeltaHandler("t", R"({"state":{"telemetryConfiguration":{"aggregationIntervalSeconds":120}}})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return Sends().size() == 3; }));
  EXPECT_EQ(Sends()[2].payload, reported(120, 300));
}

// The process's threads, and those of them named after the configuration task.
std::size_t Threads(std::string_view named = {}) {
  std::size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    // If a thread ends between the listing and this read, the name stays empty; it then counts in
    // the total but not under a given prefix.
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with(named) ? 1 : 0;
  }
  return n;
}
// Linux keeps 15 bytes of a thread's name, so the prefix is cut to exactly that length; a longer
// one would match nothing.
constexpr std::string_view kTask = "telemetry confi";

// The configuration task runs only while there is something to apply or send: no thread waits
// for documents that come seldom.
TEST_F(ShadowTest, TheTaskRunsOnlyWhileThereIsWork) {
  // Threads of earlier tests may take a moment to leave the process after their join; the
  // clock's timer thread, on which the agent's schedules wait, stays.
  testing::StartClockThread();
  // The two are the test's own thread and the clock's timer thread.
  ASSERT_TRUE(testing::WaitUntil([] { return Threads() == 2; }));
  {
    // Holding the publish keeps the task alive long enough to be counted.
    std::lock_guard l(mu);
    hold = true;
  }
  ASSERT_TRUE(shadow->DeltaHandler("t", delta(60, 300)));
  EXPECT_TRUE(testing::WaitUntil([] { return Threads(kTask) == 1; }));
  {
    std::lock_guard l(mu);
    hold = false;
  }
  cv.notify_all();
  // The send is recorded before the task has ended, so its disappearance needs a wait of its own.
  ASSERT_TRUE(testing::WaitUntil([&] { return Sends().size() == 1; }));
  // The agent's schedules run now; the configuration task is gone.
  EXPECT_TRUE(testing::WaitUntil([] { return Threads(kTask) == 0; }));
  // The next document starts it again.
  ASSERT_TRUE(shadow->DeltaHandler("t", delta(120, 300)));
  ASSERT_TRUE(testing::WaitUntil([&] { return Sends().size() == 2; }));
  EXPECT_EQ(Sends()[1].payload, reported(120, 300));
  EXPECT_TRUE(testing::WaitUntil([] { return Threads(kTask) == 0; }));
}

TEST_F(ShadowTest, DocumentsThatChangeNothing) {
  const struct {
    const char* name;
    std::string payload;
    bool ok;
  } cases[] = {
      {"delta without intervals", R"({"state":{"other":1}})", true},
      {"get-accepted with a delta but no desired part", R"({"state":{"delta":)" + delta(1, 2).substr(9) + "}", true},
      {"not JSON", "{", false},
      {"an interval that is not an integer", R"({"state":{"telemetryConfiguration":{"publishIntervalSeconds":1.5}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name picks the handler: one that starts with "get" goes to GetAcceptedHandler, so
    // renaming a case can change what it tests.
    const bool isGet = std::string_view(c.name).starts_with("get");
    Status st = isGet ? shadow->GetAcceptedHandler("t", c.payload) : shadow->DeltaHandler("t", c.payload);
    EXPECT_EQ(bool(st), c.ok);
  }
  // A code other than 404 is read without error but creates no document.
  ASSERT_TRUE(shadow->GetRejectedHandler("t", R"({"code":403})"));
  EXPECT_FALSE(shadow->GetRejectedHandler("t", "nope"));
  // Expected to run its full 300 ms, which gives the task time to show a send that should not
  // happen.
  EXPECT_FALSE(testing::WaitUntil([&] { return !Sends().empty(); }, 300ms));
  EXPECT_EQ(agent->getMetricsConfig(), TelemetryConfiguration{});
}

TEST_F(ShadowTest, AGetRejectedWith404CreatesTheDocument) {
  ASSERT_TRUE(shadow->GetRejectedHandler("t", R"({"code":404,"message":"No shadow exists with name"})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !Sends().empty(); }));
  // With no delta received, both parts carry the agent's initial intervals: 86400 s for
  // publication and 3600 s for aggregation.
  EXPECT_EQ(Sends()[0],
            (Sent{kUpdateTopic,
                  R"({"state":{"reported":{"telemetryConfiguration":{"publishIntervalSeconds":86400,"aggregationIntervalSeconds":3600}},"desired":{"telemetryConfiguration":{"publishIntervalSeconds":86400,"aggregationIntervalSeconds":3600}}}})",
                  1}));
}

TEST_F(ShadowTest, AFailedReportIsLoggedAndSentAgain) {
  {
    std::lock_guard l(mu);
    failures = 2;
  }
  ASSERT_TRUE(shadow->DeltaHandler("t", delta(10, 20)));
  // The first two tries fail, so the entry awaited is the third; the longer limit leaves room for
  // the retries.
  ASSERT_TRUE(testing::WaitUntil([&] { return !Sends().empty(); }, 20s));
  EXPECT_EQ(Sends()[0].payload, reported(10, 20));
  EXPECT_TRUE(log.Contains("unable to report the telemetry configuration"));
}

TEST_F(ShadowTest, HandlersNeverWaitForAPublish) {
  {
    std::lock_guard l(mu);
    hold = true;
  }
  // The task is now stuck in the creation's publish; the delivery task must not be.
  ASSERT_TRUE(shadow->GetRejectedHandler("t", R"({"code":404})"));
  std::atomic<int> done{0};
  // The deliveries get their own thread so that the wait below can tell whether all four return
  // while the publish is still held.
  std::thread delivery([&] {
    (void)shadow->DeltaHandler("t", delta(1, 2));
    (void)shadow->DeltaHandler("t", delta(3, 4));
    (void)shadow->GetRejectedHandler("t", R"({"code":404})");
    (void)shadow->DeltaHandler("t", delta(5, 6));
    done = 1;
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return done.load() == 1; }));
  delivery.join();
  // The second delta was replaced by the third before the task took it.
  EXPECT_TRUE(log.Contains("There's a newer metrics config update change."));
  {
    std::lock_guard l(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto s = Sends();
    return !s.empty() && s.back().payload.find("\"reported\"") != std::string::npos &&
           agent->getMetricsConfig().PublishIntervalSeconds == 6;
  }));
  // The wait above can be met by the creation document, which also holds "reported", once the
  // agent has the new interval. This one waits for the report of the last delta itself,
  // aggregation 5 and publication 6.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto s = Sends();
    return !s.empty() && s.back().payload.find(R"("publishIntervalSeconds":6,"aggregationIntervalSeconds":5)") != std::string::npos;
  }));
}

TEST_F(ShadowTest, PublishGoesToTheHealthTopicAndNamesItOnFailure) {
  ASSERT_TRUE(shadow->Publish(R"({"ADP":[],"Schema":"2020-06-30"})"));
  // Read without waiting, as Publish sends before it returns. Telemetry goes out at QoS 0, the
  // shadow's reports at QoS 1.
  EXPECT_EQ(Sends().back(), (Sent{"$zanth/things/core-1-fts/ferngate/health/json", R"({"ADP":[],"Schema":"2020-06-30"})", 0}));
  {
    std::lock_guard l(mu);
    // One failure is enough: a second try would succeed, so the error also shows that Publish does
    // not retry.
    failures = 1;
  }
  auto st = shadow->Publish("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to publish to the topic: $zanth/things/core-1-fts/ferngate/health/json: not connected");
}

// The daemon hands TelemetryMonitor the logger its shadow writes to: both the monitor's own
// error and the shadow's records go there, and to "runtime" when none is given.
TEST(TelemetryMonitorTest, TheShadowLogsOnTheGivenLoggerOrOnRuntime) {
  testing::LogCapture runtime("runtime");
  testing::LogCapture given("telemetry-monitor-test");
  auto publish = [](std::string_view, std::string_view, uint8_t) -> Status { return Ok(); };
  auto agentDeps = [] { return AgentDeps{.addSystemMetrics = [](MetricsMap&) {}}; };

  // A bad ZRN does not stop the monitor from being made: it comes back with a null Shadow and can
  // still be stopped.
  auto withoutShadow = TelemetryMonitor(agentDeps(), {.ThingZrn = "not-a-zrn", .Publish = publish, .Logger = &given.logger()});
  EXPECT_EQ(withoutShadow.Shadow, nullptr);
  EXPECT_TRUE(given.Contains("unable to create telemetry shadow")) << ::testing::PrintToString(given.Messages());
  EXPECT_FALSE(runtime.Contains("unable to create telemetry shadow"));
  withoutShadow.Stop();

  // The differing ZRN ties the record found in "runtime" to this monitor and not to the one
  // before.
  auto onRuntime = TelemetryMonitor(agentDeps(), {.ThingZrn = "still-not-a-zrn", .Publish = publish});
  EXPECT_TRUE(runtime.Contains("still-not-a-zrn")) << ::testing::PrintToString(runtime.Messages());
  onRuntime.Stop();

  auto running = TelemetryMonitor(agentDeps(), {.ThingZrn = kCoreZrn, .Publish = publish, .Logger = &given.logger()});
  ASSERT_NE(running.Shadow, nullptr);
  ASSERT_TRUE(running.Shadow->DeltaHandler("delta", delta(60, 120)).has_value());
  // The record can come from the task after the handler has returned, hence the wait; once it is
  // here, its absence from "runtime" can be checked at once.
  EXPECT_TRUE(given.appender().WaitFor("Start to process new metrics config messages from the cloud."));
  EXPECT_FALSE(runtime.Contains("Start to process new metrics config messages from the cloud."));
  running.Stop();
}

}  // namespace
}  // namespace fg::telemetryagent
