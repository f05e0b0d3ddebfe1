// The worker table over real pieces: the real reaper and supervisor, plain processes that run as
// nobody, and the scheduler with its work monitor. Pinned functions reach "Initialized" when they
// report it, time out, fail to start three times or get killed beyond their restart limit;
// on-demand work makes the scheduler reserve one worker per tick.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base64.h"
#include "commons/clock.h"
#include "config/config.h"
#include "group/model/model.h"
#include "logging/file_appender.h"
#include "scheduler/monitor.h"
#include "scheduler/scheduler.h"
#include "worker/factory.h"
#include "worker/manager.h"
#include "worker/manager_fakes.h"
#include "worker/plain_process.h"
#include "worker/plain_process_fixture.h"
#include "worker/reservation.h"

namespace fg::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plaintest::Installation;
using plaintest::kNobody;
using plaintest::ReadFile;
using plaintest::WaitUntil;

const std::string kPinned = "zrn:zanth:lumo:eu-north-1:150987654321:function:pinned:1";
const std::string kSystem = "zrn:zanth:lumo:eu-north-1:150987654321:function:system:1";
const std::string kOnDemand = "zrn:zanth:lumo:eu-north-1:150987654321:function:ondemand:1";

// Gone: the reaper collected it, so not even a zombie is left.
bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class WorkerIntegrationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    sched_.reset();  // the scheduler holds the table; it stops first
    if (manager_) {
      manager_->TearDown();
      EXPECT_TRUE(WaitForWorkerTasks(*manager_, 30s));
      drain_.request_stop();
      drain_ = {};
      manager_.reset();
    }
  }

  // A function that runs the shell script as nobody in the open work directory.
  registry::FunctionConfig function(const std::string& zrn, bool pinned, int32_t priority, int64_t initTimeoutMs,
                                    const std::string& script) {
    registry::FunctionConfig c;
    c.FunctionZrn = zrn;
    c.Pinned = pinned;
    c.Priority = priority;
    c.Executable = "/bin/sh";
    c.Args = {"/bin/sh", "-c", script};
    c.Variables = {{"PATH", "/usr/bin:/bin"}};
    c.LogGroupName = "integration";
    c.NearlogComponentType = "Lumo";
    c.WorkingDir = workDir;
    c.LifeCycle.InitializationTimeout = initTimeoutMs;
    c.LifeCycle.DestructionTimeout = 500;
    c.Execution.IsolationMode = registry::kNoContainer;
    c.Execution.RunAs = registry::RunAs{kNobody, kNobody, {kNobody}};
    return c;
  }

  // Leaves its pid and its authorization header in the work directory, then waits to be ended:
  // what a function does before it reports its initialisation.
  std::string reportingScript() const {
    return "printf %s \"$ZANTH_CONTAINER_AUTHORIZATION_TOKEN\" > " + workDir + "/token.$$.tmp && mv " + workDir +
           "/token.$$.tmp " + workDir + "/token.$$; exec sleep 1000";
  }
  std::string sleepScript() const { return "exec sleep 1000"; }

  WorkerManager& manager() {
    if (!manager_) {
      WorkerManagerDeps deps;
      deps.registry = registry_;
      deps.processFactory = factory_;
      deps.reaper = reaper_;
      deps.lifecycleStop = [this](const Error& e) {
        std::lock_guard lk(mu_);
        stops_.push_back(e);
      };
      deps.dirs = inst.lib();
      deps.maxConcurrentLimit = 10;
      deps.lruSize = 10;
      auto m = NewWorkerManager(std::move(deps));
      EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
      manager_ = *m;
      EXPECT_TRUE(manager_->SetUp());
      // New workers are announced for the table's whole life; the work manager reads them.
      drain_ = std::jthread([ch = manager_->StartingWorkerChannel(), this](std::stop_token st) {
        while (auto id = ch->Recv(st)) {
          std::lock_guard lk(mu_);
          announced_.push_back(*id);
        }
      });
    }
    return *manager_;
  }

  ReserveWorkerResult reserve(const std::string& zrn) {
    auto r = manager().ReserveWorker(zrn)->RecvFor(30s);
    EXPECT_TRUE(r.has_value()) << "no reservation result";
    return r.value_or(ReserveWorkerResult{});
  }

  std::vector<std::string> announced() {
    std::lock_guard lk(mu_);
    return announced_;
  }
  // The announcements once n have been read: the reader records each a moment after the table
  // sent it.
  std::vector<std::string> announced(std::size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return announced().size() >= n; }, 20s)) << "fewer than " << n << " announcements";
    return announced();
  }
  std::vector<Error> stops() {
    std::lock_guard lk(mu_);
    return stops_;
  }

  // The pid of the worker's current process; 0 while it has none.
  int pidOf(const std::string& workerId) {
    auto w = std::dynamic_pointer_cast<DefaultWorkerProxy>(manager().GetWorker(workerId));
    if (!w) return 0;
    auto [pid, err] = w->pid();
    return err ? 0 : pid;
  }

  // The worker the token in the file "token.<pid>" belongs to, as the IPC service finds it
  // from the authorization header a function sends.
  std::optional<std::string> workerOfReport(int pid) {
    const std::string header = ReadFile(workDir + "/token." + std::to_string(pid));
    const std::string prefix = "Basic ";
    if (!header.starts_with(prefix)) return std::nullopt;
    auto token = commons::Base64Decode(header.substr(prefix.size()));
    if (!token) return std::nullopt;
    return manager().IsAuthenticated(*token);
  }

  // The pids of the processes that left a report.
  std::vector<int> reporters() {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(workDir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("token.") && !name.ends_with(".tmp")) out.push_back(std::stoi(name.substr(6)));
    }
    return out;
  }

  Installation inst;
  std::string workDir = inst.openDir("work");
  std::string logDir = inst.openDir("logs");
  std::shared_ptr<testing::FakeRegistry> registry_ = std::make_shared<testing::FakeRegistry>();
  std::shared_ptr<process::Reaper> reaper_ = process::NewReaper({.tick = 5ms});
  Nearlog::AppenderMaker fileAppenders_ = [this](const group::model::GroupConfig&, const std::string& name,
                                                 const std::string&) -> Result<std::shared_ptr<logging::LogAppender>> {
    auto a = logging::NewFileLogAppender(logDir + "/" + name + ".log");
    if (!a) return Fail(a.error());
    return std::shared_ptr<logging::LogAppender>(*a);
  };
  std::shared_ptr<WorkerProcessFactory> factory_ = NewPlainProcessFactory(PlainProcessFactoryDeps{
      .region = "eu-north-1",
      .group = std::make_shared<group::model::GroupConfig>(),
      .reaper = reaper_,
      .dirs = inst.lib(),
      .process = WorkerProcessDeps{.appenderMaker = fileAppenders_,
                                   .daemonEnvLookup = [](const std::string&) -> std::optional<std::string> {
                                     return std::nullopt;
                                   },
                                   .daemonPort = plaintest::kDaemonPort}});
  std::shared_ptr<WorkerManager> manager_;
  commons::FakeClock schedClock_;
  std::shared_ptr<scheduler::Scheduler> sched_;
  std::mutex mu_;
  std::vector<Error> stops_;
  std::vector<std::string> announced_;
  std::jthread drain_;
};

