#pragma once
// The scheduler of on-demand workers: every `schedulingFrequency` milliseconds it looks at the
// work monitor and, for each function that is not pinned and whose waiting work outnumbers its
// workers that are starting or ready for work ("Starting", "Initialized", "Waiting"), asks the
// worker manager for one more worker. One reservation per function per pass bounds how fast an
// on-demand function grows: at most one more worker per period. Pinned functions are left to
// the lifecycle manager.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commons/chan.h"
#include "commons/clock.h"
#include "scheduler/monitor.h"
#include "scheduler/ticker.h"
#include "worker/worker_model.h"

namespace fg::scheduler {

// The worker table as the scheduler reads and grows it: the workers of a function in a state,
// and the reservation of one more.
class WorkerPool {
 public:
  virtual ~WorkerPool() = default;
  virtual std::vector<std::shared_ptr<worker::WorkerProxy>> ListWorkersWithState(const std::string& functionZrn,
                                                                                 worker::WorkerState state) = 0;
  // A queue of one slot on which exactly one result arrives; it is closed after it.
  virtual std::shared_ptr<commons::Chan<worker::ReserveWorkerResult>> ReserveWorker(const std::string& functionZrn) = 0;
};

// The worker manager under the scheduler's face.
std::shared_ptr<WorkerPool> NewWorkerPool(std::shared_ptr<worker::WorkerManager> workerManager);

// The period used when the configuration gives none, or one of zero or less.
inline constexpr std::chrono::milliseconds kDefaultSchedulingFrequency{1000};

// Replaceable dependencies.
struct SchedOptions {
  // The clock of the ticker; the real clock when null. Must outlive the scheduler.
  commons::Clock* clock = nullptr;
};

class Sched {
 public:
  Sched(std::shared_ptr<Monitor> monitor, std::shared_ptr<WorkerPool> workerManager,
        std::chrono::milliseconds period, commons::Clock& clock);
  // Stops the loop and waits for it.
  ~Sched();
  Sched(const Sched&) = delete;
  Sched& operator=(const Sched&) = delete;

  // Ends the loop: a pass under way stops waiting for its reservations' results, the ticker is
  // stopped and the loop task is joined. Idempotent. The daemon never calls it; its scheduler
  // runs until the process ends.
  void Stop();

  // The period between passes.
  std::chrono::milliseconds Period() const { return period_; }
  // Passes finished so far, and a wait for the count to reach n (false when the time ran out).
  // For tests and diagnostics.
  uint64_t Passes() const;
  bool WaitForPasses(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  // The loop task: waits for a tick or the stop request; runs one pass per tick.
  void start(std::stop_token st);
  // One pass: reserve one worker for each on-demand function that needs one, oldest waiting
  // work first, and wait for every reservation's result.
  void scheduleOnce(std::stop_token st);
  // The snapshot's functions that are not pinned, and of those the ones with waiting work, and
  // of those the ones whose waiting work outnumbers their starting and ready workers.
  static WorkingStats findNonPinned(WorkingStats stats);
  static WorkingStats findNonEmptyQueues(WorkingStats stats);
  WorkingStats findQueuesNeedingWorkers(WorkingStats stats) const;

  const std::shared_ptr<Monitor> monitor_;
  const std::shared_ptr<WorkerPool> workerManager_;
  const std::chrono::milliseconds period_;
  std::unique_ptr<Ticker> ticker_;

  mutable std::mutex passesMu_;
  mutable std::condition_variable passesCv_;
  uint64_t passes_ = 0;

  std::mutex stopMu_;
  std::jthread loop_;  // last: started once everything above is set; its stop request is the stop signal
};

// Builds the scheduler over the worker table and the monitor with the period
// `schedulingFrequency` of the runtime configuration (the default 1000 ms when it is unset, zero
// or negative) and starts its loop.
std::shared_ptr<Sched> New(std::shared_ptr<WorkerPool> workers, std::shared_ptr<Monitor> monitor,
                           SchedOptions options = {});
// The same over the worker manager (through NewWorkerPool).
std::shared_ptr<Sched> New(std::shared_ptr<worker::WorkerManager> workerManager, std::shared_ptr<Monitor> monitor,
                           SchedOptions options = {});

}  // namespace fg::scheduler
