#include "logupload/appender/appender.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "commons/clock.h"
#include "commons/utf8.h"
#include "group/model/model.h"
#include "logupload/appender/buffer.h"
#include "logupload/processor/format.h"
#include "logupload/recording_logger.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::logupload::appender {
namespace {
namespace model = group::model;
using logging::LogLevel;
using logging::LogRecordT;
using logging::LogRule;

std::shared_ptr<model::GroupConfig> groupWith(const std::vector<LogRule>& rules) {
  auto g = std::make_shared<model::GroupConfig>();
  g->Zrn = "zrn:zanth:ferngate:eu-west-1:150987654321:/ferngate/groups/g1/versions/v1";
  g->Region = "eu-west-1";
  std::vector<model::LoggingConfigDefinition> defs;
  for (const auto& r : rules) defs.push_back({r.Type, r.Component, r.Level, {}, r.Space});
  g->GroupDefinitions.LoggingConfig.Content = std::move(defs);
  return g;
}

const std::vector<LogRule> kFileOnly = {{"FileSystem", "FerngateSystem", LogLevel::Info, 10 << 20}};
const std::vector<LogRule> kFileAndCloud = {{"FileSystem", "FerngateSystem", LogLevel::Info, 10 << 20},
                                            {"ZANTHSkylog", "FerngateSystem", LogLevel::Info, 0}};

// The formatted size of a record: what the batch limit counts, less the 26 bytes.
size_t textSize(const LogRecordT& r) { return logging::FormatLogBytes(r).size(); }

class AppenderTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  ExecutionConfig config(const std::vector<LogRule>& rules) {
    ExecutionConfig c;
    c.WriteDirectory = dir.path();
    c.GroupConfig = groupWith(rules);
    return c;
  }

  // An appender of the "runtime" group over its own processor and a timer ticked by hand.
  std::shared_ptr<InternalAppender> make(const std::vector<LogRule>& rules, std::string name = "runtime") {
    const auto c = config(rules);
    if (!processor) {
      processor = processor::NewRequestProcessor(
          storage::NewNearlogConfig(c),
          [cl = cloud](const storage::NearlogConfig&) -> Result<std::shared_ptr<storage::Logger>> { return cl; });
    }
    auto local = group::logconfig::NewLocalLogAppender(c, "FerngateSystem", name);
    EXPECT_TRUE(local);
    return NewInternalAppender(InternalAppenderDeps{.processor = processor,
                                                    .local = *local,
                                                    .timer = timer,
                                                    .clock = &clock,
                                                    .componentType = "FerngateSystem",
                                                    .name = std::move(name)});
  }

