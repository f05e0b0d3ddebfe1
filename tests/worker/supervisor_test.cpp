// The supervisor, with fake exits where the paths of a worker's end matter and a real child
// collected through the reaper.
#include "worker/supervisor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "process/reaper.h"
#include "process/spawner.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::worker {
namespace {

using namespace std::chrono_literals;
using commons::FakeClock;
using process::ExitChan;
using process::ProcessState;

// Blocks until the child has ended, leaving it for the reaper to collect.
void awaitEnded(int pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << pid;
}

// Runs one tick of a reaper on a fake clock (see the reaper's tests): over when Advance returns.
void tick(FakeClock& clock) { clock.Advance(200ms); }

// Records the supervisor's calls; each answers with the error a test sets.
class FakeWorkers final : public SupervisedWorkers {
 public:
  Status ReleaseWorker(const std::string& id) override {
    std::lock_guard lk(mu);
    calls.push_back("release " + id);
    if (releaseError) return Fail(*releaseError);
    return Ok();
  }
  Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& id, const std::string& zrn,
                                                     RestartReason reason) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(mu);
      calls.push_back(fmt::format("restart {} {} {}", id, zrn, RestartReasonText(reason)));
      hook = onRestart;
    }
    if (hook) hook(id);
    std::lock_guard lk(mu);
    if (!restartErrors.empty()) {
      auto next = restartErrors.front();
      restartErrors.erase(restartErrors.begin());
      if (next) return Fail(*next);
      return std::shared_ptr<WorkerProxy>();
    }
    if (restartError) return Fail(*restartError);
    return std::shared_ptr<WorkerProxy>();
  }
  std::stop_token Closing() override {
    std::lock_guard lk(mu);
    return closing.get_token();
  }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<Error> releaseError;
  std::optional<Error> restartError;
  // The outcomes of the next restarts, in order (none: success), before restartError.
  std::vector<std::optional<Error>> restartErrors;
  std::stop_source closing;
  // Runs inside each restart, outside the lock (a restart that takes long).
  std::function<void(const std::string&)> onRestart;
};

std::shared_ptr<WorkerProcessInfo> record(std::string id, bool pinned, int priority, int32_t memorySize = 0) {
  auto info = std::make_shared<WorkerProcessInfo>();
  info->FunctionZrn = "zrn:fn:" + id;
  info->WorkerId = id;
  info->Pid = 4242;
  info->Config.FunctionZrn = info->FunctionZrn;
  info->Config.Pinned = pinned;
  info->Config.Priority = priority;
  info->Config.MemorySize = memorySize;
  return info;
}

process::ProcessState exitWith(int status, long maxRssKiB = 1000) {
  rusage ru{};
  ru.ru_maxrss = maxRssKiB;
  return process::ProcessState(4242, status, ru);
}

