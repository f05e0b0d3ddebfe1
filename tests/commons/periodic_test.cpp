#include "commons/periodic.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

using namespace std::chrono_literals;

// The times at which a periodic call saw the fake clock.
struct Calls {
  std::mutex mu;
  std::vector<SteadyTime> at;
  void Add(SteadyTime t) {
    std::lock_guard lk(mu);
    at.push_back(t);
  }
  std::vector<SteadyTime> All() {
    std::lock_guard lk(mu);
    return at;
  }
};

// The fake clock runs due timers inside Advance, so the calls are made when Advance returns.
TEST(Periodic, CallsFallDueAtWholePeriods) {
  FakeClock clock;
  const auto start = clock.Now();
  Calls calls;
  Periodic p(clock, 250ms, [&] { calls.Add(clock.Now()); });
  clock.Advance(249ms);
  EXPECT_TRUE(calls.All().empty());
  clock.Advance(1ms);
  clock.Advance(250ms);
  EXPECT_EQ(calls.All(), (std::vector<SteadyTime>{start + 250ms, start + 500ms}));
}

// A call that ends after the next deadline (the timer thread ran late) is followed by the next
// whole period still ahead: the missed ones are not made up for in a burst.
TEST(Periodic, DeadlinesMissedMeanwhileAreSkipped) {
  FakeClock clock;
  const auto start = clock.Now();
  Calls calls;
  bool late = true;
  Periodic p(clock, 100ms, [&] {
    calls.Add(clock.Now());
    if (std::exchange(late, false)) clock.Advance(350ms);  // ends at 450 ms
  });
  clock.Advance(100ms);
  EXPECT_EQ(calls.All(), (std::vector<SteadyTime>{start + 100ms}));
  clock.Advance(49ms);
  EXPECT_EQ(calls.All().size(), 1u);
  clock.Advance(1ms);  // 500 ms
  EXPECT_EQ(calls.All(), (std::vector<SteadyTime>{start + 100ms, start + 500ms}));
}

TEST(Periodic, StopEndsTheCallsAndDestructionCancelsTheTimer) {
  FakeClock clock;
  Calls calls;
  {
    Periodic p(clock, 100ms, [&] { calls.Add(clock.Now()); });
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(100ms);
    p.Stop();
    p.Stop();
    EXPECT_EQ(clock.PendingTimers(), 0u);
    clock.Advance(1s);
    EXPECT_EQ(calls.All().size(), 1u);
  }
  {
    Periodic p(clock, 100ms, [&] { calls.Add(clock.Now()); });
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(500ms);  // nothing left to run
  EXPECT_EQ(calls.All().size(), 1u);
}

// On the real clock's timer thread, Stop from another thread waits for a call under way.
TEST(Periodic, StopWaitsForACallUnderWay) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, ended = false;
  Periodic slow(RealClock(), 1ms, [&] {
    std::unique_lock lk(mu);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    ended = true;
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  std::jthread releaser([&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  });
  slow.Stop();
  std::lock_guard lk(mu);
  EXPECT_TRUE(ended);
}

// A call may stop its own timer: it returns at once, and no call follows.
TEST(Periodic, ACallMayStopItself) {
  FakeClock clock;
  int calls = 0;
  std::unique_ptr<Periodic> self;
  self = std::make_unique<Periodic>(clock, 100ms, [&] {
    ++calls;
    self->Stop();
  });
  clock.Advance(1s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace fg::commons
