// The reaper, with real children where exits matter and the fake clock where ticks matter.
#include "process/reaper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "process/spawner.h"
#include "process/shell_options.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::process {
namespace {

using namespace std::chrono_literals;
using commons::FakeClock;

// Blocks until the child has ended, leaving it for the reaper to collect.
void awaitEnded(int pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << pid;
}

using scripts::Shell;

// Runs one tick of a reaper on a fake clock: the fake clock runs the tick's collection inside
// Advance, so it is over when Advance returns.
void tick(FakeClock& clock) {
  ASSERT_EQ(clock.PendingTimers(), 1u) << "the reaper's tick is not set";
  clock.Advance(200ms);
}

TEST(ProcessState, TextForms) {
  const struct {
    int status;
    const char* text;
    bool exited;
    bool success;
  } cases[] = {
      {0x0000, "exit status 0", true, true},
      {0x0100, "exit status 1", true, false},
      {0x7f00, "exit status 127", true, false},
      {9, "signal: killed", false, false},
      {15, "signal: terminated", false, false},
      {0x89, "signal: killed (core dumped)", false, false},
      {0x0586, "signal: aborted (core dumped)", false, false},
      {0x137f, "stop signal: stopped (signal)", false, false},
      {0x057f, "stop signal: trace/breakpoint trap", false, false},
      {(3 << 16) | 0x057f, "stop signal: trace/breakpoint trap (trap 3)", false, false},
      {0xffff, "continued", false, false},
  };
  for (const auto& c : cases) {
    const ProcessState s(42, c.status, rusage{});
    EXPECT_EQ(s.String(), c.text) << c.status;
    EXPECT_EQ(s.Exited(), c.exited) << c.status;
    EXPECT_EQ(s.Success(), c.success) << c.status;
  }
  EXPECT_EQ(ProcessStateText(nullptr), "<nil>");
}

TEST(Reaper, HundredChildrenExitingAtOnceAreAllDeliveredInOneTick) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  std::vector<std::pair<int, std::shared_ptr<ExitChan>>> children;
  for (int i = 0; i < 100; ++i) {
    std::shared_ptr<ExitChan> q;
    auto c = Spawn(*reaper, Shell("exit " + std::to_string(i % 7)), [&](int pid) { q = reaper->waitChannel(pid); });
    ASSERT_TRUE(c) << c.error().Message();
    children.emplace_back(c->Pid, q);
  }
  for (auto& [pid, q] : children) awaitEnded(pid);

  tick(clock);
  int i = 0;
  for (auto& [pid, q] : children) {
    auto s = q->TryRecv();
    ASSERT_TRUE(s) << "child " << i << " not delivered";
    EXPECT_EQ(s->Pid(), pid);
    EXPECT_EQ(s->ExitCode(), i % 7);
    EXPECT_TRUE(q->Closed());
    ++i;
  }
}

TEST(Reaper, ChildDyingInsideItsStartIsReportedToEveryRegisteredQueue) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  std::shared_ptr<ExitChan> supervisorQueue;
  SpawnOptions o;
  o.Path = "/nonexistent/program";
  o.Args = {"program"};
  int childPid = 0;
  auto c = Spawn(*reaper, o, [&](int pid) {
    childPid = pid;
    supervisorQueue = reaper->waitChannel(pid);
  });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "start /nonexistent/program: No such file or directory");
  ASSERT_GT(childPid, 1);
  awaitEnded(childPid);
  tick(clock);
  auto s = supervisorQueue->TryRecv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(), "exit status 127");
}

TEST(Reaper, ImmediateExitsRacingAFastLoopAreNeverLost) {
  // A real clock ticking every millisecond: the loop collects as eagerly as it can while
  // children that end at once are started, and still every exit reaches its queues.
  auto reaper = NewReaper({.tick = 1ms});
  for (int i = 0; i < 50; ++i) {
    std::shared_ptr<ExitChan> second;
    SpawnOptions o;
    o.Path = "/bin/true";
    o.Args = {"true"};
    auto c = Spawn(*reaper, o, [&](int pid) { second = reaper->waitChannel(pid); });
    ASSERT_TRUE(c) << c.error().Message();
    auto first = c->Watch->Channel();
    auto a = first->RecvFor(10s);
    auto b = second->RecvFor(10s);
    ASSERT_TRUE(a && b) << "exit of child " << i << " lost";
    EXPECT_TRUE(a->Success());
    EXPECT_EQ(b->Pid(), c->Pid);
  }
}

