// The task starter shared by the IPC servers: threads are reused, capped only when the group is
// made with a cap (beyond which a task is refused at once), and all gone once the group is.
#include "ipc/service_tasks.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/fakes.h"
#include "support/log_capture.h"

namespace fg::ipc::detail {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// Kernel thread ids, so a test can see a thread gone from the process.
pid_t KernelTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool ThreadAlive(pid_t tid) { return std::filesystem::exists(fmt::format("/proc/self/task/{}", tid)); }

// Records the threads tasks ran on, by kernel id: a library thread id may be handed to a new
// thread as soon as an old one exits, a kernel id is not.
struct ThreadLog {
  std::mutex mu;
  std::set<pid_t> ids;
  std::vector<pid_t> tids;
  void Note() {
    std::lock_guard lk(mu);
    ids.insert(KernelTid());
    tids.push_back(KernelTid());
  }
};

// A task that ends before the next starts finds the previous task's thread waiting for it.
TEST(TaskGroup, SequentialTasksReuseOneThread) {
  TaskGroup group(1min);
  ThreadLog log;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(group.Spawn([&] { log.Note(); }));
    group.Wait();
  }
  EXPECT_EQ(log.ids.size(), 1u);
  EXPECT_EQ(group.Threads(), 1u);
  EXPECT_EQ(group.Running(), 0u);
}

// Every task gets a thread however many block at once: each of 64 waits until all 64 have
// started. A second round runs on the threads the first one left idle.
TEST(TaskGroup, BlockingTasksAreNeverCapped) {
  constexpr int kTasks = 64;
  TaskGroup group(1min);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> sawAll = 0;
    ThreadLog log;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(group.Spawn([&] {
        log.Note();
        std::unique_lock lk(mu);
        ++started;
        cv.notify_all();
        if (cv.wait_for(lk, 10s, [&] { return started == kTasks; })) ++sawAll;
      }));
    }
    group.Wait();
    EXPECT_EQ(sawAll.load(), kTasks);
    EXPECT_EQ(log.ids.size(), static_cast<std::size_t>(kTasks));
    EXPECT_EQ(group.Threads(), static_cast<std::size_t>(kTasks));
  }
}

// A throwing task neither ends its thread nor keeps Wait waiting, and its captures are gone
// by the time Wait returns.
TEST(TaskGroup, ThrowingTaskReleasesCapturesAndKeepsItsThread) {
  TaskGroup group(1min);
  ThreadLog log;
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(group.Spawn([&log, held] {
    log.Note();
    throw std::runtime_error("task failed");
  }));
  group.Wait();
  EXPECT_EQ(held.use_count(), 1);
  std::atomic<bool> ran = false;
  ASSERT_TRUE(group.Spawn([&] {
    log.Note();
    ran = true;
  }));
  group.Wait();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(log.ids.size(), 1u);
}

// The exception is logged with its text and the stack, so it does not vanish unseen.
TEST(TaskGroup, EscapedExceptionIsLoggedWithItsStack) {
  fg::testing::LogCapture capture("runtime");
  TaskGroup group(1min);
  ASSERT_TRUE(group.Spawn([] { throw std::runtime_error("task failed on purpose"); }));
  group.Wait();
  ASSERT_TRUE(capture.appender().WaitFor("Task ended by an exception: task failed on purpose"));
  EXPECT_TRUE(capture.Contains("\"stacktrace\""));
}

// A capped group refuses a task beyond its cap at once, without running it, and takes one again
// as soon as a running task has ended.
TEST(TaskGroup, CappedGroupRefusesTasksBeyondItsCapAtOnce) {
  TaskGroup group(1min, 2);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto blocked = [&] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return open; });
  };
  ASSERT_TRUE(group.Start(blocked));
  ASSERT_TRUE(group.Start(blocked));
  std::atomic<bool> ran = false;
  Status third = group.Start([&] { ran = true; });
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(kErrTaskLimit));
  EXPECT_EQ(third.error().Message(), "task limit of 2 reached");
  EXPECT_FALSE(group.Spawn([&] { ran = true; }));
  EXPECT_EQ(group.Running(), 2u);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  group.Wait();
  EXPECT_FALSE(ran.load());
  ASSERT_TRUE(group.Start([&] { ran = true; }));
  group.Wait();
  EXPECT_TRUE(ran.load());
}

// Tasks that start tasks: Wait covers those started while it waits.
TEST(TaskGroup, WaitCoversTasksStartedByTasks) {
  TaskGroup group(1min);
  std::atomic<int> ran = 0;
  std::function<void(int)> chain = [&](int left) {
    ++ran;
    if (left > 0) {
      EXPECT_TRUE(group.Spawn([&, left] { chain(left - 1); }));
    }
  };
  ASSERT_TRUE(group.Spawn([&] { chain(19); }));
  group.Wait();
  EXPECT_EQ(ran.load(), 20);
}

// An idle thread exits after its idle time; the group then starts a new one.
TEST(TaskGroup, IdleThreadExitsAfterIdleTime) {
  TaskGroup group(20ms);
  ThreadLog log;
  ASSERT_TRUE(group.Spawn([&] { log.Note(); }));
  group.Wait();
  ASSERT_TRUE(WaitUntil([&] { return group.Threads() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return !ThreadAlive(log.tids.at(0)); }));
  std::atomic<bool> ran = false;
  ASSERT_TRUE(group.Spawn([&] { ran = true; }));
  group.Wait();
  EXPECT_TRUE(ran.load());
}

// Handing a task to a thread whose idle time runs out at that moment loses nothing: with no
// idle time at all, every hand-off races the thread's exit.
TEST(TaskGroup, HandOffRacingIdleExitLosesNoTask) {
  constexpr int kTasks = 2000;
  std::atomic<int> ran = 0;
  {
    TaskGroup group(0ms);
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(group.Spawn([&] { ++ran; }));
      if (i % 8 == 0) std::this_thread::yield();
    }
    group.Wait();
    EXPECT_EQ(ran.load(), kTasks);
  }
  EXPECT_EQ(ran.load(), kTasks);
}

// The group's end waits for a running task, and ends idle threads at once rather than after
// their idle time (an hour here).
TEST(TaskGroup, DestructionWaitsForTasksAndEndsIdleThreads) {
  auto group = std::make_unique<TaskGroup>(1h);
  ThreadLog log;
  {
    // Three at once, so three threads are left idle.
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    for (int j = 0; j < 3; ++j) {
      ASSERT_TRUE(group->Spawn([&] {
        log.Note();
        std::unique_lock lk(mu);
        ++started;
        cv.notify_all();
        cv.wait_for(lk, 10s, [&] { return started == 3; });
      }));
    }
    group->Wait();
  }
  ASSERT_EQ(group->Threads(), 3u);

  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<bool> taskEnded = false;
  ASSERT_TRUE(group->Spawn([&] {
    log.Note();
    std::unique_lock lk(gateMu);
    gateCv.wait_for(lk, 10s, [&] { return open; });
    lk.unlock();
    taskEnded = true;
  }));
  std::atomic<bool> destroying = false;
  auto destroyed = std::async(std::launch::async, [&] {
    destroying = true;
    group.reset();
    return taskEnded.load();
  });
  ASSERT_TRUE(WaitUntil([&] { return destroying.load(); }));
  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(destroyed.get()) << "the group ended before its task";
  for (pid_t tid : log.tids) EXPECT_TRUE(WaitUntil([&] { return !ThreadAlive(tid); })) << tid;
}

}  // namespace
}  // namespace fg::ipc::detail