  std::string file(std::string_view name = "runtime") {
    std::ifstream in(dir / ("var/log/system/" + std::string(name) + ".log"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  size_t cloudEvents() {
    size_t n = 0;
    for (const auto& r : cloud->Requests()) n += r.events.size();
    return n;
  }

  fg::testing::TempDir dir;
  commons::FakeClock clock;
  std::shared_ptr<FlushTimer> timer = NewFlushTimer(std::nullopt);
  std::shared_ptr<testing::RecordingLogger> cloud = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<processor::RequestProcessor> processor;
  int64_t t0 = 1765843199999;  // 2025-12-15T23:59:59.999Z
};

TEST(NearlogClientBuffer, SizeIsCapped) {
  EXPECT_TRUE(NewNearlogClientBuffer(10000, 0));
  auto big = NewNearlogClientBuffer(10001, 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "buffer size can not be larger than 10000");
  auto small = NewNearlogClientBuffer(1, 0);
  ASSERT_TRUE(small);
  ASSERT_TRUE(small->Append("a", 1));
  auto full = small->Append("b", 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "buffer is already at its max capacity: 1");
}

// A batch's texts come out as events in order, each with its own time; the memory of a taken
// batch serves the next one, unless the batch went out because it went stale.
TEST(NearlogClientBuffer, TakenTextsAreEventsAndTheirMemoryIsReused) {
  NearlogClientBuffer b(kMaxBufferSize, 0);
  const std::vector<std::string> texts = {"first\n", "", "\xE2\x82\xAC third\n", std::string(20000, 'x')};
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(b.Append(texts[i], 100 + static_cast<int64_t>(i)));
  EXPECT_EQ(b.CountedBytes(), 6u + 0u + 10u + 20000u + 4 * 26u);
  BufferedTexts batch = b.Take();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.CountedBytes(), 0u);
  const auto events = batch.Events();
  ASSERT_EQ(events.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(*events[i].Message, texts[i]) << i;
    EXPECT_EQ(*events[i].Timestamp, 100 + static_cast<int64_t>(i)) << i;
  }
  const size_t capacity = batch.Capacity();
  (void)b.Take(std::move(batch));  // the next batch gathers in the taken one's memory
  ASSERT_TRUE(b.Append("next", 200));
  BufferedTexts second = b.Take();
  EXPECT_GE(second.Capacity(), capacity);
  ASSERT_EQ(second.Events().size(), 1u);
  EXPECT_EQ(*second.Events()[0].Message, "next");
  EXPECT_FALSE(b.Quiet());

  const commons::SteadyTime t0{};
  (void)b.ShouldSend(std::nullopt, 0, t0);
  ASSERT_TRUE(b.Append(std::string(20000, 'y'), 300));
  EXPECT_TRUE(b.ShouldSend(std::nullopt, 0, t0 + kStaleAfter));
  BufferedTexts stale = b.Take(std::move(second));
  EXPECT_TRUE(b.Quiet());
  ASSERT_TRUE(b.Append("z", 400));
  EXPECT_LT(b.Take().Capacity(), capacity) << "a quiet appender lets a burst's memory go";

  // A burst that ended on a full batch leaves nothing to go stale: a stale period with nothing
  // in it lets the memory go as well.
  (void)b.Take(std::move(stale));
  EXPECT_FALSE(b.Idle());
  EXPECT_FALSE(b.ShouldSend(std::nullopt, 0, t0 + 2 * kStaleAfter));
  EXPECT_TRUE(b.Idle());
  ASSERT_TRUE(b.Append("w", 500));
  EXPECT_FALSE(b.Idle());
  EXPECT_LT(b.Take().Capacity(), capacity);
}

// Text the service would refuse is made valid and cut for the cloud; other text is used as it is.
TEST(NearlogClientBuffer, CloudTextIsValidAndNoLongerThanTheServiceTakes) {
  std::string fixed;
  const std::string ok = "caf\xC3\xA9\n";
  EXPECT_EQ(CloudText(ok, fixed).data(), ok.data()) << "no copy of valid text";
  EXPECT_EQ(CloudText("bad \xFF byte", fixed), "bad \xEF\xBF\xBD byte");
  const std::string huge(processor::kMaxEventBytes + 1, 'a');
  const std::string_view cut = CloudText(huge, fixed);
  EXPECT_LE(cut.size() + processor::kEventOverheadBytes, processor::kMaxEventBytes);
  EXPECT_TRUE(cut.ends_with(processor::kTruncatedSuffix));
}

TEST_F(AppenderTest, The10001stRecordHandsOffTheFirst10000) {
  auto a = make(kFileAndCloud);
  for (int i = 0; i < 10000; ++i) a->LogAppend({LogLevel::Info, "r", t0, true});
  EXPECT_TRUE(cloud->Requests().empty());
  a->LogAppend({LogLevel::Info, "next", t0, true});
  ASSERT_TRUE(cloud->WaitRequests(1));
  EXPECT_EQ(cloud->Requests()[0].events.size(), 10000u);
  a->Flush();
  const auto got = cloud->Requests();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[1].events.size(), 1u);
  EXPECT_TRUE(got[1].events[0].Message->ends_with("-next\n"));
  EXPECT_EQ(got[1].logGroupName, "FerngateSystem/runtime");
}

TEST_F(AppenderTest, ABatchOfExactly1MiBFormattedIsOneAcceptedRequest) {
  auto a = make(kFileAndCloud);
  // Four records whose text and 26 bytes each come to exactly 1048576.
  const LogRecordT probe{LogLevel::Info, "", t0, true};
  const size_t frame = textSize(probe) + 26;
  const size_t quarter = 1048576 / 4;
  for (int i = 0; i < 4; ++i) a->LogAppend({LogLevel::Info, std::string(quarter - frame, 'x'), t0, true});
  a->Flush();
  auto got = cloud->Requests();
  ASSERT_EQ(got.size(), 1u) << "refused or split";
  EXPECT_EQ(got[0].events.size(), 4u);

  // A record counts at most what the service takes of it (a longer one is cut), so four at that
  // fill a batch: a fifth of a few bytes hands the four off, and both requests are taken.
  for (int i = 0; i < 3; ++i) a->LogAppend({LogLevel::Info, std::string(quarter - frame, 'x'), t0, true});
  a->LogAppend({LogLevel::Info, std::string(quarter - frame + 1, 'x'), t0, true});
  a->LogAppend({LogLevel::Info, "x", t0, true});
  a->Flush();
  got = cloud->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].events.size(), 4u);
  EXPECT_EQ(got[2].events.size(), 1u);
}

