/*
 * Drives a real worker table over fake processes, a fake registry and a fake clock, and checks
 * what it reports through its public methods. A typical test puts function records in the
 * registry, reserves workers, moves them between states and then compares the state, the per-state
 * index, the free list and the process signals. The fixture's manager() builds and opens the table
 * on first use and starts a reader for the starting-worker queue; tests that need a closed table
 * or an unread queue call build() and set manager_ themselves. Tests wait for a worker's record
 * file before steps that depend on it, because the record can appear after the reservation has
 * answered.
 */
#include "worker/manager.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "worker/manager_fakes.h"

namespace fg::worker::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The strings carry no meaning for the limits: whether a function is pinned comes from the flag
// given to Function() when its record is put in the registry.
const std::string kPinned = "zrn:zanth:lumo:eu-west-1:1:function:pinned:1";
const std::string kOnDemand = "zrn:zanth:lumo:eu-west-1:1:function:ondemand:1";
const std::string kOther = "zrn:zanth:lumo:eu-west-1:1:function:other:1";

// Sorted, so that two lists can be compared without regard to the order the table returns them in.
// Each pointer is dereferenced, so a null entry is not allowed.
std::vector<std::string> ids(const std::vector<std::shared_ptr<WorkerProxy>>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w->WorkerId());
  std::sort(out.begin(), out.end());
  return out;
}

class ManagerTest : public ManagerFixture {};

// The check is strictly "less than": 20 against 25 is refused, 25 against 25 passes. It is made
// while building, so a refused configuration never yields a table that could be opened.
TEST_F(ManagerTest, MaxWorkersBelowLruSizeIsRefused) {
  setLimits(20, 25);
  auto m = build();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "invalid configuration, max workers 20 must not be less than LRU size 25");

  setLimits(25, 25);
  EXPECT_TRUE(build().has_value());
}

TEST_F(ManagerTest, ReservationsOnlyWhileOpen) {
  registry_->Put(Function(kOnDemand, false));
  // build() leaves the table closed, whereas manager() would open it at once and hide the refusal
  // before SetUp. Storing the result in manager_ lets the fixture tear it down.
  auto built = build();
  ASSERT_TRUE(built.has_value());
  manager_ = *built;

  // A refusal still arrives through the result queue, so Recv gets an answer rather than a closed
  // queue. The text is compared up to the opening bracket only; what stands inside is left
  // unchecked.
  auto refused = [&] {
    auto r = manager_->ReserveWorker(kOnDemand)->Recv();
    return r && r->Error &&
           r->Error->Message().starts_with("worker manager is not allowing new workers: cannot start worker " +
                                           kOnDemand + "[");
  };
  EXPECT_TRUE(refused()) << "before SetUp";
  ASSERT_TRUE(manager_->SetUp());
  EXPECT_FALSE(manager_->ReserveWorker(kOnDemand)->Recv()->Error);
  manager_->TearDown();
  EXPECT_TRUE(refused()) << "after TearDown";
  EXPECT_TRUE(manager_->ListWorkers().empty());
  // Closing is not final: a second SetUp opens the same table for reservations again.
  ASSERT_TRUE(manager_->SetUp());
  EXPECT_FALSE(manager_->ReserveWorker(kOnDemand)->Recv()->Error);
}

// A reservation that passed its first check just before a TearDown starts nothing: the TearDown
// has already taken its list of workers, and a worker made now would never be released.
TEST_F(ManagerTest, TearDownRefusesAReservationAlreadyUnderWay) {
  registry_->Put(Function(kOnDemand, false));
  registry_->Put(Function(kPinned, true));
  for (const auto& zrn : {kOnDemand, kPinned}) {
    SCOPED_TRACE(zrn);
    // The first manager() call has already opened the table, so here SetUp is repeated on an open
    // one and must succeed. In the second round it is what reopens the table after the first
    // round's TearDown.
    ASSERT_TRUE(manager().SetUp());
    // Must exist before the reservation is made, or the task could log the line and pass by
    // unheld. A hold stops one thread in its life, hence a new one for each function.
    LogHold hold("runtime", "Doing start attempt: ");
    auto q = manager().ReserveWorker(zrn);
    ASSERT_TRUE(hold.waitHeld());  // on its way, between its first check and its step
    manager().TearDown();
    // Released only after TearDown has returned, which fixes the order under test. Without the
    // release the Recv below would wait for a task that cannot go on.
    hold.release();

    auto r = q->Recv();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Error) << "a worker was started after TearDown";
    EXPECT_TRUE(r->Error->Message().starts_with("worker manager is not allowing new workers: cannot start worker " +
                                                zrn + "["))
        << r->Error->Message();
    EXPECT_TRUE(manager().ListWorkers().empty());
  }
  // Covers both rounds: the factory was not asked for a process at all, so the refusal comes
  // before the process is made and not by killing it afterwards.
  EXPECT_TRUE(processes_->made().empty());
}