TEST_F(WorkerIntegrationTest, PinnedWorkerIsInitializedWhenItReportsIt) {
  registry_->Put(function(kPinned, true, 1, 10000, reportingScript()));
  auto pending = manager().ReserveWorker(kPinned);

  // The function's report reaches the table the way the IPC service passes it on: its token
  // names the worker.
  std::vector<int> pids;
  ASSERT_TRUE(WaitUntil([&] { return !(pids = reporters()).empty(); }, 20s)) << "the function never ran";
  ASSERT_EQ(pids.size(), 1u);
  const auto workerId = workerOfReport(pids[0]);
  ASSERT_TRUE(workerId.has_value()) << "the function's token belongs to no worker";
  EXPECT_EQ(pidOf(*workerId), pids[0]);
  ASSERT_FALSE(pending->TryRecv().has_value()) << "settled before the function reported";
  ASSERT_TRUE(manager().MarkWorkerInitialized(*workerId, true, ""));

  auto r = pending->RecvFor(20s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->Error) << r->Error->Message();
  EXPECT_EQ(r->WorkerProxy->WorkerId(), *workerId);
  EXPECT_EQ(r->WorkerProxy->State(), WorkerState::Initialized);
  EXPECT_EQ(manager().IsWorkerInitialized(*workerId).value_or(false), true);
  EXPECT_FALSE(processGone(pids[0]));
}

