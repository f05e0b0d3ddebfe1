// A host that refuses new threads (a function that used up the pids, a busy system) makes a
// worker start, a supervision, a release or a process wait fail or go on without its own thread;
// it never ends the daemon. Each check runs in a forked child inside a pids cgroup whose limit
// the child lowers and raises, so that thread starts are refused exactly when the check says.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/in_child.h"
#include "worker/manager_fakes.h"
#include "worker/plain_process.h"

namespace fg::worker::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPinned = "zrn:zanth:lumo:eu-west-1:1:function:pinned:1";
const std::string kOnDemand = "zrn:zanth:lumo:eu-west-1:1:function:ondemand:1";

// A pids cgroup of its own. The child moves itself in; refuse() then makes every new thread
// fail as a host out of pids does (the clone is refused with EAGAIN), allow() lifts that.
class ThreadLimit {
 public:
  ThreadLimit() {
    static std::atomic<int> counter{0};
    const fs::path root = "/sys/fs/cgroup/pids";
    if (!fs::exists(root / "cgroup.procs")) return;
    const fs::path dir = root / fmt::format("fg-thread-refusal-{}-{}", ::getpid(), counter++);
    std::error_code ec;
    if (fs::create_directory(dir, ec) && !ec) dir_ = dir;
  }
  ~ThreadLimit() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

  bool usable() const { return !dir_.empty(); }
  bool enter() const { return write("cgroup.procs", std::to_string(::getpid())); }
  bool refuse() const { return write("pids.max", "1"); }
  bool allow() const { return write("pids.max", "max"); }

 private:
  bool write(const std::string& file, const std::string& value) const {
    std::ofstream f(dir_ / file);
    f << value;
    f.flush();
    return bool(f);
  }
  fs::path dir_;
};

// What a child found wrong, one line each.
struct Report {
  std::string text;
  void check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

class ThreadRefusalTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (!limit_.usable()) GTEST_SKIP() << "no pids cgroup to limit threads with";
  }
  // Runs body in a child that sits in the limited cgroup, with threads still allowed.
  void expectInChild(const std::function<void(Report&)>& body) {
    const std::string report = fg::testing::InChild([&] {
      Report r;
      if (!limit_.enter()) return std::string("could not enter the pids cgroup");
      // Whatever escapes ends the child here, not in the test runner's copy.
      try {
        body(r);
      } catch (const std::exception& e) {
        r.check(false, std::string("exception: ") + e.what());
      } catch (...) {
        r.check(false, "exception");
      }
      return r.text;
    });
    EXPECT_EQ(report, "");
  }

  ThreadLimit limit_;
};

TEST_F(ThreadRefusalTest, AReservationWithoutAThreadIsRefused) {
  registry_->Put(Function(kOnDemand, false));
  expectInChild([&](Report& r) {
    manager();
    r.check(limit_.refuse(), "could not limit threads");
    auto refused = manager().ReserveWorker(kOnDemand)->Recv();
    r.check(refused && refused->Error &&
                refused->Error->Message().starts_with("unable to reserve worker " + kOnDemand + "["),
            "refused: " + (refused ? ErrorText(refused->Error) : std::string("no result")));
    r.check(processes_->made().empty(), "a process was made");

    r.check(limit_.allow(), "could not lift the limit");
    auto ok = manager().ReserveWorker(kOnDemand)->Recv();
    r.check(ok && !ok->Error, "allowed: " + (ok ? ErrorText(ok->Error) : std::string("no result")));
  });
}

// The supervisor cannot start the worker's supervising task: the process is stopped rather than
// left running unseen, the start counts as failed, and the pinned reservation tries again after
// its wait, this time with threads to spare.
TEST_F(ThreadRefusalTest, AWorkerThatCannotBeSupervisedIsStoppedAndStartedAgain) {
  registry_->Put(Function(kPinned, true, 1, 0));
  commons::Chan<int> gate(1);
  processes_->pushBehaviour(kPinned, {.startGate = &gate});
  expectInChild([&](Report& r) {
    manager();
    auto q = manager().ReserveWorker(kPinned);
    std::shared_ptr<FakeProcess> first;
    r.check(eventually([&] {
              auto m = processes_->made();
              if (!m.empty()) first = m[0].process;
              return first && first->startEntered();
            }),
            "the first start did not begin");
    if (!first) return;
    r.check(limit_.refuse(), "could not limit threads");
    gate.Send(1);

    r.check(clock_.BlockUntil(1), "the reservation does not wait for its next attempt");
    r.check(first->signals() == std::vector<int>{SIGTERM}, "the unsupervised process was not stopped");
    r.check(processes_->made().size() == 1, "the next attempt did not wait");
    r.check(limit_.allow(), "could not lift the limit");
    clock_.Advance(100ms);

    auto got = q->Recv();
    r.check(got && !got->Error, "reservation: " + (got ? ErrorText(got->Error) : std::string("no result")));
    if (!got || got->Error) return;
    const auto made = processes_->made();
    r.check(made.size() == 2 && made[1].workerId == made[0].workerId, "not started again under its id");
    r.check(manager().ListWorkers().size() == 1, "the table does not hold exactly the new worker");
    r.check(!manager().IsAuthenticated(made[0].token) && manager().IsAuthenticated(made.back().token),
            "tokens not in step with the processes");
    r.check(recorded(got->WorkerProxy->WorkerId()), "the new worker was not recorded");
  });
}