TEST_F(AppenderTest, ALongMessageIsCutForTheCloudOnlyAndOnACharacterBoundary) {
  auto a = make(kFileAndCloud);
  const LogRecordT probe{LogLevel::Info, "", t0, false};
  const size_t prefix = textSize(probe);
  // 262145 bytes of text whose euro sign straddles the cut at 262104 (the service's 262144 less
  // the 26 it counts beside each message, less the suffix).
  std::string message(262145 - prefix, 'a');
  message.replace(262103 - prefix, 3, "\xE2\x82\xAC");
  const LogRecordT r{LogLevel::Info, message, t0, false};
  a->LogAppend(r);
  a->Flush();
  ASSERT_EQ(cloud->Requests().size(), 1u);
  const std::string sent = *cloud->Requests()[0].events[0].Message;
  EXPECT_EQ(sent.size(), 262103u + 14u);
  EXPECT_TRUE(sent.ends_with("a...<TRUNCATED>"));
  EXPECT_TRUE(commons::utf8::Valid(sent));
  EXPECT_TRUE(file() == logging::FormatLogBytes(r)) << "the file keeps the whole message";
}

TEST_F(AppenderTest, ABatchSpansAtMost24Hours) {
  auto a = make(kFileAndCloud);
  const int64_t day = 86400000;
  a->LogAppend({LogLevel::Info, "first", t0, true});
  a->LogAppend({LogLevel::Info, "midnight", t0 + 1, true});  // 00:00:00.000 the next day
  a->LogAppend({LogLevel::Info, "a day later", t0 + day, true});
  EXPECT_TRUE(cloud->Requests().empty());
  a->LogAppend({LogLevel::Info, "a day and 1 ms", t0 + day + 1, true});
  ASSERT_TRUE(cloud->WaitRequests(1));
  EXPECT_EQ(cloud->Requests()[0].events.size(), 3u);
  a->Flush();
  ASSERT_EQ(cloud->Requests().size(), 2u);
  EXPECT_EQ(cloud->Requests()[1].events.size(), 1u);
}