// A full starting-worker queue holds up the announcing reservation only: the table still
// answers, so the queue's reader, which looks every announced worker up, can always drain it.
TEST_F(ManagerTest, AFullStartingQueueDoesNotHoldTheTable) {
  setLimits(1, 1);  // with no pinned function at build time the queue holds one id
  // manager() would start the fixture's reader, which empties the queue as fast as it fills;
  // build() leaves the queue unread.
  auto built = build();
  ASSERT_TRUE(built.has_value());
  manager_ = *built;
  ASSERT_TRUE(manager_->SetUp());  // nobody reads the queue yet
  // Put in the registry only after the build, since pinned functions known at build time would
  // enlarge the queue beyond one id.
  registry_->Put(Function(kPinned, true));

  // This id takes the queue's only slot, so the next announcement has to wait.
  auto first = manager_->ReserveWorker(kPinned)->Recv();
  ASSERT_TRUE(first && !first->Error);
  // The result is not received yet: the reservation is stuck announcing, and a Recv here would
  // block the test before it could drain the queue.
  auto second = manager_->ReserveWorker(kPinned);
  // Its step has asked for the process; the queue is full.
  ASSERT_TRUE(eventually([&] { return processes_->made().size() == 2; }));

  // Reads the table from another thread, so that a table locked by the waiting announcement shows
  // as a time-out instead of hanging the test. Entry 1 is the process of the second, still
  // unannounced worker.
  auto read = std::async(std::launch::async, [&] {
    return std::pair{manager_->ListWorkers().size(), manager_->IsAuthenticated(processes_->made()[1].token)};
  });
  // Kept in a variable and checked after the draining. An assertion that left the test here would
  // destroy the future, which waits for the reader, while the queue was still full.
  const bool answered = read.wait_for(10s) == std::future_status::ready;
  // Drain as the work manager does, whatever happened, so that nothing stays blocked.
  auto ch = manager_->StartingWorkerChannel();
  std::vector<std::string> announced;
  for (int i = 0; i < 2; ++i)
    if (auto id = ch->Recv()) announced.push_back(*id);

  EXPECT_TRUE(answered) << "a table read waited for the starting-worker queue";
  // Two workers and a known token: the second worker is already in the table and can authenticate
  // while its announcement still waits for room.
  const auto [count, owner] = read.get();
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(owner, processes_->made()[1].workerId);
  auto r = second->Recv();
  ASSERT_TRUE(r && !r->Error);
  EXPECT_EQ(announced, (std::vector<std::string>{first->WorkerProxy->WorkerId(), r->WorkerProxy->WorkerId()}));
}

// With a handler set, each starting worker goes to it on the announcing task, which holds no lock
// of the table (the handler looks the worker up), and the queue stays empty: nothing has to wait
// on it.
TEST_F(ManagerTest, AStartingWorkerHandlerTakesTheQueuesPlace) {
  registry_->Put(Function(kPinned, true));
  std::mutex mu;
  std::vector<std::string> announced;
  std::vector<bool> found;
  // Set before the first reservation, so no id goes to the queue. The handler refers to locals of
  // the test, which is why both reservations are completed before the body ends.
  ASSERT_TRUE(manager().OnStartingWorker([&](const std::string& id) {
    // Looked up before mu is taken. If the announcing task held a table lock that GetWorker needs,
    // the reservation would hang here.
    const bool inTable = manager().GetWorker(id) != nullptr;
    std::lock_guard lk(mu);
    announced.push_back(id);
    found.push_back(inTable);
  }));
  // One after the other, so the order of the announcements is fixed and can be compared below.
  const auto first = reserveOk(kPinned);
  const auto second = reserveOk(kPinned);
  ASSERT_TRUE(first && second);
  {
    std::lock_guard lk(mu);
    // No waiting is needed: the handler has run by the time the reservation delivers its result,
    // unlike ids that travel through the queue.
    EXPECT_EQ(announced, (std::vector<std::string>{first->WorkerId(), second->WorkerId()}));
    EXPECT_EQ(found, (std::vector<bool>{true, true}));
  }
  // The fixture's reader thread writes announced_ under this mutex.
  std::lock_guard lk(stopMu_);
  EXPECT_TRUE(announced_.empty()) << "the queue's reader got an id";
}

