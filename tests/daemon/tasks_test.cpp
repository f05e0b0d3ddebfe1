#include "daemon/tasks.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/clock.h"
#include "lifecycle/manager.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::daemon {
namespace {

using namespace std::chrono_literals;
using logging::LogLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the tasks did to their neighbours, in order.
class Trail {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A lifecycle manager whose start outcome the test sets; Stop leaves it stopped.
class FakeLifecycle final : public lifecycle::Manager {
 public:
  explicit FakeLifecycle(Trail& trail, lifecycle::State state = lifecycle::kStarted) : trail_(trail), state_(state) {}
  std::optional<Error> startError;
  std::optional<Error> stopError;

  Status Start(bool startUserLumosFirst) override {
    trail_.Add(fmt::format("start:{}", startUserLumosFirst));
    if (startError) {
      state_ = lifecycle::kStopped;
      return Fail(*startError);
    }
    state_ = lifecycle::kStarted;
    return Ok();
  }
  lifecycle::State State() override { return state_; }
  Status Stop() override {
    trail_.Add("stop");
    state_ = lifecycle::kStopped;
    if (stopError) return Fail(*stopError);
    return Ok();
  }

 private:
  Trail& trail_;
  std::atomic<lifecycle::State> state_;
};

std::string signalName(int sig) { return sig == SIGUSR1 ? "SIGUSR1" : sig == SIGUSR2 ? "SIGUSR2" : "other"; }

class DaemonTasksTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override { log_ = &CaptureLogger("runtime"); }

  bool hasLine(LogLevel level, const std::string& message) const {
    const auto msgs = log_->appender().Messages(level);
    return std::find(msgs.begin(), msgs.end(), message) != msgs.end();
  }

  fg::testing::LogCapture* log_ = nullptr;
};

TEST_F(DaemonTasksTest, AReportNeverWaitsAndASecondPendingOneIsDropped) {
  auto ch = NewLifecycleStopCh();
  auto reports = std::async(std::launch::async, [&] {
    reportLifecycleFailure(*ch, Error("first worker gave up"));
    reportLifecycleFailure(*ch, Error("second worker gave up"));
  });
  ASSERT_EQ(reports.wait_for(10s), std::future_status::ready);

  EXPECT_TRUE(hasLine(LogLevel::Warn,
                      "Dropping lifecycle failure: another one is pending and leads to the same stop.\t"
                      R"({"error": "second worker gave up"})"));
  ASSERT_EQ(ch->Size(), 1u);
  EXPECT_EQ(ch->TryRecv()->Message(), "first worker gave up");
  // Once the watcher has taken it, the slot is free again.
  reportLifecycleFailure(*ch, Error("third worker gave up"));
  EXPECT_EQ(ch->TryRecv()->Message(), "third worker gave up");
}

// Under waitForDeployment the first failure stops the functions; one that comes while they are
// stopped passes through without another stop.
TEST_F(DaemonTasksTest, TheWatcherStopsOnceAndWaitsForTheNextDeployment) {
  Trail trail;
  FakeLifecycle lifecycle(trail);
  lifecycle.stopError = Error("stop went wrong");
  auto ch = NewLifecycleStopCh();
  ASSERT_TRUE(ch->TrySend(Error("system worker exhausted its restarts")));

  auto watcher = std::async(std::launch::async, [&] { watchLifecycleFailures(*ch, lifecycle, config::kWaitForDeployment); });
  ASSERT_TRUE(log_->appender().WaitFor("Lifecycle stop failed."));
  ASSERT_TRUE(ch->Send(Error("another one")));
  ch->Close();
  ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready);
  watcher.get();

  EXPECT_THAT(trail.All(), ElementsAre("stop"));
  EXPECT_THAT(log_->appender().Messages(LogLevel::Error),
              ElementsAre("Stopping all workers as we are in a panic state.\t"
                          R"({"error": "system worker exhausted its restarts"})",
                          "Lifecycle stop failed.\t"
                          R"({"error": "stop went wrong"})"));
  EXPECT_EQ(log_->FatalCalls(), 0);
}

