#pragma once
// The daemon's table of function workers: every worker from the reservation that makes it until
// its release, its state and token, an index of workers by state and function, the list of idle
// on-demand workers in the order they became free (with eviction), and restart counts per worker
// and reason. The table itself is in manager_internal.h; reserving, starting and restarting
// workers live in reservation.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "commons/clock.h"
#include "commons/error.h"
#include "process/reaper.h"
#include "registry/registry.h"
#include "worker/supervisor.h"
#include "worker/worker_model.h"

namespace fg::dir {
class DirLibrary;
}

namespace fg::worker {

// Called with the error of a system worker that cannot be restarted.
using LifecycleStop = std::function<void(const Error&)>;

// What the worker table is built from.
struct WorkerManagerDeps {
  std::shared_ptr<registry::Registry> registry;
  std::shared_ptr<WorkerProcessFactory> processFactory;
  std::shared_ptr<process::Reaper> reaper;
  LifecycleStop lifecycleStop;
  // Measures initialisation waits and time-outs; null: the real clock.
  commons::Clock* clock = nullptr;
  // The layout: where the records of running workers, the container state and the container
  // overlays are.
  std::shared_ptr<const dir::DirLibrary> dirs;
  // The runtime configuration's maxConcurrentLimit and lruSize; 25 each when unset.
  std::optional<int32_t> maxConcurrentLimit;
  std::optional<int32_t> lruSize;
  // The supervisor's telemetry events; none are sent while it is empty.
  TelemetrySender sendTelemetryEvent;
};

// Clears what an earlier run left (worker processes, container state, records, overlays), then
// builds the table with maxConcurrentLimit and lruSize. Closed to new workers until SetUp.
Result<std::shared_ptr<WorkerManager>> NewWorkerManager(WorkerManagerDeps deps);

// Waits until the manager's own tasks (reservations, process starts, the releases of a
// TearDown) have ended; false when the time ran out first. For tests and orderly ends.
bool WaitForWorkerTasks(WorkerManager& manager, std::chrono::milliseconds timeout);

}  // namespace fg::worker