TEST_F(AppenderTest, AQuietAppenderHandsOffOnTheFirstTickAfterTheStaleTimer) {
  auto a = make(kFileAndCloud);
  timer->TickNow();  // empty: nothing to hand off
  a->LogAppend({LogLevel::Info, "quiet", t0, true});
  timer->TickNow();
  clock.Advance(std::chrono::milliseconds(4999));
  timer->TickNow();
  EXPECT_TRUE(cloud->Requests().empty());
  clock.Advance(std::chrono::milliseconds(1));
  timer->TickNow();
  ASSERT_TRUE(cloud->WaitRequests(1));
  EXPECT_EQ(cloud->Requests()[0].events.size(), 1u);
  // The timer restarted when it fired: a stale timer that fired again finds nothing to hand off.
  clock.Advance(std::chrono::seconds(5));
  timer->TickNow();
  a->Flush();
  EXPECT_EQ(cloud->Requests().size(), 1u);
}

TEST_F(AppenderTest, ABusyHandOffQueuesOneBatchAndCountsTheRest) {
  auto& nearlog = CaptureLogger("nearlog");
  auto a = make(kFileAndCloud);
  cloud->Hold(true);
  auto staleBatch = [&](std::string text) {
    a->LogAppend({LogLevel::Info, text, t0, true});
    clock.Advance(std::chrono::seconds(5));
    timer->TickNow();
  };
  staleBatch("running");
  ASSERT_TRUE(cloud->WaitEntered(1));
  staleBatch("pending");
  staleBatch("dropped 1");
  staleBatch("dropped 2");
  EXPECT_EQ(a->Dropped(), 2u);
  cloud->Hold(false);
  a->Flush();
  std::vector<std::string> got;
  for (const auto& r : cloud->Requests())
    for (const auto& e : r.events) got.push_back(e.Message->substr(e.Message->find("]-") + 2));
  EXPECT_EQ(got, (std::vector<std::string>{"running\n", "pending\n"}));
  // One report for the window, none carrying the records themselves.
  EXPECT_EQ(nearlog.appender().Messages(LogLevel::Warn).size(), 1u);
  EXPECT_EQ(nearlog.appender().Messages(LogLevel::Warn)[0].find("dropped 1"), std::string::npos);
  // Every record reached the file.
  for (const char* t : {"running", "pending", "dropped 1", "dropped 2"}) EXPECT_NE(file().find(t), std::string::npos) << t;
}

// The hand-off task may hold the last reference to an appender, and the appender the last one
// to its timer: the timer then ends on its own task, which finishes without it.
TEST_F(AppenderTest, ATimerMayEndOnItsOwnHandOffTask) {
  auto a = make(kFileAndCloud);
  cloud->Hold(true);
  a->LogAppend({LogLevel::Info, "last words", t0, true});
  clock.Advance(std::chrono::seconds(5));
  timer->TickNow();
  ASSERT_TRUE(cloud->WaitEntered(1));
  // No weak reference to the timer here: it would keep the timer's memory.
  const std::weak_ptr<InternalAppender> weakAppender = a;
  timer.reset();
  a.reset();
  cloud->Hold(false);
  ASSERT_TRUE(cloud->WaitRequests(1));
  EXPECT_TRUE(fg::testing::WaitUntil([&] { return weakAppender.expired(); }));
  EXPECT_TRUE(fg::testing::WaitUntil([] { return fg::testing::ThreadCount("log hand-off") == 0; }));
  EXPECT_NE(cloud->Requests()[0].events[0].Message->find("last words"), std::string::npos);
}

