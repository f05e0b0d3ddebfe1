#pragma once
// Fakes for the worker table's tests: a registry of hand-made function records, a reaper that
// delivers exits when a test (or a fake process) says so, processes that never fork (made through
// the shared fake factory), and a hold that stops a task where it logs a given line. Time is a
// FakeClock: a fake process that ignores SIGTERM sleeps its destruction time-out on it before it
// is killed.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "commons/chan.h"
#include "commons/clock.h"
#include "config/config.h"
#include "dir/dir_library.h"
#include "logging/logging.h"
#include "process/reaper.h"
#include "registry/registry.h"
#include "support/fake_registry.h"
#include "support/fake_worker_factory.h"
#include "support/temp_dir.h"
#include "worker/manager.h"
#include "worker/manager_internal.h"
#include "worker/worker_model.h"

namespace fg::worker::testing {

using fg::testing::TempDir;

using FakeRegistry = fg::testing::FakeRegistry;

// Collects exits only while nobody holds its pause, as the real loop does.
class FakeReaper final : public process::Reaper {
 public:
  void End() override {}
  void pause() override {
    mu_.lock_shared();
    ++pauses_;
    ++held_;
  }
  void resume() override {
    --held_;
    mu_.unlock_shared();
  }
  std::shared_ptr<process::ExitChan> waitChannel(int pid) override {
    auto q = std::make_shared<process::ExitChan>(1);
    std::lock_guard lk(requestsMu_);
    requests_[pid].push_back(q);
    return q;
  }
  std::shared_ptr<process::ChildWatch> watch(int) override { return nullptr; }

  // Delivers an exit with the wait status to every queue registered for the pid; waits while
  // the reaper is paused. False when nobody asked for the pid.
  bool deliver(int pid, int status) {
    std::unique_lock lk(mu_);
    std::vector<std::shared_ptr<process::ExitChan>> qs;
    {
      std::lock_guard rl(requestsMu_);
      auto it = requests_.find(pid);
      if (it == requests_.end()) return false;
      qs = std::move(it->second);
      requests_.erase(it);
    }
    struct rusage usage {};
    for (auto& q : qs) {
      q->TrySend(process::ProcessState(pid, status, usage));
      q->Close();
    }
    return true;
  }
  int pauses() const { return pauses_; }
  // Pauses held right now.
  int held() const { return held_; }

 private:
  std::shared_mutex mu_;
  std::atomic<int> pauses_{0};
  std::atomic<int> held_{0};
  std::mutex requestsMu_;
  std::unordered_map<int, std::vector<std::shared_ptr<process::ExitChan>>> requests_;
};

// How a fake process behaves.
struct FakeBehaviour {
  bool failStart = false;       // start fails (no child)
  bool failAfterSpawn = false;  // the child is made, then a post-start step fails and it is killed
  bool ignoreTerm = false;   // only SIGKILL ends it
  commons::Chan<int>* startGate = nullptr;  // start waits for a value (or close) here first
  // The first this many destroys give up with "process <pid> did not stop": the process goes on
  // (its end not yet collected) and nothing is cleaned up; onGiveUp runs just before.
  int destroysThatGiveUp = 0;
  std::function<void()> onGiveUp;
};

class FakeProcess final : public WorkerProcess {
 public:
  FakeProcess(FakeReaper& reaper, commons::Clock& clock, std::string token, std::string workerId, int64_t timeoutMs,
              FakeBehaviour b, int pid)
      : reaper_(reaper), clock_(clock), token_(std::move(token)), workerId_(std::move(workerId)),
        timeoutMs_(timeoutMs), b_(b), pidToBe_(pid) {}

  commons::ErrorAggregator cleanup() override {
    cleanups_++;
    return {};
  }
  Status destroy() override {
    if (destroyCalls_++ < b_.destroysThatGiveUp && started_ && !exited_) {
      {
        std::lock_guard lk(mu_);
        signals_.push_back(SIGKILL);
      }
      if (b_.onGiveUp) b_.onGiveUp();
      return Failf("process destroy failed: process {} did not stop", pidToBe_);
    }
    if (started_) {
      const auto timeout = std::chrono::milliseconds(timeoutMs_ > 0 ? timeoutMs_ : 10000);
      for (int sig : {SIGTERM, SIGKILL}) {
        if (auto st = signal(sig); !st) return st;
        if (exited_) break;
        clock_.Sleep(timeout);
      }
    }
    cleanup();
    return Ok();
  }
  std::string getToken() const override { return token_; }
  std::pair<int, std::optional<Error>> pid() const override {
    if (!started_) return {-1, Error("process has not started yet")};
    return {pidToBe_, std::nullopt};
  }
  Status signal(int sig) override {
    {
      std::lock_guard lk(mu_);
      signals_.push_back(sig);
    }
    if (sig == SIGKILL || (sig == SIGTERM && !b_.ignoreTerm)) exit(sig);
    return Ok();
  }
  Result<int> start(const OnSpawned& onSpawned) override {
    startEntered_ = true;
    if (b_.startGate) b_.startGate->Recv();
    if (b_.failStart) return Failf("start /fake/{}: no such file or directory", workerId_);
    reaper_.pause();
    exitQueue_ = reaper_.waitChannel(pidToBe_);
    if (onSpawned) onSpawned(pidToBe_);
    started_ = true;
    reaper_.resume();
    if (b_.failAfterSpawn) {
      exit(SIGKILL);
      return Failf("process start failed: post-start step of {} failed", workerId_);
    }
    return pidToBe_;
  }
  std::pair<std::optional<process::ProcessState>, std::optional<Error>> wait() override {
    auto s = exitQueue_->Recv();
    cleanup();
    return {s, std::nullopt};
  }

