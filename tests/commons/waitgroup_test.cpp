#include "commons/waitgroup.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitReturnsOnceEveryTaskIsDone) {
  WaitGroup wg;
  wg.Wait();  // nothing added: returns at once
  constexpr int kTasks = 8;
  std::atomic<int> finished{0};
  std::vector<std::jthread> tasks;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i)
    tasks.emplace_back([&] {
      finished.fetch_add(1);
      wg.Done();
    });
  wg.Wait();
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(WaitGroup, WaitForTimesOutWhileTasksRemain) {
  WaitGroup wg;
  wg.Add(2);
  wg.Done();
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(10s));
}

TEST(WaitGroup, CountBelowZeroIsRefused) {
  WaitGroup wg;
  EXPECT_THROW(wg.Done(), std::logic_error);
  wg.Add(1);
  EXPECT_THROW(wg.Add(-2), std::logic_error);
  wg.Done();  // the refused change left the count at 1
  EXPECT_TRUE(wg.WaitFor(0ms));
}

}  // namespace
}  // namespace fg::commons
