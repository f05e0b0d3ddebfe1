#pragma once
// In-memory stand-ins for what the IPC service is built from: the worker table under each of
// its faces (the work manager's, with the state rules it relies on and a record of every call
// that matters to it; the token table and listing of the authorizers and the health route), the
// scheduler's monitor and the registry. No GoogleTest here: the benchmarks use them too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commons/chan.h"
#include "ipc/service.h"
#include "support/fake_worker_proxy.h"
#include "support/waiting.h"

namespace fg::ipc::testing {

// The IPC tests wait up to 10 s for a condition: their servers run many threads.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return fg::testing::WaitUntil(cond, limit);
}
using FakeWorker = fg::testing::FakeWorkerProxy;

inline constexpr std::string_view kUserFn = "zrn:zanth:lumo:us-west-2:150987654321:function:echo:1";
inline constexpr std::string_view kUserFn2 = "zrn:zanth:lumo:us-west-2:150987654321:function:other:1";
inline constexpr std::string_view kShadowFn = "zrn:zanth:lumo:::function:FGShadowService";

inline std::shared_ptr<const FunctionConfig> Config(std::string_view zrn, int32_t priority, bool pinned,
                                                    int64_t timeoutSeconds) {
  FunctionConfig c;
  c.FunctionZrn = std::string(zrn);
  c.Priority = priority;
  c.Pinned = pinned;
  c.Timeout = timeoutSeconds;
  return std::make_shared<const FunctionConfig>(std::move(c));
}
inline std::shared_ptr<const FunctionConfig> UserConfig(std::string_view zrn, int64_t timeoutSeconds = 30) {
  return Config(zrn, 1, false, timeoutSeconds);
}
inline std::shared_ptr<const FunctionConfig> SystemConfig(std::string_view zrn) { return Config(zrn, 0, true, 30); }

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
      workers_[id] = w;
    }
    if (announce) starting_->Send(id);
    return w;
  }
  // A new worker under the id of an old one, in the given state, as a restart after the old one's
  // process was killed leaves it: the old instance is gone from the table.
  std::shared_ptr<FakeWorker> ReplaceWorker(const std::string& id, WorkerState state = kWorkerStarting) {
    std::shared_ptr<const FunctionConfig> cfg;
    {
      std::lock_guard lk(mu_);
      auto it = workers_.find(id);
      if (it == workers_.end()) return nullptr;
      cfg = std::make_shared<const FunctionConfig>(it->second->FunctionConfig());
    }
    return AddWorker(id, std::move(cfg), state);
  }
  std::shared_ptr<FakeWorker> Worker(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = workers_.find(id);
    return it == workers_.end() ? nullptr : it->second;
  }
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
    failCheckIns_ = n;
  }
  // Runs on the caller's thread before each MakeAvailable and CheckInInstance (named by step),
  // outside the table's lock: a test holds a poll there to act while the poll is under way.
  void SetBeforeStep(std::function<void(std::string_view step)> fn) {
    std::lock_guard lk(mu_);
    beforeStep_ = std::move(fn);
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

  Status CheckIn(const std::string& id) override {
    std::lock_guard lk(mu_);
    return checkIn(id, find(id));
  }
  Status CheckInInstance(const std::shared_ptr<WorkerProxy>& worker) override {
    beforeStep("CheckInInstance");
    std::lock_guard lk(mu_);
    auto w = find(worker->WorkerId());
    if (w != worker) return Fail(WorkerGone(worker->WorkerId()));
    return checkIn(worker->WorkerId(), w);
  }
  Status checkIn(const std::string& id, const std::shared_ptr<FakeWorker>& w) {
    if (!w) return Failf("invalid workerId provided {}", id);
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
    beforeStep("MakeAvailable");
    std::lock_guard lk(mu_);
    auto w = find(id);
    if (!w) return Failf("invalid workerId provided {}", id);
    if (w->State() == kWorkerWorking) return Failf("cannot make worker {} available when currently working", id);
    w->SetState(kWorkerWaiting);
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
    if (s == kWorkerWorking || s == kWorkerWaiting || s == kWorkerInitialized || s == kWorkerFailedInitialization) {
      return Ok();
    }
    return Failf("workerId {} with state {} is not in Starting state", id, s);
  }
  Status ReleaseWorker(const std::string& id) override {
    std::lock_guard lk(mu_);
    released_.push_back(id);
    if (workers_.erase(id) == 0) return Failf("invalid workerId provided {}", id);
    return Ok();
  }
  Status ReleaseInstance(const std::shared_ptr<WorkerProxy>& worker) override {
    std::lock_guard lk(mu_);
    const std::string id = worker->WorkerId();
    if (find(id) != worker) return Fail(WorkerGone(id));
    released_.push_back(id);
    workers_.erase(id);
    return Ok();
  }
  std::shared_ptr<commons::Chan<ReserveWorkerResult>> ReserveWorker(const std::string& zrn) override {
    auto ch = std::make_shared<commons::Chan<ReserveWorkerResult>>(1);
    std::lock_guard lk(mu_);
    reserved_.push_back(zrn);
    ch->TrySend(ReserveWorkerResult{nullptr, reserveError_});
    ch->Close();
    return ch;
  }
  Result<std::shared_ptr<WorkerProxy>> RestartInstance(const std::shared_ptr<WorkerProxy>& worker,
                                                       RestartReason reason) override {
    {
      std::lock_guard lk(mu_);
      if (find(worker->WorkerId()) != worker) return Fail(WorkerGone(worker->WorkerId()));
    }
    return RestartWorker(worker->WorkerId(), worker->FunctionZrn(), reason);
  }
  Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& id, const std::string& zrn,
                                                     RestartReason reason) override {
    RestartFn custom;
    {
      std::lock_guard lk(mu_);
      restarts_.push_back({id, zrn, reason});
      custom = restart_;
    }
    if (custom) return custom({id, zrn, reason});
    std::shared_ptr<FakeWorker> w;
    {
      std::lock_guard lk(mu_);
      w = find(id);
      if (!w) return Failf("invalid workerId provided {}", id);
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
  std::shared_ptr<FakeWorker> find(const std::string& id) {
    auto it = workers_.find(id);
    return it == workers_.end() ? nullptr : it->second;
  }
  void beforeStep(std::string_view step) {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lk(mu_);
      fn = beforeStep_;
    }
    if (fn) fn(step);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeWorker>> workers_;
  std::map<std::string, int> startupRestarts_;
  RestartFn restart_;
  std::optional<Error> reserveError_;
  int failCheckIns_ = 0;
  std::function<void(std::string_view)> beforeStep_;
  std::vector<RestartCall> restarts_;
  std::vector<std::string> released_;
  std::vector<std::string> reserved_;
  std::shared_ptr<commons::Chan<std::string>> starting_ = std::make_shared<commons::Chan<std::string>>(64);
};

// One first-in-first-out list of waiting items per function.
class FakeMonitor final : public Monitor {
 public:
  void ReportPutWork(std::shared_ptr<const WorkItem> item) override {
    std::lock_guard lk(mu_);
    lists_[item->FuncZrn].push_back(std::move(item));
  }
  void ReportRestartWork(std::shared_ptr<const WorkItem> item) override {
    std::lock_guard lk(mu_);
    lists_[item->FuncZrn].push_front(std::move(item));
  }
  std::shared_ptr<const WorkItem> ReportGetWork(const std::string& zrn) override {
    std::lock_guard lk(mu_);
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

// The registry: configurations by ZRN, aliases of user functions, and how functions run.
class FakeFunctions final : public ServiceRegistry {
 public:
  FakeFunctions() = default;
  explicit FakeFunctions(const std::vector<FunctionConfig>& functions) {
    for (const auto& f : functions) Add(std::make_shared<const FunctionConfig>(f));
  }
  void Add(std::shared_ptr<const FunctionConfig> cfg) {
    std::lock_guard lk(mu_);
    configs_[cfg->FunctionZrn] = std::move(cfg);
  }
  void Alias(std::string name, std::string zrn) {
    std::lock_guard lk(mu_);
    aliases_[std::move(name)] = std::move(zrn);
  }
  // How functions run, for the uid authorizer; read once when the service is built.
  void SetExecutionConfigs(std::vector<ExecutionIdentity> e) {
    std::lock_guard lk(mu_);
    executions_ = std::move(e);
  }

  std::vector<FunctionConfig> GetLumos(PriorityType priority, PinnedType pinned) const override {
    std::lock_guard lk(mu_);
    std::vector<FunctionConfig> out;
    for (const auto& [zrn, f] : configs_) {
      const bool prio = priority == PriorityType::All || (priority == PriorityType::System) == (f->Priority == 0);
      const bool pin = pinned == PinnedType::Both || (pinned == PinnedType::Pinned) == f->Pinned;
      if (prio && pin) out.push_back(*f);
    }
    return out;
  }
  Result<std::shared_ptr<const FunctionConfig>> GetConfiguration(std::string_view zrn) const override {
    std::lock_guard lk(mu_);
    auto it = configs_.find(std::string(zrn));
    if (it == configs_.end())
      return Fail(Error(fmt::format("Function [{}] can not be found", zrn))
                      .Tagged(kFunctionNotFoundErr, std::string(zrn)));
    return it->second;
  }
  std::pair<std::string, bool> ResolveAliasToFunctionZrn(std::string_view name) const override {
    std::lock_guard lk(mu_);
    auto it = aliases_.find(std::string(name));
    if (it == aliases_.end()) return {std::string(name), false};
    return {it->second, true};
  }
  std::vector<ExecutionIdentity> GetAllExecutionConfigs() const override {
    std::lock_guard lk(mu_);
    return executions_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ExecutionIdentity> executions_;
  std::map<std::string, std::shared_ptr<const FunctionConfig>> configs_;
  std::map<std::string, std::string> aliases_;
};

// The worker table under the faces the authorizers, the socket server and the health route
// read: tokens, the workers' functions and a listing, over the fake worker manager's workers
// (or a listing set as is).
class FakeWorkerTable final : public WorkerTokenTable, public WorkerListing {
 public:
  explicit FakeWorkerTable(std::shared_ptr<FakeWorkerManager> wm = std::make_shared<FakeWorkerManager>())
      : wm_(std::move(wm)) {}

  // A waiting worker of the function under a token of its own (a UUID's text, as a socket's
  // start frame carries it); returns the token.
  std::string Add(const std::string& workerId, std::shared_ptr<const FunctionConfig> cfg) {
    std::string token;
    {
      std::lock_guard lk(mu_);
      const uint64_t n = ++n_;
      token = fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n * 7919);
    }
    AddWithToken(token, workerId, std::move(cfg));
    return token;
  }
  // A waiting worker of the function under the given token.
  void AddWithToken(const std::string& token, const std::string& workerId, std::shared_ptr<const FunctionConfig> cfg) {
    wm_->AddWorker(workerId, std::move(cfg), kWorkerWaiting);
    std::lock_guard lk(mu_);
    tokens_[token] = workerId;
    ids_.push_back(workerId);
  }
  // A waiting worker of a function known by its ZRN and priority alone.
  void AddWithToken(const std::string& token, const std::string& workerId, const std::string& zrn, int32_t priority) {
    AddWithToken(token, workerId, Config(zrn, priority, priority == 0, 30));
  }
  // A token whose worker the table no longer holds.
  void AddTokenOnly(const std::string& token, const std::string& workerId) {
    std::lock_guard lk(mu_);
    tokens_[token] = workerId;
  }
  // A listing served as given (process ids, free pools, the LRU order included) instead of the
  // one made from the table's workers.
  struct Listing {
    std::vector<WorkerInfo> workers, free;
    std::vector<std::string> lru;
  };
  void SetListing(Listing l) {
    std::lock_guard lk(mu_);
    listing_ = std::move(l);
  }
  const std::shared_ptr<FakeWorkerManager>& Manager() const { return wm_; }
  // How many token checks were asked for.
  uint64_t TokenChecks() const { return checks_.load(); }

  std::optional<std::string> IsAuthenticated(const std::string& token) override {
    checks_.fetch_add(1);
    std::lock_guard lk(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<AuthWorker> LookupWorker(const std::string& workerId) override {
    auto w = wm_->GetWorker(workerId);
    if (!w) return std::nullopt;
    std::lock_guard lk(mu_);
    return AuthWorker{w->FunctionZrn(), w->FunctionConfig().Priority, releasing_.contains(workerId)};
  }
  // The worker is being released (stopped) from now on.
  void SetReleasing(const std::string& workerId) {
    std::lock_guard lk(mu_);
    releasing_.insert(workerId);
  }
  std::vector<WorkerInfo> ListWorkers() override {
    std::lock_guard lk(mu_);
    if (listing_) return listing_->workers;
    std::vector<WorkerInfo> out;
    for (const auto& id : ids_) {
      if (auto w = wm_->GetWorker(id))
        out.push_back(WorkerInfo{w->FunctionZrn(), id, 0, std::string(worker::WorkerStateText(w->State()))});
    }
    return out;
  }
  std::vector<WorkerInfo> ListZrnToFreeWorkers() override {
    std::lock_guard lk(mu_);
    return listing_ ? listing_->free : std::vector<WorkerInfo>{};
  }
  std::vector<std::string> ListFreeLRU() override {
    std::lock_guard lk(mu_);
    return listing_ ? listing_->lru : std::vector<std::string>{};
  }

 private:
  const std::shared_ptr<FakeWorkerManager> wm_;
  std::optional<Listing> listing_;
  std::mutex mu_;
  uint64_t n_ = 0;
  std::map<std::string, std::string> tokens_;
  std::vector<std::string> ids_;
  std::set<std::string> releasing_;
  std::atomic<uint64_t> checks_{0};
};

}  // namespace fg::ipc::testing