  // The process ends (from outside, or by a signal it does not ignore).
  void exit(int status) {
    if (exited_.exchange(true)) return;
    reaper_.deliver(pidToBe_, status);
  }

  std::vector<int> signals() const {
    std::lock_guard lk(mu_);
    return signals_;
  }
  int destroyCalls() const { return destroyCalls_; }
  bool started() const { return started_; }
  bool startEntered() const { return startEntered_; }
  const std::string& workerId() const { return workerId_; }
  int pidValue() const { return pidToBe_; }

 private:
  FakeReaper& reaper_;
  commons::Clock& clock_;
  const std::string token_;
  const std::string workerId_;
  const int64_t timeoutMs_;
  const FakeBehaviour b_;
  const int pidToBe_;
  std::shared_ptr<process::ExitChan> exitQueue_;
  std::atomic<bool> started_{false};
  std::atomic<bool> startEntered_{false};
  std::atomic<bool> exited_{false};
  std::atomic<int> destroyCalls_{0};
  std::atomic<int> cleanups_{0};
  mutable std::mutex mu_;
  std::vector<int> signals_;
};

// Makes the fake processes behind the shared fake factory; behaviour per function ZRN, and a
// queue of behaviours for the next processes of a ZRN (used before the per-ZRN default).
class FakeProcesses {
 public:
  FakeProcesses(FakeReaper& reaper, commons::Clock& clock) : reaper_(reaper), clock_(clock) {}

  struct Made {
    std::string zrn, token, workerId;
    std::shared_ptr<FakeProcess> process;
  };

  Result<std::shared_ptr<WorkerProcess>> make(const fg::testing::FakeWorkerFactory::Request& r) {
    std::lock_guard lk(mu_);
    const auto& zrn = r.config.FunctionZrn;
    FakeBehaviour b = behaviours_[zrn];
    if (auto& q = next_[zrn]; !q.empty()) {
      b = q.front();
      q.erase(q.begin());
    }
    auto p = std::make_shared<FakeProcess>(reaper_, clock_, r.token, r.workerId, r.config.LifeCycle.DestructionTimeout, b,
                                           nextPid_++);
    made_.push_back({zrn, r.token, r.workerId, p});
    return std::shared_ptr<WorkerProcess>(p);
  }

  void setBehaviour(const std::string& zrn, FakeBehaviour b) {
    std::lock_guard lk(mu_);
    behaviours_[zrn] = b;
  }
  void pushBehaviour(const std::string& zrn, FakeBehaviour b) {
    std::lock_guard lk(mu_);
    next_[zrn].push_back(b);
  }
  std::vector<Made> made() const {
    std::lock_guard lk(mu_);
    return made_;
  }
  std::shared_ptr<FakeProcess> processOf(const std::string& workerId) const {
    std::lock_guard lk(mu_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (it->workerId == workerId) return it->process;
    return nullptr;
  }

 private:
  FakeReaper& reaper_;
  commons::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, FakeBehaviour> behaviours_;
  std::map<std::string, std::vector<FakeBehaviour>> next_;
  std::vector<Made> made_;
  int nextPid_ = 3900001;  // never a live pid on this host's default pid range in practice
};

// Holds the first thread that logs a record starting with `message` on the named logger until
// the test lets it go (or the hold goes): a task stopped at a known point between two steps.
class LogHold {
 public:
  LogHold(std::string_view loggerName, std::string message)
      : logger_(logging::GetLogger(loggerName)), gate_(std::make_shared<Gate>(std::move(message))) {
    name_ = fmt::format("LOG-HOLD-{}", static_cast<const void*>(gate_.get()));
    EXPECT_TRUE(logger_.AddAppender(name_, gate_));
  }
  ~LogHold() {
    release();
    logger_.RemoveAppender(name_, gate_.get());
  }
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

