#include "telemetryagent/agent.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/chan.h"
#include "commons/json.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::telemetryagent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kZrn = "zrn:zanth:lumo:eu-west-1:150987654321:function:fn:1";

// Records every payload; fails while told to.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> payloads;
  std::atomic<bool> failing{false};
  std::function<Status(std::string_view)> Fn() {
    return [this](std::string_view p) -> Status {
      if (failing) return Fail("not connected");
      std::lock_guard l(mu);
      payloads.emplace_back(p);
      return Ok();
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return payloads;
  }
};

void fakeHost(MetricsMap& m) {
  m[{"SystemMetrics", "CpuUsage"}] = {"CpuUsage", 12.5, "Percent"};
  m[{"SystemMetrics", "TotalNumberOfFDs"}] = {"TotalNumberOfFDs", 40, "Count"};
  m[{"SystemMetrics", "SystemMemUsage"}] = {"SystemMemUsage", 512.25, "Megabytes"};
}

struct Fixture : ::testing::Test {
  std::shared_ptr<TelemetryAgent> Make() {
    return NewTelemetryAgent(AgentDeps{.clock = &clock,
                                       .publish = rec.Fn(),
                                       .addSystemMetrics = fakeHost,
                                       .randomSeconds = [](int64_t) { return int64_t{10}; }});
  }
  // Every event of every payload: namespace → (metric → sum).
  std::map<std::string, std::map<std::string, double>> Sums(const std::vector<std::string>& payloads) {
    std::map<std::string, std::map<std::string, double>> out;
    for (const auto& p : payloads) {
      auto doc = commons::json::Parse(p);
      EXPECT_TRUE(doc);
      EXPECT_EQ(*doc->GetString("Schema"), "2020-06-30");
      auto items = doc->Get("ADP").Items();
      for (const auto& e : *items) {
        auto metrics = e.Get("M").Items();
        for (const auto& m : *metrics) out[*e.GetString("NS")][*m.GetString("N")] += *m.GetDouble("Sum");
      }
    }
    return out;
  }
  commons::FakeClock clock;
  Recorder rec;
};

TEST_F(Fixture, EventsAreSummedPerSnapshotAndSinceTheLastUpload) {
  auto a = Make();
  a->SendTelemetryEvent(kZrn, "LumoError");
  a->SendTelemetryEvent(kZrn, "LumoError");
  a->aggregate();
  clock.Advance(2s);
  a->SendTelemetryEvent(kZrn, "LumoError");
  a->aggregate();
  ASSERT_TRUE(a->upload());
  auto payloads = rec.Get();
  ASSERT_EQ(payloads.size(), 1u);
  // Two snapshots (2 and 1) and the running total (3), and the host metrics of each snapshot.
  EXPECT_EQ(Sums(payloads)[std::string(kZrn)]["LumoError"], 6.0);
  EXPECT_EQ(Sums(payloads)["SystemMetrics"]["CpuUsage"], 25.0);
  EXPECT_THAT(payloads[0], HasSubstr(R"({"N":"LumoError","Sum":3,"U":"Count"})"));
  EXPECT_THAT(payloads[0], HasSubstr(R"({"N":"SystemMemUsage","Sum":512.25,"U":"Megabytes"})"));
  // Emptied by the upload: nothing more to send.
  ASSERT_TRUE(a->upload());
  EXPECT_EQ(rec.Get().size(), 1u);
}

