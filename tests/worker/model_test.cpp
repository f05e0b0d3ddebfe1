/*
 * Checks the worker model's text forms and typed errors, then the worker proxy that stands in
 * front of a process. The model tests work on plain values: states and restart reasons become
 * text, errors keep their kind through wrapping, and a work item prints on one line. The proxy
 * tests put a fake process behind a DefaultWorkerProxy, so pids, signals and the moment a start
 * returns are under the test's control.
 */
#include "worker/worker_model.h"

#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "worker/manager_fakes.h"

namespace fg::worker::testing {
namespace {

using namespace std::chrono_literals;

TEST(WorkerModelTest, StateTexts) {
  // A state added to the enum goes unchecked until it gets a row here.
  const std::vector<std::pair<WorkerState, std::string>> table = {
      {WorkerState::Starting, "Starting"},
      {WorkerState::Waiting, "Waiting"},
      {WorkerState::Working, "Working"},
      {WorkerState::Initialized, "Initialized"},
      {WorkerState::FailedInitialization, "FailedInitialization"},
      {WorkerState::Terminated, "Terminated"},
      {WorkerState::NotStarted, "NotStarted"},
  };
  for (const auto& [state, text] : table) {
    EXPECT_EQ(WorkerStateText(state), text);
    EXPECT_EQ(fmt::format("{}", state), text);
    EXPECT_EQ(ParseWorkerState(text), state);
  }
  // Parsing is case-sensitive: "Starting" is a state, "starting" gives an empty result.
  EXPECT_FALSE(ParseWorkerState("starting"));
}

TEST(WorkerModelTest, RestartReasonTexts) {
  EXPECT_EQ(RestartReasonText(RestartReason::StartupTimeout), "StartupTimeout");
  EXPECT_EQ(RestartReasonText(RestartReason::WorkItemTimeout), "WorkItemTimeout");
  EXPECT_EQ(RestartReasonText(RestartReason::Killed), "Killed");
  // Numbers that match no reason, above or below the range, still give printable text.
  EXPECT_EQ(RestartReasonText(static_cast<RestartReason>(3)), "<unknown>");
  EXPECT_EQ(RestartReasonText(static_cast<RestartReason>(-1)), "<unknown>");
}

TEST(WorkerModelTest, TypedErrorsSurviveWrapping) {
  const Error limit = WorkerRestartLimit("zrn:zanth:lumo:::function:FGShadow", RestartReason::Killed);
  EXPECT_EQ(limit.Message(), "Reached limit for restarting function zrn:zanth:lumo:::function:FGShadow, restart "
                             "reason: Killed");
  const Error wrapped = Error::Wrap("error while restarting", limit);
  EXPECT_TRUE(IsWorkerRestartLimit(wrapped));
  // The payload holds the bare function name, so a caller need not cut it out of the message, and
  // wrapping leaves it intact.
  EXPECT_EQ(wrapped.Payload(kWorkerRestartLimit), "zrn:zanth:lumo:::function:FGShadow");
  EXPECT_FALSE(IsInitializationError(wrapped));

  const Error init = InitializationError("worker with w1 failed to initialize");
  EXPECT_EQ(init.Message(), "worker with w1 failed to initialize");
  EXPECT_TRUE(IsInitializationError(Error::Wrap("worker initialization error", init)));
  EXPECT_FALSE(IsWorkerRestartLimit(init));
}

TEST(WorkerModelTest, WorkItemText) {
  WorkItem w;
  w.SourceId = "src";
  w.TargetId = "tgt";
  w.FuncZrn = "zrn:f";
  w.Invoker = "zrn:inv";
  w.InvocationId = "inv-1";
  w.InvocationType = std::string(kInvocationEvent);
  w.ClientContext = "e30=";
  w.Input = "payload";
  auto c = std::make_shared<registry::FunctionConfig>();
  c->FunctionZrn = "zrn:f";
  w.FunctionConfig = c;
  const std::string text = ToString(w);
  // Only the two ends are compared; the rest of the configuration's text between the braces is
  // left open.
  EXPECT_TRUE(text.starts_with("WorkItem: src tgt zrn:f zrn:inv inv-1 Event {zrn:f ")) << text;
  EXPECT_TRUE(text.ends_with("} e30= payload")) << text;
}

class ProxyTest : public ::testing::Test {
 protected:
  commons::FakeClock clock_;
  FakeReaper reaper_;
};

TEST_F(ProxyTest, TextAndJsonForms) {
  registry::FunctionConfig c = Function("zrn:f", false);
  auto process = std::make_shared<FakeProcess>(reaper_, clock_, "tok", "w1", 1000, FakeBehaviour{}, 4242);
  DefaultWorkerProxy proxy(process, c, "w1", WorkerState::Starting);
  EXPECT_EQ(proxy.ToString(), "worker: zrn:f[w1] Starting");

  // Not started: the pid lookup fails, and the health form still carries what it returned.
  JSONWorkerProxy j = proxy.ToJSON();
  EXPECT_EQ(j.FuncZrn, "zrn:f");
  EXPECT_EQ(j.WorkerId, "w1");
  EXPECT_EQ(j.ProcessId, -1);
  EXPECT_EQ(j.WorkerState, "Starting");

  ASSERT_TRUE(proxy.start({}));
  // The caller sets the state through updateState; the pid comes from the process itself, here the
  // 4242 given to the fake.
  proxy.updateState(WorkerState::Waiting);
  j = proxy.ToJSON();
  EXPECT_EQ(j.ProcessId, 4242);
  EXPECT_EQ(j.WorkerState, "Waiting");
  EXPECT_EQ(proxy.getToken(), "tok");
}

// Reading the state never waits for a process operation; a destroy waits for a start of the
// same worker to return first.
TEST_F(ProxyTest, ProcessOperationsAreSerialised) {
  commons::Chan<int> gate(1);
  auto process = std::make_shared<FakeProcess>(reaper_, clock_, "tok", "w1", 1000,
                                               FakeBehaviour{.startGate = &gate}, 4243);
  DefaultWorkerProxy proxy(process, Function("zrn:f", true), "w1", WorkerState::Starting);

  std::jthread starter([&] { ASSERT_TRUE(proxy.start({})); });
  // The destroy may only be launched once the start is inside the process; otherwise it could run
  // first and the order under test would be lost. The loop allows at least ten seconds.
  for (int i = 0; i < 10000 && !process->startEntered(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(process->startEntered());
  std::jthread destroyer([&] { ASSERT_TRUE(proxy.destroy()); });
  // The start is still held at the gate here, so this read finishes in time only if State does not
  // wait for the operation under way.
  auto state = std::async(std::launch::async, [&] { return proxy.State(); });
  ASSERT_EQ(state.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(state.get(), WorkerState::Starting);

  gate.Send(1);
  // Both threads must have ended before the signals are read, or the SIGTERM might not be recorded
  // yet.
  starter.join();
  destroyer.join();
  // The destroy found a started process to signal.
  EXPECT_EQ(process->signals(), std::vector<int>{SIGTERM});
}

}  // namespace
}  // namespace fg::worker::testing