// Every state change from every state a worker can reach in the table.
TEST_F(ManagerTest, StateChanges) {
  registry_->Put(Function(kPinned, true));
  using Op = std::function<Status(WorkerManager&, const std::string&)>;
  // Each operation is wrapped to one signature, so that the cases below can hold both the way to a
  // state and the tested change as plain data.
  const Op makeAvailable = [](WorkerManager& m, const std::string& id) { return m.MakeAvailable(id); };
  const Op checkIn = [](WorkerManager& m, const std::string& id) { return m.CheckIn(id); };
  const Op checkOut = [](WorkerManager& m, const std::string& id) { return m.CheckOut(id); };
  const Op markOk = [](WorkerManager& m, const std::string& id) { return m.MarkWorkerInitialized(id, true, ""); };
  const Op markFailed = [](WorkerManager& m, const std::string& id) {
    return m.MarkWorkerInitialized(id, false, "no config");
  };
  // For "working/check out" the path makes the worker available and checks it in, Starting to
  // Waiting to Working; op then checks it out, and after is Waiting.
  struct Case {
    std::string name;
    std::vector<Op> path;  // from "Starting"
    Op op;
    std::string error;  // "{}" stands for the worker id; empty: success
    WorkerState after;
  };
  // The rules the rows spell out: check-in needs Waiting, check-out needs Working, and making
  // available is refused only from Working. An initialization report counts only from Starting; a
  // later one succeeds but changes nothing, so a failure reported for a Waiting worker leaves it
  // Waiting.
  const std::vector<Case> cases = {
      {"starting/make available", {}, makeAvailable, "", WorkerState::Waiting},
      {"starting/check in", {}, checkIn, "invalid state [Starting] for worker [{}] to check in", WorkerState::Starting},
      {"starting/check out", {}, checkOut, "invalid state [Starting] for worker [{}] to check out", WorkerState::Starting},
      {"starting/init ok", {}, markOk, "", WorkerState::Initialized},
      {"starting/init failed", {}, markFailed, "", WorkerState::FailedInitialization},
      {"waiting/make available", {makeAvailable}, makeAvailable, "", WorkerState::Waiting},
      {"waiting/check in", {makeAvailable}, checkIn, "", WorkerState::Working},
      {"waiting/check out", {makeAvailable}, checkOut, "invalid state [Waiting] for worker [{}] to check out",
       WorkerState::Waiting},
      {"waiting/init report", {makeAvailable}, markFailed, "", WorkerState::Waiting},
      {"working/make available", {makeAvailable, checkIn}, makeAvailable,
       "cannot make worker {} available when currently working", WorkerState::Working},
      {"working/check in", {makeAvailable, checkIn}, checkIn, "invalid state [Working] for worker [{}] to check in",
       WorkerState::Working},
      {"working/check out", {makeAvailable, checkIn}, checkOut, "", WorkerState::Waiting},
      {"working/init report", {makeAvailable, checkIn}, markOk, "", WorkerState::Working},
      {"initialized/make available", {markOk}, makeAvailable, "", WorkerState::Waiting},
      {"initialized/init report", {markOk}, markFailed, "", WorkerState::Initialized},
      {"initialized/check in", {markOk}, checkIn, "invalid state [Initialized] for worker [{}] to check in",
       WorkerState::Initialized},
      {"failed/make available", {markFailed}, makeAvailable, "", WorkerState::Waiting},
      {"failed/init report", {markFailed}, markOk, "", WorkerState::FailedInitialization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = reserveOk(kPinned);
    ASSERT_TRUE(w);
    const std::string id = w->WorkerId();
    ASSERT_EQ(w->State(), WorkerState::Starting);
    // Steps of the path must all succeed; otherwise op would be tried from a state other than the
    // one the case names.
    for (const auto& step : c.path) ASSERT_TRUE(step(manager(), id));
    auto st = c.op(manager(), id);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // fmt::runtime is needed because the pattern is case data, not a compile-time constant.
      EXPECT_EQ(st.error().Message(), fmt::format(fmt::runtime(c.error), id));
    }
    EXPECT_EQ(w->State(), c.after);
    // The index lists the worker under its state and nowhere else.
    for (auto s : {WorkerState::Starting, WorkerState::Waiting, WorkerState::Working, WorkerState::Initialized,
                   WorkerState::FailedInitialization}) {
      // Exactly one entry under the expected state and none under the other four. The counts hold
      // because each case releases its worker before the next one reserves.
      EXPECT_EQ(manager().ListWorkersWithState(kPinned, s).size(), s == c.after ? 1u : 0u) << WorkerStateText(s);
    }
    // ReleaseWorker deletes this record and fails when it is gone, as TerminatedIsFinal shows, so
    // the test waits until it has been written.
    ASSERT_TRUE(recorded(id));
    ASSERT_TRUE(manager().ReleaseWorker(id));
  }

  for (const auto& [name, op] : std::vector<std::pair<std::string, Op>>{
           {"make available", makeAvailable}, {"check in", checkIn}, {"check out", checkOut}, {"init", markOk}}) {
    auto st = op(manager(), "no-such-worker");
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), "invalid workerId provided no-such-worker") << name;
  }
  // An unknown worker is an error here, distinct from a plain false for a known worker that is not
  // initialized.
  auto init = manager().IsWorkerInitialized("no-such-worker");
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Message(), "invalid workerId provided no-such-worker");
}