struct Events {
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::string> stops;
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
  std::vector<std::string> Stops() {
    std::lock_guard lk(mu);
    return stops;
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { makeSupervisor(); }
  void TearDown() override { sup.reset(); }

  // Delivers the exit and waits until the supervising task has handled it completely: a
  // supervisor's destruction waits for its tasks, and one holding its exit goes on to the end.
  void exitAndSettle(const std::shared_ptr<process::ExitChan>& q, const process::ProcessState& s) {
    q->TrySend(s);
    q->Close();
    sup.reset();
    makeSupervisor();
  }

  void makeSupervisor() {
    SupervisorDeps deps;
    deps.lifecycleStop = [this](const Error& e) {
      std::lock_guard lk(events.mu);
      events.stops.push_back(e.Message());
    };
    deps.sendTelemetryEvent = [this](std::string_view ns, std::string_view metric) {
      std::lock_guard lk(events.mu);
      events.sent.push_back(std::string(metric) + " " + std::string(ns));
    };
    deps.startPeakKiB = [this] { return startPeakKiB.load(); };
    deps.clock = &clock;
    sup = NewSupervisor(workers, std::move(deps));
  }

  fg::testing::LogCapture cap{"runtime"};
  // The waits between the retries of a failed restart.
  FakeClock clock;
  // The peak a worker's process carries from its start (the daemon's, in the daemon).
  std::atomic<int64_t> startPeakKiB{500};
  FakeWorkers workers;
  Events events;
  std::unique_ptr<Supervisor> sup;
};

TEST_F(SupervisorTest, RegistrationNeedsARecordAndDeregistrationAKnownWorker) {
  auto s = sup->Register(nullptr, std::make_shared<process::ExitChan>(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unable to register due to invalid worker info");
  auto d = sup->Deregister("w-unknown");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "unable to deregister non-existent process w-unknown");
}

TEST_F(SupervisorTest, ExpectedExitIsOnlyLogged) {
  auto q = std::make_shared<process::ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w1", true, 0), q));
  ASSERT_TRUE(sup->Deregister("w1"));
  q->TrySend(exitWith(9));
  q->Close();
  ASSERT_TRUE(cap.appender().WaitFor("Clean up worker information."));
  EXPECT_TRUE(cap.Contains("Worker Max Memory Usage (KB)."));
  EXPECT_FALSE(cap.Contains("ungracefully"));
  EXPECT_TRUE(workers.Calls().empty());
}

TEST_F(SupervisorTest, UnexpectedExitsTakeThePathOfTheirFunction) {
  const struct {
    const char* name;
    bool pinned;
    int priority;
    std::optional<Error> releaseError, restartError;
    std::vector<std::string> calls;
    const char* line;  // expected extra line, if any
    bool lifecycleStopped;
  } cases[] = {
      {"pinned user restarted", true, 5, {}, {}, {"release w", "restart w zrn:fn:w Killed"}, nullptr, false},
      {"pinned user restart refused", true, 5, {}, Error("boom"), {"release w", "restart w zrn:fn:w Killed"},
       "Failed to restart pinned lumo.", false},
      {"pinned system past its limit", true, 0, {}, WorkerRestartLimit("zrn:fn:w", RestartReason::Killed),
       {"release w", "restart w zrn:fn:w Killed"}, "Failed to restart system worker.", true},
      {"pinned system release failed", true, 0, Error("no release"), {}, {"release w"},
       "Failed to restart system worker.", true},
      {"on-demand released only", false, 5, {}, {}, {"release w"}, nullptr, false},
      {"on-demand release failed", false, 5, Error("no release"), {}, {"release w"}, "Failed to release worker.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workers.calls.clear();
    workers.releaseError = c.releaseError;
    workers.restartError = c.restartError;
    events.sent.clear();
    events.stops.clear();
    cap.appender().Clear();

    auto q = std::make_shared<process::ExitChan>(1);
    ASSERT_TRUE(sup->Register(record("w", c.pinned, c.priority), q));
    exitAndSettle(q, exitWith(0x0300));
    EXPECT_EQ(workers.Calls(), c.calls);
    EXPECT_TRUE(cap.Contains("Worker is ungracefully killed."));
    EXPECT_TRUE(cap.Contains(R"("state": "exit status 3")"));
    if (c.line) {
      EXPECT_TRUE(cap.Contains(c.line));
    }
    const bool failed = c.releaseError.has_value() || c.restartError.has_value();
    std::vector<std::string> wantSent = {"LumoUngracefullyKilled zrn:fn:w"};
    if (failed && c.pinned) wantSent.push_back("LumoError zrn:fn:w");
    EXPECT_EQ(events.Sent(), wantSent);
    EXPECT_EQ(!events.Stops().empty(), c.lifecycleStopped);
    if (c.lifecycleStopped && c.restartError) {
      EXPECT_EQ(events.Stops().front(), "Reached limit for restarting function zrn:fn:w, restart reason: Killed");
    }
  }
}

TEST_F(SupervisorTest, MemoryAtTheLimitIsReportedAsExhausted) {
  auto q = std::make_shared<process::ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w", false, 5, 65536), q));
  ASSERT_TRUE(sup->Deregister("w"));
  q->TrySend(exitWith(0, 65536));
  q->Close();
  ASSERT_TRUE(cap.appender().WaitFor("Clean up worker information."));
  EXPECT_TRUE(cap.Contains(R"(Worker consumed all allocated memory! Memory Usage (KB).	{"workerId": "w", "funcZrn": "zrn:fn:w", "memSize": 65536, "memUsed": 65536})"));
  EXPECT_EQ(events.Sent(), std::vector<std::string>{"LumoOutOfMemory zrn:fn:w"});

  auto q2 = std::make_shared<process::ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w2", false, 5, 65536), q2));
  ASSERT_TRUE(sup->Deregister("w2"));
  q2->TrySend(exitWith(0, 100));
  q2->Close();
  ASSERT_TRUE(cap.appender().WaitFor(R"(Worker Memory Usage (KB).	{"workerId": "w2")"));
}

// A figure no larger than the peak a worker's process starts with (the daemon's) is not the
// worker's own: it is reported as an upper bound and never as a limit reached.
TEST_F(SupervisorTest, MemoryUpToTheDaemonsPeakIsNotTheWorkersOwn) {
  const struct {
    int32_t memSize;
    long used;
    const char* line;
    bool exhausted;
  } cases[] = {
      {16384, 50000, R"(Worker Memory Usage (KB).	{"workerId": "w", "funcZrn": "zrn:fn:w", "memSize": 16384, "memUsedAtMost": 50000})", false},
      {16384, 40000, R"(Worker Memory Usage (KB).	{"workerId": "w", "funcZrn": "zrn:fn:w", "memSize": 16384, "memUsedAtMost": 40000})", false},
      {0, 50000, R"(Worker Max Memory Usage (KB).	{"workerId": "w", "funcZrn": "zrn:fn:w", "memUsedAtMost": 50000})", false},
      {16384, 50001, R"(Worker consumed all allocated memory! Memory Usage (KB).	{"workerId": "w", "funcZrn": "zrn:fn:w", "memSize": 16384, "memUsed": 50001})", true},
      {65536, 50001, R"(Worker Memory Usage (KB).	{"workerId": "w", "funcZrn": "zrn:fn:w", "memSize": 65536, "memUsed": 50001})", false},
  };
  startPeakKiB = 50000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    events.sent.clear();
    cap.appender().Clear();
    auto q = std::make_shared<process::ExitChan>(1);
    ASSERT_TRUE(sup->Register(record("w", false, 5, c.memSize), q));
    ASSERT_TRUE(sup->Deregister("w"));
    exitAndSettle(q, exitWith(0, c.used));
    EXPECT_TRUE(cap.Contains(c.line)) << ::testing::PrintToString(cap.Lines());
    EXPECT_EQ(events.Sent(), c.exhausted ? std::vector<std::string>{"LumoOutOfMemory zrn:fn:w"}
                                         : std::vector<std::string>{});
  }
}

TEST_F(SupervisorTest, OldTaskDoesNotClearTheEntryOfItsSuccessor) {
  auto q1 = std::make_shared<process::ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w", true, 5), q1));
  ASSERT_TRUE(sup->Deregister("w"));
  // A restart under the same worker id registers before the old exit is handled.
  auto q2 = std::make_shared<process::ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w", true, 5), q2));
  q1->TrySend(exitWith(9));
  q1->Close();
  ASSERT_TRUE(cap.appender().WaitFor("Clean up worker information."));
  // The successor is still supervised: its exit counts as unexpected.
  exitAndSettle(q2, exitWith(9));
  EXPECT_EQ(workers.Calls(), (std::vector<std::string>{"release w", "restart w zrn:fn:w Killed"}));
}

// How many captured lines hold the text.
long countOf(const fg::testing::LogCapture& cap, std::string_view text) {
  const auto lines = cap.Lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(SupervisorTest, ManyExitsAtOnceAreEachHandledOnceAndTheSupervisorsEndWaitsForThem) {
  // Exits from several threads at once, the supervisor destroyed as soon as they are in: every
  // one is handled, once; odd workers ended unexpectedly, even ones were deregistered.
  constexpr int kWorkers = 64;
  std::vector<std::shared_ptr<ExitChan>> qs;
  for (int i = 0; i < kWorkers; ++i) {
    qs.push_back(std::make_shared<ExitChan>(1));
    ASSERT_TRUE(sup->Register(record(fmt::format("w{}", i), false, 5), qs.back()));
    if (i % 2 == 0) {
      ASSERT_TRUE(sup->Deregister(fmt::format("w{}", i)));
    }
  }
  auto late = std::make_shared<ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("late", false, 5), late));
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < kWorkers; i += 4) {
          qs[i]->TrySend(exitWith(9));
          qs[i]->Close();
        }
      });
    }
  }
  sup.reset();
  // Gone: an exit now finds nobody, and nothing breaks.
  late->TrySend(exitWith(9));
  late->Close();
  makeSupervisor();

  std::vector<std::string> want;
  for (int i = 1; i < kWorkers; i += 2) want.push_back(fmt::format("release w{}", i));
  auto calls = workers.Calls();
  std::sort(calls.begin(), calls.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls, want);
  EXPECT_EQ(countOf(cap, "Clean up worker information."), kWorkers);
  EXPECT_EQ(countOf(cap, "Worker is ungracefully killed."), kWorkers / 2);
}