TEST_F(WorkerIntegrationTest, InitializationTimeoutReleasesTheWorker) {
  // Long enough for the function to have run on a slow (sanitizer) build before it is ended.
  registry_->Put(function(kPinned, true, 1, 3000, reportingScript()));
  auto r = reserve(kPinned);

  ASSERT_TRUE(r.Error.has_value()) << "a worker that never reported was reserved";
  EXPECT_TRUE(IsInitializationError(*r.Error));
  const auto ids = announced(1);
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  EXPECT_EQ(r.Error->Message(),
            "worker with " + id + " failed to initialize with reason initialization timed out for worker " + id);
  EXPECT_EQ(r.WorkerProxy, nullptr);
  EXPECT_TRUE(manager().ListWorkers().empty());
  // Its process ran and was ended.
  const auto pids = reporters();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return processGone(pids[0]); }, 20s)) << "the timed-out function still runs";
}

TEST_F(WorkerIntegrationTest, ProgramThatCannotStartFailsAfterThreeAttempts) {
  // The working directory is missing, so every start of the init fails. With an
  // initialisation time-out the failed start must still settle the wait at once: waiting it out
  // would end in an initialisation error instead.
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  std::vector<long> fdsAfter;
  for (int64_t initTimeout : {0, 5000}) {
    SCOPED_TRACE(initTimeout);
    auto c = function(kPinned, true, 1, initTimeout, sleepScript());
    c.WorkingDir = inst.root() + "/no-such-dir";
    registry_->Put(c);
    const auto before = announced().size();
    auto r = reserve(kPinned);

    ASSERT_TRUE(r.Error.has_value());
    const auto ids = announced(before + kStartAttempts);
    ASSERT_EQ(ids.size(), before + kStartAttempts) << "one table entry per attempt";
    const std::string id = ids.back();
    for (auto i = before; i < ids.size(); ++i) EXPECT_EQ(ids[i], id) << "every attempt uses the one worker id";
    EXPECT_EQ(r.Error->Message(),
              "unable to start worker " + kPinned + "[" + id + "]: its process did not start in 3 attempts");
    EXPECT_FALSE(IsInitializationError(*r.Error));
    EXPECT_TRUE(manager().ListWorkers().empty());
    if (!fdsAfter.empty()) {
      // Failed starts release their log pipes instead of leaking them on every attempt.
      EXPECT_TRUE(WaitUntil([&] { return openFds() <= fdsAfter[0]; }, 20s)) << openFds() << " > " << fdsAfter[0];
    }
    fdsAfter.push_back(openFds());
  }
}

TEST_F(WorkerIntegrationTest, KilledSystemWorkerRestartsUpToItsLimitThenStopsTheRuntime) {
  // The function waits for its initialisation report, which the test gives for every start: a
  // worker killed while its start is still unsettled would end that start with an
  // initialisation error instead, so each kill below hits a settled worker.
  registry_->Put(function(kSystem, true, 0, 10000, sleepScript()));
  auto pending = manager().ReserveWorker(kSystem);
  std::string id;
  ASSERT_TRUE(WaitUntil([&] {
    auto ids = announced();
    if (ids.empty()) return false;
    id = ids.back();
    return true;
  }, 20s));
  auto initialize = [&] {
    return WaitUntil([&] {
      auto w = manager().GetWorker(id);
      if (!w) return false;
      if (w->State() == WorkerState::Starting) (void)manager().MarkWorkerInitialized(id, true, "");
      return w->State() == WorkerState::Initialized;
    }, 20s);
  };
  ASSERT_TRUE(initialize());
  auto r = pending->RecvFor(20s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->Error) << r->Error->Message();

  const int limit = RestartLimit(RestartReason::Killed, registry_->GetConfiguration(kSystem).value()).value();
  ASSERT_EQ(limit, 3);
  int pid = 0;
  ASSERT_TRUE(WaitUntil([&] { return (pid = pidOf(id)) > 1; }, 20s));
  for (int kill = 1; kill <= limit; ++kill) {
    SCOPED_TRACE(kill);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int next = 0;
    ASSERT_TRUE(WaitUntil([&] { return (next = pidOf(id)) > 1 && next != pid; }, 20s))
        << "the worker was not restarted under its id";
    EXPECT_TRUE(WaitUntil([&] { return processGone(pid); }, 20s));
    pid = next;
    ASSERT_TRUE(initialize()) << "the restarted worker did not settle";
    EXPECT_TRUE(stops().empty());
  }

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !stops().empty(); }, 20s)) << "the runtime was not stopped";
  const auto s = stops();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(IsWorkerRestartLimit(s[0]));
  EXPECT_EQ(s[0].Message(), "Reached limit for restarting function " + kSystem + ", restart reason: Killed");
  EXPECT_TRUE(manager().ListWorkers().empty());
  EXPECT_TRUE(WaitUntil([&] { return processGone(pid); }, 20s));
  // One announcement for the first start and one per restart.
  EXPECT_EQ(announced(1 + limit), std::vector<std::string>(1 + limit, id));
}