TEST_F(Fixture, AUserFunctionsTelemetryStaysInItsOwnNamespace) {
  auto a = Make();
  ASSERT_TRUE(a->AcceptTelemetryLogLine(R"({"TS":"1","NS":"SystemMetrics","M":[{"N":"CpuUsage","V":900}]})", kZrn));
  ASSERT_TRUE(a->AcceptTelemetryLogLine(R"({"TS":"1","NS":"mine","M":[{"N":"Hits","V":2}]})", kZrn));
  ASSERT_TRUE(a->AcceptTelemetryLogLine(std::string(R"({"TS":"1","NS":")") + std::string(kZrn) + R"(","M":[{"N":"Own","V":1}]})", kZrn));
  // The system's own components name their namespace themselves.
  ASSERT_TRUE(a->AcceptTelemetryLogLine(R"({"TS":"1","NS":"CloudSpooler","M":[{"N":"DroppedMessageCount","V":4}]})", ""));
  a->aggregate();
  ASSERT_TRUE(a->upload());
  auto sums = Sums(rec.Get());
  EXPECT_EQ(sums["SystemMetrics"]["CpuUsage"], 12.5);  // the host's figure alone
  EXPECT_EQ(sums[std::string(kZrn) + "/SystemMetrics"]["CpuUsage"], 1800.0);
  EXPECT_EQ(sums[std::string(kZrn) + "/mine"]["Hits"], 4.0);
  EXPECT_EQ(sums[std::string(kZrn)]["Own"], 2.0);
  EXPECT_EQ(sums["CloudSpooler"]["DroppedMessageCount"], 8.0);
}

TEST_F(Fixture, IntakeIsBounded) {
  auto a = Make();
  telemetry::TelemetryEvent e{.TelemetryEventTimeStamp = "1", .Namespace = "n", .Metrics = {{"m", 1, ""}}};
  for (size_t i = 0; i < kEventQueueCapacity; ++i) ASSERT_TRUE(a->acceptTelemetryEvent(e));
  EXPECT_FALSE(a->acceptTelemetryEvent(e));  // the 1001st
  a->aggregate();
  EXPECT_TRUE(a->acceptTelemetryEvent(e));  // room again after the run

  // At most 50 metrics an event.
  std::string many = R"({"TS":"1","NS":"n","M":[)";
  for (int i = 0; i < 51; ++i) many += (i ? "," : "") + std::string(R"({"N":"m)") + std::to_string(i) + R"(","V":1})";
  many += "]}";
  auto refused = a->AcceptTelemetryLogLine(many, kZrn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "telemetry event holds 51 metrics; at most 50 are taken");

  // Names of at most 256 bytes.
  const std::string longName(257, 'n');
  for (const std::string& json : {R"({"TS":"1","NS":")" + longName + R"(","M":[]})",
                                  R"({"TS":"1","NS":"n","M":[{"N":")" + longName + R"(","V":1}]})",
                                  R"({"TS":"1","NS":"n","M":[{"N":"m","V":1,"U":")" + longName + R"("}]})"}) {
    auto st = a->AcceptTelemetryLogLine(json, kZrn);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "telemetry namespace, metric name or unit longer than 256 bytes");
  }
  EXPECT_TRUE(a->AcceptTelemetryLogLine(R"({"TS":"1","NS":")" + std::string(256, 'n') + R"(","M":[]})", kZrn));

  // At most 500 keys of events a snapshot: the new ones beyond are dropped, known ones still add.
  auto b = Make();
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(b->acceptTelemetryEvent({.TelemetryEventTimeStamp = "1", .Namespace = "n", .Metrics = {{"k" + std::to_string(i), 1, ""}}}));
  }
  b->aggregate();
  ASSERT_TRUE(b->acceptTelemetryEvent({.TelemetryEventTimeStamp = "1", .Namespace = "n", .Metrics = {{"k0", 1, ""}}}));
  b->aggregate();
  ASSERT_TRUE(b->upload());
  auto sums = Sums(rec.Get());
  EXPECT_EQ(sums["n"].size(), kMaxKeysPerSnapshot);
  EXPECT_EQ(sums["n"]["k0"], 4.0);  // two snapshots and the total
}

TEST_F(Fixture, KeysHeldBetweenUploadsAreBoundedInAll) {
  auto a = Make();
  for (int run = 0; run < 45; ++run) {
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(a->acceptTelemetryEvent(
          {.TelemetryEventTimeStamp = "1", .Namespace = "n", .Metrics = {{fmt::format("r{}k{}", run, i), 1, ""}}}));
    }
    a->aggregate();
    clock.Advance(1s);
  }
  ASSERT_TRUE(a->upload());
  // 20,000 in all: the running total's 500 and 19,500 in the snapshots.
  EXPECT_EQ(Sums(rec.Get())["n"].size(), 19500u);
  // An upload frees the room.
  ASSERT_TRUE(a->acceptTelemetryEvent({.TelemetryEventTimeStamp = "1", .Namespace = "n", .Metrics = {{"again", 1, ""}}}));
  a->aggregate();
  ASSERT_TRUE(a->upload());
  EXPECT_EQ(Sums(rec.Get())["n"]["again"], 2.0);
}

