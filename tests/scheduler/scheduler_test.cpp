/*
 * Runs the scheduler against a fake clock and a fake worker pool and checks which functions it
 * asks workers for, in what order and how often. Work reaches it through the monitor, worker
 * counts are set by hand in the pool, and advancing the clock by one period makes a pass fall due.
 * Passes end on their own time, so a test waits on the pass count or on the pool's recorded
 * reservations before it checks anything. The pool and monitor have to be filled or replaced
 * before the scheduler is started, because it is built from the ones the fixture holds at that
 * moment.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "scheduler/fakes.h"
#include "support/log_capture.h"

namespace fg::scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeWorkerPool;
using worker::WorkerState;

std::shared_ptr<const registry::FunctionConfig> configOf(const std::string& zrn, bool pinned = false) {
  auto c = std::make_shared<registry::FunctionConfig>();
  c->FunctionZrn = zrn;
  c->Pinned = pinned;
  return c;
}

// A scheduler keeps the address of clock_, which is why clock_ is the first member: members are
// destroyed in reverse order, so it outlives sched_.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { setFrequency(100); }
  // Also runs when an ASSERT has ended a test early, so the scheduler is stopped before the
  // members go. Tests that stopped it themselves cause a second Stop here.
  void TearDown() override {
    if (sched_) sched_->Stop();
  }

  // Takes effect only for a scheduler built afterwards; nullopt stands for a configuration that
  // does not set the value.
  void setFrequency(std::optional<int32_t> ms) { runtime_.SchedulingFrequency = ms; }

  // The scheduler with the configuration's frequency, as the daemon's assembly builds it.
  std::shared_ptr<Scheduler> make() {
    return New(SchedDeps{.workers = wm_,
                         .monitor = monitor_,
                         .clock = &clock_,
                         .schedulingFrequency = runtime_.SchedulingFrequency});
  }
  Scheduler& start() {
    sched_ = make();
    return *sched_;
  }

  // Queues n items for the function, created at the given offsets from a fixed time.
  void queue(const std::string& zrn, int n, bool pinned = false, seconds createdAt = seconds(0)) {
    // All n items share one configuration object, as the items of one function.
    auto config = configOf(zrn, pinned);
    for (int i = 0; i < n; ++i) {
      auto w = std::make_shared<worker::WorkItem>();
      w->FuncZrn = zrn;
      w->InvocationId = zrn + "#" + std::to_string(i);
      w->FunctionConfig = config;
      // Each item is one second younger than the one before: an offset of 10 s with n = 2 gives
      // 1010 s and 1011 s, so the first item queued is the oldest.
      w->CreatedTime = commons::WallTime(seconds(1000) + createdAt + seconds(i));
      monitor_->ReportPutWork(std::move(w));
    }
  }

  // One period passes and the pass it starts ends.
  void runPass() {
    // Read before the clock moves. The pass may end before Advance returns, and a count taken
    // later would make the wait ask for a pass that never falls due.
    const uint64_t before = sched_->Passes();
    clock_.Advance(sched_->Period());
    // An ASSERT in a helper leaves only the helper; the calling test goes on after the failure is
    // recorded.
    ASSERT_TRUE(sched_->WaitForPasses(before + 1));
  }

  commons::FakeClock clock_;
  std::shared_ptr<FakeWorkerPool> wm_ = std::make_shared<FakeWorkerPool>();
  std::shared_ptr<Monitor> monitor_ = NewMonitor();
  std::shared_ptr<Scheduler> sched_;
  // The configuration records the scheduler is built from.
  config::Runtime runtime_;
};

// A function gets a worker when its queued items outnumber its starting, waiting and initialized
// workers together: 3 > 1 + 1 reserves, 3 > 2 + 1 does not. The size of the shortfall does not
// matter, so 10 items without a worker still give one reservation.
TEST_F(SchedulerTest, OnePassReservesWhenWaitingWorkOutnumbersStartingAndReadyWorkers) {
  struct Case {
    const char* name;
    int queued;
    bool pinned;
    std::map<WorkerState, int> workers;
    std::size_t reservations;
  };
  const Case cases[] = {
      {"more work than starting and waiting workers", 3, false,
       {{WorkerState::Starting, 1}, {WorkerState::Waiting, 1}}, 1},
      {"as many starting and waiting workers as work", 3, false,
       {{WorkerState::Starting, 2}, {WorkerState::Waiting, 1}}, 0},
      {"initialized workers count", 2, false, {{WorkerState::Initialized, 2}}, 0},
      {"working workers do not count", 2, false, {{WorkerState::Working, 2}}, 1},
      {"failed, ended and unstarted workers do not count", 1, false,
       {{WorkerState::FailedInitialization, 1}, {WorkerState::Terminated, 1}, {WorkerState::NotStarted, 1}}, 1},
      {"a long queue gets one worker per pass", 10, false, {}, 1},
      {"a pinned function is never scheduled", 10, true, {}, 0},
      {"no work, no workers", 0, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pool and monitor for each row, or the reservations and queued items of earlier rows
    // would be counted again.
    wm_ = std::make_shared<FakeWorkerPool>();
    monitor_ = NewMonitor();
    for (const auto& [state, n] : c.workers) wm_->SetWorkers("zrn:f", state, n);
    queue("zrn:f", c.queued, c.pinned);
    start();
    runPass();
    sched_->Stop();  // joined: nothing more can be reserved
    EXPECT_EQ(wm_->Reservations().size(), c.reservations);
  }
}

// First 3 items stand against 1 + 1 workers and one is reserved; then against 2 + 1, where two
// further passes must add nothing.
TEST_F(SchedulerTest, TheNewWorkerCountsAtTheNextPass) {
  queue("zrn:f", 3);
  wm_->SetWorkers("zrn:f", WorkerState::Starting, 1);
  wm_->SetWorkers("zrn:f", WorkerState::Waiting, 1);
  start();

  runPass();
  EXPECT_EQ(wm_->Reservations(), std::vector<std::string>{"zrn:f"});

  wm_->SetWorkers("zrn:f", WorkerState::Starting, 2);  // the reserved worker is starting now
  runPass();
  runPass();
  EXPECT_EQ(wm_->Reservations().size(), 1u);
}

// Working workers are left out of the comparison and the test never adds a starting one, so 2 > 0
// holds again at each pass while the items stay queued.
TEST_F(SchedulerTest, BusyWorkersLeadToOneMoreReservationEveryPass) {
  queue("zrn:f", 2);
  wm_->SetWorkers("zrn:f", WorkerState::Working, 2);
  start();
  for (int i = 1; i <= 3; ++i) {
    runPass();
    EXPECT_EQ(wm_->Reservations().size(), static_cast<std::size_t>(i));
  }
  // Taking the work off the queue ends it.
  monitor_->ReportGetWork("zrn:f");
  // Both items have to go: with one left, 1 > 0 would still reserve.
  monitor_->ReportGetWork("zrn:f");
  runPass();
  EXPECT_EQ(wm_->Reservations().size(), 3u);
}

// Queued in the order b, a, c but created at 1020, 1010 and 1030 s, so the expected order can only
// come from the creation times. The pinned function has the oldest item, at 1000 s, and must still
// be passed over.
TEST_F(SchedulerTest, TheFunctionWithTheOldestWaitingWorkAsksFirst) {
  queue("zrn:b", 1, false, seconds(20));
  queue("zrn:a", 2, false, seconds(10));
  queue("zrn:c", 1, false, seconds(30));
  queue("zrn:pinned", 1, true, seconds(0));
  start();
  runPass();
  EXPECT_EQ(wm_->Reservations(), (std::vector<std::string>{"zrn:a", "zrn:b", "zrn:c"}));

  // A retried item goes back to the front of its list and makes its function the oldest again.
  auto taken = monitor_->ReportGetWork("zrn:c");
  // Changes a copy, so the creation time of the item handed out by the monitor stays as it was.
  auto retried = std::make_shared<worker::WorkItem>(*taken);
  retried->CreatedTime = commons::WallTime(seconds(1));
  monitor_->ReportRestartWork(retried);
  runPass();
  auto r = wm_->Reservations();
  // Skips the three reservations of the first pass. In the second, zrn:c leads with 1 s, before
  // 1010 s and 1020 s.
  EXPECT_EQ(std::vector<std::string>(r.begin() + 3, r.end()),
            (std::vector<std::string>{"zrn:c", "zrn:a", "zrn:b"}));
}

// FunctionConfig stays null here, so the pass has to cope with an item that cannot tell whether
// its function is pinned.
TEST_F(SchedulerTest, ItemsWithoutAConfigurationAreNotScheduled) {
  auto w = std::make_shared<worker::WorkItem>();
  w->FuncZrn = "zrn:unknown";
  monitor_->ReportPutWork(w);
  start();
  runPass();
  EXPECT_TRUE(wm_->Reservations().empty());
}

TEST_F(SchedulerTest, AFailedReservationIsLoggedAndAskedForAgainAtTheNextPass) {
  fg::testing::LogCapture capture("runtime");
  queue("zrn:f", 1);
  // Five seconds younger than zrn:f, so it is asked for after the failure and shows that one
  // failed reservation does not end the pass.
  queue("zrn:g", 1, false, seconds(5));
  wm_->FailWith("zrn:f", Error("worker manager is not allowing new workers"));
  start();

  runPass();
  auto warnings = capture.appender().Messages(logging::LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The message and its fields are joined by a tab, and the whole line is compared, so a change in
  // the field order or spacing fails here.
  EXPECT_EQ(warnings[0], "Scheduler failed to reserve worker.\t"
                         R"({"funcZrn": "zrn:f", "errorString": "worker manager is not allowing new workers"})");

  runPass();
  // The pool records a request even when it answers with an error, which is why zrn:f is listed
  // twice.
  EXPECT_EQ(wm_->Reservations(), (std::vector<std::string>{"zrn:f", "zrn:g", "zrn:f", "zrn:g"}));
  EXPECT_EQ(capture.appender().Messages(logging::LogLevel::Warn).size(), 2u);
}

// Only a positive value is used as the period, down to 1 ms; unset, zero and negative values all
// give 1000 ms.
TEST_F(SchedulerTest, ThePeriodComesFromTheConfiguration) {
  struct Case {
    std::optional<int32_t> schedulingFrequency;
    milliseconds period;
  };
  const Case cases[] = {
      {std::nullopt, milliseconds(1000)},
      {250, milliseconds(250)},
      {1, milliseconds(1)},
      {0, milliseconds(1000)},
      {-5, milliseconds(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedulingFrequency ? std::to_string(*c.schedulingFrequency) : "unset");
    setFrequency(c.schedulingFrequency);
    wm_ = std::make_shared<FakeWorkerPool>();
    monitor_ = NewMonitor();
    queue("zrn:f", 1);
    auto& s = start();
    EXPECT_EQ(s.Period(), c.period);
    // The clock is not reset between rows, so the tick is due one period after this scheduler's
    // own start.
    clock_.Advance(c.period);  // the first tick falls due one period after the start
    EXPECT_TRUE(wm_->WaitForReservations(1));
    s.Stop();
  }
}

TEST_F(SchedulerTest, PassesNeverOverlapAndTicksMissedMeanwhileMakeOnePass) {
  queue("zrn:f", 1);
  // While holding is on, a reservation is recorded but gets no answer until Release, which keeps
  // the pass open for as long as the test needs.
  wm_->Hold(true);
  auto& s = start();

  clock_.Advance(s.Period());
  ASSERT_TRUE(wm_->WaitForReservations(1));
  clock_.Advance(s.Period() * 5);  // the pass still waits for its reservation
  EXPECT_EQ(s.Passes(), 0u);
  EXPECT_EQ(wm_->Reservations().size(), 1u);

  wm_->Release();  // the pass ends; the one tick kept meanwhile starts the next at once
  ASSERT_TRUE(wm_->WaitForReservations(2));
  // Exact and not a race: the second pass is itself held at its reservation and cannot have been
  // counted yet.
  EXPECT_EQ(s.Passes(), 1u);
  // The third pass gets no Release of its own, so holding must be off before it starts.
  wm_->Hold(false);
  wm_->Release();
  ASSERT_TRUE(s.WaitForPasses(2));

  // Then the regular period again.
  clock_.Advance(s.Period());
  ASSERT_TRUE(s.WaitForPasses(3));
  EXPECT_EQ(s.Passes(), 3u);
  // The single item is never taken, so each of the three passes reserves once.
  EXPECT_EQ(wm_->Reservations().size(), 3u);
}

TEST_F(SchedulerTest, ItRunsFromTheStartAndReservesNothingWithoutWork) {
  auto& s = start();
  for (int i = 0; i < 3; ++i) runPass();
  EXPECT_EQ(s.Passes(), 3u);
  EXPECT_TRUE(wm_->Reservations().empty());
}

TEST_F(SchedulerTest, StopEndsTheLoopEvenWhileAReservationIsOutstanding) {
  queue("zrn:f", 1);
  wm_->Hold(true);
  auto& s = start();
  clock_.Advance(s.Period());
  ASSERT_TRUE(wm_->WaitForReservations(1));

  s.Stop();  // does not wait for the held result
  s.Stop();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // Only compared with itself later, so the test does not fix whether the abandoned pass counts.
  const uint64_t passes = s.Passes();
  clock_.Advance(s.Period() * 3);
  EXPECT_EQ(s.Passes(), passes);
  EXPECT_EQ(wm_->Reservations().size(), 1u);
  wm_->Release();  // an answer nobody waits for any more
}

TEST_F(SchedulerTest, DestroyingTheSchedulerStopsIt) {
  queue("zrn:f", 1);
  {
    // Uses make() and not start(), so that the fixture holds no reference and the end of the block
    // destroys the scheduler. The timer is already pending once it is built.
    auto s = make();
    EXPECT_EQ(clock_.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(seconds(10));
  EXPECT_TRUE(wm_->Reservations().empty());
}

// Request tasks report into the monitor while the scheduler ticks: the lists stay exact, pinned
// functions are never reserved, and no pass reserves more than once per function.
TEST_F(SchedulerTest, ConcurrentReportsAndPasses) {
  constexpr int kWriters = 6;
  constexpr int kItemsPerWriter = 400;
  auto& s = start();

  std::vector<std::string> zrns;
  for (int w = 0; w < kWriters; ++w) zrns.push_back("zrn:f" + std::to_string(w));
  const std::set<std::string> pinned{zrns[0], zrns[1]};
  for (const auto& z : zrns) wm_->SetWorkers(z, WorkerState::Starting, 3);

  // Each writer stores only into its own slot, so no lock is needed, and the slots are read after
  // the writers are joined. Both this and running are declared before writers and so outlive the
  // threads that refer to them.
  std::vector<int> expected(kWriters, 0);
  std::atomic<int> running{kWriters};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto config = configOf(zrns[w], pinned.count(zrns[w]) > 0);
      int inList = 0;
      for (int i = 0; i < kItemsPerWriter; ++i) {
        auto item = std::make_shared<worker::WorkItem>();
        item->FuncZrn = zrns[w];
        item->FunctionConfig = config;
        item->CreatedTime = commons::WallTime(seconds(i));
        monitor_->ReportPutWork(item);
        ++inList;
        // Every third item causes a take, and the even ones among those are put back. Of 400
        // rounds 134 take and 67 return, so each list ends with 400 - 67 = 333 items.
        if (i % 3 == 0) {
          auto taken = monitor_->ReportGetWork(zrns[w]);
          if (!taken) {
            // Not an ASSERT: that would leave the lambda before running is decremented, and the
            // ticking loop would never end.
            ADD_FAILURE() << "nothing to take for " << zrns[w];
            continue;
          }
          --inList;
          if (i % 2 == 0) {
            monitor_->ReportRestartWork(taken);
            ++inList;
          }
        }
      }
      expected[w] = inList;
      --running;
    });
  }

  // Tick while the writers run, and a few passes after.
  int extra = 0;
  // extra is only touched once running is 0, so three full passes follow the last report and see
  // the final lists.
  while (running > 0 || extra++ < 3) {
    const uint64_t before = s.Passes();
    clock_.Advance(s.Period());
    ASSERT_TRUE(s.WaitForPasses(before + 1));
  }
  // Destroying the jthreads joins them, which makes expected complete before it is read.
  writers.clear();
  s.Stop();

  for (const auto& stat : monitor_->Stats()) {
    const auto& zrn = stat.Function->FunctionZrn;
    // Takes the index from the last digit of the name, which works for at most ten writers.
    const int w = std::stoi(zrn.substr(zrn.size() - 1));
    EXPECT_EQ(static_cast<int>(stat.WorkItems.size()), expected[w]) << zrn;
  }
  std::map<std::string, uint64_t> perFunction;
  for (const auto& z : wm_->Reservations()) ++perFunction[z];
  for (const auto& [z, n] : perFunction) {
    EXPECT_EQ(pinned.count(z), 0u) << z;
    EXPECT_LE(n, s.Passes()) << z;
  }
  // Every on-demand queue ended longer than its three starting workers, so the last passes
  // reserved for each.
  for (int w = 2; w < kWriters; ++w) EXPECT_GT(perFunction[zrns[w]], 0u) << zrns[w];
}

}  // namespace
}  // namespace fg::scheduler
