// The one task group: threads are reused only when the group has idle time, capped only when the
// group is made with a cap (beyond which a task is refused at once), refused starts are errors,
// escaped exceptions are reported and end only their task, every task sees the group's stop, and
// all threads are gone once the group is.
#include "commons/task_group.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/task_report.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::commons {
namespace {

using namespace std::chrono_literals;
using fg::testing::WaitUntil;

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

// A group that reuses its threads for a minute: long enough that no thread idles out in a test.
TaskGroup::Options Reusing(std::size_t maxTasks = 0) { return TaskGroup::Options{.maxTasks = maxTasks, .idleTime = 1min}; }

// What a group reported, through a report of the test's own.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  TaskGroup::Report report() {
    return [this](const std::string& message, const std::string& stack) {
      std::lock_guard lk(mu);
      got.emplace_back(message, stack);
    };
  }
  std::vector<std::pair<std::string, std::string>> Got() {
    std::lock_guard lk(mu);
    return got;
  }
};

// Beyond any address space: the system refuses the thread.
constexpr std::size_t kImpossibleStack = std::size_t{1} << (sizeof(std::size_t) * 8 - 2);

// A task that ends before the next starts finds the previous task's thread waiting for it.
TEST(TaskGroup, SequentialTasksReuseOneThread) {
  TaskGroup group(Reusing());
  ThreadLog log;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(group.Start("", [&](std::stop_token) { log.Note(); }));
    group.Wait();
  }
  EXPECT_EQ(log.ids.size(), 1u);
  EXPECT_EQ(group.Threads(), 1u);
  EXPECT_EQ(group.Running(), 0u);
}

