#include "worker/reservation.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commons/file.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "worker/manager.h"
#include "worker/manager_fakes.h"
#include "worker/worker_records.h"

namespace fg::worker::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPinned = "zrn:zanth:lumo:eu-west-1:1:function:pinned:1";
const std::string kSystem = "zrn:zanth:lumo:::function:FGCloudSpooler:1";
const std::string kOnDemand = "zrn:zanth:lumo:eu-west-1:1:function:ondemand:1";

class ReservationTest : public ManagerFixture {
 protected:
  // Start attempts and restarts in a row are spaced on the clock; tests that do not look at the
  // spacing let it pass at once.
  void SetUp() override {
    ManagerFixture::SetUp();
    clock_.SetAutoAdvance(true);
  }

  // The newest process made, once it has started.
  std::shared_ptr<FakeProcess> startedProcess(std::size_t made) {
    std::shared_ptr<FakeProcess> p;
    eventually([&] {
      auto m = processes_->made();
      if (m.size() < made) return false;
      p = m[made - 1].process;
      return p->started();
    });
    return p;
  }
};

TEST_F(ReservationTest, PinnedWithoutInitializationTimeoutIsDeliveredOnceRunning) {
  registry_->Put(Function(kPinned, true, 1, 0));
  auto w = reserveOk(kPinned);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->State(), WorkerState::Starting);
  EXPECT_TRUE(processes_->processOf(w->WorkerId())->started());
}

TEST_F(ReservationTest, PinnedWaitsForItsInitializationReport) {
  registry_->Put(Function(kPinned, true, 1, 5000));
  auto q = manager().ReserveWorker(kPinned);
  auto p = startedProcess(1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_FALSE(q->TryRecv());

  ASSERT_TRUE(manager().MarkWorkerInitialized(p->workerId(), true, ""));
  auto r = q->Recv();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->Error) << r->Error->Message();
  EXPECT_EQ(r->WorkerProxy->State(), WorkerState::Initialized);
  EXPECT_TRUE(*manager().IsWorkerInitialized(p->workerId()));
}

TEST_F(ReservationTest, PinnedInitializationTimeout) {
  registry_->Put(Function(kPinned, true, 1, 5000));
  auto q = manager().ReserveWorker(kPinned);
  auto p = startedProcess(1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return clock_.PendingTimers() == 1; }));
  clock_.Advance(4999ms);
  EXPECT_FALSE(q->TryRecv());
  clock_.Advance(1ms);

  auto r = q->Recv();
  ASSERT_TRUE(r && r->Error);
  const std::string id = p->workerId();
  EXPECT_TRUE(IsInitializationError(*r->Error));
  EXPECT_EQ(r->Error->Message(), fmt::format("worker with {} failed to initialize with reason initialization timed "
                                             "out for worker {}",
                                             id, id));
  EXPECT_EQ(manager().GetWorker(id), nullptr);
  EXPECT_EQ(p->destroyCalls(), 1);
}

