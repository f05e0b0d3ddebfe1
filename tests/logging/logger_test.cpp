/*
 * Checks loggers from creation to Fatal: the threshold taken from LOG_LEVEL, which calls make
 * records, how appenders are added, replaced, reloaded and closed, and what the exit hook sees.
 * GetLogger keeps one logger per name for the life of the process, so tests take fresh names, and
 * a test that needs a threshold must create its logger while the variable is set. LogCapture then
 * attaches to that logger, collects its records and turns the exit of Fatal into a FatalCalled
 * exception. Where only the calls matter, CountingAppender counts them.
 */
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "logging/test_env.h"
#include "support/log_capture.h"

namespace fg::logging {
namespace {

using test::AnyConfig;
using test::FreshLoggerName;
using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Thresholds come from LOG_LEVEL; the tests set it themselves where it matters, so whatever the
// environment running them holds must not change them.
class NoLogLevelFromOutside : public ::testing::Environment {
 public:
  void SetUp() override { ::unsetenv("LOG_LEVEL"); }
};
// Registered during static initialisation, since it must be known before the tests are run; SetUp
// is then called ahead of the first test. GoogleTest takes ownership of the object, so nothing
// here deletes it.
[[maybe_unused]] ::testing::Environment* const kNoLogLevel =
    ::testing::AddGlobalTestEnvironment(new NoLogLevelFromOutside);

// An appender that keeps no records, only the number of calls to each method, for tests of what a
// logger does to its appenders.
class CountingAppender : public LogAppender {
 public:
  // A non-empty reloadError makes ReloadConfig fail with that text.
  explicit CountingAppender(std::string reloadError = {}) : reloadError_(std::move(reloadError)) {}
  void Close() override { ++closes; }
  void Flush() override { ++flushes; }
  void LogAppend(const LogRecordT&) override { ++appends; }
  Status ReloadConfig(const AppenderConfig&) override {
    // Counted before the failure is returned, so a test can see that a failing appender was asked.
    ++reloads;
    if (!reloadError_.empty()) return Fail(reloadError_);
    return Ok();
  }
  // Atomic, so the counts hold whichever thread makes the calls.
  std::atomic<int> closes{0}, flushes{0}, appends{0}, reloads{0};

