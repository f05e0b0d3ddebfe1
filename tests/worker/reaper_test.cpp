// The reaper and the supervisor, with real children where exits matter and the fake clock where
// ticks matter.
#include "worker/reaper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <mutex>

#include "support/log_capture.h"
#include "worker/spawner.h"
#include "worker/supervisor.h"

namespace fg::worker {
namespace {

using namespace std::chrono_literals;
using commons::FakeClock;

// Blocks until the child has ended, leaving it for the reaper to collect.
void awaitEnded(int pid) {
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused and a later wait can still
  // fetch its status. A failed assertion here returns from this helper only; the calling test runs
  // on.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << pid;
}

SpawnOptions shell(const std::string& script) {
  // Args holds the whole argv, so its first entry is the program's own name and the script follows
  // "-c". Path alone says which binary is run.
  SpawnOptions o;
  o.Path = "/bin/sh";
  o.Args = {"sh", "-c", script};
  o.Env = {"PATH=/usr/bin:/bin"};
  return o;
}

// Runs one tick of a reaper on a fake clock: waits until the loop sleeps, moves time by a tick,
// and waits until the loop sleeps again, which it does only after the tick's collection.
void tick(FakeClock& clock) {
  // The first wait is needed because time moved before the loop sleeps would wake nobody. The
  // tests set no tick length with the fake clock, so they rely on 200ms covering the reaper's
  // default one.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(200ms);
  ASSERT_TRUE(clock.BlockUntil(1));
}

TEST(ProcessState, TextForms) {
  // The words follow the Linux wait layout: the low seven bits hold the ending signal, 0x80 the
  // core flag and the second byte the exit code. So 0x0586 is signal 6 with a core dump, and its 5
  // is ignored. A low byte of 0x7f means stopped, with the signal in the second byte (0x13 is
  // SIGSTOP) and a ptrace event above it.
  const struct {
    int status;
    const char* text;
    bool exited;
    bool success;
  } cases[] = {
      {0x0000, "exit status 0", true, true},
      {0x0100, "exit status 1", true, false},
      {0x7f00, "exit status 127", true, false},
      {9, "signal: killed", false, false},
      {15, "signal: terminated", false, false},
      {0x89, "signal: killed (core dumped)", false, false},
      {0x0586, "signal: aborted (core dumped)", false, false},
      {0x137f, "stop signal: stopped (signal)", false, false},
      {0x057f, "stop signal: trace/breakpoint trap", false, false},
      {(3 << 16) | 0x057f, "stop signal: trace/breakpoint trap (trap 3)", false, false},
      {0xffff, "continued", false, false},
  };
  for (const auto& c : cases) {
    const ProcessState s(42, c.status, rusage{});
    EXPECT_EQ(s.String(), c.text) << c.status;
    EXPECT_EQ(s.Exited(), c.exited) << c.status;
    EXPECT_EQ(s.Success(), c.success) << c.status;
  }
  // A null state has no object to call String() on, so the free function supplies the text for it.
  EXPECT_EQ(ProcessStateText(nullptr), "<nil>");
}

TEST(Reaper, HundredChildrenExitingAtOnceAreAllDeliveredInOneTick) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  std::vector<std::pair<int, std::shared_ptr<ExitChan>>> children;
  // Exit codes cycle through 0 to 6, so statuses handed to the wrong child show up: child 8 must
  // report 1 and child 9 must report 2.
  for (int i = 0; i < 100; ++i) {
    std::shared_ptr<ExitChan> q;
    // The callback fills q while Spawn is still running, before this thread could learn the pid
    // from the result. The queue is therefore registered by the time it is stored below.
    auto c = Spawn(*reaper, shell("exit " + std::to_string(i % 7)), [&](int pid) { q = reaper->waitChannel(pid); });
    ASSERT_TRUE(c) << c.error().Message();
    children.emplace_back(c->Pid, q);
  }
  // All children must have ended before the single tick. One still running would be left for a
  // second tick, which this test never gives.
  for (auto& [pid, q] : children) awaitEnded(pid);