TEST_F(ReservationTest, PinnedReportsFailedInitialization) {
  registry_->Put(Function(kPinned, true, 1, 5000));
  auto q = manager().ReserveWorker(kPinned);
  auto p = startedProcess(1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(manager().MarkWorkerInitialized(p->workerId(), false, "missing handler"));
  auto r = q->Recv();
  ASSERT_TRUE(r && r->Error);
  EXPECT_EQ(r->Error->Message(),
            fmt::format("worker with {} failed to initialize with reason missing handler", p->workerId()));
  EXPECT_TRUE(manager().ListWorkers().empty());
}

// The fixture's clock, whose timers run a hook when they are stopped: the reservation stops its
// initialisation timer right after its wait has ended, before it looks at the outcome.
class StopHookClock final : public commons::Clock {
 public:
  StopHookClock(commons::Clock& inner, std::function<void()> onStop) : inner_(inner), onStop_(std::move(onStop)) {}
  commons::SteadyTime Now() const override { return inner_.Now(); }
  commons::WallTime WallNow() const override { return inner_.WallNow(); }
  bool Sleep(commons::Duration d, std::stop_token st) override { return inner_.Sleep(d, st); }
  std::shared_ptr<commons::Timer> AfterFunc(commons::Duration d, std::function<void()> f) override {
    return std::make_shared<HookedTimer>(inner_.AfterFunc(d, std::move(f)), onStop_);
  }

 private:
  class HookedTimer final : public commons::Timer {
   public:
    HookedTimer(std::shared_ptr<commons::Timer> inner, std::function<void()> onStop)
        : inner_(std::move(inner)), onStop_(std::move(onStop)) {}
    bool Stop() override {
      if (onStop_) onStop_();
      return inner_->Stop();
    }

   private:
    std::shared_ptr<commons::Timer> inner_;
    std::function<void()> onStop_;
  };
  commons::Clock& inner_;
  std::function<void()> onStop_;
};

// A worker that reported its initialisation and was killed before its reservation looked at it
// has initialised: the reservation delivers it (its end is the supervisor's to handle), and never
// reports it as failing to initialise.
TEST_F(ReservationTest, AWorkerKilledRightAfterItsInitializationWasInitialized) {
  registry_->Put(Function(kPinned, true, 1, 5000));
  std::atomic<bool> killed{false};
  std::string id;
  std::mutex idMu;
  StopHookClock hooked(clock_, [&] {
    std::string worker;
    {
      std::lock_guard lk(idMu);
      worker = id;
    }
    // Once, and only after the report: the kill lands between the wake-up and the reservation's look.
    if (worker.empty() || killed.exchange(true)) return;
    EXPECT_TRUE(manager().ReleaseWorker(worker));
  });
  managerClock_ = &hooked;
  auto q = manager().ReserveWorker(kPinned);
  auto p = startedProcess(1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return clock_.PendingTimers() == 1; }));
  {
    std::lock_guard lk(idMu);
    id = p->workerId();
  }
  ASSERT_TRUE(manager().MarkWorkerInitialized(p->workerId(), true, ""));

  auto r = q->Recv();
  ASSERT_TRUE(r);
  EXPECT_TRUE(killed);
  ASSERT_FALSE(r->Error) << r->Error->Message();
  ASSERT_TRUE(r->WorkerProxy);
  EXPECT_EQ(r->WorkerProxy->WorkerId(), p->workerId());
  EXPECT_EQ(r->WorkerProxy->State(), WorkerState::Terminated);
  EXPECT_EQ(manager().GetWorker(p->workerId()), nullptr);
  EXPECT_EQ(p->destroyCalls(), 1);
}

TEST_F(ReservationTest, ThreeStartAttemptsUnderOneWorkerId) {
  ::fg::testing::LogCapture logs("runtime");
  registry_->Put(Function(kPinned, true, 1, 5000));
  processes_->setBehaviour(kPinned, {.failStart = true});
  auto r = reserve(kPinned);
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->Message().starts_with("unable to start worker " + kPinned + "[")) << r.Error->Message();

  const auto made = processes_->made();
  ASSERT_EQ(made.size(), 3u);
  std::set<std::string> tokens;
  for (const auto& m : made) {
    EXPECT_EQ(m.workerId, made[0].workerId);
    tokens.insert(m.token);
  }
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_TRUE(manager().ListWorkers().empty());
  EXPECT_TRUE(logs.Contains("Was not able start to worker, doing another start attempt."));
}

TEST_F(ReservationTest, ThirdStartAttemptSucceeds) {
  registry_->Put(Function(kPinned, true, 1, 0));
  processes_->pushBehaviour(kPinned, {.failStart = true});
  processes_->pushBehaviour(kPinned, {.failAfterSpawn = true});
  auto w = reserveOk(kPinned);
  ASSERT_TRUE(w);
  const auto made = processes_->made();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(manager().ListWorkers().size(), 1u);
  EXPECT_FALSE(manager().IsAuthenticated(made[0].token));
  EXPECT_FALSE(manager().IsAuthenticated(made[1].token));
  EXPECT_EQ(manager().IsAuthenticated(made[2].token), w->WorkerId());
}