  // Waits until a thread is held; false when the time ran out first.
  bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(gate_->mu);
    return gate_->cv.wait_for(lk, limit, [&] { return gate_->held; });
  }
  void release() {
    std::lock_guard lk(gate_->mu);
    gate_->released = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate final : logging::LogAppender {
    explicit Gate(std::string m) : message(std::move(m)) {}
    void Close() override {}
    void Flush() override {}
    Status ReloadConfig(const logging::AppenderConfig&) override { return Ok(); }
    void LogAppend(const logging::LogRecordT& r) override {
      if (!r.Message.starts_with(message)) return;
      std::unique_lock lk(mu);
      if (held) return;
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    const std::string message;
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
  };

  logging::Logger& logger_;
  std::shared_ptr<Gate> gate_;
  std::string name_;
};

inline registry::FunctionConfig Function(std::string zrn, bool pinned, int32_t priority = 1,
                                         int64_t initTimeoutMs = 0, int64_t destructionTimeoutMs = 1000) {
  registry::FunctionConfig c;
  c.FunctionZrn = std::move(zrn);
  c.Pinned = pinned;
  c.Priority = priority;
  c.LifeCycle.InitializationTimeout = initTimeoutMs;
  c.LifeCycle.DestructionTimeout = destructionTimeoutMs;
  c.Execution.IsolationMode = registry::kNoContainer;
  return c;
}

// A worker table over fakes, with its directories in a temporary tree.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setLimits(25, 25);
  }
  void TearDown() override {
    if (manager_) {
      manager_->TearDown();
      EXPECT_TRUE(WaitForWorkerTasks(*manager_, std::chrono::seconds(10)));
      drain_.request_stop();
      drain_ = {};
      manager_.reset();
    }
  }

  void setLimits(int maxConcurrent, int lru) {
    runtime_.MaxConcurrentLimit = maxConcurrent;
    runtime_.LruSize = lru;
  }

  Result<std::shared_ptr<WorkerManager>> build() {
    WorkerManagerDeps deps;
    deps.registry = registry_;
    deps.processFactory = factory_;
    deps.reaper = reaper_;
    deps.lifecycleStop = [this](const Error& e) {
      std::lock_guard lk(stopMu_);
      stops_.push_back(e);
    };
    deps.clock = managerClock_ ? managerClock_ : &clock_;
    deps.dirs = Layout();
    deps.maxConcurrentLimit = runtime_.MaxConcurrentLimit;
    deps.lruSize = runtime_.LruSize;
    return NewWorkerManager(std::move(deps));
  }
  WorkerManager& manager() {
    if (!manager_) {
      auto m = build();
      EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
      manager_ = *m;
      EXPECT_TRUE(manager_->SetUp());
      // Announcements of new workers are read for the table's whole life, as the work manager does.
      drain_ = std::jthread([ch = manager_->StartingWorkerChannel(), this](std::stop_token st) {
        while (auto id = ch->Recv(st)) {
          std::lock_guard lk(stopMu_);
          announced_.push_back(*id);
        }
      });
    }
    return *manager_;
  }
  workerManager& table() { return dynamic_cast<workerManager&>(manager()); }
  // The layout of the temporary tree.
  std::shared_ptr<const dir::DirLibrary> Layout() const {
    auto lib = std::make_shared<dir::DirLibrary>(tmp_ / "root/fgc/packages/1.0.0");
    lib->SetWriteDir(tmp_ / "write");
    return lib;
  }

  // Reserves and waits for the one result.
  ReserveWorkerResult reserve(const std::string& zrn) {
    auto q = manager().ReserveWorker(zrn);
    auto r = q->Recv();
    EXPECT_TRUE(r.has_value());
    return r ? *r : ReserveWorkerResult{};
  }
  std::shared_ptr<WorkerProxy> reserveOk(const std::string& zrn) {
    auto r = reserve(zrn);
    EXPECT_FALSE(r.Error) << ErrorText(r.Error);
    return r.WorkerProxy;
  }
  // Waits (really, bounded) until cond holds.
  template <class F>
  bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }
  // The worker is started and registered for supervision (its record is written).
  bool recorded(const std::string& workerId) {
    return eventually([&] { return std::filesystem::exists(std::filesystem::path(Layout()->WorkerProcessInfoDir()) / workerId); });
  }
  std::vector<std::string> announced() {
    std::lock_guard lk(stopMu_);
    return announced_;
  }
  std::vector<Error> stops() {
    std::lock_guard lk(stopMu_);
    return stops_;
  }

  TempDir tmp_;
  // The limits the table is built with.
  config::Runtime runtime_;
  commons::FakeClock clock_;
  // The manager's clock when a test sets one before the manager is made; clock_ otherwise.
  commons::Clock* managerClock_ = nullptr;
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeReaper> reaper_ = std::make_shared<FakeReaper>();
  std::shared_ptr<FakeProcesses> processes_ = std::make_shared<FakeProcesses>(*reaper_, clock_);
  std::shared_ptr<fg::testing::FakeWorkerFactory> factory_ = std::make_shared<fg::testing::FakeWorkerFactory>(
      [p = processes_](const fg::testing::FakeWorkerFactory::Request& r) { return p->make(r); });
  std::shared_ptr<WorkerManager> manager_;
  std::mutex stopMu_;
  std::vector<Error> stops_;
  std::vector<std::string> announced_;
  std::jthread drain_;
};

}  // namespace fg::worker::testing
