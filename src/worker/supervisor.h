#pragma once
// The supervisor watches every started worker for its exit, logs its memory use, and tells an
// expected exit (the worker manager released the worker first) from an unexpected one, which it
// answers by releasing the worker and, for a pinned function, restarting it. A system function
// that cannot be restarted is reported through lifecycleStop.
//
// No thread waits for any one worker: each exit queue calls the supervisor back when the reaper
// fills it, and one dispatching task, running while any registered worker's exit is awaited,
// handles the exits in turn; an unexpected exit gets a task of its own for its release and
// restart.
//
// A pinned user function whose restart fails is tried again, 1 s after the first failure and
// doubling up to 60 s, until it runs, the worker table closes (WorkersNotAllowed), another
// release has taken the worker over (WorkerGone), or the supervisor ends. A system function's
// failed restart goes to lifecycleStop instead. A release that gave up on a process that went on
// running hands its exit back (Reinstate): the supervisor's view follows the process's real end.
#include <functional>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>

#include "commons/clock.h"
#include "commons/error.h"
#include "process/reaper.h"
#include "worker/worker_model.h"

namespace fg::worker {

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // Marks the worker's coming exit as expected. "unable to deregister non-existent process %v"
  // when the worker is not supervised.
  virtual Status Deregister(const std::string& workerId) = 0;
  // Starts supervising the worker whose exit arrives on exitQueue (the supervisor takes that
  // exit: the queue is for it alone). A missing record or queue: "unable to register due to
  // invalid worker info"; a supervising task the system refuses to start (the dispatcher, when
  // none runs): that error, and the worker is not supervised.
  virtual Status Register(std::shared_ptr<const WorkerProcessInfo> info,
                          std::shared_ptr<process::ExitChan> exitQueue) = 0;
  // Undoes Deregister after a release that could not stop the process: its exit is unexpected
  // again. False when the exit has already come (the process has ended; the release can be
  // finished), or the worker is not supervised.
  virtual bool Reinstate(const std::string& workerId) = 0;
};

// Sends one telemetry event (namespace, metric name), as the telemetry agent provides it.
using TelemetrySender = std::function<void(std::string_view ns, std::string_view metric)>;

// The worker table as the supervisor acts on it: it releases a worker whose process ended and
// starts a pinned function's worker again under the same id.
class SupervisedWorkers {
 public:
  virtual ~SupervisedWorkers() = default;
  virtual Status ReleaseWorker(const std::string& workerId) = 0;
  virtual Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& workerId,
                                                             const std::string& functionZrn, RestartReason reason) = 0;
  // Fires when the table closes to new workers (a TearDown); one taken before a close stays
  // fired after the table opens again. Never fires by default.
  virtual std::stop_token Closing() { return {}; }
};

struct SupervisorDeps {
  // Receives the error of a system worker that could not be restarted; it may wait until the
  // daemon's failure watcher takes it.
  std::function<void(const Error&)> lifecycleStop;
  // The events of unexpected exits; none are sent while it is empty.
  TelemetrySender sendTelemetryEvent;
  // The peak resident memory (KiB) a worker's process may carry from its start; null: the peak
  // of this process (the daemon), from which every worker is started. See logMemory.
  std::function<int64_t()> startPeakKiB;
  // The waits between the restarts of a pinned user function that failed; null: the real clock.
  commons::Clock* clock = nullptr;
};

// The wait before the retry-th retry of a failed restart: 1 s, doubling up to 60 s.
inline constexpr std::chrono::seconds kRestartRetryBase{1};
inline constexpr std::chrono::seconds kRestartRetryCap{60};
commons::Duration RestartRetryDelay(int retry);

// The workers must outlive the supervisor, whose destruction handles the exits already
// delivered, then stops and waits for every supervising task; later exits are dropped.
std::unique_ptr<Supervisor> NewSupervisor(SupervisedWorkers& workers, SupervisorDeps deps);
// The same over the worker manager, which answers the supervisor's calls.
std::unique_ptr<Supervisor> NewSupervisor(WorkerManager& manager, SupervisorDeps deps);

}  // namespace fg::worker
