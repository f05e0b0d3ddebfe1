#include "logging/repeat_limiter.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace fg::logging {
namespace {

using namespace std::chrono_literals;

TEST(RepeatLimiter, PassesABurstPerWindowAndHandsTheDroppedCountToTheNextLine) {
  RepeatLimiter limiter(3, 10s);
  const auto t0 = RepeatLimiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.Admit(t0 + std::chrono::milliseconds(i)), std::optional<uint64_t>(0));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.Admit(t0 + 1s).has_value());
  EXPECT_EQ(limiter.Suppressed(), 1000u);
  // A new window: the first line tells what the last one dropped, the next ones nothing.
  EXPECT_EQ(limiter.Admit(t0 + 10s), std::optional<uint64_t>(1000));
  EXPECT_EQ(limiter.Admit(t0 + 10s), std::optional<uint64_t>(0));
  EXPECT_EQ(limiter.Suppressed(), 1000u);
}

}  // namespace
}  // namespace fg::logging