 private:
  std::string reloadError_;
};

TEST(Levels, NamesAndDescriptors) {
  struct Case {
    LogLevel level;
    std::string_view name;
    int descriptor;
  };
  // The descriptors do not follow severity: Trace is 6 while Error is 2, so levels must not be
  // ordered by them.
  const Case cases[] = {
      {LogLevel::NotSet, "NOTSET", -1}, {LogLevel::Trace, "TRACE", 6}, {LogLevel::Debug, "DEBUG", 3},
      {LogLevel::Info, "INFO", 1},      {LogLevel::Warn, "WARN", 4},   {LogLevel::Error, "ERROR", 2},
      {LogLevel::Fatal, "FATAL", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(LevelDescriptor(c.level), c.descriptor) << c.name;
  }
}

TEST(Levels, ThresholdComesFromLogLevelAtCreation) {
  struct Case {
    std::optional<std::string> env;
    LogLevel threshold;
  };
  // Only the exact upper-case names are recognised. Other text, an empty value and an unset
  // variable all give NotSet, without an error.
  const Case cases[] = {
      {"TRACE", LogLevel::Trace}, {"DEBUG", LogLevel::Debug}, {"INFO", LogLevel::Info},
      {"WARN", LogLevel::Warn},   {"ERROR", LogLevel::Error}, {"FATAL", LogLevel::Fatal},
      {"info", LogLevel::NotSet}, {"Warn", LogLevel::NotSet}, {"NOTSET", LogLevel::NotSet},
      {" WARN", LogLevel::NotSet}, {"", LogLevel::NotSet},    {std::nullopt, LogLevel::NotSet},
  };
  for (const auto& c : cases) {
    ScopedEnv env("LOG_LEVEL", c.env);
    // Each case needs a new name, because an existing logger would keep the threshold of the case
    // before.
    EXPECT_EQ(GetLogger(FreshLoggerName("threshold")).Threshold(), c.threshold) << c.env.value_or("<unset>");
  }
}

TEST(Levels, WarnDropsInfoAndDebugButPassesTheRest) {
  std::string name;
  {
    ScopedEnv env("LOG_LEVEL", "WARN");
    name = FreshLoggerName("warn");
    // Called only to create the logger while WARN is in force; the capture below finds it by name
    // with its threshold already fixed.
    GetLogger(name);
  }
  testing::LogCapture capture(name);
  Logger& log = capture.logger();
  log.Debugf("debug");
  log.Info("info");
  log.Infof("infof");
  log.Warn("warn");
  log.Warnf("warnf");
  log.Error("error");
  log.Errorf("errorf");
  // The capture's hook throws instead of ending the process. The record is written before that, so
  // it still appears in the list below.
  EXPECT_THROW(log.Fatal("fatal"), testing::FatalCalled);
  EXPECT_THAT(capture.Messages(), ElementsAre("warn", "warnf", "error", "errorf", "fatal"));
}

// "info" is not a recognised name, so the threshold is NotSet, which lets Debug pass; "INFO" would
// have dropped this record.
TEST(Levels, LowerCaseInfoLetsDebugThrough) {
  std::string name;
  {
    ScopedEnv env("LOG_LEVEL", "info");
    name = FreshLoggerName("lower");
    GetLogger(name);
  }
  testing::LogCapture capture(name);
  capture.logger().Debugf("debug record", Int("n", 1));
  EXPECT_THAT(capture.appender().Messages(LogLevel::Debug), ElementsAre("debug record\t{\"n\": 1}"));
}

TEST(Levels, ThresholdIsNotReadAgainForAnExistingLogger) {
  std::string name = FreshLoggerName("fixed");
  {
    ScopedEnv env("LOG_LEVEL", "ERROR");
    EXPECT_EQ(GetLogger(name).Threshold(), LogLevel::Error);
  }
  // The first environment setting is gone by now and a lower level is set, yet the logger must
  // still answer ERROR.
  ScopedEnv env("LOG_LEVEL", "TRACE");
  EXPECT_EQ(GetLogger(name).Threshold(), LogLevel::Error);
}

// Even at TRACE, Tracef and the format-string Debug write nothing, while Debugf does. Debug and
// Debugf are therefore not interchangeable.
TEST(Logger, TraceAndFormatDebugNeverProduceRecords) {
  std::string name;
  {
    ScopedEnv env("LOG_LEVEL", "TRACE");
    name = FreshLoggerName("trace");
    GetLogger(name);
  }
  testing::LogCapture capture(name);
  capture.logger().Tracef("trace", String("k", "v"));
  capture.logger().Debug("debug {}", 1);
  EXPECT_THAT(capture.Messages(), IsEmpty());
  capture.logger().Debugf("debugf");
  EXPECT_THAT(capture.Messages(), ElementsAre("debugf"));
}

TEST(Logger, ConcurrentRequestsForANewNameGetOneLogger) {
  const std::string name = FreshLoggerName("race");
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their first lookups of the name
  // overlap as far as possible.
  std::latch start(kThreads);
  std::vector<Logger*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element, so the vector needs no lock; the joins make the
      // results visible to the checks.
      got[i] = &GetLogger(name);
    });
  for (auto& t : threads) t.join();
  for (Logger* l : got) EXPECT_EQ(l, got[0]);
  EXPECT_EQ(&GetLogger(name), got[0]);
}

TEST(Logger, FormatStringRecordsAlwaysApplyTheFormat) {
  testing::LogCapture capture(FreshLoggerName("format"));
  Logger& log = capture.logger();
  log.Info("started {} of {}", 3, "workers");
  // There are no arguments here, yet the doubled braces must still come out single: the format is
  // applied even when there is nothing to insert.
  log.Warn("literal braces {{}} and 100%");
  // A placeholder without an argument can only come from a runtime format: it is reported in
  // the text instead of failing the call.
  log.Error(fmt::runtime("found {} files"));
  EXPECT_THAT(capture.Messages(),
              ElementsAre("started 3 of workers", "literal braces {} and 100%",
                          "found {} files (format error: argument not found)"));
  // The line feed is already part of the stored message, so AppendNewLine must be false or an
  // appender would be asked for a second one. Messages() gives the texts without it.
  for (const auto& r : capture.appender().Records()) {
    EXPECT_FALSE(r.AppendNewLine);
    EXPECT_TRUE(r.Message.ends_with("\n"));
  }
}

TEST(Logger, AbsentErrorFieldLeavesNoFieldsObject) {
  testing::LogCapture capture(FreshLoggerName("absent"));
  // An empty optional and a null pointer are two ways to say there is no error; both must leave
  // the bare message, without a tab or braces.
  const std::optional<Error> none;
  capture.logger().Errorf("nothing failed", NamedErrorString("errorString", none));
  capture.logger().Errorf("still nothing", NamedErrorString("errorString", static_cast<const Error*>(nullptr)));
  const auto records = capture.appender().Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Message, "nothing failed\n");
  EXPECT_EQ(records[1].Message, "still nothing\n");
}