// The steps of a poll (make available, then look up) and of a result (look up, then check out)
// made as one call each give what the separate calls give, from every state.
TEST_F(ManagerTest, CombinedStepsGiveWhatTheirPartsGive) {
  registry_->Put(Function(kOnDemand, false));
  using Op = std::function<Status(WorkerManager&, const std::string&)>;
  const Op makeAvailable = [](WorkerManager& m, const std::string& id) { return m.MakeAvailable(id); };
  const Op checkIn = [](WorkerManager& m, const std::string& id) { return m.CheckIn(id); };
  const Op markOk = [](WorkerManager& m, const std::string& id) { return m.MarkWorkerInitialized(id, true, ""); };
  const Op markFailed = [](WorkerManager& m, const std::string& id) {
    return m.MarkWorkerInitialized(id, false, "no config");
  };
  // What one outcome shows: the error text (the worker id as "{}") or "ok", and whether found.
  auto shown = [](const Status& st, const std::string& id) {
    if (st) return std::string("ok");
    std::string m = st.error().Message();
    // Replaces every occurrence, so messages about two different workers become equal text. The
    // search restarts from the front each time and ends because "{}" does not contain the id; an
    // empty id would loop forever.
    for (std::size_t at; (at = m.find(id)) != std::string::npos;) m.replace(at, id.size(), "{}");
    return m;
  };
  const std::vector<std::pair<std::string, std::vector<Op>>> paths = {
      {"starting", {}},
      {"waiting", {makeAvailable}},
      {"working", {makeAvailable, checkIn}},
      {"initialized", {markOk}},
      {"failed", {markFailed}},
  };
  for (const auto& [name, path] : paths) {
    SCOPED_TRACE(name);
    for (const bool poll : {true, false}) {
      SCOPED_TRACE(poll ? "poll" : "result");
      // Twins brought to the same state: one takes the combined call, the other the separate
      // calls. Both are reserved before either is made available, since a free worker would be
      // handed to the second reservation.
      const std::string whole = reserveOk(kOnDemand)->WorkerId();
      const std::string parts = reserveOk(kOnDemand)->WorkerId();
      for (const auto& id : {whole, parts}) {
        ASSERT_TRUE(recorded(id));
        for (const auto& step : path) ASSERT_TRUE(step(manager(), id));
      }
      std::string gotWhole, gotParts;
      if (poll) {
        auto w = manager().MakeAvailableAndGet(whole);
        // "other" and "null" keep a wrong or missing worker apart from success; neither can match
        // the "ok" of a correct separate lookup.
        gotWhole = w ? (*w ? (*w)->WorkerId() == whole ? "ok" : "other" : "null") : shown(Fail(w.error()), whole);
        Status st = manager().MakeAvailable(parts);
        gotParts = st ? (manager().GetWorker(parts) ? "ok" : "null") : shown(st, parts);
      } else {
        // The two answers are independent: a Waiting worker is found but its check-out is refused,
        // giving "true" followed by the error text.
        auto [found, st] = manager().FindAndCheckOut(whole);
        gotWhole = fmt::format("{} {}", found, shown(st, whole));
        // Looked up before the check-out, the same order as in the combined call.
        const bool held = manager().GetWorker(parts) != nullptr;
        gotParts = fmt::format("{} {}", held, shown(manager().CheckOut(parts), parts));
      }
      EXPECT_EQ(gotWhole, gotParts);
      EXPECT_EQ(manager().GetWorker(whole)->State(), manager().GetWorker(parts)->State());
      const auto lru = manager().ListFreeLRU();
      // Compares membership only: both twins are on the free list or neither is, whatever their
      // order there.
      EXPECT_EQ(std::count(lru.begin(), lru.end(), whole), std::count(lru.begin(), lru.end(), parts));
      for (auto s : {WorkerState::Starting, WorkerState::Waiting, WorkerState::Working, WorkerState::Initialized,
                     WorkerState::FailedInitialization}) {
        // The twins share one state, so that state lists two workers and the others none.
        EXPECT_EQ(manager().ListWorkersWithState(kOnDemand, s).size(),
                  manager().GetWorker(whole)->State() == s ? 2u : 0u)
            << WorkerStateText(s);
      }
      // Both go before the next round; a twin left free would be handed out again, and its state
      // would not be Starting.
      ASSERT_TRUE(manager().ReleaseWorker(whole));
      ASSERT_TRUE(manager().ReleaseWorker(parts));
    }
  }
  auto none = manager().MakeAvailableAndGet("no-such-worker");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid workerId provided no-such-worker");
  auto [found, st] = manager().FindAndCheckOut("no-such-worker");
  EXPECT_FALSE(found);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid workerId provided no-such-worker");
}