// The watcher holds a task only while a failure waits: none before, none once it is handled.
// Failures reported before it watches are handled when it starts to; each is handled off the
// reporter's thread, and a second one pending is dropped as by reportLifecycleFailure.
TEST_F(DaemonTasksTest, TheFailureWatcherRunsATaskOnlyWhileAFailureWaits) {
  Trail trail;
  FakeLifecycle lifecycle(trail);
  FailureWatcher watcher(NewLifecycleStopCh());
  watcher.Report(Error("early failure"));
  EXPECT_EQ(watcher.Running(), 0u);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread::id> threads;
  watcher.Watch([&](const Error& e) {
    handleLifecycleFailure(e, lifecycle, config::kWaitForDeployment);
    std::unique_lock lk(mu);
    threads.push_back(std::this_thread::get_id());
    cv.wait(lk, [&] { return release; });
  });
  ASSERT_TRUE(fg::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    return threads.size() == 1;
  }));
  // One being handled, one pending, the third dropped; none of the reports waits.
  watcher.Report(Error("second failure"));
  watcher.Report(Error("third failure"));
  EXPECT_TRUE(hasLine(LogLevel::Warn, "Dropping lifecycle failure: another one is pending and leads to the same stop.\t"
                                      R"({"error": "third failure"})"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return watcher.Running() == 0; }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
  }
  // The first stopped the functions; the second found them stopped.
  EXPECT_THAT(trail.All(), ElementsAre("stop"));

  // A later failure gets a task again.
  ASSERT_TRUE(lifecycle.Start(false));
  watcher.Report(Error("later failure"));
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return trail.All().size() == 3; }));
  EXPECT_THAT(trail.All(), ElementsAre("stop", "start:false", "stop"));
  EXPECT_TRUE(fg::testing::WaitUntil([&] { return watcher.Running() == 0; }));
}

// Under the exit policy every failure ends the process with its text at FATAL, whether or not the
// functions were still running.
TEST_F(DaemonTasksTest, UnderTheExitPolicyTheWatcherEndsTheProcess) {
  for (const auto state : {lifecycle::kStarted, lifecycle::kStopped}) {
    SCOPED_TRACE(state);
    // A FATAL closes the logger's appenders, so each case captures afresh.
    fg::testing::LogCapture capture("runtime");
    Trail trail;
    FakeLifecycle lifecycle(trail, state);
    auto ch = NewLifecycleStopCh();
    ASSERT_TRUE(ch->TrySend(Error("system worker exhausted its restarts")));

    EXPECT_THROW(watchLifecycleFailures(*ch, lifecycle, config::kExit), fg::testing::FatalCalled);
    EXPECT_THAT(capture.appender().Messages(LogLevel::Fatal), ElementsAre("system worker exhausted its restarts"));
    EXPECT_EQ(trail.All().size(), state == lifecycle::kStarted ? 1u : 0u);
    EXPECT_EQ(capture.FatalCalls(), 1);
  }
}

