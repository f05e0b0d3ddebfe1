// The container canary over the fake factory: the function it asks for, how it judges the canary's
// end, and what happens when the canary does not end in time.
#include "worker/canary.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commons/chan.h"
#include "support/fake_worker_factory.h"
#include "worker/plain_process_fixture.h"

namespace fg::worker {
namespace {

using namespace std::chrono_literals;

// Shows up in the expected failure texts as "pid 4321"; the fake starts and signals no process
// with this number.
constexpr int kPid = 4321;

// Takes a raw wait status, not an exit code: 2 << 8 (512) is an exit with status 2, while a bare
// SIGKILL (9) is death by that signal.
process::ProcessState exitState(int status) { return process::ProcessState(kPid, status, rusage{}); }

// A process that never forks. Its wait returns what the test scripted, or, when nothing was
// scripted, blocks until the process is destroyed.
class FakeProcess final : public WorkerProcess {
 public:
  std::optional<Error> startError;
  std::optional<process::ProcessState> exit;
  std::optional<Error> waitError;
  std::optional<Error> destroyError;
  // Atomic, so a destroy on another thread can be counted while the test body reads it.
  std::atomic<int> destroys{0};

  commons::ErrorAggregator cleanup() override { return {}; }
  Status destroy() override {
    ++destroys;
    // Closing comes before the error return, so a wait() blocked on the channel ends even when the
    // scripted destroy fails. Otherwise the canary's run would stay blocked and the task group
    // could not finish.
    ended_.Close();
    if (destroyError) return Fail(*destroyError);
    return Ok();
  }
  std::string getToken() const override { return "token"; }
  std::pair<int, std::optional<Error>> pid() const override { return {kPid, std::nullopt}; }
  Status signal(int) override { return Ok(); }
  // A scripted failure returns before onSpawned is called, so the caller hears of a pid just for a
  // start that worked.
  Result<int> start(const OnSpawned& onSpawned) override {
    if (startError) return Fail(*startError);
    if (onSpawned) onSpawned(kPid);
    return kPid;
  }
  std::pair<std::optional<process::ProcessState>, std::optional<Error>> wait() override {
    // Setting either value makes the wait return at once. With neither, Recv() blocks until
    // destroy() closes the channel, and the process then reports that it was killed.
    if (!exit && !waitError) {
      ended_.Recv();
      return {exitState(SIGKILL), std::nullopt};
    }
    return {exit, waitError};
  }

 private:
  commons::Chan<bool> ended_;
};

class CanaryTest : public ::testing::Test {
 protected:
  // The default is long enough for scripted processes, which end at once; tests of the timeout
  // pass a short one.
  Status run(std::chrono::milliseconds timeout = 20s) {
    return RunCanary(factory, tasks, *inst.lib(), plaintest::kNobody, plaintest::kNobody, timeout);
  }