// A failed start is handled, and a started worker registered, only after the process has let
// the reaper go: no start ever waits for the table while it holds the reaper up.
TEST_F(ReservationTest, StartsHandleOutcomesWithoutTheReaperPaused) {
  std::atomic<int> heldAtOutcome{0};
  struct Probe : logging::LogAppender {
    FakeReaper* reaper;
    std::atomic<int>* held;
    void Close() override {}
    void Flush() override {}
    Status ReloadConfig(const logging::AppenderConfig&) override { return Ok(); }
    void LogAppend(const logging::LogRecordT& r) override {
      for (const char* m : {"Failed to start worker.", "Created worker.", "Removing worker."})
        if (r.Message.find(m) != std::string::npos) *held += reaper->held();
    }
  };
  auto probe = std::make_shared<Probe>();
  probe->reaper = reaper_.get();
  probe->held = &heldAtOutcome;
  auto& runtime = logging::GetLogger("runtime");
  ASSERT_TRUE(runtime.AddAppender("RESERVATION-PROBE", probe));

  registry_->Put(Function(kOnDemand, false));
  processes_->pushBehaviour(kOnDemand, {.failAfterSpawn = true});
  // An on-demand worker is handed over at once; its failed start then takes it out again.
  auto w = reserveOk(kOnDemand);
  ASSERT_TRUE(w);
  EXPECT_TRUE(eventually([&] { return manager().GetWorker(w->WorkerId()) == nullptr; }));
  EXPECT_EQ(w->State(), WorkerState::NotStarted);
  auto ok = reserveOk(kOnDemand);
  ASSERT_TRUE(recorded(ok->WorkerId()));

  runtime.RemoveAppender("RESERVATION-PROBE", probe.get());
  EXPECT_EQ(heldAtOutcome.load(), 0);
  EXPECT_GE(reaper_->pauses(), 2);
}

// A release that comes while the worker's process is still being started waits for the start
// and then ends the worker, instead of failing and leaving it running.
TEST_F(ReservationTest, ReleaseDuringStartWaitsForIt) {
  ::fg::testing::LogCapture logs("runtime");
  commons::Chan<int> gate(1);
  registry_->Put(Function(kPinned, true, 1, 0));
  processes_->setBehaviour(kPinned, {.startGate = &gate});
  auto q = manager().ReserveWorker(kPinned);
  ASSERT_TRUE(eventually([&] { return manager().ListWorkers().size() == 1; }));
  const std::string id = manager().ListWorkers()[0]->WorkerId();

  Status released = Fail("not yet");
  std::jthread releaser([&] { released = manager().ReleaseWorker(id); });
  ASSERT_TRUE(logs.appender().WaitFor("Release worker."));
  gate.Send(1);
  releaser.join();
  EXPECT_TRUE(released) << released.error().Message();
  EXPECT_EQ(processes_->processOf(id)->destroyCalls(), 1);
  EXPECT_TRUE(manager().ListWorkers().empty());
  EXPECT_FALSE(fs::exists(fs::path(Layout()->WorkerProcessInfoDir()) / id));
  EXPECT_TRUE(q->Recv());
}

// A pinned worker's three start attempts are spaced: the second comes 100 ms after the first
// failed, the third 200 ms after the second, and neither a moment sooner.
TEST_F(ReservationTest, StartAttemptsAreSpaced) {
  clock_.SetAutoAdvance(false);
  registry_->Put(Function(kPinned, true, 1, 0));
  processes_->setBehaviour(kPinned, {.failStart = true});
  auto q = manager().ReserveWorker(kPinned);
  for (const auto& [made, wait] : {std::pair{std::size_t(1), 100ms}, std::pair{std::size_t(2), 200ms}}) {
    SCOPED_TRACE(made);
    ASSERT_TRUE(clock_.BlockUntil(1)) << "the next attempt does not wait";
    EXPECT_EQ(processes_->made().size(), made);
    clock_.Advance(wait - 1ms);
    EXPECT_EQ(clock_.Sleepers(), 1u);
    EXPECT_EQ(processes_->made().size(), made);
    clock_.Advance(1ms);
    ASSERT_TRUE(eventually([&] { return processes_->made().size() == made + 1; }));
  }
  auto r = q->Recv();
  ASSERT_TRUE(r && r->Error);
  EXPECT_EQ(processes_->made().size(), 3u);
  EXPECT_TRUE(manager().ListWorkers().empty());
}

