#pragma once
// The worker table behind NewWorkerManager, shared by manager.cpp (the table, its index, free
// list and releases) and reservation.cpp (reserving, starting and restarting workers).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commons/chan.h"
#include "commons/clock.h"
#include "commons/error.h"
#include "commons/task_group.h"
#include "process/reaper.h"
#include "registry/registry.h"
#include "commons/counter.h"
#include "commons/lru.h"
#include "commons/set.h"
#include "commons/name_table.h"
#include "worker/manager.h"
#include "worker/worker_model.h"

namespace fg::worker {

class Supervisor;
class persistenceAgent;

// The worker table. Lock order (a lock may be held while later ones are taken, never the
// reverse): mu_ -> the free list's lock -> (one at a time, as an eviction takes them) the
// supervisor's lock, a proxy's process lock, workersMu_ -> a proxy's state lock, the record
// store's locks (the one over records waiting to be written again, then the files' own). The reservation step reads workersAllowedMu_ under mu_, so that a TearDown, which
// closes the table before it lists the workers under mu_, never misses a worker; restartsMu_,
// runsMu_ and workersAllowedMu_ hold nothing else. Nothing waits on the starting-worker queue
// while it holds a lock of the table: its reader looks workers up in the table. The reaper's
// pause is taken only by the worker process itself (around its fork, under the proxy's process
// lock) and is released before the start task touches this table again, so a start never waits
// for mu_ while the reaper is held up, and an eviction under mu_ can always have its victim's
// exit collected.
//
// A thread the system refuses never ends the daemon: a reservation that cannot start its task
// delivers that error, a start task that cannot be started (or a worker that cannot be
// supervised) is a failed start, which a pinned reservation tries again after its wait, and a
// TearDown without a thread for a release runs it itself.
class workerManager final : public WorkerManager, public std::enable_shared_from_this<workerManager> {
 public:
  struct Deps {
    std::shared_ptr<registry::Registry> registry;
    std::shared_ptr<WorkerProcessFactory> processFactory;
    std::shared_ptr<process::Reaper> reaper;
    std::shared_ptr<persistenceAgent> agent;
    LifecycleStop lifecycleStop;
    int maxConcurrentLimit = 25;
    int lruSize = 25;
    std::size_t startingChannelCapacity = 25;
    commons::Clock* clock = nullptr;
  };
  explicit workerManager(Deps deps);
  ~workerManager() override;

  Status CheckIn(const std::string& workerId) override;
  Status CheckOut(const std::string& workerId) override;
  Status CheckInInstance(const std::shared_ptr<WorkerProxy>& worker) override;
  Status ReleaseInstance(const std::shared_ptr<WorkerProxy>& worker) override;
  Result<std::shared_ptr<WorkerProxy>> RestartInstance(const std::shared_ptr<WorkerProxy>& worker,
                                                       RestartReason reason) override;
  Result<std::shared_ptr<WorkerProxy>> FindFreeWorker(const std::string& functionZrn) override;
  std::shared_ptr<WorkerProxy> GetWorker(const std::string& workerId) override;
  std::optional<std::string> IsAuthenticated(const std::string& token) override;
  Result<bool> IsWorkerInitialized(const std::string& workerId) override;
  std::vector<std::shared_ptr<WorkerProxy>> ListZrnToFreeWorkers() override;
  std::vector<std::string> ListFreeLRU() override;
  std::vector<std::shared_ptr<WorkerProxy>> ListWorkers() override;
  std::vector<std::shared_ptr<WorkerProxy>> ListWorkersWithState(const std::string& functionZrn,
                                                                 WorkerState state) override;
  Status MakeAvailable(const std::string& workerId) override;
  Result<std::shared_ptr<WorkerProxy>> MakeAvailableAndGet(const std::string& workerId) override;
  std::pair<bool, Status> FindAndCheckOut(const std::string& workerId) override;
  Status MarkWorkerInitialized(const std::string& workerId, bool success, const std::string& response) override;
  Status ReleaseWorker(const std::string& workerId) override;
  bool IsReleasing(const std::string& workerId) override { return releasingWorkersMap_.Contains(workerId); }
  std::shared_ptr<commons::Chan<ReserveWorkerResult>> ReserveWorker(const std::string& functionZrn) override;
  Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& workerId, const std::string& functionZrn,
                                                     RestartReason reason) override;
  Status SetUp() override;
  std::stop_token Closing() override;
  std::shared_ptr<commons::Chan<std::string>> StartingWorkerChannel() override;
  bool OnStartingWorker(std::function<void(const std::string&)> handler) override;
  void TearDown() override;