// Racing changes of one worker are each checked against the state the other left: of many
// check-ins of one free worker exactly one succeeds.
TEST_F(ManagerTest, RacingStateChangesPassTheirCheckOnce) {
  registry_->Put(Function(kOnDemand, false));
  // Repeated because a single round may happen to run the check-ins one after another and miss a
  // race.
  for (int round = 0; round < 20; ++round) {
    const std::string id = reserveOk(kOnDemand)->WorkerId();
    ASSERT_TRUE(manager().MakeAvailable(id));
    std::atomic<int> ok{0};
    {
      // The inner scope ends by joining all the threads, so ok is final when it is read below.
      std::vector<std::jthread> racers;
      for (int i = 0; i < 8; ++i)
        racers.emplace_back([&] {
          // The winner moves the worker from Waiting to Working; the other seven then find
          // Working, from which a check-in is refused.
          if (manager().CheckIn(id)) ++ok;
        });
    }
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(manager().GetWorker(id)->State(), WorkerState::Working);
    ASSERT_TRUE(manager().ReleaseWorker(id));
  }
}

// A worker whose release got as far as "Terminated" but failed after it stays in the table;
// nothing brings it back to life.
TEST_F(ManagerTest, TerminatedIsFinal) {
  registry_->Put(Function(kPinned, true));
  auto w = reserveOk(kPinned);
  const std::string id = w->WorkerId();
  ASSERT_TRUE(recorded(id));
  ASSERT_TRUE(manager().MakeAvailable(id));
  fs::remove(fs::path(Layout()->WorkerProcessInfoDir()) / id);  // the record delete will fail

  auto st = manager().ReleaseWorker(id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unable to delete worker state info. ")) << st.error().Message();
  // The very same object is still in the table, so the failed release did not drop or replace the
  // entry.
  ASSERT_EQ(manager().GetWorker(id), w);
  EXPECT_EQ(w->State(), WorkerState::Terminated);

  EXPECT_FALSE(manager().MakeAvailable(id));
  EXPECT_FALSE(manager().CheckIn(id));
  EXPECT_FALSE(manager().CheckOut(id));
  // The refusal names Starting, though a report from Waiting or Working is accepted without
  // effect; only a terminated worker makes it an error.
  auto mark = manager().MarkWorkerInitialized(id, true, "");
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().Message(), fmt::format("workerId {} with state Terminated is not in Starting state", id));
  EXPECT_EQ(w->State(), WorkerState::Terminated);
  // The dereference relies on the worker still being in the table; for an unknown id the result
  // would hold an error.
  EXPECT_FALSE(*manager().IsWorkerInitialized(id));
  EXPECT_TRUE(manager().ListWorkersWithState(kPinned, WorkerState::Waiting).empty());
}