  tick(clock);
  int i = 0;
  for (auto& [pid, q] : children) {
    // TryRecv does not wait, so the exit must already be queued when tick() returns. The queue
    // then has to be closed as well, since a pid has just one exit to deliver.
    auto s = q->TryRecv();
    ASSERT_TRUE(s) << "child " << i << " not delivered";
    EXPECT_EQ(s->Pid(), pid);
    EXPECT_EQ(s->ExitCode(), i % 7);
    EXPECT_TRUE(q->Closed());
    ++i;
  }
}

TEST(Reaper, ChildDyingInsideItsStartIsReportedToEveryRegisteredQueue) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  std::shared_ptr<ExitChan> supervisorQueue;
  SpawnOptions o;
  // The fork succeeds and only the exec fails, so Spawn returns an error although a child with a
  // pid existed and still has to be collected.
  o.Path = "/nonexistent/program";
  o.Args = {"program"};
  int childPid = 0;
  auto c = Spawn(*reaper, o, [&](int pid) {
    childPid = pid;
    supervisorQueue = reaper->waitChannel(pid);
  });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "fork/exec /nonexistent/program: No such file or directory");
  // Zero would mean that the callback never ran, and waiting on that value would be pointless.
  ASSERT_GT(childPid, 1);
  awaitEnded(childPid);
  tick(clock);
  // The failed Spawn yields no watch, so the queue taken in the callback is the test's only view
  // of this exit.
  auto s = supervisorQueue->TryRecv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(), "exit status 127");
}

TEST(Reaper, ImmediateExitsRacingAFastLoopAreNeverLost) {
  // A real clock ticking every millisecond: the loop collects as eagerly as it can while
  // children that end at once are started, and still every exit reaches its queues.
  auto reaper = NewReaper({.tick = 1ms});
  // Each round is a new race between the child's end and the registration, so repeating it gives a
  // lost exit many chances to appear.
  for (int i = 0; i < 50; ++i) {
    std::shared_ptr<ExitChan> second;
    SpawnOptions o;
    o.Path = "/bin/true";
    o.Args = {"true"};
    auto c = Spawn(*reaper, o, [&](int pid) { second = reaper->waitChannel(pid); });
    ASSERT_TRUE(c) << c.error().Message();
    // This channel is asked for after Spawn has returned, when the child may already have been
    // collected, while the second one was registered inside the callback. Both must get the exit,
    // whichever side wins.
    auto first = c->Watch->Channel();
    // The ten seconds only bound a failing run; the receive returns as soon as the exit arrives.
    auto a = first->RecvFor(10s);
    auto b = second->RecvFor(10s);
    ASSERT_TRUE(a && b) << "exit of child " << i << " lost";
    EXPECT_TRUE(a->Success());
    EXPECT_EQ(b->Pid(), c->Pid);
  }
}

TEST(Reaper, PauseHoldsBackCollectionUntilTheLastResume) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  SpawnOptions o;
  o.Path = "/bin/true";
  o.Args = {"true"};
  auto c = Spawn(*reaper, o);
  ASSERT_TRUE(c);
  auto q = c->Watch->Channel();
  awaitEnded(c->Pid);

  // Collection is held before time moves, so the tick below finds the ended child but may not
  // collect it.
  reaper->pause();
  reaper->pause();  // pauses nest
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(200ms);
  // Two pauses less one resume leave one pause in force, so this call must not let the loop
  // collect.
  reaper->resume();
  // This wait runs in real time although the reaper's clock is fake, giving the loop a true chance
  // to collect wrongly.
  EXPECT_FALSE(q->RecvFor(100ms)) << "collected while paused";
  reaper->resume();
  // Time is not advanced again: the tick that came due during the pause must do its collection
  // once the last pause is gone.
  ASSERT_TRUE(q->RecvFor(10s));
}

TEST(Reaper, ExitOfAnUnregisteredChildIsDroppedSilently) {
  fg::testing::LogCapture cap("runtime");
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  const pid_t pid = ::fork();
  // A bare fork bypasses Spawn, so no queue or watch knows this pid. The child uses _exit so that
  // it neither runs the parent's exit handlers nor flushes its copy of buffered test output.
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  awaitEnded(pid);
  tick(clock);
  // Collected (no longer our child) and nothing said about it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(cap.Contains("Reap process."));
}

