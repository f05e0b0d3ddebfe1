#pragma once
// The one implementation of WorkManager, private to the package. Its sources follow its seams:
// work_manager.cpp builds it and admits, queues and hands out work (and drops work whose caller
// has gone before anyone took it); work_results.cpp hands results over and lets callers fetch
// them; work_timeouts.cpp keeps the deadlines (invocation time-outs, result retention) and the
// start timers of new workers.
//
// Locks, each held only for its own tables: itemMu_ (the live items and what each function
// holds; inside it itemChMu_, resultMu_ and a function's queue lock may be taken), deadlineMu_,
// workerTimersMu_, and each function's queue lock. No wait on a queue or a result happens under
// any of them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/clock.h"
#include "commons/counter.h"
#include "commons/error.h"
#include "commons/task_group.h"
#include "commons/name_table.h"
#include "ipc/work_deps.h"
#include "ipc/work_items.h"
#include "ipc/work_manager.h"
#include "logging/logging.h"

namespace fg::ipc::work {

class defaultWorkManager final : public WorkManager, public std::enable_shared_from_this<defaultWorkManager> {
 public:
  defaultWorkManager(std::shared_ptr<WorkerManager> workerManager, std::shared_ptr<Monitor> monitor,
                     int workerAckTimeoutMs, std::function<void(const Error&)> lifecycleStop,
                     WorkManagerSettings settings, WorkManagerHooks hooks);
  ~defaultWorkManager() override;
  void Start(const Registry& registry);

  Result<WorkResult> GetResult(const std::string& invocationId, std::stop_token closeSignal) override;
  void GetResultAsync(const std::string& invocationId, std::stop_token closeSignal,
                      std::function<void(Result<WorkResult>)> done) override;
  Result<WorkItem> GetWork(const std::string& workerId, const std::string& functionZrn,
                           std::stop_token closeSignal) override;
  void GetWorkAsync(const std::string& workerId, const std::string& functionZrn, std::stop_token closeSignal,
                    std::function<void(Result<WorkItem>)> done) override;
  std::vector<WorkItem> ListWorks() override;
  Status PutInitializationResult(const std::string& workerId, const InitializationResult& result) override;
  Status PutResult(WorkResult result) override;
  Status PutWork(std::vector<WorkItem> items) override;
  Status CheckRoom(std::string_view functionZrn, int64_t bytes, bool userFunction) override;
  bool DropUntaken(const std::string& invocationId) override;

 private:
  // An item put straight into a waiting worker's hands.
  struct Handed {
    std::shared_ptr<FunctionQueues> queues;
    TakerPtr taker;
    LivePtr item;
  };

  // ---- work_manager.cpp: admission, queues, takes ----
  Status admitWork(std::vector<WorkItem> items, std::vector<Handed>& handed);
  Status admitToFunction(const std::string& functionZrn, Held& after, std::size_t items, int64_t bytes) const;
  Status admitToUsers(std::size_t items) const;
  void unhold(const WorkItem& item);
  void finishTake(FunctionQueues& q, const TakerPtr& taker, LivePtr live);
  Result<WorkItem> completeTake(FunctionQueues& q, const PendingTake& taker, LivePtr live);
  LivePtr lookupItem(const std::string& invocationId);
  // False when the item was no longer in the table (answered, or replaced by a later post).
  bool removeItem(const LivePtr& live);
  std::shared_ptr<FunctionQueues> getOrCreateWorkItemChannel(const std::string& functionZrn);
  std::shared_ptr<FunctionQueues> lookupWorkItemChannel(const std::string& functionZrn);
  std::string targetIdOf(const LiveItem& live);

  // ---- work_results.cpp: hand-over and fetch ----
  Status handleWorkResult(const LivePtr& live, WorkResult&& result);
  void sendUnhandledResponse(const LivePtr& live, const std::string& targetId);
  void cleanUpResult(const std::string& invocationId, const std::shared_ptr<ResultSlot>& slot);
  std::shared_ptr<ResultSlot> lookupResultSlot(const std::string& invocationId);
  void retainResult(std::shared_ptr<ResultSlot> slot, const std::string& invocationId);
  bool retentionOver(const ResultSlot& slot) const;