TEST_F(SupervisorTest, ExitsRacingRegistrationOrFollowingDeregistrationAreHandledOnce) {
  enum class When { BeforeRegister, DuringRegister, AfterDeregister };
  const struct {
    const char* name;
    When when;
    bool expected;
  } cases[] = {
      {"already in the queue at registration", When::BeforeRegister, false},
      {"delivered while registering", When::DuringRegister, false},
      {"right after deregistration", When::AfterDeregister, true},
  };
  constexpr int kRounds = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workers.calls.clear();
    cap.appender().Clear();
    std::vector<std::string> want;
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = fmt::format("w{}", i);
      auto q = std::make_shared<ExitChan>(1);
      auto deliver = [q] {
        q->TrySend(exitWith(9));
        q->Close();
      };
      if (c.when == When::BeforeRegister) deliver();
      std::jthread racer;
      if (c.when == When::DuringRegister) racer = std::jthread(deliver);
      ASSERT_TRUE(sup->Register(record(id, false, 5), q));
      if (c.when == When::AfterDeregister) {
        ASSERT_TRUE(sup->Deregister(id));
        deliver();
      }
      if (!c.expected) want.push_back("release " + id);
    }
    sup.reset();
    makeSupervisor();
    auto calls = workers.Calls();
    std::sort(calls.begin(), calls.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want);
    EXPECT_EQ(countOf(cap, "Clean up worker information."), kRounds);
  }
}