TEST(Reaper, WaitFailuresAreLoggedAndTheLoopGoesOn) {
  fg::testing::LogCapture cap("runtime");
  FakeClock clock;
  // The mutex and the script are declared before the reaper, and so destroyed after it, because
  // the wait function captures them by reference.
  std::mutex mu;
  // The first tick uses up only the EINVAL. The second takes pid 4242 and then the pid 0, which is
  // how a wait says that no further child has ended. Once the script is empty the function keeps
  // answering ECHILD, so extra ticks do no harm.
  std::deque<WaitResult> script = {{.err = EINVAL}, {.pid = 4242, .status = 0x0200}, {.pid = 0}, {.err = ECHILD}};
  auto reaper = NewReaper({.clock = &clock, .waitFunc = [&] {
                             std::lock_guard lk(mu);
                             if (script.empty()) return WaitResult{.err = ECHILD};
                             WaitResult r = script.front();
                             script.pop_front();
                             return r;
                           }});
  // Outside a Spawn callback a queue is registered between pause and resume, so that no collection
  // can slip in while it is being added.
  reaper->pause();
  auto q = reaper->waitChannel(4242);
  reaper->resume();
  tick(clock);
  EXPECT_TRUE(cap.Contains("Encountered an error while waiting on child process."));
  EXPECT_TRUE(cap.Contains("Invalid argument"));
  EXPECT_FALSE(q->TryRecv()) << "the failing wait ends its tick";
  tick(clock);
  auto s = q->TryRecv();
  ASSERT_TRUE(s);
  // The scripted 0x0200 carries 2 in its second byte, the exit code.
  EXPECT_EQ(s->String(), "exit status 2");
  EXPECT_TRUE(cap.Contains("Reap process."));
}

TEST(Reaper, EndStopsTheLoop) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  // Without this wait the count of sleepers could be zero merely because the loop had not started,
  // and the check below would prove nothing.
  ASSERT_TRUE(clock.BlockUntil(1));
  reaper->End();
  // Time is never advanced, so End itself has to get the loop out of its sleep. The poll allows
  // about a second for that.
  for (int i = 0; i < 1000 && clock.Sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(ChildWatch, SignalsOnlyUntilTheExitIsCollected) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  // With exec the shell becomes the sleep under the same pid, so the signal ends the sleeping
  // program itself. Otherwise a shell could die and leave its sleep behind.
  auto c = Spawn(*reaper, shell("exec sleep 30"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Watch->Signal(SIGTERM));
  awaitEnded(c->Pid);
  // Ended but not collected: the pid is still this child, a signal is harmless and allowed.
  EXPECT_TRUE(c->Watch->Signal(0));
  tick(clock);
  ASSERT_TRUE(c->Watch->Exited());
  EXPECT_EQ(c->Watch->State()->String(), "signal: terminated");
  // Collected: the pid may belong to anyone now.
  auto s = c->Watch->Signal(SIGKILL);
  // The watch must refuse by itself, with the same ESRCH the kernel gives for a missing process,
  // and must not pass the signal on to a pid that may have been reused.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "process already finished");
  EXPECT_EQ(s.error().Errno(), ESRCH);
  // A late receiver still learns the exit.
  auto late = c->Watch->Channel()->TryRecv();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Pid(), c->Pid);
}

TEST(ChildWatch, RefusesAPidThatIsNotAChild) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  reaper->pause();
  auto w = reaper->watch(1);  // init is nobody's child here
  reaper->resume();
  // Signal 0 only probes and delivers nothing, so the real init is unharmed even if the refusal
  // did not happen.
  auto s = w->Signal(0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "process already finished");
}

// ---------------------------------------------------------------------------------------------
// Supervisor