// Restarts of one worker in a row: the first at once, then doubling from 100 ms up to 5 s. A
// completed work item, or a minute without a restart, starts the run again.
TEST_F(ReservationTest, RestartsInARowAreSpacedUpToACap) {
  registry_->Put(Function(kPinned, true, 1, 0));
  const std::string id = reserveOk(kPinned)->WorkerId();
  auto waitsOf = [&](int restarts) {
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < restarts; ++i) {
      const auto before = clock_.TotalSlept();
      auto w = manager().RestartWorker(id, kPinned, RestartReason::Killed);
      EXPECT_TRUE(w) << w.error().Message();
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.TotalSlept() - before));
    }
    return waits;
  };
  using W = std::vector<std::chrono::milliseconds>;
  EXPECT_EQ(waitsOf(9), (W{0ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}));

  ASSERT_TRUE(manager().MakeAvailable(id));
  EXPECT_EQ(waitsOf(2), (W{5000ms, 5000ms})) << "asking for work ends no run";
  ASSERT_TRUE(manager().MakeAvailable(id));
  ASSERT_TRUE(manager().CheckIn(id));
  ASSERT_TRUE(manager().CheckOut(id));
  EXPECT_EQ(waitsOf(2), (W{0ms, 100ms})) << "after a completed work item";

  clock_.Advance(60s);
  EXPECT_EQ(waitsOf(2), (W{0ms, 100ms})) << "after a minute without a restart";
}

// A TearDown ends a restart's wait: the restart is refused at once.
TEST_F(ReservationTest, TearDownEndsTheWaitBeforeARestart) {
  clock_.SetAutoAdvance(false);
  registry_->Put(Function(kPinned, true, 1, 0));
  const std::string id = reserveOk(kPinned)->WorkerId();
  ASSERT_TRUE(manager().RestartWorker(id, kPinned, RestartReason::Killed));  // the first goes at once

  Result<std::shared_ptr<WorkerProxy>> second = Fail("not yet");
  std::jthread restarter([&] { second = manager().RestartWorker(id, kPinned, RestartReason::Killed); });
  ASSERT_TRUE(clock_.BlockUntil(1)) << "the second restart in a row does not wait";
  manager().TearDown();
  restarter.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            fmt::format("worker manager is not allowing new workers: cannot restart worker {}[{}]", kPinned, id));
  EXPECT_TRUE(manager().ListWorkers().empty());
  EXPECT_EQ(processes_->made().size(), 2u);
}

// Restarts allowed in a row per reason; the one beyond the limit is refused with the
// restart-limit error, leaves the worker released and starts the count again.
TEST_F(ReservationTest, RestartLimits) {
  struct Case {
    std::string name;
    int32_t priority;
    RestartReason reason;
    int allowed;  // -1: no limit
  };
  const std::vector<Case> cases = {
      {"startup timeout, user", 1, RestartReason::StartupTimeout, 2},
      {"startup timeout, system", 0, RestartReason::StartupTimeout, 2},
      {"killed, system", 0, RestartReason::Killed, 3},
      {"killed, user", 1, RestartReason::Killed, -1},
      {"work item timeout, system", 0, RestartReason::WorkItemTimeout, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zrn = kPinned + "-" + c.name;
    registry_->Put(Function(zrn, true, c.priority, 0));
    const std::string id = reserveOk(zrn)->WorkerId();
    const int tries = c.allowed < 0 ? 6 : c.allowed;
    for (int i = 0; i < tries; ++i) {
      auto w = manager().RestartWorker(id, zrn, c.reason);
      ASSERT_TRUE(w) << i << ": " << w.error().Message();
      EXPECT_EQ((*w)->WorkerId(), id);
    }
    if (c.allowed < 0) {
      EXPECT_EQ(table().RestartCount(id, c.reason), 0);
      ASSERT_TRUE(manager().ReleaseWorker(id));
      continue;
    }
    EXPECT_EQ(table().RestartCount(id, c.reason), c.allowed);
    auto refused = manager().RestartWorker(id, zrn, c.reason);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsWorkerRestartLimit(refused.error()));
    EXPECT_EQ(refused.error().Message(), fmt::format("Reached limit for restarting function {}, restart reason: {}",
                                                     zrn, RestartReasonText(c.reason)));
    EXPECT_EQ(manager().GetWorker(id), nullptr);
    EXPECT_EQ(table().RestartCount(id, c.reason), 0);
    // The count starts again: the next restart goes ahead.
    auto again = manager().RestartWorker(id, zrn, c.reason);
    ASSERT_TRUE(again) << again.error().Message();
    ASSERT_TRUE(manager().ReleaseWorker(id));
  }
}