  // ---- work_timeouts.cpp: deadlines, invocation time-outs, start timers ----
  void armLocked(commons::SteadyTime due);
  DeadlineKey addDeadlineLocked(commons::Duration after, Deadline entry);
  void armInvocationTimeout(const LivePtr& live, const std::string& workerId,
                            const std::shared_ptr<WorkerProxy>& worker);
  void onDeadlines(uint64_t gen);
  void onInvocationTimeout(const LivePtr& live, const std::string& workerId,
                           const std::weak_ptr<WorkerProxy>& heldBy);
  void listenToStartingWorkers(std::stop_token st);
  void onStartingWorker(const std::string& workerId);
  void newWorkerTimeout(const std::string& workerId);
  Status stopWorkerTimeoutIfExists(const std::string& workerId);
  void onWorkerStartTimeout(const std::string& workerId, uint64_t gen);
  void evictAfterStartTimeout(const std::string& workerId, const std::string& functionZrn);

  // Runs fn on a task of its own while the manager is still there.
  template <class F>
  std::function<void()> deferred(F fn) {
    return [weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) self->runHandler(std::move(fn));
    };
  }

  template <class F>
  void runHandler(F fn) {
    if (spawn_) {
      spawn_([self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
      return;
    }
    // The manager's end stops and waits for its tasks, so a handler holds no reference of its
    // own (one that did could end the manager on its own thread). Without a thread the handler
    // runs on this one: late beats never.
    tasks_.StartOrRun("a work timer's handler", [m = this, fn = std::move(fn)](std::stop_token st) mutable {
      if (!st.stop_requested()) fn(*m);
    });
  }

  struct StartTimer {
    std::shared_ptr<commons::Timer> timer;
    uint64_t gen = 0;
  };

  logging::Logger& log_;
  const std::shared_ptr<WorkerManager> workerManager_;
  const std::shared_ptr<Monitor> monitor_;
  commons::Clock& clock_;
  const int workerAckTimeoutMs_;
  const std::function<void(const Error&)> lifecycleStop_;
  const std::function<void(std::string_view, std::string_view)> sendTelemetryEvent_;
  const std::function<void(std::function<void()>)> spawn_;
  std::size_t maxWorkItemCount_ = 0;
  std::size_t functionShare_ = 0;  // most live items of one function
  std::size_t userLimit_ = 0;      // most live items of all user functions together
  std::size_t maxConcurrentLimit_ = 0;
  int64_t maxQueueBytes_ = 0;

  std::shared_mutex itemMu_;  // guards workItems_, held_ and userItems_
  // Keyed by invocation ids and function names, which callers choose.
  commons::NameMap<LivePtr> workItems_;
  commons::NameMap<Held> held_;  // what each function's live items hold
  std::size_t userItems_ = 0;                   // live items of user functions
  commons::Counter<std::string> workItemRetries_;  // time-outs per Event invocation
  std::shared_mutex itemChMu_;                    // guards workItemCh_
  // Each function's main queue and retry queue, made together.
  commons::NameMap<std::shared_ptr<FunctionQueues>> workItemCh_;
  std::shared_mutex resultMu_;  // guards workResults_
  commons::NameMap<std::shared_ptr<ResultSlot>> workResults_;
  // Invocation time-outs by due time, and result retentions in the order they come due; the one
  // clock timer is set for the earliest of all.
  std::mutex deadlineMu_;  // guards the six below and the taker and timing of every live item
  std::map<DeadlineKey, Deadline> deadlines_;
  std::deque<std::pair<DeadlineKey, Deadline>> retained_;
  uint64_t deadlineSeq_ = 0;
  std::shared_ptr<commons::Timer> armedTimer_;  // null when none is set
  commons::SteadyTime armedDue_{};
  uint64_t armGen_ = 0;
  std::mutex workerTimersMu_;  // guards the two below
  commons::NameMap<StartTimer> workerTimers_;
  uint64_t workerTimerGen_ = 0;
  // The watch of starting workers and the timer handlers; last: stopped and joined first.
  commons::TaskGroup tasks_;
};

}  // namespace fg::ipc::work