TEST_F(SupervisorTest, ARestartThatTakesLongAndFailsHoldsUpNoOtherExit) {
  commons::Chan<int> entered(1);
  commons::Chan<int> gate(1);
  struct Open {
    commons::Chan<int>& g;
    ~Open() { g.Close(); }
  } open{gate};  // a failing check must not leave the restart waiting
  workers.restartError = Error("boom");
  workers.onRestart = [&](const std::string&) {
    entered.TrySend(1);
    gate.Recv();
  };
  auto slow = std::make_shared<ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("slow", true, 5), slow));
  auto other = std::make_shared<ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("other", false, 5), other));

  slow->TrySend(exitWith(9));
  slow->Close();
  ASSERT_TRUE(entered.RecvFor(10s));
  other->TrySend(exitWith(9));
  other->Close();
  ASSERT_TRUE(cap.appender().WaitFor(R"(Clean up worker information.	{"workerId": "other"})"));
  EXPECT_FALSE(cap.Contains("Failed to restart pinned lumo."));

  gate.Close();
  sup.reset();
  makeSupervisor();
  EXPECT_TRUE(cap.Contains(R"(Failed to restart pinned lumo.	{"workerId": "slow", "funcZrn": "zrn:fn:slow", "errorString": "boom"})"));
  auto sent = events.Sent();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"LumoError zrn:fn:slow", "LumoUngracefullyKilled zrn:fn:other",
                                            "LumoUngracefullyKilled zrn:fn:slow"}));
}