// The hand-offs hold a task only while one is under way; a timer with a period ticks the
// appenders by itself, on the clock's timer thread.
TEST_F(AppenderTest, TheHandOffTaskRunsOnlyWhileABatchIsHandedOff) {
  auto a = make(kFileAndCloud);
  EXPECT_EQ(timer->HandOffTasks(), 0u);
  cloud->Hold(true);
  a->LogAppend({LogLevel::Info, "held", t0, true});
  clock.Advance(std::chrono::seconds(5));
  timer->TickNow();
  ASSERT_TRUE(cloud->WaitEntered(1));
  EXPECT_EQ(timer->HandOffTasks(), 1u);
  cloud->Hold(false);
  ASSERT_TRUE(cloud->WaitRequests(1));
  EXPECT_TRUE(fg::testing::WaitUntil([&] { return timer->HandOffTasks() == 0; }));

  // A later batch gets a task again.
  a->LogAppend({LogLevel::Info, "later", t0 + 1, true});
  clock.Advance(std::chrono::seconds(5));
  timer->TickNow();
  ASSERT_TRUE(cloud->WaitRequests(2));
  EXPECT_TRUE(fg::testing::WaitUntil([&] { return timer->HandOffTasks() == 0; }));

  timer = NewFlushTimer(std::chrono::milliseconds(10));
  auto ticked = make(kFileAndCloud, "ticked");
  ticked->LogAppend({LogLevel::Info, "stale", t0 + 2, true});
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(cloud->WaitRequests(3));
  EXPECT_EQ(cloud->Requests()[2].logGroupName, "FerngateSystem/ticked");
  // A tick under way holds the appender, which reads this test's clock: it ends before the clock.
  const std::weak_ptr<InternalAppender> weakTicked = ticked;
  ticked.reset();
  timer.reset();
  EXPECT_TRUE(fg::testing::WaitUntil([&] { return weakTicked.expired(); }));
}

TEST_F(AppenderTest, LocalFilesAreByteIdenticalWithUploadOnOrOff) {
  const std::vector<LogRecordT> records = {
      {LogLevel::Info, "plain", t0, true},
      {LogLevel::Debug, "below the file's level", t0 + 1, true},
      {LogLevel::Error, "bad bytes \xff\xfe kept as they are", t0 + 2, true},
      {LogLevel::Warn, "no newline", t0 + 3, false},
      {LogLevel::Info, std::string(300000, 'z'), t0 + 4, true},
  };
  auto off = make(kFileOnly, "off");
  for (const auto& r : records) off->LogAppend(r);
  off->Close();

  // Upload on, the log service taking nothing: the batch stays stuck in the pusher.
  auto on = make(kFileAndCloud, "on");
  cloud->Hold(true);
  for (const auto& r : records) on->LogAppend(r);
  on->Flush();
  ASSERT_FALSE(file("off").empty());
  EXPECT_TRUE(file("on") == file("off"));
  cloud->Hold(false);
}

TEST_F(AppenderTest, ReloadSwitchesWhatGoesToTheCloud) {
  auto a = make({{"FileSystem", "FerngateSystem", LogLevel::Info, 1 << 20}});
  a->LogAppend({LogLevel::Info, "local only", t0, true});
  logging::AppenderConfig next = group::logconfig::AppenderConfigOf(config(kFileAndCloud));
  ASSERT_TRUE(a->ReloadConfig(next));
  a->LogAppend({LogLevel::Info, "to the cloud", t0, true});
  a->Flush();
  ASSERT_EQ(cloudEvents(), 1u);
  EXPECT_TRUE(cloud->Requests()[0].events[0].Message->ends_with("to the cloud\n"));
  EXPECT_EQ(cloud->Reloads().back().Config->GroupConfig->Zrn, groupWith({})->Zrn);
  EXPECT_GE(cloud->Drains(), 1);
}

TEST_F(AppenderTest, FlushHandsOffEveryAppendersBuffer) {
  auto runtime = make(kFileAndCloud, "runtime");
  auto other = make(kFileAndCloud, "other");
  runtime->LogAppend({LogLevel::Info, "r", t0, true});
  other->LogAppend({LogLevel::Info, "o", t0, true});
  runtime->Flush();
  std::set<std::string> groups;
  for (const auto& r : cloud->Requests()) groups.insert(r.logGroupName);
  EXPECT_EQ(groups, (std::set<std::string>{"FerngateSystem/runtime", "FerngateSystem/other"}));
}