class FakeManager final : public WorkerManager {
 public:
  // Apart from ReleaseWorker and RestartWorker, the overrides are inert stubs that record nothing,
  // so a call to one of them would not show up in Calls().
  Status CheckIn(const std::string&) override { return Ok(); }
  Status CheckOut(const std::string&) override { return Ok(); }
  Result<std::shared_ptr<WorkerProxy>> FindFreeWorker(const std::string&) override { return Fail("none"); }
  std::shared_ptr<WorkerProxy> GetWorker(const std::string&) override { return nullptr; }
  std::optional<std::string> IsAuthenticated(const std::string&) override { return std::nullopt; }
  Result<bool> IsWorkerInitialized(const std::string&) override { return false; }
  std::vector<std::shared_ptr<WorkerProxy>> ListZrnToFreeWorkers() override { return {}; }
  std::vector<std::string> ListFreeLRU() override { return {}; }
  std::vector<std::shared_ptr<WorkerProxy>> ListWorkers() override { return {}; }
  std::vector<std::shared_ptr<WorkerProxy>> ListWorkersWithState(const std::string&, WorkerState) override {
    return {};
  }
  Status MakeAvailable(const std::string&) override { return Ok(); }
  Status MarkWorkerInitialized(const std::string&, bool, const std::string&) override { return Ok(); }
  Status ReleaseWorker(const std::string& id) override {
    std::lock_guard lk(mu);
    // The call is recorded before the error is considered, so a failing release still appears in
    // the list.
    calls.push_back("release " + id);
    if (releaseError) return Fail(*releaseError);
    return Ok();
  }
  std::shared_ptr<commons::Chan<ReserveWorkerResult>> ReserveWorker(const std::string&) override { return nullptr; }
  Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& id, const std::string& zrn,
                                                     RestartReason reason) override {
    std::lock_guard lk(mu);
    calls.push_back(fmt::format("restart {} {} {}", id, zrn, RestartReasonText(reason)));
    if (restartError) return Fail(*restartError);
    // This is a success holding a null proxy, not a failure, so nothing here may dereference the
    // result.
    return std::shared_ptr<WorkerProxy>();
  }
  Status SetUp() override { return Ok(); }
  std::shared_ptr<commons::Chan<std::string>> StartingWorkerChannel() override { return nullptr; }
  void TearDown() override {}

  // Returns a copy made under the lock, as supervising tasks may append while a test compares.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<Error> releaseError;
  std::optional<Error> restartError;
};

// The zrn is derived from the id, so "w" gives "zrn:fn:w", the name expected in calls, events and
// log lines. A memorySize of 0 sets no limit: the unexpected-exit cases use it with 1000 KiB
// consumed and expect no out-of-memory event.
std::shared_ptr<WorkerProcessInfo> record(std::string id, bool pinned, int priority, int32_t memorySize = 0) {
  auto info = std::make_shared<WorkerProcessInfo>();
  info->FunctionZrn = "zrn:fn:" + id;
  info->WorkerId = id;
  info->Pid = 4242;
  info->Config.FunctionZrn = info->FunctionZrn;
  info->Config.Pinned = pinned;
  info->Config.Priority = priority;
  info->Config.MemorySize = memorySize;
  return info;
}

// Linux reports ru_maxrss in KiB, the unit the memory test also uses for MemorySize.
ProcessState exitWith(int status, long maxRssKiB = 1000) {
  rusage ru{};
  ru.ru_maxrss = maxRssKiB;
  return ProcessState(4242, status, ru);
}

struct Events {
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::string> stops;
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
  std::vector<std::string> Stops() {
    std::lock_guard lk(mu);
    return stops;
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook outlives a single test and this lambda captures the fixture, so TearDown has to
    // clear it. Entries read as metric, space, namespace, for example "LumoError zrn:fn:w".
    sendTelemetryEvent = [this](std::string_view ns, std::string_view metric) {
      std::lock_guard lk(events.mu);
      events.sent.push_back(std::string(metric) + " " + std::string(ns));
    };
    makeSupervisor();
  }
  void TearDown() override {
    // The supervisor goes first because its destruction waits for its tasks, which may still send
    // telemetry. Clearing the hook before that would pull it away under a running task.
    sup.reset();
    sendTelemetryEvent = nullptr;
  }