TEST_F(ManagerTest, ConcurrentReleasesOfOneWorker) {
  // The arguments after the pinned flag are priority 1, no initialization time-out and a
  // destruction time-out of 3000 ms, which the fake process sleeps on the fake clock after an
  // ignored SIGTERM.
  registry_->Put(Function(kPinned, true, 1, 0, 3000));
  processes_->setBehaviour(kPinned, {.ignoreTerm = true});
  const std::string id = reserveOk(kPinned)->WorkerId();
  ASSERT_TRUE(recorded(id));

  // Written by the releasing thread and read only after the join.
  Status first = Ok();
  std::jthread releaser([&] { first = manager().ReleaseWorker(id); });
  ASSERT_TRUE(clock_.BlockUntil(1));  // the first release waits for its SIGTERM to work

  // Refused at once, without waiting for the release under way; the clock has not moved yet.
  auto second = manager().ReleaseWorker(id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), fmt::format("already releasing worker [{}]", id));

  // Exactly the time-out, which wakes the sleeper to send SIGKILL. That ends the process, so there
  // is no second sleep to advance past.
  clock_.Advance(3000ms);
  releaser.join();
  EXPECT_TRUE(first) << first.error().Message();
  // Once the release is through, the id is simply unknown, a different error from the one given
  // while it was running.
  auto third = manager().ReleaseWorker(id);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), fmt::format("invalid workerId provided {}", id));
  EXPECT_EQ(processes_->processOf(id)->signals(), (std::vector<int>{SIGTERM, SIGKILL}));
}

// TearDown releases every worker at once: all of them get SIGTERM, and one destruction time-out
// later all of them get SIGKILL.
TEST_F(ManagerTest, TearDownReleasesWorkersInParallel) {
  ::fg::testing::LogCapture logs("runtime");
  std::vector<std::string> workers;
  for (int i = 0; i < 4; ++i) {
    // A function of its own for each worker, with its own record and behaviour, for example the
    // pinned name followed by "-0".
    const std::string zrn = fmt::format("{}-{}", kPinned, i);
    registry_->Put(Function(zrn, true, 1, 0, 2000));
    processes_->setBehaviour(zrn, {.ignoreTerm = true});
    workers.push_back(reserveOk(zrn)->WorkerId());
  }
  for (const auto& id : workers) ASSERT_TRUE(recorded(id));

  // On its own thread, because TearDown returns only when the releases are done, and those wait
  // for the clock this thread advances.
  std::jthread tearDown([&] { manager().TearDown(); });
  // Four sleepers at the same time is the proof of parallel release: one by one, there would never
  // be more than one, and this would fail.
  ASSERT_TRUE(clock_.BlockUntil(4));
  for (const auto& id : workers) EXPECT_EQ(processes_->processOf(id)->signals(), std::vector<int>{SIGTERM});

  // One step of 2000 ms serves all four workers; releases in a row would need 8000 ms.
  clock_.Advance(2000ms);
  tearDown.join();
  for (const auto& id : workers)
    EXPECT_EQ(processes_->processOf(id)->signals(), (std::vector<int>{SIGTERM, SIGKILL})) << id;
  EXPECT_TRUE(manager().ListWorkers().empty());
  EXPECT_TRUE(fs::is_empty(Layout()->WorkerProcessInfoDir()));
  EXPECT_TRUE(logs.Contains("Stopping all workers."));
  EXPECT_FALSE(logs.Contains("unable to release worker"));
}

TEST_F(ManagerTest, TearDownWithoutWorkers) {
  ::fg::testing::LogCapture logs("runtime");
  // manager() opens the table first, so this is the shutdown of an open but empty table.
  manager().TearDown();
  EXPECT_TRUE(logs.Contains("Teardown worker manager."));
  EXPECT_TRUE(logs.Contains("Stopping all workers."));
}