TEST_F(ThreadRefusalTest, TearDownReleasesWorkersWithoutThreads) {
  for (int i = 0; i < 2; ++i) registry_->Put(Function(fmt::format("{}-{}", kPinned, i), true, 1, 0));
  expectInChild([&](Report& r) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto w = reserveOk(fmt::format("{}-{}", kPinned, i));
      if (!w) return r.check(false, "no worker to release");
      ids.push_back(w->WorkerId());
      r.check(recorded(ids.back()), "a worker was not recorded");
    }
    r.check(limit_.refuse(), "could not limit threads");
    manager().TearDown();
    r.check(manager().ListWorkers().empty(), "workers left in the table");
    for (const auto& id : ids) r.check(processes_->processOf(id)->destroyCalls() == 1, "not destroyed: " + id);
  });
}

// A process for destroyProcess: it ends on SIGKILL, and on SIGTERM unless it ignores that; once
// ended every signal finds it finished, as the reaper's watch reports it.
class EndingProcess final : public WorkerProcess {
 public:
  explicit EndingProcess(bool ignoreTerm) : ignoreTerm_(ignoreTerm) {}
  commons::ErrorAggregator cleanup() override {
    ++cleanups;
    return {};
  }
  Status destroy() override { return Ok(); }
  std::string getToken() const override { return "token"; }
  std::pair<int, std::optional<Error>> pid() const override { return {3999999, std::nullopt}; }
  Status signal(int sig) override {
    signals.push_back(sig);
    if (ended_) return Fail(Error("process already finished").WithErrno(ESRCH));
    if (sig == SIGKILL || (sig == SIGTERM && !ignoreTerm_)) {
      ended_ = true;
      struct rusage usage {};
      exit_.TrySend(process::ProcessState(3999999, sig, usage));
    }
    return Ok();
  }
  Result<int> start(const OnSpawned&) override { return 3999999; }
  std::pair<std::optional<process::ProcessState>, std::optional<Error>> wait() override {
    ++waits;
    return {exit_.Recv(), std::nullopt};
  }

  std::vector<int> signals;
  int waits = 0;
  int cleanups = 0;

 private:
  const bool ignoreTerm_;
  bool ended_ = false;
  process::ExitChan exit_{1};
};

TEST_F(ThreadRefusalTest, DestroyWaitsForTheEndWithoutATaskOfItsOwn) {
  struct Case {
    bool ignoreTerm;
    int lastSignal;
  };
  for (const Case c : {Case{false, SIGTERM}, Case{true, SIGKILL}}) {
    SCOPED_TRACE(c.ignoreTerm);
    expectInChild([&](Report& r) {
      auto p = std::make_shared<EndingProcess>(c.ignoreTerm);
      commons::TaskGroup tasks;
      r.check(limit_.refuse(), "could not limit threads");
      auto st = destroyProcess(p, 50ms, tasks);
      r.check(bool(st), "destroy: " + (st ? std::string() : st.error().Message()));
      const auto it = std::find(p->signals.begin(), p->signals.end(), c.lastSignal);
      r.check(it != p->signals.end(), fmt::format("no signal {}", c.lastSignal));
      r.check(c.ignoreTerm || std::find(p->signals.begin(), p->signals.end(), SIGKILL) == p->signals.end(),
              "killed although it ended on SIGTERM");
      r.check(p->waits == 1, fmt::format("its end was collected {} times", p->waits));
      r.check(p->cleanups >= 1, "not cleaned up");
    });
  }
}

}  // namespace
}  // namespace fg::worker::testing