  plaintest::Installation inst;
  // The process the next request gets.
  std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
  // The lambda captures this and reads process when a request comes, so a test may put a new
  // FakeProcess there between runs.
  fg::testing::FakeWorkerFactory factory{
      [this](const fg::testing::FakeWorkerFactory::Request&) -> Result<std::shared_ptr<WorkerProcess>> { return process; }};
  // The canary's runs; last, so they end first.
  commons::TaskGroup tasks;
};

TEST_F(CanaryTest, CleanExitPassesWithTheCanaryFunction) {
  process->exit = exitState(0);
  ASSERT_TRUE(run());

  // Guards the back() below, which is undefined on an empty list.
  ASSERT_FALSE(factory.Requests().empty());
  const auto request = factory.Requests().back();
  const auto& c = request.config;
  EXPECT_EQ(c.FunctionZrn, "zrn:zanth:lumo:::function:FGCanary:1");
  EXPECT_EQ(c.Priority, 0);
  EXPECT_FALSE(c.Pinned);
  // The system-components program as a container sees it.
  EXPECT_EQ(c.Executable, "/lumo/sysparts");
  EXPECT_EQ(c.Args, (std::vector<std::string>{"/lumo/sysparts", "-runAs=canary"}));
  EXPECT_EQ(c.Runtime, "BYOR");
  EXPECT_EQ(c.MemorySize, 32768);
  EXPECT_EQ(c.Timeout, 1000);
  EXPECT_FALSE(c.AccessSysfs);
  EXPECT_EQ(c.Execution.IsolationMode, registry::kContainer);
  EXPECT_EQ(c.Execution.RunAs.Uid, plaintest::kNobody);
  EXPECT_EQ(c.Execution.RunAs.Gid, plaintest::kNobody);
  // A fresh token and worker id each run.
  EXPECT_EQ(request.token.size(), 36u);
  EXPECT_EQ(request.workerId.size(), 36u);
  EXPECT_NE(request.token, request.workerId);
  // A canary that ended by itself is not destroyed.
  EXPECT_EQ(process->destroys, 0);
}

TEST_F(CanaryTest, UncleanEndsFail) {
  struct Case {
    const char* name;
    std::optional<process::ProcessState> exit;
    std::optional<Error> waitError;
    std::string want;
  };
  // A zero exit is not enough: a wait error fails the canary too, and both are reported, the error
  // first. Without an exit state that part of the text is left out.
  const Case cases[] = {
      {"exit status 2", exitState(2 << 8), std::nullopt,
       "container test process with pid 4321 failed: container process state: exit status 2"},
      // Killed, and the wait itself reported nothing wrong.
      {"killed", exitState(SIGKILL), std::nullopt,
       "container test process with pid 4321 failed: container process state: signal: killed"},
      {"wait error with a clean exit", exitState(0), Error("stop logging failed"),
       "container test process with pid 4321 failed: stop logging failed, container process state: exit status 0"},
      {"wait error without an exit", std::nullopt, Error("process has not started yet"),
       "container test process with pid 4321 failed: process has not started yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new process per case keeps one case's scripted values out of the next.
    process = std::make_shared<FakeProcess>();
    process->exit = c.exit;
    process->waitError = c.waitError;
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(CanaryTest, FailuresToMakeOrStartAreReturnedUnchanged) {
  factory.FailRequests(Error("runtime execution error: container process setup failed"));
  EXPECT_EQ(run().error().Message(), "runtime execution error: container process setup failed");

  // Clears the scripted request failure, so this run gets as far as start().
  factory.FailRequests(std::nullopt);
  process->startError = Error("process start failed: failed to initialize container mounts: x");
  EXPECT_EQ(run().error().Message(), "process start failed: failed to initialize container mounts: x");
}

TEST_F(CanaryTest, TimeoutMessageWritesTheDuration) {
  // 30 % of a postStartHealthCheckTimeout of 60000 ms.
  EXPECT_EQ(canaryTimeoutMessage(std::chrono::milliseconds(60000 * 3 / 10)),
            "container test timed out after 18s. Try increasing the postStartHealthCheckTimeout in the local "
            "config.json file");
  // The first 34 characters end just after "1.5", so the unit is left open; 90 s must be split
  // into minutes and seconds.
  EXPECT_EQ(canaryTimeoutMessage(1500ms).substr(0, 34), "container test timed out after 1.5");
  EXPECT_EQ(canaryTimeoutMessage(90s).substr(0, 37), "container test timed out after 1m30s.");
}

TEST_F(CanaryTest, LateCanaryIsDestroyed) {
  // Nothing scripted: the canary runs until it is destroyed.
  auto st = run(50ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), canaryTimeoutMessage(50ms));
  EXPECT_EQ(process->destroys, 1);

  process = std::make_shared<FakeProcess>();
  process->destroyError = Error("container destroy failed: process 4321 did not stop");
  st = run(50ms);
  ASSERT_FALSE(st);
  // A failing destroy does not hide the timeout: its error is appended to the same message.
  EXPECT_EQ(st.error().Message(), canaryTimeoutMessage(50ms) +
                                      ": error destroying container test process container destroy failed: "
                                      "process 4321 did not stop");
}

}  // namespace
}  // namespace fg::worker