  // The restart count of a worker for a reason.
  int64_t RestartCount(const std::string& workerId, RestartReason reason);
  // See WaitForWorkerTasks.
  bool WaitForTasks(std::chrono::milliseconds timeout);

  // Made once the manager is shared (the supervisor calls back into it).
  void setSupervisor(std::shared_ptr<Supervisor> supervisor) { supervisor_ = std::move(supervisor); }

 private:
  // What ends a reservation's wait: the worker's state at the moment its start or
  // initialisation settled, or the time-out. The state travels with the wake-up, since the
  // worker may have moved on (a kill, a release) before the reservation looks at it.
  struct InitSettled {
    bool timedOut = false;
    WorkerState state = WorkerState::Starting;
  };
  // Settled once: the first value wins (the transition or the time-out), then it is closed.
  using InitQueue = commons::Chan<InitSettled>;
  using Proxy = std::shared_ptr<DefaultWorkerProxy>;

  // One worker of the table and the latch its process start task closes once the worker is
  // registered for supervision, or its start failed. A release waits for it, so a worker being
  // started is never left running because it could not yet be deregistered.
  struct Entry {
    Proxy proxy;
    std::shared_ptr<commons::Chan<int>> startSettled;
  };

  // What a reservation step hands to its task.
  struct StepResult {
    Proxy proxy;
    std::shared_ptr<InitQueue> initQueue;  // only for a new pinned worker
    registry::FunctionConfig config;
    bool isNew = false;  // a new worker, to be announced (a free worker taken over is not)
  };

  // The restarts of one worker in a row, for their spacing.
  struct RestartRun {
    int restarts = 0;
    commons::SteadyTime last{};
  };

  // State index: state -> function ZRN -> workers. Entries are made on first use, never removed.
  class StateIndex {
   public:
    StateIndex();
    void add(const Proxy& p);
    void remove(const Proxy& p);
    // Moves the worker to the state's entry and sets its state, in one section.
    void change(const Proxy& p, WorkerState s);
    std::vector<Proxy> list(WorkerState s, const std::string& zrn) const;
    std::vector<Proxy> list(WorkerState s) const;
    // Some worker under the state for the function, taken out of the index.
    Proxy take(WorkerState s, const std::string& zrn);

   private:
    mutable std::shared_mutex workersMu_;
    std::map<WorkerState, commons::NameMap<std::unordered_set<Proxy>>> index_;
  };

  // Lookups and changes with mu_ held by the caller.
  Proxy findLocked(const std::string& workerId) const;
  // Enters the worker; the caller announces it on the starting-worker queue once mu_ is released.
  void addWorkerLocked(const Proxy& p, std::shared_ptr<commons::Chan<int>> startSettled);
  void changeStateLocked(const Proxy& p, WorkerState s);
  // The checks and the change of MakeAvailable; true when the caller is to reset the worker's
  // start time-out count once mu_ is released.
  Status makeAvailableLocked(const std::string& workerId, const Proxy& p, bool& resetStartups);
  Status checkInLocked(const std::string& workerId, const Proxy& p);
  Status checkOutLocked(const std::string& workerId, const Proxy& p);
  void removeWorkerLocked(const std::string& workerId);
  // Wakes the worker's reservations with the state it has now.
  void settleInitQueuesLocked(const std::string& workerId, WorkerState state);
  bool isNonPinnedLocked(const std::string& workerId) const;
  Proxy takeFreeWorkerLocked(const std::string& functionZrn);
  // Steps 3 to 8 of a release; `locked` when the caller holds mu_ exclusively.
  Status releaseSteps(const std::string& workerId, const Proxy& p, bool locked, WorkerState* stateBefore);
  // ReleaseWorker; with an instance, of that worker only (WorkerGone otherwise).
  Status release(const std::string& workerId, const WorkerProxy* instance);
  Status internalReleaseWorker(const std::string& workerId);
  void onEvict(const std::string& workerId);