TEST_F(Fixture, SumsAndChunks) {
  constexpr double kMax = std::numeric_limits<double>::max();
  EXPECT_EQ(*Sum(0, 0), 0.0);
  EXPECT_EQ(*Sum(1, -3), -2.0);
  EXPECT_EQ(Sum(kMax, kMax).error().Message(), "sum overflow");
  EXPECT_FALSE(Sum(-kMax, -kMax));
  EXPECT_EQ(ChunkSizes(5, 200000), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(ChunkSizes(1, 200000), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(ChunkSizes(3, 100), (std::vector<std::size_t>{3}));
  EXPECT_EQ(ChunkSizes(0, 0), (std::vector<std::size_t>{0}));
}

TEST_F(Fixture, WithoutTheCloudTheDataWaitsForTheNextUpload) {
  auto a = Make();
  EXPECT_TRUE(a->upload());  // nothing at all: nothing sent, no error
  EXPECT_TRUE(rec.Get().empty());
  a->SendTelemetryEvent(kZrn, "LumoTimeout");
  a->aggregate();
  rec.failing = true;
  EXPECT_FALSE(a->upload());
  EXPECT_GT(a->pendingCount(), 0u);
  clock.Advance(5s);
  a->SendTelemetryEvent(kZrn, "LumoTimeout");
  a->aggregate();
  rec.failing = false;
  ASSERT_TRUE(a->upload());
  EXPECT_EQ(a->pendingCount(), 0u);
  // The kept run and the new one: both snapshots and both totals.
  EXPECT_EQ(Sums(rec.Get())[std::string(kZrn)]["LumoTimeout"], 4.0);
}

TEST_F(Fixture, IntervalsOutOfRangeAreRefusedAndTheCurrentOnesKept) {
  auto a = Make();
  const struct {
    int64_t agg, pub;
    TelemetryConfiguration want;
  } steps[] = {
      {-5, 300, {.PublishIntervalSeconds = 300, .AggregationIntervalSeconds = 3600}},
      {60, -1, {.PublishIntervalSeconds = 300, .AggregationIntervalSeconds = 60}},
      {kMaxIntervalSeconds + 1, -2, {.PublishIntervalSeconds = 300, .AggregationIntervalSeconds = 60}},
      {30, kMaxIntervalSeconds, {.PublishIntervalSeconds = kMaxIntervalSeconds, .AggregationIntervalSeconds = 30}},
      {0, 600, {.PublishIntervalSeconds = 600, .AggregationIntervalSeconds = 0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.agg << " " << s.pub);
    EXPECT_EQ(a->metricsConfigUpdate(s.agg, s.pub), s.want);
    EXPECT_EQ(a->getMetricsConfig(), s.want);
    EXPECT_TRUE(a->schedulesRunning());
  }
  EXPECT_FALSE(a->Enabled());  // aggregation 0
  a->Stop();
}

TEST_F(Fixture, SchedulesFollowThePublicationInterval) {
  auto a = Make();
  a->Run();
  EXPECT_TRUE(a->schedulesRunning());
  // Telemetry off, on, changed, and off again with nothing running.
  a->metricsConfigUpdate(-1, 0);
  EXPECT_FALSE(a->schedulesRunning());
  EXPECT_FALSE(a->Enabled());
  a->SendTelemetryEvent(kZrn, "LumoError");  // not taken while off
  a->metricsConfigUpdate(1, 0);
  EXPECT_FALSE(a->schedulesRunning());
  a->metricsConfigUpdate(2, 30);
  EXPECT_TRUE(a->schedulesRunning());
  a->SendTelemetryEvent(kZrn, "LumoError");
  // Start delay 10 s, then aggregation every 2 s and upload every 30 s, both on one timer; the
  // next timer is set once a run is over.
  auto timerSet = [&] { return testing::WaitUntil([&] { return clock.PendingTimers() == 1; }); };
  ASSERT_TRUE(timerSet());
  clock.Advance(10s);
  for (int i = 0; i < 30 && rec.Get().empty(); ++i) {
    ASSERT_TRUE(timerSet());
    clock.Advance(1s);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return !rec.Get().empty(); }));
  EXPECT_EQ(Sums(rec.Get())[std::string(kZrn)]["LumoError"], 2.0);  // one snapshot and the total
  a->Stop();
  EXPECT_FALSE(a->schedulesRunning());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Aggregation and upload wait for hours between short runs: they wait on the clock's timer, and
// a run gets a task of its own ("telemetry schedules") only while it runs.
TEST_F(Fixture, TheSchedulesHoldAThreadOnlyDuringARun) {
  std::mutex mu;
  std::condition_variable cv;
  bool inRun = false, release = false;
  auto a = NewTelemetryAgent(AgentDeps{.clock = &clock,
                                       .publish = rec.Fn(),
                                       .addSystemMetrics =
                                           [&](MetricsMap& m) {
                                             fakeHost(m);
                                             std::unique_lock l(mu);
                                             inRun = true;
                                             cv.notify_all();
                                             cv.wait(l, [&] { return release; });
                                           },
                                       .randomSeconds = [](int64_t) { return int64_t{10}; }});
  constexpr std::string_view kTask = "telemetry sched";
  a->metricsConfigUpdate(2, 30);
  ASSERT_TRUE(a->schedulesRunning());
  ASSERT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(testing::ThreadCount(kTask), 0u);
  clock.Advance(10s);  // the start delay: the periods begin
  EXPECT_EQ(testing::ThreadCount(kTask), 0u);
  clock.Advance(2s);  // the first aggregation
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inRun; }));
  }
  EXPECT_EQ(testing::ThreadCount(kTask), 1u);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.PendingTimers() == 1; }));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ThreadCount(kTask) == 0; }));
  EXPECT_EQ(a->snapshotCount(), 1u);
  a->Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(Fixture, AnIntervalChangeWaitsForTheUploadInProgressAndLosesNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, inPublish = false;
  std::vector<std::string> got;
  auto a = NewTelemetryAgent(AgentDeps{.clock = &clock,
                                       .publish =
                                           [&](std::string_view p) -> Status {
                                             std::unique_lock l(mu);
                                             inPublish = true;
                                             cv.notify_all();
                                             cv.wait(l, [&] { return release; });
                                             got.emplace_back(p);
                                             return Ok();
                                           },
                                       .addSystemMetrics = fakeHost,
                                       .randomSeconds = [](int64_t) { return int64_t{0}; }});
  a->metricsConfigUpdate(1, 5);
  a->SendTelemetryEvent(kZrn, "LumoError");
  a->aggregate();
  // Let the upload schedule reach its publish, and hold it there: time moves on only while the
  // schedules wait for their timer.
  ASSERT_TRUE(testing::WaitUntil([&] {
    {
      std::lock_guard l(mu);
      if (inPublish) return true;
    }
    if (clock.PendingTimers() >= 1) clock.Advance(1s);
    return false;
  }, 20s));
  // Events keep coming and aggregation keeps working while the publish is held: the lock is free.
  a->SendTelemetryEvent(kZrn, "LumoError");
  a->aggregate();
  std::atomic<bool> changed{false};
  std::thread change([&] {
    a->metricsConfigUpdate(1, 60);
    changed = true;
  });
  EXPECT_FALSE(testing::WaitUntil([&] { return changed.load(); }, 200ms));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  change.join();
  EXPECT_EQ(a->getMetricsConfig().PublishIntervalSeconds, 60);
  EXPECT_GE(a->snapshotCount(), 1u);  // what was made during the publish waits for the next upload
  ASSERT_TRUE(a->upload());
  std::lock_guard l(mu);
  EXPECT_EQ(Sums(got)[std::string(kZrn)]["LumoError"], 4.0);
  a->Stop();
}

