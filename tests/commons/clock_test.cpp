/*
 * Tests the fake clock, whose time moves only when a test advances it or turns on auto advance,
 * and then the real clock behind the Clock interface. Fake clock tests start a sleeper, wait with
 * BlockUntil until it is registered, and only then advance. Timer tests record what ran and when,
 * and check what Stop reports before and after a timer has run. Real waits stay short or are cut
 * off by a stop.
 */
#include "commons/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepBlocksUntilTimeReachesItsDeadline) {
  FakeClock clock;
  const SteadyTime t0 = clock.Now();
  const WallTime w0 = clock.WallNow();
  std::optional<bool> result;
  std::jthread sleeper([&] { result = clock.Sleep(5s); });
  // Without this wait, Advance could run before the sleeper fixes its deadline. If the first 4 s
  // passed too early, the deadline would be at 9 s, and the join below would hang with the clock
  // at 5 s.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(4s);
  EXPECT_EQ(clock.Sleepers(), 1u);  // still short of the deadline
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(result, true);
  EXPECT_EQ(clock.Now() - t0, 5s);
  EXPECT_EQ(clock.WallNow() - w0, 5s);
  EXPECT_EQ(clock.TotalSlept(), 5s);
}

TEST(FakeClock, BlockUntilCountsOnlySleepersNotYetDue) {
  FakeClock clock;
  std::vector<std::jthread> sleepers;
  for (auto d : {1s, 3s}) sleepers.emplace_back([&clock, d] { clock.Sleep(d); });
  ASSERT_TRUE(clock.BlockUntil(2));
  clock.Advance(1s);
  // The 1 s sleeper is due: it no longer counts even before its thread has woken.
  EXPECT_EQ(clock.Sleepers(), 1u);
  // One sleeper is left, so a count of two cannot be reached and the call has to give up at its
  // limit.
  EXPECT_FALSE(clock.BlockUntil(2, 10ms));
  clock.Advance(2s);
  // Joins both threads; the 3 s sleeper can end because the two advances add up to 3 s.
  sleepers.clear();
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClock, StopTokenCutsASleepShort) {
  FakeClock clock;
  std::optional<bool> result;
  std::jthread sleeper([&](std::stop_token st) { result = clock.Sleep(1h, st); });
  ASSERT_TRUE(clock.BlockUntil(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, false);

  std::stop_source stopped;
  stopped.request_stop();
  // Nobody advances the clock from here on, so these three calls must return without waiting:
  // false for a token already stopped, true for a zero or negative duration.
  EXPECT_FALSE(clock.Sleep(1s, stopped.get_token()));
  EXPECT_TRUE(clock.Sleep(0s));
  EXPECT_TRUE(clock.Sleep(-1s));
}

TEST(FakeClock, TimersRunInDeadlineOrderAtTheirOwnTime) {
  FakeClock clock;
  const SteadyTime t0 = clock.Now();
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> ran;
  // The name is captured by value because the returned callback outlives the parameter; everything
  // else lives as long as the test.
  auto note = [&](std::string name) { return [&, name] { ran.emplace_back(name, clock.Now() - t0); }; };
  auto late = clock.AfterFunc(3s, note("late"));
  auto early = clock.AfterFunc(1s, note("early"));
  auto sameTimeFirst = clock.AfterFunc(2s, note("two-a"));
  auto sameTimeSecond = clock.AfterFunc(2s, note("two-b"));
  auto stopped = clock.AfterFunc(2s, note("stopped"));
  // A callback may schedule another timer; one that falls inside the same advance runs too.
  auto chained = clock.AfterFunc(1500ms, [&] { clock.AfterFunc(1s, note("chained")); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  // Six timers were made and one stopped. The one that "chained" will add does not exist yet.
  EXPECT_EQ(clock.PendingTimers(), 5u);

  // The chaining callback runs at 1.5 s and schedules 1 s more from there, landing at 2.5 s,
  // exactly the end of this advance, which is included. Its handle is dropped at once, and the
  // timer still runs.
  clock.Advance(2500ms);
  using P = std::pair<std::string, std::chrono::nanoseconds>;
  EXPECT_EQ(ran, (std::vector<P>{{"early", 1s}, {"two-a", 2s}, {"two-b", 2s}, {"chained", 2500ms}}));
  EXPECT_EQ(clock.Now() - t0, 2500ms);
  EXPECT_FALSE(early->Stop());  // already ran
  EXPECT_TRUE(late->Stop());
  // Passes the 3 s mark of the stopped "late" timer, which must not run any more.
  clock.Advance(1h);
  EXPECT_EQ(ran.size(), 4u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, AutoAdvanceLetsSleepsPassAtOnce) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  const SteadyTime t0 = clock.Now();
  bool fired = false;
  auto timer = clock.AfterFunc(90s, [&] { fired = true; });
  // Each sleep moves the clock itself: the first to 60 s, short of the 90 s timer, the second to
  // 120 s, past it.
  EXPECT_TRUE(clock.Sleep(1min));
  EXPECT_FALSE(fired);
  EXPECT_TRUE(clock.Sleep(1min));
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.Now() - t0, 2min);
  EXPECT_EQ(clock.TotalSlept(), 2min);
}

TEST(FakeClock, TimerHandleOutlivesItsClock) {
  std::shared_ptr<Timer> t;
  {
    FakeClock clock;
    t = clock.AfterFunc(1s, [] {});
  }
  // The handle must not reach into the destroyed clock; it reports that there was nothing to stop.
  EXPECT_FALSE(t->Stop());
}

// The real clock, kept to short bounded waits.
TEST(RealClock, SleepsAndStops) {
  Clock& clock = RealClock();
  const auto start = clock.Now();
  EXPECT_TRUE(clock.Sleep(5ms));
  EXPECT_GE(clock.Now() - start, 5ms);

  std::optional<bool> result;
  std::jthread sleeper([&](std::stop_token st) { result = clock.Sleep(1h, st); });
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, false);
  EXPECT_LE(std::chrono::abs(clock.WallNow() - std::chrono::system_clock::now()), 1s);
}

TEST(RealClock, TimersFireInDeadlineOrderAndStopCancels) {
  Clock& clock = RealClock();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  auto note = [&](int v) {
    return [&, v] {
      // The callbacks run while the test thread waits on cv, so the list needs the lock.
      std::lock_guard lk(mu);
      order.push_back(v);
      cv.notify_all();
    };
  };
  auto cancelled = clock.AfterFunc(1ms, note(0));
  auto second = clock.AfterFunc(30ms, note(2));
  auto first = clock.AfterFunc(10ms, note(1));
  cancelled->Stop();  // may lose the race with a 1 ms timer; checked below either way
  std::unique_lock lk(mu);
  // Size alone is not enough: if the 1 ms timer won its race, the list passes through {0, 1}
  // before 2 arrives. Erasing 0 then makes both outcomes compare as {1, 2}.
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return order.size() >= 2 && order.back() == 2; }));
  std::erase(order, 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  lk.unlock();

  std::atomic<bool> fired{false};
  auto never = clock.AfterFunc(1h, [&] { fired = true; });
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(never->Stop());
}

}  // namespace
}  // namespace fg::commons