TEST_F(DaemonTasksTest, TheStartOutcomeDecidesTheLauncherSignal) {
  struct Case {
    const char* name;
    std::optional<Error> startError;
    config::OnSystemComponentsFailure policy;
    std::vector<std::string> trail;
  };
  const std::vector<Case> cases = {
      {"started", std::nullopt, config::kExit, {"serve", "start:false", "signal:SIGUSR1"}},
      // The launcher is told why, so it can say it where no log can be written.
      {"failed, wait for deployment", Error::Wrap("sys1 failed", Error("write /w/cgroups: no space")),
       config::kWaitForDeployment, {"serve", "start:false", "signal:SIGUSR2 sys1 failed: write /w/cgroups: no space"}},
      {"failed, exit", Error("sys1 failed"), config::kExit,
       {"serve", "start:false", "signal:SIGUSR2 sys1 failed", "report:sys1 failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->appender().Clear();
    Trail trail;
    FakeLifecycle lifecycle(trail, lifecycle::kNew);
    lifecycle.startError = c.startError;
    // Serving and starting, the task returns: no thread waits for a crash that may never come.
    fg::testing::FinishesWithin([&] {
      serveAndStartWorkers(
          [&](const ServerCrashFn&) -> Status {
            trail.Add("serve");
            return Ok();
          },
          lifecycle, [&](const Error& e) { trail.Add("report:" + e.Message()); }, c.policy,
          [&](int sig, const std::string& cause) {
            trail.Add("signal:" + signalName(sig) + (cause.empty() ? "" : " " + cause));
          },
          [&](const Error& e) { trail.Add("fatal:" + e.Message()); });
    });

    EXPECT_EQ(trail.All(), c.trail);
    EXPECT_EQ(hasLine(LogLevel::Error, "runtime failed to start: unable to start workers.\t"
                                       R"({"errorString": ")" + (c.startError ? c.startError->Message() : "") + "\"}"),
              c.startError.has_value());
  }
}

TEST_F(DaemonTasksTest, ServerFailuresEndThroughTheFatalPath) {
  Trail trail;
  FakeLifecycle lifecycle(trail, lifecycle::kNew);
  auto ignore = [](auto&&...) {};

  // Serving fails: nothing starts and nobody is signalled.
  serveAndStartWorkers([](const ServerCrashFn&) -> Status { return Fail("address in use"); }, lifecycle, ignore,
                       config::kExit, [&](int, const std::string&) { trail.Add("signal"); },
                       [&](const Error& e) { trail.Add("fatal:" + e.Message()); });
  EXPECT_THAT(trail.All(), ElementsAre("fatal:unable to start server: address in use"));

  // The HTTP server stops later: its task hands the error over, after the start.
  Trail later;
  FakeLifecycle running(later, lifecycle::kNew);
  ServerCrashFn crashed;
  serveAndStartWorkers(
      [&](const ServerCrashFn& c) -> Status {
        crashed = c;
        return Ok();
      },
      running, ignore, config::kExit, [&](int, const std::string&) { later.Add("signal"); },
      [&](const Error& e) { later.Add("fatal:" + e.Message()); });
  EXPECT_THAT(later.All(), ElementsAre("start:false", "signal"));
  ASSERT_TRUE(crashed);
  std::thread([&] { crashed(Error("listener closed")); }).join();
  EXPECT_THAT(later.All(), ElementsAre("start:false", "signal", "fatal:server crashed: listener closed"));
}

// Under the exit policy a failed boot is told to the launcher first and then ends the process
// through the failure watcher.
TEST_F(DaemonTasksTest, AFailedBootUnderTheExitPolicySignalsThenEndsFatally) {
  Trail trail;
  FakeLifecycle lifecycle(trail, lifecycle::kNew);
  lifecycle.startError = Error("sys1 failed");
  auto ch = NewLifecycleStopCh();
  serveAndStartWorkers([](const ServerCrashFn&) -> Status { return Ok(); }, lifecycle,
                       [&](const Error& e) { reportLifecycleFailure(*ch, e); }, config::kExit,
                       [&](int sig, const std::string&) { trail.Add("signal:" + signalName(sig)); },
                       [&](const Error& e) { trail.Add("fatal:" + e.Message()); });
  EXPECT_THROW(watchLifecycleFailures(*ch, lifecycle, config::kExit), fg::testing::FatalCalled);

  // The failed start already left the functions stopped: no second stop.
  EXPECT_THAT(trail.All(), ElementsAre("start:false", "signal:SIGUSR2"));
  EXPECT_THAT(log_->appender().Messages(LogLevel::Fatal), ElementsAre("sys1 failed"));
  EXPECT_EQ(log_->FatalCalls(), 1);
}

TEST_F(DaemonTasksTest, ARecoverableLoopRunsAgainFiveSecondsAfterAPanic) {
  commons::FakeClock clock;
  std::atomic<int> runs{0};
  auto task = recoverable(
      [&](std::stop_token) {
        if (runs.fetch_add(1) == 0) throw std::runtime_error("shadow loop broke");
      },
      clock);

  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(runs.load(), 1);
  const auto errors = log_->appender().Messages(LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Daemon panic: shadow loop broke"));
  EXPECT_THAT(errors[0], ::testing::HasSubstr(R"("stacktrace": ")"));

  clock.Advance(5s);
  task->Join();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(clock.TotalSlept(), 5s);
}

}  // namespace
}  // namespace fg::daemon