TEST_F(ManagerTest, TokensRecordsAndAnnouncements) {
  registry_->Put(Function(kOnDemand, false));
  const std::string id = reserveOk(kOnDemand)->WorkerId();
  ASSERT_TRUE(recorded(id));
  const auto made = processes_->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].workerId, id);
  EXPECT_NE(made[0].token, id);
  // The token leads back to the worker id; the two are different strings, so knowing an id is not
  // enough to authenticate.
  EXPECT_EQ(manager().IsAuthenticated(made[0].token), id);
  EXPECT_FALSE(manager().IsAuthenticated("not-a-token"));
  // Polled, since the id reaches announced_ through the reader thread, possibly after the
  // reservation has answered.
  EXPECT_TRUE(eventually([&] { return announced() == std::vector<std::string>{id}; }));

  ASSERT_TRUE(manager().ReleaseWorker(id));
  // Release takes away the token, the record file and the table entry together.
  EXPECT_FALSE(manager().IsAuthenticated(made[0].token));
  EXPECT_FALSE(fs::exists(fs::path(Layout()->WorkerProcessInfoDir()) / id));
  EXPECT_EQ(manager().GetWorker(id), nullptr);
}

// maxConcurrentLimit 3, lruSize 2: the third free worker pushes the least recently freed one
// out, and that one is released.
TEST_F(ManagerTest, FreeListEvictsLeastRecentlyFreed) {
  setLimits(3, 2);
  registry_->Put(Function(kOnDemand, false));
  std::vector<std::string> w;
  // All three are reserved before the first is freed; otherwise a later reservation would take the
  // free worker and no third one would exist.
  for (int i = 0; i < 3; ++i) w.push_back(reserveOk(kOnDemand)->WorkerId());
  for (const auto& id : w) ASSERT_TRUE(recorded(id));

  ASSERT_TRUE(manager().MakeAvailable(w[0]));
  ASSERT_TRUE(manager().MakeAvailable(w[1]));
  EXPECT_EQ(manager().ListFreeLRU(), (std::vector<std::string>{w[0], w[1]}));
  ASSERT_TRUE(manager().MakeAvailable(w[2]));
  // The list runs from the least to the most recently freed. Freeing the third would make w0, w1,
  // w2, one more than the size of 2, so w0 at the front goes.
  EXPECT_EQ(manager().ListFreeLRU(), (std::vector<std::string>{w[1], w[2]}));
  EXPECT_EQ(manager().GetWorker(w[0]), nullptr);
  // Checked without waiting: the eviction's release has finished when MakeAvailable returns.
  EXPECT_EQ(processes_->processOf(w[0])->destroyCalls(), 1);
  EXPECT_EQ(ids(manager().ListZrnToFreeWorkers()), ids({manager().GetWorker(w[1]), manager().GetWorker(w[2])}));
}

TEST_F(ManagerTest, EqualLimitsNeverEvictOnPut) {
  setLimits(2, 2);
  registry_->Put(Function(kOnDemand, false));
  std::vector<std::string> w;
  for (int i = 0; i < 2; ++i) w.push_back(reserveOk(kOnDemand)->WorkerId());
  for (const auto& id : w) ASSERT_TRUE(recorded(id));
  // Two free workers fill the list of two exactly, and with at most two workers there is no third
  // to push one out.
  for (const auto& id : w) ASSERT_TRUE(manager().MakeAvailable(id));
  EXPECT_EQ(manager().ListFreeLRU(), w);
  EXPECT_EQ(manager().ListWorkers().size(), 2u);
}

// A free worker goes to the first of two concurrent reservations; the second starts a new one.
TEST_F(ManagerTest, ReservationTakesFreeWorker) {
  registry_->Put(Function(kOnDemand, false));
  const std::string freeId = reserveOk(kOnDemand)->WorkerId();
  ASSERT_TRUE(recorded(freeId));
  ASSERT_TRUE(manager().MakeAvailable(freeId));

  auto q1 = manager().ReserveWorker(kOnDemand);
  auto q2 = manager().ReserveWorker(kOnDemand);
  auto r1 = q1->Recv(), r2 = q2->Recv();
  ASSERT_TRUE(r1 && r2);
  ASSERT_FALSE(r1->Error);
  ASSERT_FALSE(r2->Error);
  // Which reservation gets the free worker is not fixed by the test, so it is counted over both
  // results.
  std::vector<std::string> got = {r1->WorkerProxy->WorkerId(), r2->WorkerProxy->WorkerId()};
  EXPECT_EQ(std::count(got.begin(), got.end(), freeId), 1);
  EXPECT_EQ(processes_->made().size(), 2u);  // one new process, none for the free worker

  // The handed-over worker keeps "Waiting" but is out of the index and the free list until it
  // takes work.
  EXPECT_EQ(manager().GetWorker(freeId)->State(), WorkerState::Waiting);
  EXPECT_TRUE(manager().ListWorkersWithState(kOnDemand, WorkerState::Waiting).empty());
  EXPECT_TRUE(manager().ListFreeLRU().empty());
  // Check-in still passes because the state stayed Waiting, and it puts the worker back into the
  // index, now under Working.
  ASSERT_TRUE(manager().CheckIn(freeId));
  EXPECT_EQ(manager().ListWorkersWithState(kOnDemand, WorkerState::Working).size(), 1u);
}