// A worker replaced because it does not answer (a work item or its start timed out) is said in
// one WARN line that names its function; a restart after a kill has the supervisor's own line.
TEST_F(ReservationTest, AWorkerReplacedForNotAnsweringIsSaidAtWarnByFunction) {
  struct Case {
    RestartReason reason;
    const char* line;  // null: no such line
  };
  const Case cases[] = {
      {RestartReason::WorkItemTimeout, "Replacing the worker: it did not finish its work item within the function's time-out."},
      {RestartReason::StartupTimeout, "Replacing the worker: it did not report its start in time."},
      {RestartReason::Killed, nullptr},
  };
  registry_->Put(Function(kSystem, true, 0, 0));
  const std::string id = reserveOk(kSystem)->WorkerId();
  for (const Case& c : cases) {
    SCOPED_TRACE(RestartReasonText(c.reason));
    ::fg::testing::LogCapture logs("runtime");
    ASSERT_TRUE(manager().RestartWorker(id, kSystem, c.reason));
    const auto warnings = logs.appender().Messages(logging::LogLevel::Warn);
    const auto replaced = std::find_if(warnings.begin(), warnings.end(),
                                       [](const std::string& m) { return m.starts_with("Replacing the worker"); });
    if (!c.line) {
      EXPECT_EQ(replaced, warnings.end()) << *replaced;
      continue;
    }
    ASSERT_NE(replaced, warnings.end()) << ::testing::PrintToString(warnings);
    EXPECT_EQ(*replaced, fmt::format("{}\t{{\"funcZrn\": \"{}\", \"workerId\": \"{}\"}}", c.line, kSystem, id));
  }
  ASSERT_TRUE(manager().ReleaseWorker(id));
}

TEST_F(ReservationTest, ProgressResetsRestartCounts) {
  registry_->Put(Function(kSystem, true, 0, 0));
  const std::string id = reserveOk(kSystem)->WorkerId();

  // Asking for work out of "Starting" ends a run of start-up time-outs.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(manager().RestartWorker(id, kSystem, RestartReason::StartupTimeout));
    ASSERT_TRUE(manager().MakeAvailable(id));
    EXPECT_EQ(table().RestartCount(id, RestartReason::StartupTimeout), 0);
  }
  // A completed work item ends a run of kills; asking for work again does not reset a
  // "Waiting" worker's count.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager().RestartWorker(id, kSystem, RestartReason::Killed));
    ASSERT_TRUE(manager().MakeAvailable(id));
    ASSERT_TRUE(manager().MakeAvailable(id));
    EXPECT_EQ(table().RestartCount(id, RestartReason::Killed), 3);
    ASSERT_TRUE(manager().CheckIn(id));
    ASSERT_TRUE(manager().CheckOut(id));
    EXPECT_EQ(table().RestartCount(id, RestartReason::Killed), 0);
  }
}

TEST_F(ReservationTest, FailedRestartsAndTheirCounts) {
  registry_->Put(Function(kSystem, true, 0, 5000));
  auto q = manager().ReserveWorker(kSystem);
  auto p = startedProcess(1);
  ASSERT_TRUE(manager().MarkWorkerInitialized(p->workerId(), true, ""));
  const std::string id = q->Recv()->WorkerProxy->WorkerId();

  // The new worker reports a failed initialisation: the count stays.
  Result<std::shared_ptr<WorkerProxy>> restarted = Fail("not yet");
  std::jthread restarter([&] { restarted = manager().RestartWorker(id, kSystem, RestartReason::Killed); });
  auto p2 = startedProcess(2);
  ASSERT_TRUE(p2);
  ASSERT_TRUE(manager().MarkWorkerInitialized(id, false, "bad"));
  restarter.join();
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(IsInitializationError(restarted.error()));
  EXPECT_EQ(restarted.error().Message(),
            fmt::format("worker initialization error: worker with {} failed to initialize with reason bad", id));
  EXPECT_EQ(table().RestartCount(id, RestartReason::Killed), 1);

  // Any other failure of the new start resets it.
  factory_->FailRequestsOf(kSystem, Error("no runtime"));
  auto failed = manager().RestartWorker(id, kSystem, RestartReason::Killed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "error reserving worker, will reset restart counts: unable to create worker "
                                      "process for " + kSystem + ". no runtime");
  EXPECT_EQ(table().RestartCount(id, RestartReason::Killed), 0);
}

TEST_F(ReservationTest, RestartRefusedWhileClosed) {
  registry_->Put(Function(kPinned, true, 1, 0));
  const std::string id = reserveOk(kPinned)->WorkerId();
  manager().TearDown();
  auto r = manager().RestartWorker(id, kPinned, RestartReason::Killed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("worker manager is not allowing new workers: cannot restart worker {}[{}]", kPinned, id));
}