// The calling thread's name, as the kernel keeps it.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A thread carries its task's name (the group's when the task has none; a leading "the " dropped,
// cut to the kernel's 15 bytes), and a reused thread takes the name of each task it runs.
TEST(TaskGroup, ThreadsAreNamedAfterTheirTasks) {
  TaskGroup group(TaskGroup::Options{.name = "the pruner", .idleTime = 1min});
  const struct {
    std::string what, want;
  } cases[] = {
      {"the log writer", "log writer"},
      {"", "pruner"},
      {"telemetry configuration", "telemetry confi"},
      {"scheduler", "scheduler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    ASSERT_TRUE(group.Start(c.what, [&](std::stop_token) { got = ThreadName(); }));
    group.Wait();
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(group.Threads(), 1u);
}

// Without idle time every task gets a fresh thread, which ends with it: work that changes its
// thread never hands that thread on.
TEST(TaskGroup, WithoutIdleTimeEveryTaskHasAThreadOfItsOwn) {
  TaskGroup group;
  ThreadLog log;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(group.Start("", [&](std::stop_token) { log.Note(); }));
    group.Wait();
  }
  EXPECT_EQ(log.ids.size(), 20u);
  EXPECT_TRUE(WaitUntil([&] { return group.Threads() == 0; }));
  for (pid_t tid : log.tids) EXPECT_TRUE(WaitUntil([&] { return !ThreadAlive(tid); })) << tid;
}

// Every task gets a thread however many block at once: each of 64 waits until all 64 have
// started. A second round runs on the threads the first one left idle.
TEST(TaskGroup, BlockingTasksAreNeverCapped) {
  constexpr int kTasks = 64;
  TaskGroup group(Reusing());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> sawAll = 0;
    ThreadLog log;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(group.Start("", [&](std::stop_token) {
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
  Reports reports;
  TaskGroup group(TaskGroup::Options{.idleTime = 1min, .report = reports.report()});
  ThreadLog log;
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(group.Start("", [&log, held](std::stop_token) {
    log.Note();
    throw std::runtime_error("task failed");
  }));
  group.Wait();
  EXPECT_EQ(held.use_count(), 1);
  std::atomic<bool> ran = false;
  ASSERT_TRUE(group.Start("", [&](std::stop_token) {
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
  TaskGroup group(TaskGroup::Options{.idleTime = 1min, .report = logging::TaskReport(capture.logger())});
  ASSERT_TRUE(group.Start("", [](std::stop_token) { throw std::runtime_error("task failed on purpose"); }));
  group.Wait();
  ASSERT_TRUE(capture.appender().WaitFor("Task ended by an exception: task failed on purpose"));
  EXPECT_TRUE(capture.Contains("\"stacktrace\""));
}

// The report names the task (or else the group), describes the exception with its type, and
// holds the stack; only that task ends.
TEST(TaskGroup, AnEscapedExceptionEndsOnlyThatTaskAndIsReportedWithItsName) {
  Reports reports;
  TaskGroup group(TaskGroup::Options{.name = "the test group", .report = reports.report()});
  std::atomic<bool> otherRan = false;
  ASSERT_TRUE(group.Start("the test loop", [](std::stop_token) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(group.Start("", [](std::stop_token) { throw 42; }));
  ASSERT_TRUE(group.Start("another", [&](std::stop_token) { otherRan = true; }));
  group.Wait();
  EXPECT_TRUE(otherRan.load());
  auto got = reports.Got();
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0].first, "Task ended by an exception: the test group: exception of type int");
  EXPECT_EQ(got[1].first, "Task ended by an exception: the test loop: boom (std::runtime_error)");
  for (const auto& [message, stack] : got) EXPECT_FALSE(stack.empty()) << message;
}

// A capped group refuses a task beyond its cap at once, without running it, and takes one again
// as soon as a running task has ended.
TEST(TaskGroup, CappedGroupRefusesTasksBeyondItsCapAtOnce) {
  TaskGroup group(Reusing(2));
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto blocked = [&](std::stop_token) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return open; });
  };
  ASSERT_TRUE(group.Start("", blocked));
  ASSERT_TRUE(group.Start("", blocked));
  std::atomic<bool> ran = false;
  Status third = group.Start("", [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(kErrTaskLimit));
  EXPECT_EQ(third.error().Message(), "task limit of 2 reached");
  EXPECT_FALSE(group.Start("", [&](std::stop_token) { ran = true; }));
  EXPECT_EQ(group.Running(), 2u);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  group.Wait();
  EXPECT_FALSE(ran.load());
  ASSERT_TRUE(group.Start("", [&](std::stop_token) { ran = true; }));
  group.Wait();
  EXPECT_TRUE(ran.load());
}

// A thread the system refuses is an error naming what it was for, and the task does not run;
// the group stays usable.
TEST(TaskGroup, ARefusedThreadIsAnErrorAndTheTaskDoesNotRun) {
  TaskGroup group(TaskGroup::Options{.name = "the test group", .stackSize = kImpossibleStack});
  std::atomic<bool> ran = false;
  Status started = group.Start("the test loop", [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Message().starts_with("unable to start a thread for the test loop: "))
      << started.error().Message();
  Status unnamed = group.Start("", [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().Message().starts_with("unable to start a thread for the test group: "))
      << unnamed.error().Message();
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(group.Threads(), 0u);
  group.Wait();
  EXPECT_FALSE(ran.load());
}

// Where no thread can be had, StartOrRun runs the task on the caller, with the group's token.
TEST(TaskGroup, StartOrRunRunsTheTaskHereWhenNoThreadCanBeHad) {
  TaskGroup refusing(TaskGroup::Options{.stackSize = kImpossibleStack});
  const pid_t caller = KernelTid();
  pid_t ranOn = 0;
  refusing.StartOrRun("", [&](std::stop_token) { ranOn = KernelTid(); });
  EXPECT_EQ(ranOn, caller);

  TaskGroup group;
  std::atomic<pid_t> elsewhere = 0;
  group.StartOrRun("", [&](std::stop_token) { elsewhere = KernelTid(); });
  group.Wait();
  EXPECT_NE(elsewhere.load(), 0);
  EXPECT_NE(elsewhere.load(), caller);
}

// Stop reaches every running task through its token, and a task started after it; the group's
// end waits for them and joins their threads.
TEST(TaskGroup, StopReachesEveryTaskAndTheEndJoinsThem) {
  auto group = std::make_unique<TaskGroup>();
  ThreadLog log;
  std::atomic<int> stopped = 0;
  auto waitForStop = [&](std::stop_token st) {
    log.Note();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, st, 10s, [] { return false; }), st.stop_requested()) ++stopped;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group->Start("", waitForStop));
  ASSERT_TRUE(WaitUntil([&] { return group->Running() == 3; }));
  EXPECT_FALSE(group->StopRequested());
  group->Stop();
  EXPECT_TRUE(group->StopRequested());
  group->Wait();
  EXPECT_EQ(stopped.load(), 3);

  std::atomic<bool> bornStopped = false;
  ASSERT_TRUE(group->Start("", [&](std::stop_token st) { bornStopped = st.stop_requested(); }));
  group->Wait();
  EXPECT_TRUE(bornStopped.load());

  // The end stops what still runs and joins it.
  auto other = std::make_unique<TaskGroup>();
  ASSERT_TRUE(other->Start("", waitForStop));
  ASSERT_TRUE(WaitUntil([&] { return other->Running() == 1; }));
  fg::testing::FinishesWithin([&] { other.reset(); });
  EXPECT_EQ(stopped.load(), 4);
  group.reset();
  for (pid_t tid : log.tids) EXPECT_TRUE(WaitUntil([&] { return !ThreadAlive(tid); })) << tid;
}

// Tasks that start tasks: Wait covers those started while it waits.
TEST(TaskGroup, WaitCoversTasksStartedByTasks) {
  TaskGroup group(Reusing());
  std::atomic<int> ran = 0;
  std::function<void(int)> chain = [&](int left) {
    ++ran;
    if (left > 0) {
      EXPECT_TRUE(group.Start("", [&, left](std::stop_token) { chain(left - 1); }));
    }
  };
  ASSERT_TRUE(group.Start("", [&](std::stop_token) { chain(19); }));
  group.Wait();
  EXPECT_EQ(ran.load(), 20);
}

// A task that waits for its group waits for the others, never for itself; WaitFor gives up at
// its time.
TEST(TaskGroup, ATaskWaitingForItsGroupWaitsForTheOthers) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(group.Start("", [released](std::stop_token) { released.wait(); }));
  EXPECT_FALSE(group.WaitFor(10ms));
  std::atomic<bool> othersDone = false;
  ASSERT_TRUE(group.Start("", [&](std::stop_token) {
    EXPECT_FALSE(group.WaitFor(10ms));  // the first still runs
    release.set_value();
    group.Wait();
    othersDone = true;
  }));
  fg::testing::FinishesWithin([&] { group.Wait(); });
  EXPECT_TRUE(othersDone.load());
  EXPECT_TRUE(group.WaitFor(0ms));
}

// A task that holds the last reference to its group's owner may end the group on its own
// thread: the others are waited for, and the task itself runs to its end.
TEST(TaskGroup, AGroupEndedByItsOwnTaskWaitsForTheOthersAndLetsThatTaskFinish) {
  struct Owner {
    TaskGroup tasks{TaskGroup::Options{.idleTime = 1min}};
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> otherEnded = false;
  std::atomic<bool> finished = false;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::promise<void> dropped;
  std::shared_future<void> ownerDropped = dropped.get_future().share();
  ASSERT_TRUE(owner->tasks.Start("", [&, started](std::stop_token st) {
    started.wait();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, st, 10s, [] { return false; });
    otherEnded = true;
  }));
  ASSERT_TRUE(owner->tasks.Start("", [&, ownerDropped, held = owner](std::stop_token) mutable {
    go.set_value();
    ownerDropped.wait();
    held.reset();  // the last reference: the group ends here, on its own thread
    finished = true;
  }));
  owner.reset();
  dropped.set_value();
  EXPECT_TRUE(WaitUntil([&] { return finished.load(); }));
  EXPECT_TRUE(otherEnded.load());
}

// A forked child has none of the group's threads: waiting for them, and the group's end, return
// at once there instead of waiting for tasks that will never end.
TEST(TaskGroup, InAForkedChildWaitsAndTheEndReturnAtOnce) {
  auto group = std::make_unique<TaskGroup>(Reusing());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(group->Start("", [released](std::stop_token) { released.wait(); }));
  const std::string report = fg::testing::InChild([&] {
    if (!group->WaitFor(1h)) return std::string("WaitFor timed out");
    group->Wait();
    group.reset();
    return std::string();
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(group->Running(), 1u);
  release.set_value();
  group->Wait();
}

// An idle thread exits after its idle time; the group then starts a new one.
TEST(TaskGroup, IdleThreadExitsAfterIdleTime) {
  TaskGroup group(TaskGroup::Options{.idleTime = 20ms});
  ThreadLog log;
  ASSERT_TRUE(group.Start("", [&](std::stop_token) { log.Note(); }));
  group.Wait();
  ASSERT_TRUE(WaitUntil([&] { return group.Threads() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return !ThreadAlive(log.tids.at(0)); }));
  std::atomic<bool> ran = false;
  ASSERT_TRUE(group.Start("", [&](std::stop_token) { ran = true; }));
  group.Wait();
  EXPECT_TRUE(ran.load());
}

// Handing a task to a thread whose idle time runs out at that moment loses nothing: with an
// idle time of a microsecond, every hand-off races the thread's exit.
TEST(TaskGroup, HandOffRacingIdleExitLosesNoTask) {
  constexpr int kTasks = 2000;
  std::atomic<int> ran = 0;
  {
    TaskGroup group(TaskGroup::Options{.idleTime = 1us});
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(group.Start("", [&](std::stop_token) { ++ran; }));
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
  auto group = std::make_unique<TaskGroup>(TaskGroup::Options{.idleTime = 1h});
  ThreadLog log;
  {
    // Three at once, so three threads are left idle.
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    for (int j = 0; j < 3; ++j) {
      ASSERT_TRUE(group->Start("", [&](std::stop_token) {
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
  ASSERT_TRUE(group->Start("", [&](std::stop_token) {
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
}  // namespace fg::commons