TEST(ExitChan, CallsBackOnceWhenTheExitArrivesOrAtOnceWhenItIsThere) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  std::shared_ptr<ExitChan> q;
  auto c = Spawn(*reaper, Shell("exit 5"), [&](int pid) { q = reaper->waitChannel(pid); });
  ASSERT_TRUE(c) << c.error().Message();
  // Called on the reaper's thread, it takes the exit there; the later close calls nobody.
  std::mutex mu;
  std::vector<std::optional<ProcessState>> seen;
  q->OnReady([&] {
    std::lock_guard lk(mu);
    seen.push_back(q->TryRecv());
  });
  awaitEnded(c->Pid);
  tick(clock);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(seen[0]->ExitCode(), 5);
  }
  EXPECT_TRUE(q->Closed());

  // Asked for after the exit (or a bare close): called at once, on the caller's thread.
  const struct {
    const char* name;
    bool value;
  } cases[] = {{"exit queued", true}, {"closed empty", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ExitChan late(1);
    if (k.value) late.TrySend(ProcessState(7, 0, rusage{}));
    late.Close();
    int calls = 0;
    std::optional<ProcessState> got;
    late.OnReady([&] {
      ++calls;
      got = late.TryRecv();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.has_value(), k.value);
  }
}

TEST(Reaper, PauseHoldsBackCollectionUntilTheLastResume) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  SpawnOptions o;
  o.Path = "/bin/true";
  o.Args = {"true"};
  auto c = Spawn(*reaper, o);
  ASSERT_TRUE(c);
  auto q = c->Watch->Channel();
  awaitEnded(c->Pid);

  reaper->pause();
  reaper->pause();  // pauses nest
  clock.Advance(200ms);  // the tick finds the pause held
  reaper->resume();
  clock.Advance(0ms);
  EXPECT_FALSE(q->TryRecv()) << "collected while paused";
  reaper->resume();
  // The last resume asks for the missed tick's collection at once, not a tick later.
  clock.Advance(0ms);
  ASSERT_TRUE(q->TryRecv());
}

TEST(Reaper, ExitOfAnUnregisteredChildIsDroppedSilently) {
  fg::testing::LogCapture cap("runtime");
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  awaitEnded(pid);
  tick(clock);
  // Collected (no longer our child) and nothing said about it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(cap.Contains("Reap process."));
}

TEST(Reaper, WaitFailuresAreLoggedAndTheLoopGoesOn) {
  fg::testing::LogCapture cap("runtime");
  FakeClock clock;
  std::mutex mu;
  std::deque<WaitResult> script = {{.err = EINVAL}, {.pid = 4242, .status = 0x0200}, {.pid = 0}, {.err = ECHILD}};
  auto reaper = NewReaper({.clock = &clock, .waitFunc = [&] {
                             std::lock_guard lk(mu);
                             if (script.empty()) return WaitResult{.err = ECHILD};
                             WaitResult r = script.front();
                             script.pop_front();
                             return r;
                           }});
  reaper->pause();
  auto q = reaper->waitChannel(4242);
  reaper->resume();
  tick(clock);
  EXPECT_TRUE(cap.Contains("Encountered an error while waiting on child process."));
  EXPECT_TRUE(cap.Contains("Invalid argument"));
  EXPECT_FALSE(q->TryRecv()) << "the failing wait ends its tick";
  tick(clock);
  auto s = q->TryRecv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(), "exit status 2");
  EXPECT_TRUE(cap.Contains("Reap process."));
}

TEST(Reaper, EndStopsTheTicks) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  EXPECT_EQ(clock.PendingTimers(), 1u);
  reaper->End();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The ticks run on the clock's timer thread: a reaper holds no thread of its own.
TEST(Reaper, HoldsNoThreadOfItsOwn) {
  fg::testing::StartClockThread();
  const std::size_t before = fg::testing::ThreadCount();
  auto reaper = NewReaper({.tick = 1ms});
  SpawnOptions o;
  o.Path = "/bin/true";
  o.Args = {"true"};
  auto c = Spawn(*reaper, o);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Watch->Channel()->RecvFor(10s));
  EXPECT_EQ(fg::testing::ThreadCount(), before);
}

TEST(ChildWatch, SignalsOnlyUntilTheExitIsCollected) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  auto c = Spawn(*reaper, Shell("exec sleep 30"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Watch->Signal(SIGTERM));
  awaitEnded(c->Pid);
  // Ended but not collected: the pid is still this child, a signal is harmless and allowed.
  EXPECT_TRUE(c->Watch->Signal(0));
  tick(clock);
  ASSERT_TRUE(c->Watch->Exited());
  EXPECT_EQ(c->Watch->State()->String(), "signal: terminated");
  // Collected: the pid may belong to anyone now.
  auto s = c->Watch->Signal(SIGKILL);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "process already finished");
  EXPECT_EQ(s.error().Errno(), ESRCH);
  // A late receiver still learns the exit.
  auto late = c->Watch->Channel()->TryRecv();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Pid(), c->Pid);
}

TEST(ChildWatch, RefusesAPidThatIsNotAChild) {
  FakeClock clock;
  auto reaper = NewReaper({.clock = &clock});
  reaper->pause();
  auto w = reaper->watch(1);  // init is nobody's child here
  reaper->resume();
  auto s = w->Signal(0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "process already finished");
}

}  // namespace
}  // namespace fg::process
