/*
 * Models a worker's life in memory so that tests can drive it step by step. MakeAvailable brings a
 * worker to Waiting, CheckIn takes it to Working and CheckOut back to Waiting, and each of them
 * refuses an id the table does not hold. RestartWorker by default returns a worker to Starting and
 * sends its id on the same channel an announced AddWorker uses, so a listener hears of both alike.
 * The monitor keeps its own queues and the registry a fixed list; neither touches the worker
 * table. State that changes sits behind a mutex in its own object, and the table locks itself
 * before a worker.
 */
#pragma once
// In-memory stand-ins for the worker table, the scheduler's monitor and the registry, with the
// state rules the work manager relies on, and a record of every call that matters to it.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commons/chan.h"
#include "ipc/work_deps.h"

namespace fg::ipc::testing {

// Polls a condition until it holds or the time runs out.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // Checked only after the condition has failed, so the condition is tried at least once, even
    // with a zero timeout, and once more after the last sleep.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The id and configuration never change after construction; only the state does, under the
// worker's own mutex, so a test may poll it while another thread moves it on.
class FakeWorker final : public WorkerProxy {
 public:
  FakeWorker(std::string id, std::shared_ptr<const ipc::FunctionConfig> cfg, WorkerState state)
      : id_(std::move(id)), cfg_(std::move(cfg)), state_(state) {}
  std::string FunctionZrn() const override { return cfg_->FunctionZrn; }
  // The reference points into cfg_, so it must not outlive the worker unless the caller holds the
  // configuration too. cfg_ must not be null.
  const ipc::FunctionConfig& FunctionConfig() const override { return *cfg_; }
  WorkerState State() const override {
    std::lock_guard lk(mu_);
    return state_;
  }
  std::string WorkerId() const override { return id_; }
  void SetState(WorkerState s) {
    std::lock_guard lk(mu_);
    state_ = s;
  }

 private:
  const std::string id_;
  const std::shared_ptr<const ipc::FunctionConfig> cfg_;
  mutable std::mutex mu_;
  WorkerState state_;
};

struct RestartCall {
  std::string workerId;
  std::string functionZrn;
  RestartReason reason;
};

class FakeWorkerManager final : public WorkerManager {
 public:
  // Replaces the default restart (start again as "Starting", announce it; past two start
  // time-outs in a row: release and answer WorkerRestartLimit).
  using RestartFn = std::function<Result<std::shared_ptr<WorkerProxy>>(const RestartCall&)>;

  std::shared_ptr<FakeWorker> AddWorker(const std::string& id, std::shared_ptr<const FunctionConfig> cfg,
                                        WorkerState state = kWorkerStarting, bool announce = false) {
    auto w = std::make_shared<FakeWorker>(id, std::move(cfg), state);
    {
      std::lock_guard lk(mu_);
      // An id already present is replaced: holders of the old pointer keep that object, but the
      // table's operations no longer reach it.
      workers_[id] = w;
    }
    // Sent after the worker is in the table and the lock is released, so a receiver can look the
    // id up at once.
    if (announce) starting_->Send(id);
    return w;
  }
  std::shared_ptr<FakeWorker> Worker(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = workers_.find(id);
    return it == workers_.end() ? nullptr : it->second;
  }
  // An empty function brings the default restart back.
  void SetRestart(RestartFn fn) {
    std::lock_guard lk(mu_);
    restart_ = std::move(fn);
  }
  void SetReserveError(std::optional<Error> e) {
    std::lock_guard lk(mu_);
    reserveError_ = std::move(e);
  }
  // The next check-ins fail (n of them).
  void FailCheckIns(int n) {
    std::lock_guard lk(mu_);
    // Sets the count rather than adding to it; 0 cancels failures still outstanding.
    failCheckIns_ = n;
  }
  std::vector<RestartCall> Restarts() const {
    std::lock_guard lk(mu_);
    return restarts_;
  }
  std::vector<std::string> Released() const {
    std::lock_guard lk(mu_);
    return released_;
  }
  std::vector<std::string> Reserved() const {
    std::lock_guard lk(mu_);
    return reserved_;
  }
  std::shared_ptr<commons::Chan<std::string>> Starting() const { return starting_; }

