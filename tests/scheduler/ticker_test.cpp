#include "scheduler/ticker.h"

#include <gtest/gtest.h>

#include <chrono>

namespace fg::scheduler {
namespace {

using std::chrono::milliseconds;

// The fake clock runs due timers inside Advance, so what the channel holds is settled as soon as
// Advance returns.
TEST(TickerTest, TicksFallDueAtWholePeriods) {
  commons::FakeClock clock;
  const auto start = clock.Now();
  Ticker t(clock, milliseconds(250));

  clock.Advance(milliseconds(249));
  EXPECT_FALSE(t.C().TryRecv());
  clock.Advance(milliseconds(1));
  auto tick = t.C().TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, start + milliseconds(250));

  clock.Advance(milliseconds(250));
  tick = t.C().TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, start + milliseconds(500));
}

TEST(TickerTest, ASlowReceiverFindsOneTickAndThenTheRegularPeriod) {
  commons::FakeClock clock;
  const auto start = clock.Now();
  Ticker t(clock, milliseconds(100));

  clock.Advance(milliseconds(550));  // five ticks fall due, one waits
  auto tick = t.C().TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, start + milliseconds(100));
  EXPECT_FALSE(t.C().TryRecv());

  clock.Advance(milliseconds(49));
  EXPECT_FALSE(t.C().TryRecv());
  clock.Advance(milliseconds(1));  // the next whole period, 600 ms
  tick = t.C().TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, start + milliseconds(600));
}

TEST(TickerTest, StopEndsTheTicksAndKeepsAWaitingOne) {
  commons::FakeClock clock;
  Ticker t(clock, milliseconds(100));
  clock.Advance(milliseconds(100));
  t.Stop();
  t.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);

  clock.Advance(milliseconds(1000));
  EXPECT_TRUE(t.C().TryRecv());
  EXPECT_FALSE(t.C().TryRecv());
}

TEST(TickerTest, DestructionCancelsTheTimer) {
  commons::FakeClock clock;
  {
    Ticker t(clock, milliseconds(100));
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(milliseconds(500));  // nothing left to run
}

}  // namespace
}  // namespace fg::scheduler