// A flood: the events beyond the queue's room are counted, reported in the next aggregation run
// as the agent's own metric (as the spooler reports its drops) and said at most once a minute.
TEST_F(Fixture, DropsAtIntakeAreCountedReportedAndSaid) {
  fg::testing::LogCapture cap{"runtime"};
  auto a = Make();
  const auto flood = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) a->SendTelemetryEvent(kZrn, "LumoError");
  };
  flood(3000);
  EXPECT_EQ(a->droppedEvents(), 2000u);
  a->aggregate();
  EXPECT_EQ(a->droppedEvents(), 0u);
  ASSERT_TRUE(a->upload());
  auto sums = Sums(rec.Get());
  // In the snapshot and in the running total, beside what was taken.
  EXPECT_EQ(sums[std::string(kAgentNamespace)][std::string(kDroppedEventsMetric)], 4000.0);
  EXPECT_EQ(sums[std::string(kZrn)]["LumoError"], 2000.0);
  EXPECT_THAT(rec.Get()[0], HasSubstr(R"({"TS":)"));
  EXPECT_THAT(rec.Get()[0], HasSubstr(R"("NS":"TelemetryAgent","M":[{"N":"DroppedEventCount","Sum":2000,"U":"Count"})"));
  EXPECT_EQ(cap.appender().Messages(logging::LogLevel::Warn).size(), 1u);
  EXPECT_TRUE(cap.Contains(R"(events were dropped.	{"dropped": 2000, "queueCapacity": 1000})"));

  // Within the minute: counted and published, not said again; after it, said with every drop
  // since the last warning.
  flood(1500);
  clock.Advance(30s);
  a->aggregate();
  flood(1200);
  clock.Advance(31s);
  a->aggregate();
  ASSERT_TRUE(a->upload());
  const auto warnings = cap.appender().Messages(logging::LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[1], HasSubstr(R"({"dropped": 700, "queueCapacity": 1000})"));
  EXPECT_EQ(Sums({rec.Get().back()})[std::string(kAgentNamespace)][std::string(kDroppedEventsMetric)], 1400.0);

  // No drops: no metric, no warning.
  flood(10);
  clock.Advance(61s);
  a->aggregate();
  ASSERT_TRUE(a->upload());
  EXPECT_FALSE(Sums({rec.Get().back()}).contains(std::string(kAgentNamespace)));
  EXPECT_EQ(cap.appender().Messages(logging::LogLevel::Warn).size(), 2u);
}