  // The rest of the worker table's operations; the work manager does not use them.
  Result<std::shared_ptr<WorkerProxy>> FindFreeWorker(const std::string&) override { return Fail("unused"); }
  std::optional<std::string> IsAuthenticated(const std::string&) override { return std::nullopt; }
  Result<bool> IsWorkerInitialized(const std::string&) override { return false; }
  std::vector<std::shared_ptr<WorkerProxy>> ListZrnToFreeWorkers() override { return {}; }
  std::vector<std::string> ListFreeLRU() override { return {}; }
  std::vector<std::shared_ptr<WorkerProxy>> ListWorkers() override { return {}; }
  std::vector<std::shared_ptr<WorkerProxy>> ListWorkersWithState(const std::string&, WorkerState) override {
    return {};
  }
  Status SetUp() override { return Ok(); }
  void TearDown() override {}

  Status CheckIn(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto w = find(id);
    if (!w) return Failf("invalid workerId provided {}", id);
    // Uses up one planned failure and leaves the worker's state alone, so a Waiting worker can
    // check in on the next try. An unknown id uses up none.
    if (failCheckIns_ > 0) {
      --failCheckIns_;
      return Failf("invalid state [{}] for worker [{}] to check in", "Terminated", id);
    }
    if (w->State() != kWorkerWaiting) return Failf("invalid state [{}] for worker [{}] to check in", w->State(), id);
    w->SetState(kWorkerWorking);
    return Ok();
  }
  Status CheckOut(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto w = find(id);
    if (!w) return Failf("invalid workerId provided {}", id);
    if (w->State() != kWorkerWorking) return Failf("invalid state [{}] for worker [{}] to check out", w->State(), id);
    w->SetState(kWorkerWaiting);
    return Ok();
  }
  std::shared_ptr<WorkerProxy> GetWorker(const std::string& id) override {
    std::lock_guard lk(mu_);
    return find(id);
  }
  Status MakeAvailable(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto w = find(id);
    if (!w) return Failf("invalid workerId provided {}", id);
    // Working is the one state refused; a worker in another state, Starting included, becomes
    // Waiting.
    if (w->State() == kWorkerWorking) return Failf("cannot make worker {} available when currently working", id);
    w->SetState(kWorkerWaiting);
    // Forgetting the count here is what makes the limit apply to start time-outs in a row, not
    // over the worker's whole life.
    startupRestarts_.erase(id);
    return Ok();
  }
  Status MarkWorkerInitialized(const std::string& id, bool success, const std::string& response) override {
    std::lock_guard lk(mu_);
    auto w = find(id);
    if (!w) return Failf("invalid workerId provided {}", id);
    const WorkerState s = w->State();
    if (s == kWorkerStarting) {
      w->SetState(success ? kWorkerInitialized : kWorkerFailedInitialization);
      return Ok();
    }
    // A repeated report is accepted but changes nothing: a failure reported after Initialized
    // leaves the worker Initialized.
    if (s == kWorkerWorking || s == kWorkerWaiting || s == kWorkerInitialized || s == kWorkerFailedInitialization) {
      return Ok();
    }
    return Failf("workerId {} with state {} is not in Starting state", id, s);
  }
  Status ReleaseWorker(const std::string& id) override {
    std::lock_guard lk(mu_);
    // Recorded before the lookup, so Released() also lists ids that were not in the table.
    released_.push_back(id);
    if (workers_.erase(id) == 0) return Failf("invalid workerId provided {}", id);
    return Ok();
  }
  std::shared_ptr<commons::Chan<ReserveWorkerResult>> ReserveWorker(const std::string& zrn) override {
    // Room for one result lets it be queued before anyone receives; the answer is ready when the
    // channel is returned.
    auto ch = std::make_shared<commons::Chan<ReserveWorkerResult>>(1);
    std::lock_guard lk(mu_);
    reserved_.push_back(zrn);
    ch->TrySend(ReserveWorkerResult{nullptr, reserveError_});
    ch->Close();
    return ch;
  }
  Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& id, const std::string& zrn,
                                                     RestartReason reason) override {
    RestartFn custom;
    {
      std::lock_guard lk(mu_);
      restarts_.push_back({id, zrn, reason});
      // Copied out so that it runs without mu_; a custom restart may then call back into this
      // manager, which would otherwise lock the same non-recursive mutex twice.
      custom = restart_;
    }
    if (custom) return custom({id, zrn, reason});
    std::shared_ptr<FakeWorker> w;
    {
      std::lock_guard lk(mu_);
      w = find(id);
      if (!w) return Failf("invalid workerId provided {}", id);
      // The reason is tested first, so restarts for other reasons do not count. Start time-outs
      // one and two give 1 and 2 and restart the worker; the third gives 3 > 2, which removes the
      // worker and its count and returns the limit error.
      if (reason == RestartReason::StartupTimeout && ++startupRestarts_[id] > 2) {
        startupRestarts_.erase(id);
        workers_.erase(id);
        return Fail(WorkerRestartLimit(zrn, reason));
      }
      w->SetState(kWorkerStarting);
    }
    starting_->Send(id);
    return std::shared_ptr<WorkerProxy>(w);
  }
  std::shared_ptr<commons::Chan<std::string>> StartingWorkerChannel() override { return starting_; }