TEST(Logger, RecordsAreStampedByTheClockHook) {
  testing::LogCapture capture(FreshLoggerName("clock"));
  NowMillisFn old = SetNowMillis([] { return int64_t{1614834367089}; });
  capture.logger().Infof("stamped", Bool("ok", true));
  // Put back before the checks, because a failing ASSERT_EQ returns at once and would leave later
  // tests with the fixed clock.
  SetNowMillis(std::move(old));
  const auto records = capture.appender().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Timestamp, 1614834367089);
  EXPECT_EQ(records[0].Severity, LogLevel::Info);
  EXPECT_EQ(records[0].Message, "stamped\t{\"ok\": true}\n");
}

TEST(Logger, AddAppenderRejectsEmptyNameAndNull) {
  Logger& log = GetLogger(FreshLoggerName("add"));
  struct Case {
    std::string name;
    std::shared_ptr<LogAppender> appender;
    std::string error;
  };
  // Each case breaks one rule only: the first has a valid appender without a name, the second a
  // name without an appender.
  const Case cases[] = {
      {"", std::make_shared<CountingAppender>(), "logger name should not be empty"},
      {"FILE", nullptr, "unable to add appender FILE because nil is given"},
  };
  for (const auto& c : cases) {
    Status st = log.AddAppender(c.name, c.appender);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // A refused call must not leave an entry behind.
  EXPECT_THAT(log.AppenderNames(), IsEmpty());
}

// Replacing drops the logger's hold on the first appender without closing it, so whoever still
// owns that appender has to close it.
TEST(Logger, AddAppenderUnderATakenNameReplacesWithoutClosing) {
  Logger& log = GetLogger(FreshLoggerName("replace"));
  auto first = std::make_shared<CountingAppender>();
  auto second = std::make_shared<CountingAppender>();
  ASSERT_TRUE(log.AddAppender("A", first));
  ASSERT_TRUE(log.AddAppender("A", second));
  log.Info("one");
  EXPECT_EQ(first->closes, 0);
  EXPECT_EQ(first->appends, 0);
  EXPECT_EQ(second->appends, 1);
  EXPECT_THAT(log.AppenderNames(), ElementsAre("A"));
  log.Close();
}

TEST(Logger, CloseClosesAndRemovesEveryAppenderAndLaterRecordsAreDropped) {
  const std::string name = FreshLoggerName("close");
  Logger& log = GetLogger(name);
  auto a = std::make_shared<CountingAppender>();
  auto b = std::make_shared<CountingAppender>();
  ASSERT_TRUE(log.AddAppender("A", a));
  ASSERT_TRUE(log.AddAppender("B", b));
  log.Flush();
  log.Close();
  log.Info("dropped");
  log.Errorf("dropped too");
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  // Flush and Close have both run, and the count is still one: Close does not call the appender's
  // Flush.
  EXPECT_EQ(a->flushes, 1);
  EXPECT_EQ(a->appends + b->appends, 0);
  EXPECT_THAT(log.AppenderNames(), IsEmpty());
  // Close empties the logger but does not remove it from the registry, so references held
  // elsewhere stay valid and can be given new appenders, as below.
  EXPECT_EQ(&GetLogger(name), &log);

  auto c = std::make_shared<CountingAppender>();
  ASSERT_TRUE(log.AddAppender("C", c));
  log.Info("kept");
  EXPECT_EQ(c->appends, 1);
  log.Close();
}

TEST(Logger, ReloadConfigReportsEveryFailingAppenderInNameOrder) {
  Logger& log = GetLogger(FreshLoggerName("reload"));
  auto ok = std::make_shared<CountingAppender>();
  auto bad1 = std::make_shared<CountingAppender>("disk gone");
  auto bad2 = std::make_shared<CountingAppender>("pipe closed");
  // Added in the order SKYLOG, NEARLOG, OK, but the report must name NEARLOG first. By name OK
  // comes between the two failing ones, so its count of one shows that a failure does not stop the
  // rest.
  ASSERT_TRUE(log.AddAppender("SKYLOG", bad2));
  ASSERT_TRUE(log.AddAppender("NEARLOG", bad1));
  ASSERT_TRUE(log.AddAppender("OK", ok));

  Status st = log.ReloadConfig(AnyConfig());
  ASSERT_FALSE(st);
  // The text is compared whole, including the space after the last bracket.
  EXPECT_EQ(st.error().Message(),
            "failed to reload the following appenders, [name: NEARLOG, error: disk gone] "
            "[name: SKYLOG, error: pipe closed] ");
  EXPECT_EQ(st.error().Group().size(), 2u);
  EXPECT_EQ(ok->reloads, 1);
  EXPECT_EQ(bad1->reloads, 1);

  // Close drops the two failing appenders; with only OK put back, the same reload succeeds.
  log.Close();
  ASSERT_TRUE(log.AddAppender("OK", ok));
  EXPECT_TRUE(log.ReloadConfig(AnyConfig()));
  log.Close();
}

TEST(Logger, FatalLogsThenClosesThenCallsTheExitHook) {
  testing::LogCapture capture(FreshLoggerName("fatal"));
  auto other = std::make_shared<CountingAppender>();
  ASSERT_TRUE(capture.logger().AddAppender("OTHER", other));
  try {
    // The exception is thrown by the exit hook and passes up through Fatal, so whatever Fatal does
    // before the hook has been done when the catch block runs.
    capture.logger().Fatal("cannot start: {}", "no config");
    FAIL() << "Fatal returned";
  } catch (const testing::FatalCalled& e) {
    EXPECT_EQ(e.status(), 1);
  }
  EXPECT_THAT(capture.appender().Messages(LogLevel::Fatal), ElementsAre("cannot start: no config"));
  // The hook runs last, so both appenders, the capture's own and OTHER, must have the record and
  // be closed by now.
  EXPECT_TRUE(capture.appender().Closed());
  EXPECT_EQ(other->closes, 1);
  EXPECT_EQ(other->appends, 1);
  EXPECT_THAT(capture.logger().AppenderNames(), IsEmpty());
  EXPECT_EQ(capture.FatalCalls(), 1);
}

TEST(Logger, FatalfWritesItsFieldsAtFatal) {
  testing::LogCapture capture(FreshLoggerName("fatalf"));
  const Error err("permission denied");
  EXPECT_THROW(capture.logger().Fatalf("failed to open", String("path", "/x"), Err(err)), testing::FatalCalled);
  EXPECT_THAT(capture.appender().Messages(LogLevel::Fatal),
              ElementsAre("failed to open\t{\"path\": \"/x\", \"error\": \"permission denied\"}"));
}

// A capture adds its appender beside those already there, hence two names while it lives. Its end
// takes away only its own and must not close KEEP.
TEST(Logger, CaptureLeavesTheLoggerAsItFoundIt) {
  const std::string name = FreshLoggerName("restore");
  auto keep = std::make_shared<CountingAppender>();
  ASSERT_TRUE(GetLogger(name).AddAppender("KEEP", keep));
  {
    testing::LogCapture capture(name);
    EXPECT_EQ(GetLogger(name).AppenderNames().size(), 2u);
  }
  EXPECT_THAT(GetLogger(name).AppenderNames(), ElementsAre("KEEP"));
  EXPECT_EQ(keep->closes, 0);
  GetLogger(name).Close();
}

TEST(Logger, NestedCapturesRestoreTheDefaultExitHook) {
  {
    testing::LogCapture outer(FreshLoggerName("outer"));
    {
      testing::LogCapture inner(FreshLoggerName("inner"));
      EXPECT_THROW(inner.logger().Fatal("inner"), testing::FatalCalled);
    }
    // The inner capture must have put back the outer one's hook, not the default: with the
    // default, this call would end the test process.
    EXPECT_THROW(outer.logger().Fatal("outer"), testing::FatalCalled);
  }
  // Setting null returns the hook in place until now. An empty one means that the outer capture
  // restored the default too, and null leaves it so.
  ExitHook left = SetExitHook(nullptr);
  EXPECT_FALSE(left) << "a capture left its exit hook installed";
}

class CapturedPackageTest : public testing::LoggingTest {};

TEST_F(CapturedPackageTest, CapturesSeveralLoggersAtOnce) {
  const std::string a = FreshLoggerName("pkg-a"), b = FreshLoggerName("pkg-b");
  auto& ca = CaptureLogger(a);
  auto& cb = CaptureLogger(b);
  // The records go through GetLogger rather than the captures, as in code that knows nothing of
  // being captured.
  GetLogger(a).Infof("from a", Int("n", 1));
  GetLogger(b).Warn("from {}", "b");
  EXPECT_THAT(ca.Messages(), ElementsAre("from a\t{\"n\": 1}"));
  EXPECT_THAT(cb.Messages(), ElementsAre("from b"));
  ASSERT_EQ(cb.Lines().size(), 1u);
  // Only the end is compared, since the line starts with a time that changes from run to run.
  EXPECT_THAT(cb.Lines()[0], ::testing::EndsWith("][WARN]-from b\n"));
  // The record has already been captured, so the shortest wait is enough.
  EXPECT_TRUE(cb.appender().WaitFor("from b", std::chrono::milliseconds(1)));
  EXPECT_THROW(GetLogger(b).Fatalf("b stops"), testing::FatalCalled);
  EXPECT_EQ(cb.FatalCalls(), 1);
}

TEST(Logger, LoggerNameFromFunctionZrn) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  // An empty variable counts as unset and gives the fallback; any other value becomes the name
  // whole, without being split at its colons.
  const Case cases[] = {
      {std::nullopt, "runtime"},
      {"", "runtime"},
      {"zrn:fg:function:us-west-2:1234:function:spool:1", "zrn:fg:function:us-west-2:1234:function:spool:1"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MY_FUNCTION_ZRN", c.env);
    EXPECT_EQ(GetLoggerNameFromFunctionZrnEnvVar("runtime"), c.want);
  }
}

}  // namespace
}  // namespace fg::logging