TEST_F(ManagerTest, OnDemandLimit) {
  // Room for two workers, which a and b take up, each for a different function.
  setLimits(2, 2);
  registry_->Put(Function(kOnDemand, false));
  registry_->Put(Function(kOther, false));
  const std::string a = reserveOk(kOnDemand)->WorkerId();
  const std::string b = reserveOk(kOther)->WorkerId();
  for (const auto& id : {a, b}) {
    ASSERT_TRUE(recorded(id));
    ASSERT_TRUE(manager().MakeAvailable(id));
    ASSERT_TRUE(manager().CheckIn(id));
  }

  // All busy: nothing started, nothing evicted.
  auto busy = reserve(kOnDemand);
  ASSERT_TRUE(busy.Error);
  EXPECT_EQ(busy.Error->Message(), "cannot reserve on-demand worker since all workers are busy");
  EXPECT_EQ(processes_->made().size(), 2u);

  // The other function's worker becomes free: it is evicted to make room.
  ASSERT_TRUE(manager().CheckOut(b));
  // Worker b belongs to the other function and cannot serve this one, so it is released and a
  // third process started. The table is back at two workers: a, still busy, and the new one.
  auto w = reserveOk(kOnDemand);
  ASSERT_TRUE(w);
  EXPECT_NE(w->WorkerId(), a);
  EXPECT_EQ(manager().GetWorker(b), nullptr);
  EXPECT_EQ(processes_->processOf(b)->destroyCalls(), 1);
  EXPECT_EQ(processes_->made().size(), 3u);
  EXPECT_EQ(manager().ListWorkers().size(), 2u);
}

TEST_F(ManagerTest, ReleaseKeepsFreeListInStep) {
  registry_->Put(Function(kOnDemand, false));
  const std::string waiting = reserveOk(kOnDemand)->WorkerId();
  const std::string working = reserveOk(kOnDemand)->WorkerId();
  for (const auto& id : {waiting, working}) {
    ASSERT_TRUE(recorded(id));
    ASSERT_TRUE(manager().MakeAvailable(id));
  }
  // Checking in takes the worker off the free list, so only the waiting one remains there.
  ASSERT_TRUE(manager().CheckIn(working));
  EXPECT_EQ(manager().ListFreeLRU(), std::vector<std::string>{waiting});

  // Releasing a busy worker must leave the list alone; releasing the free one below must remove
  // its entry, or a later reservation could be given a worker that is gone.
  ASSERT_TRUE(manager().ReleaseWorker(working));
  EXPECT_EQ(manager().ListFreeLRU(), std::vector<std::string>{waiting});
  ASSERT_TRUE(manager().ReleaseWorker(waiting));
  EXPECT_TRUE(manager().ListFreeLRU().empty());

  for (auto s : {WorkerState::Waiting, WorkerState::Working})
    EXPECT_TRUE(manager().ListWorkersWithState(kOnDemand, s).empty());
  // A function the table has not met gives an empty list, not an error.
  EXPECT_TRUE(manager().ListWorkersWithState("zrn:never:seen", WorkerState::Waiting).empty());
}

TEST_F(ManagerTest, FindFreeWorker) {
  registry_->Put(Function(kOnDemand, false));
  auto none = manager().FindFreeWorker(kOnDemand);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no free workers for " + kOnDemand);

  const std::string id = reserveOk(kOnDemand)->WorkerId();
  ASSERT_TRUE(recorded(id));
  ASSERT_TRUE(manager().MakeAvailable(id));
  // Finding also takes: the worker leaves the free list with this call, so the same search right
  // after it fails although the worker has not been released.
  auto found = manager().FindFreeWorker(kOnDemand);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->WorkerId(), id);
  EXPECT_TRUE(manager().ListFreeLRU().empty());
  EXPECT_FALSE(manager().FindFreeWorker(kOnDemand));
}

}  // namespace
}  // namespace fg::worker::testing