// The count gets in even when the keys held between two uploads are all taken.
TEST_F(Fixture, TheDropCountFindsRoomWhenTheKeysAreAllTaken) {
  auto a = Make();
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(a->acceptTelemetryEvent({.TelemetryEventTimeStamp = "1", .Namespace = "n", .Metrics = {{"k" + std::to_string(i), 1, ""}}}));
  }
  for (int i = 0; i < 401; ++i) a->SendTelemetryEvent(kZrn, "LumoError");
  a->aggregate();
  ASSERT_TRUE(a->upload());
  EXPECT_EQ(Sums(rec.Get())[std::string(kAgentNamespace)][std::string(kDroppedEventsMetric)], 2.0);
}

// A run that throws is logged and the schedules go on: the next aggregation still happens.
TEST_F(Fixture, ARunThatThrowsDoesNotEndTheSchedules) {
  fg::testing::LogCapture cap{"runtime"};
  std::atomic<int> runs{0};
  auto a = NewTelemetryAgent(AgentDeps{.clock = &clock,
                                       .publish = rec.Fn(),
                                       .addSystemMetrics =
                                           [&](MetricsMap& m) {
                                             if (runs++ == 0) throw std::runtime_error("host scan broke");
                                             fakeHost(m);
                                           },
                                       .randomSeconds = [](int64_t) { return int64_t{10}; }});
  a->metricsConfigUpdate(2, 30);
  auto timerSet = [&] { return testing::WaitUntil([&] { return clock.PendingTimers() == 1; }); };
  ASSERT_TRUE(timerSet());
  clock.Advance(10s);  // the start delay
  ASSERT_TRUE(timerSet());
  clock.Advance(2s);  // the first aggregation, which throws
  ASSERT_TRUE(cap.appender().WaitFor(
      R"(a scheduled telemetry run failed; the schedules go on.	{"errorString": "host scan broke"})"));
  ASSERT_TRUE(timerSet());
  EXPECT_EQ(a->snapshotCount(), 0u);
  clock.Advance(2s);  // the next one
  ASSERT_TRUE(testing::WaitUntil([&] { return a->snapshotCount() == 1; }));
  EXPECT_EQ(runs.load(), 2);
  a->Stop();
}

// Before a stop or a restart: what is held goes out at once, waited for within a bound.
TEST_F(Fixture, PublishingBeforeAStop) {
  // Telemetry on: the events and a snapshot of the host go out now.
  auto a = Make();
  a->SendTelemetryEvent(kZrn, "LumoError");
  ASSERT_TRUE(a->PublishBeforeStop(2s));
  ASSERT_EQ(rec.Get().size(), 1u);
  EXPECT_EQ(Sums(rec.Get())[std::string(kZrn)]["LumoError"], 2.0);
  EXPECT_EQ(Sums(rec.Get())["SystemMetrics"]["CpuUsage"], 12.5);

  // Telemetry off: nothing is published.
  a->metricsConfigUpdate(-1, 0);
  a->SendTelemetryEvent(kZrn, "LumoError");
  ASSERT_TRUE(a->PublishBeforeStop(2s));
  EXPECT_EQ(rec.Get().size(), 1u);

  // No cloud connection: the publisher's error, at once; the data stays for a later upload.
  a->metricsConfigUpdate(-1, 60);
  rec.failing = true;
  auto st = a->PublishBeforeStop(2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not connected");
  EXPECT_EQ(a->pendingCount(), 1u);  // the host's snapshot
}

TEST_F(Fixture, APublishThatHangsIsNotWaitedForBeyondTheBound) {
  commons::Chan<int> hang(0);
  auto a = NewTelemetryAgent(AgentDeps{.clock = &clock,
                                       .publish =
                                           [&](std::string_view) -> Status {
                                             (void)hang.Recv();
                                             return Ok();
                                           },
                                       .addSystemMetrics = fakeHost,
                                       .randomSeconds = [](int64_t) { return int64_t{10}; }});
  auto st = a->PublishBeforeStop(100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the telemetry published before the stop did not finish within 100ms");
  hang.Close();  // the agent's end waits for the publish it left running
}

}  // namespace
}  // namespace fg::telemetryagent