TEST_F(WorkerIntegrationTest, SchedulerReservesOneOnDemandWorkerPerTick) {
  const auto config = std::make_shared<const registry::FunctionConfig>(
      function(kOnDemand, false, 1, 0, sleepScript()));
  registry_->Put(*config);
  auto monitor = scheduler::NewMonitor();
  manager();
  constexpr auto kPeriod = 100ms;
  sched_ = scheduler::New(scheduler::SchedDeps{.workers = scheduler::NewWorkerPool(manager_),
                                               .monitor = monitor,
                                               .clock = &schedClock_,
                                               .schedulingFrequency = static_cast<int32_t>(kPeriod.count())});

  constexpr int kItems = 3;
  for (int i = 0; i < kItems; ++i) {
    auto item = std::make_shared<WorkItem>();
    item->FuncZrn = kOnDemand;
    item->InvocationId = "invocation-" + std::to_string(i);
    item->InvocationType = std::string(kInvocationEvent);
    item->FunctionConfig = config;
    item->CreatedTime = commons::RealClock().WallNow();
    monitor->ReportPutWork(item);
  }

  auto workers = [&] { return manager().ListWorkers(); };
  EXPECT_TRUE(workers().empty()) << "a worker was reserved before any tick";
  // Each tick adds one worker until the workers match the waiting items; later ticks add none.
  for (int tick = 1; tick <= kItems + 2; ++tick) {
    SCOPED_TRACE(tick);
    const auto passes = sched_->Passes();
    schedClock_.Advance(kPeriod);
    ASSERT_TRUE(sched_->WaitForPasses(passes + 1, 20s));
    EXPECT_EQ(workers().size(), static_cast<std::size_t>(std::min(tick, kItems)));
  }

  // Each is a real process of the function, started as nobody.
  for (const auto& w : workers()) {
    EXPECT_EQ(w->FunctionZrn(), kOnDemand);
    EXPECT_EQ(w->State(), WorkerState::Starting);
    int pid = 0;
    ASSERT_TRUE(WaitUntil([&] { return (pid = pidOf(w->WorkerId())) > 1; }, 20s));
    EXPECT_TRUE(WaitUntil([&] {
      return ReadFile("/proc/" + std::to_string(pid) + "/status").find("Uid:\t65534\t65534\t65534\t65534") !=
             std::string::npos;
    }, 20s));
  }

  // Work taken by a worker no longer calls for one; more waiting work does again.
  ASSERT_NE(monitor->ReportGetWork(kOnDemand), nullptr);
  auto extra = std::make_shared<WorkItem>();
  extra->FuncZrn = kOnDemand;
  extra->FunctionConfig = config;
  monitor->ReportPutWork(extra);
  monitor->ReportPutWork(extra);
  const auto passes = sched_->Passes();
  schedClock_.Advance(kPeriod);
  ASSERT_TRUE(sched_->WaitForPasses(passes + 1, 20s));
  EXPECT_EQ(workers().size(), static_cast<std::size_t>(kItems + 1));
}

}  // namespace
}  // namespace fg::worker
