#include "supervision/supervised_task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "commons/clock.h"
#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::supervision {
using namespace fg::commons;
namespace {

using namespace std::chrono_literals;
using logging::LogLevel;

// A logger of the test's own with a capturing appender, so nothing global is touched.
struct Logs {
  logging::Logger logger{LogLevel::Trace};
  std::shared_ptr<testing::CaptureAppender> capture = std::make_shared<testing::CaptureAppender>();
  Logs() { EXPECT_TRUE(logger.AddAppender("capture", capture).has_value()); }
};

// A loop whose runs the test scripts: each run first waits until the test lets it go on, then
// throws, returns, or waits for its stop token.
struct ScriptedLoop {
  enum class Act { Throw, ThrowInt, Return, RunUntilStopped };
  std::mutex mu;
  std::condition_variable_any cv;
  int runs = 0;
  std::vector<Act> script;

  SupervisedTask::Loop loop() {
    return [this](std::stop_token st) {
      Act act;
      {
        std::unique_lock lk(mu);
        act = script.at(static_cast<std::size_t>(runs));
        ++runs;
        cv.notify_all();
        if (act == Act::RunUntilStopped) {
          cv.wait(lk, st, [] { return false; });
          return;
        }
      }
      if (act == Act::Throw) throw std::runtime_error("boom");
      if (act == Act::ThrowInt) throw 42;
    };
  }
  bool waitRuns(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return runs >= n; });
  }
  int Runs() {
    std::lock_guard lk(mu);
    return runs;
  }
};

TEST(SupervisedTask, RestartsAfterEachPanicOnlyOnceTheDelayHasPassed) {
  Logs logs;
  FakeClock clock;
  ScriptedLoop s;
  s.script = {ScriptedLoop::Act::Throw, ScriptedLoop::Act::ThrowInt, ScriptedLoop::Act::RunUntilStopped};
  SupervisedTask task(logs.logger, s.loop(), clock);

  ASSERT_TRUE(clock.BlockUntil(1));  // waiting to restart after the first panic
  EXPECT_EQ(s.Runs(), 1);
  auto errors = logs.capture->Messages(LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Daemon panic: boom (std::runtime_error)\t{", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("\"stacktrace\""), std::string::npos) << errors[0];

  clock.Advance(4999ms);
  EXPECT_EQ(clock.Sleepers(), 1u);  // 5 s by default: not yet
  clock.Advance(1ms);
  ASSERT_TRUE(s.waitRuns(2));
  ASSERT_TRUE(clock.BlockUntil(1));
  errors = logs.capture->Messages(LogLevel::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].rfind("Daemon panic: exception of type int\t", 0), 0u) << errors[1];

  clock.Advance(5s);
  ASSERT_TRUE(s.waitRuns(3));
  EXPECT_FALSE(task.Finished());
  task.RequestStop();
  task.Join();
  EXPECT_TRUE(task.Finished());
  EXPECT_EQ(task.Panics(), 2u);
  EXPECT_EQ(s.Runs(), 3);
}

TEST(SupervisedTask, StopDuringTheRestartDelayEndsIt) {
  Logs logs;
  FakeClock clock;
  ScriptedLoop s;
  s.script = {ScriptedLoop::Act::Throw};
  SupervisedTask task(logs.logger, s.loop(), clock, 30s);
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(clock.TotalSlept(), 30s);
  task.RequestStop();
  task.Join();
  EXPECT_TRUE(task.Finished());
  EXPECT_EQ(s.Runs(), 1);
}

TEST(SupervisedTask, ALoopThatReturnsIsFinishedAndNotRestarted) {
  Logs logs;
  FakeClock clock;
  ScriptedLoop s;
  s.script = {ScriptedLoop::Act::Return};
  SupervisedTask task(logs.logger, s.loop(), clock);
  task.Join();
  EXPECT_TRUE(task.Finished());
  EXPECT_EQ(task.Panics(), 0u);
  EXPECT_EQ(clock.TotalSlept(), 0s);
  EXPECT_TRUE(logs.capture->Messages().empty());
}

TEST(SupervisedTask, DestructionStopsARunningLoop) {
  Logs logs;
  FakeClock clock;
  ScriptedLoop s;
  s.script = {ScriptedLoop::Act::RunUntilStopped};
  {
    SupervisedTask task(logs.logger, s.loop(), clock);
    ASSERT_TRUE(s.waitRuns(1));
  }
  EXPECT_EQ(s.Runs(), 1);
}

// Started on kick, the loop runs once per kick that comes while it does not run, a panic still
// restarts it after the delay, and no task runs in between.
TEST(SupervisedTask, OnKickTheLoopRunsOnlyWhenKicked) {
  Logs logs;
  FakeClock clock;
  ScriptedLoop s;
  s.script = {ScriptedLoop::Act::Return, ScriptedLoop::Act::Throw, ScriptedLoop::Act::Return,
              ScriptedLoop::Act::RunUntilStopped};
  SupervisedTask task(logs.logger, s.loop(), clock, SupervisedTask::kDefaultRestartDelay,
                      SupervisedTask::Starts::OnKick);
  EXPECT_TRUE(task.Finished());
  EXPECT_EQ(s.Runs(), 0);

  task.Kick();
  ASSERT_TRUE(s.waitRuns(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return task.Finished(); }));

  task.Kick();  // throws, then runs again once the delay has passed
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_FALSE(task.Finished());
  clock.Advance(5s);
  ASSERT_TRUE(s.waitRuns(3));
  ASSERT_TRUE(testing::WaitUntil([&] { return task.Finished(); }));
  EXPECT_EQ(task.Panics(), 1u);

  task.Kick();
  ASSERT_TRUE(s.waitRuns(4));
  EXPECT_FALSE(task.Finished());
  task.RequestStop();
  task.Join();
  EXPECT_TRUE(task.Finished());
  task.Kick();  // after the stop: nothing runs, and nothing is reported
  EXPECT_EQ(s.Runs(), 4);
  EXPECT_TRUE(logs.capture->Messages(LogLevel::Error).size() == 1u);
}

TEST(CurrentStackTrace, ListsOneFrameALine) {
  const std::string trace = CurrentStackTrace();
  // At least this test body, the test framework and the program's entry lie below.
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 3);
  EXPECT_EQ(trace.back(), '\n');
}

}  // namespace
}  // namespace fg::supervision