// A pinned worker killed from outside is restarted by its supervisor under the same id, as a new
// instance. Whatever is still asked of the killed instance (the time-out of an item it held: its
// check-in, release or restart) is refused with WorkerGone and leaves the successor as it is;
// asked of the successor, the same calls act.
TEST_F(ReservationTest, CallsForAKilledInstanceLeaveItsSuccessorAlone) {
  registry_->Put(Function(kSystem, true, 0, 0));
  auto killed = reserveOk(kSystem);
  ASSERT_TRUE(killed);
  const std::string id = killed->WorkerId();
  ASSERT_TRUE(manager().MakeAvailable(id));
  ASSERT_TRUE(manager().CheckInInstance(killed));  // it holds an item
  ASSERT_TRUE(recorded(id));
  processes_->processOf(id)->exit(SIGKILL);

  std::shared_ptr<WorkerProxy> successor;
  ASSERT_TRUE(eventually([&] {
    successor = manager().GetWorker(id);
    return successor && successor != killed && processes_->made().size() == 2 && processes_->processOf(id)->started();
  }));
  ASSERT_TRUE(recorded(id));
  ASSERT_TRUE(manager().MakeAvailable(id));
  const auto process = processes_->processOf(id);

  const auto gone = [&](const std::optional<Error>& e) {
    return e && e->Is(kWorkerGone) && e->Payload(kWorkerGone) == id;
  };
  const auto errorOf = [](const auto& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
  EXPECT_TRUE(gone(errorOf(manager().CheckInInstance(killed))));
  EXPECT_TRUE(gone(errorOf(manager().ReleaseInstance(killed))));
  EXPECT_TRUE(gone(errorOf(manager().RestartInstance(killed, RestartReason::WorkItemTimeout))));
  EXPECT_EQ(manager().GetWorker(id), successor);
  EXPECT_EQ(successor->State(), WorkerState::Waiting);
  EXPECT_EQ(processes_->made().size(), 2u);
  EXPECT_EQ(process->destroyCalls(), 0);
  EXPECT_TRUE(stops().empty());

  ASSERT_TRUE(manager().CheckInInstance(successor));
  EXPECT_EQ(successor->State(), WorkerState::Working);
  ASSERT_TRUE(manager().ReleaseInstance(successor));
  EXPECT_EQ(manager().GetWorker(id), nullptr);
}

// Through the supervisor: a pinned system function killed from outside is restarted three times
// in a row; the fourth kill stops everything with the restart-limit error. A user function is
// restarted every time.
TEST_F(ReservationTest, KilledPinnedWorkersAreRestartedWithinLimits) {
  ::fg::testing::LogCapture logs("runtime");
  // Each pinned start ends with this line once its reservation (or restart) has delivered.
  auto delivered = [&](std::size_t n) {
    return logs.appender().WaitUntil([&](const std::vector<logging::LogRecordT>& rs) {
      return std::size_t(std::count_if(rs.begin(), rs.end(), [](const auto& r) {
               return r.Message.starts_with("Start work result: ");
             })) >= n;
    });
  };
  const std::string user = kPinned;
  registry_->Put(Function(kSystem, true, 0, 0));
  registry_->Put(Function(user, true, 1, 0));

  std::size_t starts = 0;
  for (const auto& zrn : {user, kSystem}) {
    SCOPED_TRACE(zrn);
    const std::string id = reserveOk(zrn)->WorkerId();
    ++starts;
    const int kills = zrn == kSystem ? 4 : 5;
    for (int k = 0; k < kills; ++k) {
      // Kill the worker only once its (re)start has been delivered and it is supervised.
      ASSERT_TRUE(delivered(starts));
      ASSERT_TRUE(recorded(id));
      processes_->processOf(id)->exit(SIGKILL);
      if (zrn == kSystem && k == 3) break;
      ++starts;
    }
    if (zrn == kSystem) {
      ASSERT_TRUE(eventually([&] { return stops().size() == 1; }));
      EXPECT_TRUE(IsWorkerRestartLimit(stops()[0])) << stops()[0].Message();
      EXPECT_TRUE(stops()[0].Message().ends_with("restart reason: Killed")) << stops()[0].Message();
      EXPECT_TRUE(eventually([&] { return manager().GetWorker(id) == nullptr; }));
    } else {
      ASSERT_TRUE(delivered(starts));
      EXPECT_TRUE(stops().empty());
      ASSERT_TRUE(recorded(id));
      ASSERT_TRUE(manager().ReleaseWorker(id));
    }
  }
}

// A restart whose release cannot stop the process (its end comes late, as when the exit's
// collection waits): the restart fails, the worker stays in the table as it was, and once the
// process does end its supervisor releases it and starts the function again. No worker is left
// behind with a process that has ended.
TEST_F(ReservationTest, AWorkerThatOutlivesItsReleaseIsRestartedOnceItsProcessEnds) {
  ::fg::testing::LogCapture logs("runtime");
  registry_->Put(Function(kPinned, true, 1, 0));
  processes_->pushBehaviour(kPinned, FakeBehaviour{.destroysThatGiveUp = 1});
  auto first = reserveOk(kPinned);
  const std::string id = first->WorkerId();
  ASSERT_TRUE(recorded(id));
  // Busy with an item, as a worker whose item times out is.
  ASSERT_TRUE(manager().MakeAvailable(id));
  ASSERT_TRUE(manager().CheckIn(id));

  auto restarted = manager().RestartWorker(id, kPinned, RestartReason::WorkItemTimeout);
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(restarted.error().Is(kWorkerOutlivedRelease)) << restarted.error().Message();
  EXPECT_NE(restarted.error().Message().find("did not stop"), std::string::npos) << restarted.error().Message();
  EXPECT_EQ(manager().GetWorker(id), first);
  EXPECT_EQ(first->State(), WorkerState::Working);  // true: its process still runs
  EXPECT_EQ(processes_->made().size(), 1u);

  // The process ends at last: the end is unexpected now, and the function runs again.
  processes_->processOf(id)->exit(SIGKILL);
  ASSERT_TRUE(logs.appender().WaitFor("Worker is ungracefully killed."));
  ASSERT_TRUE(eventually([&] {
    auto w = manager().GetWorker(id);
    return w && w != first && processes_->made().size() == 2 && processes_->made()[1].process->started();
  }));
  EXPECT_EQ(first->State(), WorkerState::Terminated);
  EXPECT_EQ(manager().ListWorkers().size(), 1u);
}

// The process ends while the release gives up on it, and the supervisor has already taken that
// end as expected: the release finishes, and so does the restart.
TEST_F(ReservationTest, AnEndThatComesAsTheReleaseGivesUpFinishesTheRelease) {
  ::fg::testing::LogCapture logs("runtime");
  registry_->Put(Function(kPinned, true, 1, 0));
  std::shared_ptr<FakeProcess> p;
  processes_->pushBehaviour(kPinned, FakeBehaviour{.destroysThatGiveUp = 1, .onGiveUp = [&] {
                                                     p->exit(SIGKILL);
                                                     ASSERT_TRUE(logs.appender().WaitFor("Clean up worker information."));
                                                   }});
  auto first = reserveOk(kPinned);
  const std::string id = first->WorkerId();
  ASSERT_TRUE(recorded(id));
  p = processes_->processOf(id);

  auto restarted = manager().RestartWorker(id, kPinned, RestartReason::WorkItemTimeout);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  EXPECT_NE(*restarted, first);
  EXPECT_EQ(manager().GetWorker(id), *restarted);
  EXPECT_EQ(first->State(), WorkerState::Terminated);
  EXPECT_EQ(p->destroyCalls(), 2);
  EXPECT_FALSE(logs.Contains("Worker is ungracefully killed."));
}

// A pinned user function whose restart fails (its process does not start, three times) is
// tried again after a back-off until it runs.
TEST_F(ReservationTest, AFailedRestartOfAPinnedFunctionIsTriedAgainUntilItRuns) {
  ::fg::testing::LogCapture logs("runtime");
  registry_->Put(Function(kPinned, true, 1, 0));
  const std::string id = reserveOk(kPinned)->WorkerId();
  ASSERT_TRUE(recorded(id));
  for (int i = 0; i < kStartAttempts; ++i) processes_->pushBehaviour(kPinned, FakeBehaviour{.failStart = true});

  processes_->processOf(id)->exit(SIGKILL);
  ASSERT_TRUE(logs.appender().WaitFor("Failed to restart pinned lumo."));
  ASSERT_TRUE(logs.appender().WaitFor(R"(Restarted pinned lumo after failed restarts.	{"workerId": ")" + id));
  auto w = manager().GetWorker(id);
  ASSERT_TRUE(w);
  EXPECT_TRUE(processes_->processOf(id)->started());
  EXPECT_EQ(processes_->made().size(), 2u + kStartAttempts);
  EXPECT_TRUE(stops().empty());
}

// On a full disk a pinned worker killed from outside is restarted at once, and the record of its
// new process cannot be written; nor can that of an on-demand worker started then. The
// on-demand worker's release still succeeds. Once there is room the restarted worker's record
// is written, naming its new process, and the released worker's is not: no record is written
// after its worker has gone. The manager, its tasks and the disk are the child's own.
TEST_F(ReservationTest, RecordsTheDiskHadNoRoomForAreWrittenOnceItHasUnlessTheirWorkerWasReleased) {
  const std::string disk = tmp_.path();
  const auto body = [&]() -> std::string {
    // The retries wait on the manager's clock, which moves here only.
    clock_.SetAutoAdvance(false);
    ::fg::testing::LogCapture logs("runtime");
    const std::string unwritten = "runtime execution error: unable to persist worker info.";
    const std::string written = "Persisted worker info that could not be written when the worker started.";
    registry_->Put(Function(kPinned, true, 1, 0));
    registry_->Put(Function(kOnDemand, false));
    const std::string pinned = reserveOk(kPinned)->WorkerId();
    if (!recorded(pinned)) return "the first start was not recorded";
    const int firstPid = processes_->processOf(pinned)->pidValue();

    const std::string filler = ::fg::testing::FillDisk(disk);
    if (filler.empty()) return "no filler";
    std::string out;
    {
      // The release of the killed worker frees its record's room: taken again before the
      // restart, as whatever else writes on a full disk would.
      LogHold betweenReleaseAndRestart("runtime", "Clean up worker information.");
      processes_->processOf(pinned)->exit(SIGKILL);
      if (!betweenReleaseAndRestart.waitHeld()) out += "the killed worker was not released; ";
      if (::fg::testing::FillDisk(disk).empty()) return "no filler";
    }
    const std::string onDemand = reserveOk(kOnDemand)->WorkerId();
    if (!logs.appender().WaitUntil([&](const std::vector<logging::LogRecordT>& rs) {
          return std::count_if(rs.begin(), rs.end(),
                               [&](const auto& r) { return r.Message.starts_with(unwritten); }) == 2;
        }))
      out += "want two records that could not be written; ";
    if (auto st = manager().ReleaseWorker(onDemand); !st)
      out += "the release of a worker without a record failed: " + st.error().Message() + "; ";
    if (manager().GetWorker(onDemand)) out += "the released worker is still in the table; ";

    fs::remove(filler);
    const fs::path dir = Layout()->WorkerProcessInfoDir();
    if (eventually([&] {
          clock_.Advance(kRecordRetryPeriod);
          return fs::exists(dir / pinned);
        })) {
      const auto text = commons::ReadFile(dir / pinned);
      const auto info = DecodeWorkerProcessInfo(text ? *text : "");
      const int pid = processes_->processOf(pinned)->pidValue();
      if (!info) {
        out += "the record cannot be read: " + info.error().Message() + "; ";
      } else if (info->WorkerId != pinned || info->FunctionZrn != kPinned || info->Pid != pid || pid == firstPid) {
        out += fmt::format("the record names {} {} pid {}, not the new process {}; ", info->WorkerId,
                           info->FunctionZrn, info->Pid, pid);
      }
    } else {
      out += "the restarted worker's record was never written; ";
    }
    if (fs::exists(dir / onDemand)) out += "a record was written after its worker was released; ";
    if (logs.Count(unwritten) != 2 || logs.Count(written) != 1)
      out += fmt::format("lines: {} failed writes, {} written later; ", logs.Count(unwritten), logs.Count(written));

    // The manager ends in the process that made it.
    TearDown();
    if (fs::exists(dir / pinned)) out += "the record outlived its worker's release; ";
    if (HasFailure()) out += "a check failed in the child (see above); ";
    return out;
  };
  EXPECT_EQ(::fg::testing::InChildWithSmallDisk(disk, 256, body), "");
}

}  // namespace
}  // namespace fg::worker::testing