// A pinned user function whose restart fails is tried again, 1 s and then 2 s later ..., until
// it runs; what says that someone else has the worker now, or that the table is closed, ends
// the retries.
TEST_F(SupervisorTest, AFailedRestartOfAPinnedUserFunctionIsTriedAgainUntilItRuns) {
  const struct {
    const char* name;
    std::vector<std::optional<Error>> outcomes;
    bool closeDuringTheFirstWait;
    std::size_t restarts;
    bool runs;
  } cases[] = {
      {"fails twice, then runs", {Error("boom"), Error("boom"), std::nullopt}, false, 3, true},
      {"the table closes", {Error("boom"), Error("closed").Tagged(kWorkersNotAllowed)}, false, 2, false},
      {"another release has it", {Error::Wrap("release", WorkerGone("w"))}, false, 1, false},
      {"its process outlived the release",
       {Error("process 7 did not stop").Tagged(kWorkerOutlivedRelease)}, false, 1, false},
      {"the table closes during the wait", {Error("boom")}, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workers.calls.clear();
    workers.restartErrors = c.outcomes;
    workers.restartError = Error("boom again");  // beyond the listed outcomes
    workers.closing = std::stop_source();
    cap.appender().Clear();
    auto restarts = [&] {
      auto calls = workers.Calls();
      return std::size_t(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.starts_with("restart"); }));
    };

    auto q = std::make_shared<process::ExitChan>(1);
    ASSERT_TRUE(sup->Register(record("w", true, 5), q));
    q->TrySend(exitWith(9));
    q->Close();
    for (std::size_t retry = 1; retry < c.restarts || c.closeDuringTheFirstWait; ++retry) {
      ASSERT_TRUE(clock.BlockUntil(1));
      ASSERT_EQ(restarts(), retry);
      if (c.closeDuringTheFirstWait) {
        workers.closing.request_stop();
        break;
      }
      // Not a moment before its time.
      clock.Advance(RestartRetryDelay(static_cast<int>(retry)) - 1ms);
      EXPECT_EQ(clock.Sleepers(), 1u);
      clock.Advance(1ms);
    }
    if (c.runs) {
      ASSERT_TRUE(cap.appender().WaitFor(R"(Restarted pinned lumo after failed restarts.	{"workerId": "w", "funcZrn": "zrn:fn:w", "retries": 2})"));
    } else {
      ASSERT_TRUE(fg::testing::WaitUntil([&] { return restarts() == c.restarts && clock.Sleepers() == 0; }));
    }
    sup.reset();  // ends a retry still waiting: none should be
    makeSupervisor();
    EXPECT_EQ(restarts(), c.restarts);
    EXPECT_EQ(countOf(cap, "Failed to restart pinned lumo."), static_cast<long>(c.restarts - (c.runs ? 1 : 0)));
    EXPECT_EQ(c.runs, cap.Contains("Restarted pinned lumo after failed restarts."));
  }
  EXPECT_EQ(RestartRetryDelay(1), 1s);
  EXPECT_EQ(RestartRetryDelay(3), 4s);
  EXPECT_EQ(RestartRetryDelay(7), 60s);
  EXPECT_EQ(RestartRetryDelay(100), 60s);
}

