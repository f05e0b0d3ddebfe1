#include "commons/demand_task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/waiting.h"

namespace fg::commons {
namespace {

using namespace std::chrono_literals;

// A work function the test holds inside a call until it lets it go; it counts its calls and
// whether two ever overlapped.
struct HeldWork {
  std::mutex mu;
  std::condition_variable_any cv;
  int calls = 0;
  int inside = 0;
  bool overlapped = false;
  bool hold = false;
  std::vector<std::thread::id> threads;

  DemandTask::Work Fn() {
    return [this](std::stop_token st) {
      std::unique_lock lk(mu);
      ++calls;
      overlapped = overlapped || inside > 0;
      ++inside;
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
      cv.wait(lk, st, [&] { return !hold; });
      --inside;
    };
  }
  bool WaitCalls(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return calls >= n; });
  }
  void Hold(bool on) {
    std::lock_guard lk(mu);
    hold = on;
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// A task runs only while it is asked for: none before the first Kick, one call for it, and the
// kicks that come during a call make exactly one more, never an overlapping one.
TEST(DemandTask, RunsOnlyWhenKickedAndOnceMoreForKicksDuringACall) {
  HeldWork w;
  DemandTask task("held work", w.Fn());
  EXPECT_EQ(task.Running(), 0u);
  EXPECT_EQ(fg::testing::ThreadCount("held work"), 0u);

  w.Hold(true);
  ASSERT_TRUE(task.Kick());
  ASSERT_TRUE(w.WaitCalls(1));
  EXPECT_EQ(task.Running(), 1u);
  EXPECT_EQ(fg::testing::ThreadCount("held work"), 1u) << "the thread carries the task's name";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(task.Kick());
  w.Hold(false);
  ASSERT_TRUE(w.WaitCalls(2));
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return task.Running() == 0; }));
  EXPECT_EQ(w.Calls(), 2);
  {
    std::lock_guard lk(w.mu);
    EXPECT_FALSE(w.overlapped);
    EXPECT_NE(w.threads[0], std::this_thread::get_id());
  }

  // Asked again later, it runs again.
  ASSERT_TRUE(task.Kick());
  ASSERT_TRUE(w.WaitCalls(3));
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return task.Running() == 0; }));
}

// A Kick from inside the work asks for one more call after it.
TEST(DemandTask, AKickFromTheWorkAsksForOneMoreCall) {
  std::atomic<int> calls{0};
  DemandTask* self = nullptr;
  DemandTask task("again", [&](std::stop_token) {
    if (calls.fetch_add(1) == 0) {
      EXPECT_TRUE(self->Kick());
    }
  });
  self = &task;
  ASSERT_TRUE(task.Kick());
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return calls.load() == 2 && task.Running() == 0; }));
  EXPECT_EQ(calls.load(), 2);
}

// A work function that throws ends its task (reported, not fatal); the next Kick starts another.
TEST(DemandTask, AThrowingCallEndsOnlyItsTask) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> reports;
  DemandTask task(
      "throwing", [&](std::stop_token) {
        if (calls.fetch_add(1) == 0) throw std::runtime_error("broken");
      },
      TaskGroup::Options{.report = [&](const std::string& message, const std::string&) {
        std::lock_guard lk(mu);
        reports.push_back(message);
      }});
  ASSERT_TRUE(task.Kick());
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return calls.load() == 1 && task.Running() == 0; }));
  ASSERT_TRUE(task.Kick());
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return calls.load() == 2 && task.Running() == 0; }));
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Task ended by an exception: throwing: broken (std::runtime_error)");
}

// Stop fires the token of the call under way, Wait waits for it, and a later Kick is refused.
TEST(DemandTask, StopEndsTheCallAndRefusesLaterKicks) {
  HeldWork w;
  DemandTask task("stopped", w.Fn());
  w.Hold(true);
  ASSERT_TRUE(task.Kick());
  ASSERT_TRUE(w.WaitCalls(1));
  task.Stop();
  fg::testing::FinishesWithin([&] { task.Wait(); });
  EXPECT_EQ(task.Running(), 0u);
  auto refused = task.Kick();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unable to start a thread for stopped: the task group is closed");
  EXPECT_EQ(w.Calls(), 1);
}

}  // namespace
}  // namespace fg::commons
