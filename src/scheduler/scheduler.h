#pragma once
// The scheduler of on-demand workers: every `schedulingFrequency` milliseconds it looks at the
// work monitor and, for each function that is not pinned and whose waiting work outnumbers its
// workers that are starting or ready for work ("Starting", "Initialized", "Waiting"), asks the
// worker manager for one more worker. One reservation per function per pass bounds how fast an
// on-demand function grows: at most one more worker per period. Pinned functions are left to
// the lifecycle manager.
//
// The period's look runs on the clock's timer thread; only a pass that has a worker to ask for
// gets a task, which waits for the reservations: an idle core holds no thread for scheduling.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/chan.h"
#include "commons/clock.h"
#include "scheduler/monitor.h"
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

// The running scheduler.
class Scheduler {
 public:
  // Stops the loop and waits for it.
  virtual ~Scheduler() = default;

  // Ends the loop: the ticks stop, a pass under way stops waiting for its reservations' results
  // and its task is joined. Idempotent. The daemon never calls it; its scheduler
  // runs until the process ends.
  virtual void Stop() = 0;

  // The period between passes.
  virtual std::chrono::milliseconds Period() const = 0;
  // Passes finished so far, and a wait for the count to reach n (false when the time ran out).
  // For tests and diagnostics.
  virtual uint64_t Passes() const = 0;
  virtual bool WaitForPasses(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const = 0;
};

// What the scheduler is built from.
struct SchedDeps {
  // The part of the worker table the scheduler uses (NewWorkerPool over the worker manager).
  std::shared_ptr<WorkerPool> workers;
  std::shared_ptr<Monitor> monitor;
  // The clock of the ticks; the real clock when null. Must outlive the scheduler.
  commons::Clock* clock = nullptr;
  // The runtime configuration's schedulingFrequency, milliseconds: the default 1000 ms when
  // unset, zero or negative.
  std::optional<int32_t> schedulingFrequency;
};

// Builds the scheduler over the worker manager and the monitor and starts its loop.
std::shared_ptr<Scheduler> New(SchedDeps deps);

}  // namespace fg::scheduler