  // Delivers the exit and waits until the supervising task has handled it completely: a
  // supervisor's destruction waits for its tasks, and one holding its exit goes on to the end.
  void exitAndSettle(const std::shared_ptr<ExitChan>& q, const ProcessState& s) {
    // The exit is queued before the close, so the receiver gets the status first and only then
    // sees the end of the channel.
    q->TrySend(s);
    q->Close();
    sup.reset();
    // The replacement starts without entries, so the next table case can register the same worker
    // id again.
    makeSupervisor();
  }

  void makeSupervisor() {
    sup = NewSupervisor(manager, [this](const Error& e) {
      std::lock_guard lk(events.mu);
      events.stops.push_back(e.Message());
    });
  }

  fg::testing::LogCapture cap{"runtime"};
  FakeManager manager;
  Events events;
  // Declared last and so destroyed first, before the manager, events and log capture that its
  // tasks use.
  std::unique_ptr<Supervisor> sup;
};

TEST_F(SupervisorTest, RegistrationNeedsARecordAndDeregistrationAKnownWorker) {
  auto s = sup->Register(nullptr, std::make_shared<ExitChan>(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unable to register due to invalid worker info");
  auto d = sup->Deregister("w-unknown");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "unable to deregister non-existent process w-unknown");
}

TEST_F(SupervisorTest, ExpectedExitIsOnlyLogged) {
  auto q = std::make_shared<ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w1", true, 0), q));
  // Deregistering before the exit is what makes it expected. The same pinned worker left
  // registered would be released and restarted.
  ASSERT_TRUE(sup->Deregister("w1"));
  q->TrySend(exitWith(9));
  q->Close();
  ASSERT_TRUE(cap.appender().WaitFor("Clean up worker information."));
  EXPECT_TRUE(cap.Contains("Worker Max Memory Usage (KB)."));
  EXPECT_FALSE(cap.Contains("ungracefully"));
  EXPECT_TRUE(manager.Calls().empty());
}

TEST_F(SupervisorTest, UnexpectedExitsTakeThePathOfTheirFunction) {
  // Release comes first in each case, and a restart follows only for a pinned function whose
  // release succeeded. Priority 0 marks the system cases, and only their failures reach the stop
  // callback.
  const struct {
    const char* name;
    bool pinned;
    int priority;
    std::optional<Error> releaseError, restartError;
    std::vector<std::string> calls;
    const char* line;  // expected extra line, if any
    bool lifecycleStopped;
  } cases[] = {
      {"pinned user restarted", true, 5, {}, {}, {"release w", "restart w zrn:fn:w Killed"}, nullptr, false},
      {"pinned user restart refused", true, 5, {}, Error("boom"), {"release w", "restart w zrn:fn:w Killed"},
       "Failed to restart pinned lumo.", false},
      {"pinned system past its limit", true, 0, {}, WorkerRestartLimit("zrn:fn:w", RestartReason::Killed),
       {"release w", "restart w zrn:fn:w Killed"}, "Failed to restart system worker.", true},
      {"pinned system release failed", true, 0, Error("no release"), {}, {"release w"},
       "Failed to restart system worker.", true},
      {"on-demand released only", false, 5, {}, {}, {"release w"}, nullptr, false},
      {"on-demand release failed", false, 5, Error("no release"), {}, {"release w"}, "Failed to release worker.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Direct access without the lock is possible because exitAndSettle has already waited for the
    // tasks of the previous case.
    manager.calls.clear();
    manager.releaseError = c.releaseError;
    manager.restartError = c.restartError;
    events.sent.clear();
    events.stops.clear();
    // Old lines must go, or the text checks could be met by what an earlier case logged.
    cap.appender().Clear();

    auto q = std::make_shared<ExitChan>(1);
    ASSERT_TRUE(sup->Register(record("w", c.pinned, c.priority), q));
    // Status 0x0300 is an ordinary exit with code 3. It still counts as ungraceful because the
    // worker was never deregistered, and the restart reason is Killed all the same.
    exitAndSettle(q, exitWith(0x0300));
    EXPECT_EQ(manager.Calls(), c.calls);
    EXPECT_TRUE(cap.Contains("Worker is ungracefully killed."));
    EXPECT_TRUE(cap.Contains(R"("state": "exit status 3")"));
    if (c.line) {
      EXPECT_TRUE(cap.Contains(c.line));
    }
    const bool failed = c.releaseError.has_value() || c.restartError.has_value();
    std::vector<std::string> wantSent = {"LumoUngracefullyKilled zrn:fn:w"};
    // Only a failure on a pinned function adds the second event. A failed on-demand release is
    // logged but sends just LumoUngracefullyKilled.
    if (failed && c.pinned) wantSent.push_back("LumoError zrn:fn:w");
    EXPECT_EQ(events.Sent(), wantSent);
    EXPECT_EQ(!events.Stops().empty(), c.lifecycleStopped);
    // The text is compared only where a restart error caused the stop. In the failed-release case
    // it is enough that the callback ran.
    if (c.lifecycleStopped && c.restartError) {
      EXPECT_EQ(events.Stops().front(), "Reached limit for restarting function zrn:fn:w, restart reason: Killed");
    }
  }
}

TEST_F(SupervisorTest, MemoryAtTheLimitIsReportedAsExhausted) {
  auto q = std::make_shared<ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w", false, 5, 65536), q));
  ASSERT_TRUE(sup->Deregister("w"));
  // The limit is inclusive: 65536 used of 65536 counts as exhausted, even though the exit is
  // successful and expected.
  q->TrySend(exitWith(0, 65536));
  q->Close();
  ASSERT_TRUE(cap.appender().WaitFor("Clean up worker information."));
  EXPECT_TRUE(cap.Contains(R"(Worker consumed all allocated memory! Memory Usage (KB).	{"workerId": "w", "funcZrn": "zrn:fn:w", "memSize": 65536, "memUsed": 65536})"));
  EXPECT_EQ(events.Sent(), std::vector<std::string>{"LumoOutOfMemory zrn:fn:w"});

  auto q2 = std::make_shared<ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w2", false, 5, 65536), q2));
  ASSERT_TRUE(sup->Deregister("w2"));
  // With 100 of 65536 KiB used, the ordinary memory line is logged instead.
  q2->TrySend(exitWith(0, 100));
  q2->Close();
  ASSERT_TRUE(cap.appender().WaitFor(R"(Worker Memory Usage (KB).	{"workerId": "w2")"));
}

TEST_F(SupervisorTest, OldTaskDoesNotClearTheEntryOfItsSuccessor) {
  auto q1 = std::make_shared<ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w", true, 5), q1));
  // This makes the first exit expected, yet its task stays alive, waiting on q1.
  ASSERT_TRUE(sup->Deregister("w"));
  // A restart under the same worker id registers before the old exit is handled.
  auto q2 = std::make_shared<ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w", true, 5), q2));
  q1->TrySend(exitWith(9));
  q1->Close();
  ASSERT_TRUE(cap.appender().WaitFor("Clean up worker information."));
  // The successor is still supervised: its exit counts as unexpected.
  exitAndSettle(q2, exitWith(9));
  // Both calls stem from the second exit. Had the old task removed the entry by worker id alone,
  // that exit would have looked expected and the list would be empty.
  EXPECT_EQ(manager.Calls(), (std::vector<std::string>{"release w", "restart w zrn:fn:w Killed"}));
}

TEST_F(SupervisorTest, SupervisesARealProcessThroughTheReaper) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  std::shared_ptr<ExitChan> q;
  auto c = Spawn(*reaper, shell("exit 4"), [&](int pid) { q = reaper->waitChannel(pid); });
  ASSERT_TRUE(c);
  // The queue was registered during Spawn, so an exit collected before this line would wait in it
  // and not be lost.
  ASSERT_TRUE(sup->Register(record("w", false, 5), q));
  awaitEnded(c->Pid);
  // The tick carries the exit from the reaper into q, where the supervising task, running by
  // itself, picks it up. The log waits below are therefore needed.
  tick(clock);
  ASSERT_TRUE(cap.appender().WaitFor(R"("state": "exit status 4")"));
  ASSERT_TRUE(cap.appender().WaitFor("Clean up worker information."));
}

}  // namespace
}  // namespace fg::worker
