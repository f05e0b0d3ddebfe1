#pragma once
// Starts and stops every function of the loaded group as one unit: reload the registry, prepare
// the worker manager and the worker process factory, start the pinned system functions and wait
// for all of them, then start the pinned user functions (before Start returns, or in the
// background). A stop tears the same things down in reverse, the factory once for each of its
// set-ups. This is the only caller of SetUp and TearDown of the worker manager and of the worker
// process factory.
#include <cstdint>
#include <memory>
#include <string>

#include "commons/chan.h"
#include "commons/clock.h"
#include "commons/error.h"
#include "worker/worker_model.h"

namespace fg::registry {
class Registry;
}
namespace fg::lifecycle {

using State = int32_t;
inline constexpr State kNew = 0;
inline constexpr State kStarting = 1;
inline constexpr State kStarted = 2;
inline constexpr State kStopping = 3;
inline constexpr State kStopped = 4;

class Manager {
 public:
  virtual ~Manager() = default;
  // Starts every pinned function. With startUserLumosFirst false the user functions start in the
  // background and only the system functions are awaited. Returns the first set-up failure, or
  // one error gathering every failed function start (texts joined by "; ").
  virtual Status Start(bool startUserLumosFirst) = 0;
  // Waits while a start or stop holds the manager.
  virtual lifecycle::State State() = 0;
  // Stops every function; always succeeds (its steps log their own problems).
  virtual Status Stop() = 0;
};

// The worker table as the lifecycle manager uses it: prepared before the functions start,
// a reservation of each pinned function's worker, torn down after they stop.
class Workers {
 public:
  virtual ~Workers() = default;
  virtual Status SetUp() = 0;
  // A queue of one slot on which exactly one result arrives; it is closed after it.
  virtual std::shared_ptr<commons::Chan<worker::ReserveWorkerResult>> ReserveWorker(const std::string& functionZrn) = 0;
  virtual void TearDown() = 0;
};

// The worker manager under the lifecycle manager's face.
std::shared_ptr<Workers> NewWorkers(std::shared_ptr<worker::WorkerManager> workerManager);

// What the manager is built from.
struct ManagerDeps {
  std::shared_ptr<registry::Registry> functionRegistry;
  // The part of the worker table the manager uses (NewWorkers over the worker manager).
  std::shared_ptr<Workers> workers;
  std::shared_ptr<worker::ExecutionEnvironment> executionEnvironment;
  // Measures how long the user functions took to start; null: the real clock. Must outlive the
  // manager.
  commons::Clock* clock = nullptr;
  // The registry already holds the group to run: the one the daemon's start-up settled on,
  // which may be the fallback for a group file that failed to load. The first Start then runs
  // that group without reloading, so the file that failed cannot undo the fallback. Later starts
  // reload as usual; a failed reload is returned and the registry keeps the group it held.
  bool firstStartUsesLoadedGroup = false;
};

// The manager over the registry, the worker table and the worker process factory. Destroying it
// cancels a background start still running and waits for it.
std::shared_ptr<Manager> NewManager(ManagerDeps deps);

}  // namespace fg::lifecycle