  // Reservation, start and restart (reservation.cpp).
  // `here`: the reservation runs on the calling thread (a restart, which waits for it anyway).
  std::shared_ptr<commons::Chan<ReserveWorkerResult>> reserve(const std::string& functionZrn,
                                                              const std::string& workerId, bool here = false);
  // RestartWorker; with an instance, of that worker only (WorkerGone otherwise).
  Result<std::shared_ptr<WorkerProxy>> restart(const std::string& workerId, const std::string& functionZrn,
                                               RestartReason reason, const WorkerProxy* instance);
  void reservationTask(std::string functionZrn, std::string workerId,
                       std::shared_ptr<commons::Chan<ReserveWorkerResult>> out);
  Result<StepResult> reservationStep(const std::string& functionZrn, const std::string& workerId);
  void processStartTask(std::string functionZrn, std::string workerId, registry::FunctionConfig config, Proxy proxy,
                        std::shared_ptr<commons::Chan<int>> startSettled);
  // A start that did not happen: the worker becomes "NotStarted" and leaves the table.
  void startFailed(const std::string& workerId, const Proxy& proxy, const std::shared_ptr<commons::Chan<int>>& settled,
                   bool locked);
  Error failedInitialization(const Proxy& p);
  void resetRestartCounts(const std::string& workerId);
  void resetRestartCount(const std::string& workerId, RestartReason reason);
  bool workersAllowed();
  // Waits d on the clock; false when the table was closed before or during the wait.
  bool backOff(commons::Duration d);
  // The wait before this restart of the worker, which it counts in the worker's run.
  std::chrono::milliseconds nextRestartDelay(const std::string& workerId);
  // Runs fn on a task of its own that WaitForTasks accounts for; the error of a thread the
  // system refused, naming `what`.
  Status spawn(const std::string& what, std::function<void()> fn);

  // Keyed by function ZRNs and worker ids, which a deployment and requests choose.
  commons::NameMap<Entry> allWorkers_;
  commons::NameMap<Proxy> nonPinnedWorkers_;
  commons::NameMap<std::string> initializationFailedWorkers_;
  commons::NameMap<std::vector<std::shared_ptr<InitQueue>>> channelsToNotifyOnInitialization_;
  const int maxNonPinnedWorkersCount_;
  StateIndex stateToWorkers_;
  commons::LRU<std::string> freeWorkersLRU_;
  std::shared_ptr<registry::Registry> registry_;
  std::shared_ptr<WorkerProcessFactory> processFactory_;
  std::shared_ptr<Supervisor> supervisor_;
  std::shared_ptr<persistenceAgent> agent_;
  commons::NameMap<std::string> tokens_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<commons::Chan<std::string>> startingWorkerChannel_;
  // Takes the channel's place once set; a leaf lock.
  std::mutex startingMu_;
  std::shared_ptr<const std::function<void(const std::string&)>> onStarting_;
  // The id to the handler, or else to the channel.
  void announceStarting(const std::string& workerId);
  std::map<RestartReason, commons::Counter<std::string>> restarts_;
  std::shared_mutex restartsMu_;
  commons::Set<std::string> releasingWorkersMap_;
  std::shared_ptr<process::Reaper> reaper_;
  bool workersAllowed_ = false;
  // Stopped by TearDown (a new one for each SetUp): ends the waits between attempts.
  std::stop_source closing_;
  std::shared_mutex workersAllowedMu_;
  std::mutex runsMu_;
  commons::NameMap<RestartRun> restartRuns_;
  LifecycleStop lifecycleStop_;
  commons::Clock& clock_;

  // The reservation and start tasks. Each holds the manager, so the manager ends after them.
  commons::TaskGroup tasks_;
};

}  // namespace fg::worker