// A flush waits for the log service with no lock that logging or the flush timer needs: while
// it waits, records are still appended and the timer's tick (on the clock's one timer thread)
// still returns at once.
TEST_F(AppenderTest, AFlushWaitingOnTheLogServiceHoldsUpNeitherLoggingNorTheTimer) {
  auto a = make(kFileAndCloud);
  auto b = make(kFileAndCloud, "other");
  cloud->Hold(true);
  a->LogAppend({LogLevel::Info, "in the service's hands", t0, true});
  clock.Advance(std::chrono::seconds(5));
  timer->TickNow();
  ASSERT_TRUE(cloud->WaitEntered(1));
  a->LogAppend({LogLevel::Info, "for the flush", t0 + 1, true});
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    a->Flush();
    flushed = true;
  });
  // Each of these must return while the flush still waits.
  auto returns = [&](const char* what, const std::function<void()>& f) {
    auto done = std::async(std::launch::async, f);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << what << " waited for the flush";
  };
  returns("logging on the flushed appender", [&] { a->LogAppend({LogLevel::Info, "meanwhile", t0 + 2, true}); });
  returns("logging on another appender", [&] { b->LogAppend({LogLevel::Info, "elsewhere", t0 + 3, true}); });
  returns("the timer's tick", [&] {
    clock.Advance(std::chrono::seconds(5));
    timer->TickNow();
  });
  EXPECT_FALSE(flushed.load());
  cloud->Hold(false);
  flusher.join();
  a->Flush();
  std::vector<std::string> got;
  for (const auto& r : cloud->Requests())
    for (const auto& e : r.events) got.push_back(e.Message->substr(e.Message->find("]-") + 2));
  for (const char* t : {"in the service's hands\n", "for the flush\n", "meanwhile\n", "elsewhere\n"})
    EXPECT_NE(std::find(got.begin(), got.end(), t), got.end()) << t;
  EXPECT_EQ(a->Dropped(), 0u);
}

// At the end of a process's output the appender is asked for a flush that waits for nothing: the
// hand-off task takes its buffer and then asks the upload to send the group soon.
TEST_F(AppenderTest, ARequestedFlushWaitsForNothingAndAsksTheUploadToSendSoon) {
  auto a = make(kFileAndCloud);
  cloud->Hold(true);
  a->LogAppend({LogLevel::Info, "last words", t0, true});
  auto asked = std::async(std::launch::async, [&] { a->RequestFlush(); });
  EXPECT_EQ(asked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(cloud->WaitEntered(1));
  cloud->Hold(false);
  ASSERT_TRUE(cloud->WaitRequests(1));
  EXPECT_TRUE(cloud->WaitSoon("FerngateSystem FerngateSystem/runtime"));
  // With nothing buffered the upload is still asked: what was handed off before may wait there.
  a->RequestFlush();
  EXPECT_EQ(cloud->Requests().size(), 1u);
}

// Once the process's stop has set its deadline, no flush waits past it, whatever its own budget.
// The deadline holds for the process for good, so the case runs in a process of its own: a fork
// would share the fixture's timer and whatever threads earlier cases left in this one.
TEST_F(AppenderTest, TheStopsDeadlineEndsEveryFlush) {
  if (!fg::testing::RunningAlone()) {
    EXPECT_EQ(fg::testing::RunAlone("AppenderTest.TheStopsDeadlineEndsEveryFlush"), "");
    return;
  }
  auto a = make(kFileAndCloud);
  cloud->Hold(true);
  a->LogAppend({LogLevel::Info, "held", t0, true});
  const auto start = std::chrono::steady_clock::now();
  StopBy(start + std::chrono::milliseconds(300));
  a->Flush();  // its own budget is 10 s
  const auto took = std::chrono::steady_clock::now() - start;
  cloud->Hold(false);
  EXPECT_LT(took, std::chrono::seconds(5)) << "the flush outlived the stop's deadline";
}

}  // namespace
}  // namespace fg::logupload::appender