// A release that gave up on a process hands its exit back to the supervisor, unless the exit
// has already come.
TEST_F(SupervisorTest, AReinstatedWorkersExitIsUnexpectedAgain) {
  auto q = std::make_shared<process::ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w", true, 5), q));
  ASSERT_TRUE(sup->Deregister("w"));
  EXPECT_TRUE(sup->Reinstate("w"));
  exitAndSettle(q, exitWith(9));
  EXPECT_EQ(workers.Calls(), (std::vector<std::string>{"release w", "restart w zrn:fn:w Killed"}));

  workers.calls.clear();
  auto q2 = std::make_shared<process::ExitChan>(1);
  ASSERT_TRUE(sup->Register(record("w2", true, 5), q2));
  ASSERT_TRUE(sup->Deregister("w2"));
  q2->TrySend(exitWith(9));
  q2->Close();
  ASSERT_TRUE(cap.appender().WaitFor(R"(Clean up worker information.	{"workerId": "w2"})"));
  EXPECT_FALSE(sup->Reinstate("w2")) << "its end came: the release can finish";
  EXPECT_FALSE(sup->Reinstate("never-registered"));
  EXPECT_TRUE(workers.Calls().empty());
}

TEST_F(SupervisorTest, SupervisesARealProcessThroughTheReaper) {
  FakeClock clock;
  auto reaper = process::NewReaper({.clock = &clock});
  std::shared_ptr<process::ExitChan> q;
  process::SpawnOptions o;
  o.Path = "/bin/sh";
  o.Args = {"sh", "-c", "exit 4"};
  o.Env = {"PATH=/usr/bin:/bin"};
  auto c = process::Spawn(*reaper, o, [&](int pid) { q = reaper->waitChannel(pid); });
  ASSERT_TRUE(c);
  ASSERT_TRUE(sup->Register(record("w", false, 5), q));
  awaitEnded(c->Pid);
  tick(clock);
  ASSERT_TRUE(cap.appender().WaitFor(R"("state": "exit status 4")"));
  ASSERT_TRUE(cap.appender().WaitFor("Clean up worker information."));
}

// Real children started as the daemon starts its workers, judged against this process's own
// peak: a small program is never taken for one that used all its memory, however large this
// process has grown, and one that really uses more than its limit (and more than this process
// ever held) is.
TEST(SupervisorMemory, RealChildrenAreJudgedByTheirOwnMemory) {
  // This process's peak, raised well above the limit below.
  constexpr std::size_t kGrown = 48u << 20;
  std::vector<char> ballast(kGrown, 'x');
  ASSERT_EQ(ballast[kGrown - 1], 'x');
  rusage self{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &self), 0);
  const long ownPeakKiB = self.ru_maxrss;

  fg::testing::LogCapture cap{"runtime"};
  FakeWorkers workers;
  auto sup = NewSupervisor(workers, SupervisorDeps{});
  FakeClock clock;
  auto reaper = process::NewReaper({.clock = &clock});
  const auto runChild = [&](const std::string& id, std::vector<std::string> args) {
    std::shared_ptr<process::ExitChan> q;
    process::SpawnOptions o;
    o.Path = args.front();
    o.Args = std::move(args);
    o.Env = {"PATH=/usr/bin:/bin"};
    auto c = process::Spawn(*reaper, o, [&](int pid) { q = reaper->waitChannel(pid); });
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(sup->Register(record(id, false, 5, 16384), q));
    ASSERT_TRUE(sup->Deregister(id));
    awaitEnded(c->Pid);
    tick(clock);
    ASSERT_TRUE(cap.appender().WaitFor(fmt::format(R"(Clean up worker information.	{{"workerId": "{}"}})", id)));
  };

  runChild("small", {"/bin/true"});
  EXPECT_TRUE(cap.Contains(R"(Worker Memory Usage (KB).	{"workerId": "small")")) << ::testing::PrintToString(cap.Lines());
  EXPECT_FALSE(cap.Contains("Worker consumed all allocated memory!"));

  // Writes twice this process's peak, so its own peak lies above anything it started with.
  const long bytes = ownPeakKiB * 1024 * 2;
  runChild("large", {"/usr/bin/python3", "-c", fmt::format("b = b'x' * {}; print(len(b))", bytes)});
  EXPECT_TRUE(cap.Contains(R"(Worker consumed all allocated memory! Memory Usage (KB).	{"workerId": "large")"))
      << ::testing::PrintToString(cap.Lines());
}

}  // namespace
}  // namespace fg::worker