 private:
  // The caller must hold mu_; locking it here would deadlock, as the callers already have it.
  // Gives null for an unknown id.
  std::shared_ptr<FakeWorker> find(const std::string& id) {
    auto it = workers_.find(id);
    return it == workers_.end() ? nullptr : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeWorker>> workers_;
  std::map<std::string, int> startupRestarts_;
  RestartFn restart_;
  std::optional<Error> reserveError_;
  int failCheckIns_ = 0;
  std::vector<RestartCall> restarts_;
  std::vector<std::string> released_;
  std::vector<std::string> reserved_;
  // One channel for the manager's whole life, so a listener that fetched it early still gets later
  // announcements.
  std::shared_ptr<commons::Chan<std::string>> starting_ = std::make_shared<commons::Chan<std::string>>(64);
};

// One first-in-first-out list of waiting items per function.
class FakeMonitor final : public Monitor {
 public:
  void ReportPutWork(std::shared_ptr<const WorkItem> item) override {
    std::lock_guard lk(mu_);
    // The list is looked up before push_back moves the pointer, so reading the key from item is
    // sound.
    lists_[item->FuncZrn].push_back(std::move(item));
  }
  void ReportRestartWork(std::shared_ptr<const WorkItem> item) override {
    std::lock_guard lk(mu_);
    // A restarted item goes to the front: with b and c waiting, a returned a gives a, b, c.
    lists_[item->FuncZrn].push_front(std::move(item));
  }
  std::shared_ptr<const WorkItem> ReportGetWork(const std::string& zrn) override {
    std::lock_guard lk(mu_);
    // Creates an empty list for a function not seen before, which adds nothing to Total() and
    // reads as empty in Ids().
    auto& l = lists_[zrn];
    if (l.empty()) return nullptr;
    auto it = l.front();
    l.pop_front();
    return it;
  }
  scheduler::WorkingStats Stats() override { return {}; }
  // Invocation ids of the function's list, oldest first.
  std::vector<std::string> Ids(const std::string& zrn) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // Uses find because operator[] would insert, which a const method cannot do.
    auto it = lists_.find(zrn);
    if (it != lists_.end()) {
      for (const auto& w : it->second) out.push_back(w->InvocationId);
    }
    return out;
  }
  std::size_t Total() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& [zrn, l] : lists_) n += l.size();
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<const WorkItem>>> lists_;
};

class FakeRegistry final : public Registry {
 public:
  explicit FakeRegistry(std::vector<FunctionConfig> functions = {}) : functions_(std::move(functions)) {}
  // Returns copies of the functions that pass both filters, in the order given to the constructor.
  std::vector<FunctionConfig> GetLumos(PriorityType priority, PinnedType pinned) const override {
    std::vector<FunctionConfig> out;
    for (const auto& f : functions_) {
      // Priority 0 counts as system and every other value as not. Asked for System, a function
      // with priority 1 gives true == false and is left out; asked for neither All nor System, it
      // gives false == false and is kept.
      const bool prio = priority == PriorityType::All || (priority == PriorityType::System) == (f.Priority == 0);
      const bool pin = pinned == PinnedType::Both || (pinned == PinnedType::Pinned) == f.Pinned;
      if (prio && pin) out.push_back(f);
    }
    return out;
  }

 private:
  std::vector<FunctionConfig> functions_;
};

}  // namespace fg::ipc::testing
