#pragma once
// The core assembly: the objects that run and serve the functions, built once on the main
// thread from one context (daemon/context.h), and the daemon tasks started over them. Each
// component gets what it needs through its dependency record, filled here from the context.
#include <functional>
#include <memory>
#include <string>

#include "commons/error.h"
#include "commons/task_group.h"
#include "daemon/context.h"
#include "daemon/tasks.h"

namespace fg::group::model {
struct GroupConfig;
}
namespace fg::lifecycle {
class Manager;
}
namespace fg::ipc {
class Service;
}
namespace fg::registry {
class Registry;
}
namespace fg::scheduler {
class Monitor;
class Scheduler;
}  // namespace fg::scheduler
namespace fg::process {
class Reaper;
}
namespace fg::worker {
class WorkerManager;
class DaemonProcessFactory;
}  // namespace fg::worker

namespace fg::daemon {

// Ends the daemon through its fatal path (standard error, FATAL, status 1).
using FatalPath = std::function<void(const Error&)>;

// Everything the assembly builds; it lives until the process ends.
struct Core {
  // The group start-up settled on: the deployed one, or the fallback when that failed to load.
  std::shared_ptr<const group::model::GroupConfig> group;
  std::shared_ptr<registry::Registry> registry;
  std::shared_ptr<process::Reaper> reaper;
  // Works for the group the registry last loaded, not for the one above.
  std::shared_ptr<worker::DaemonProcessFactory> factory;
  std::shared_ptr<LifecycleStopCh> failures;
  std::shared_ptr<worker::WorkerManager> workerManager;
  std::shared_ptr<scheduler::Monitor> monitor;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  // Its first start runs the group above without reading the group file again.
  std::shared_ptr<lifecycle::Manager> lifecycle;
  std::shared_ptr<ipc::Service> service;
  // Handles what is reported on failures, on a task only while there is one to handle.
  std::shared_ptr<FailureWatcher> watcher;
  // The group of the task that serves and starts the functions; last, so it ends before what it
  // uses.
  std::unique_ptr<commons::TaskGroup> tasks;
};

// What the shutdown and the later stages use.
struct CoreHandles {
  std::shared_ptr<lifecycle::Manager> lifecycle;
  std::shared_ptr<ipc::Service> service;
  std::shared_ptr<Core> core;  // keeps everything else alive
};

// Builds the registry, worker process factory, worker manager, work monitor and scheduler,
// lifecycle manager and IPC service over the context's reaper, without the daemon's own tasks.
// The three fatal steps go through fatal; should it return, the result is null.
std::shared_ptr<Core> BuildCore(const CoreContext& ctx, std::shared_ptr<const group::model::GroupConfig> group,
                                const FatalPath& fatal);

// BuildCore, then the failure watcher and the task that serves, starts the functions and
// signals the launcher. A task the system refuses to start goes through fatal too.
CoreHandles AssembleCore(const CoreContext& ctx, std::shared_ptr<const group::model::GroupConfig> group,
                         int ferngatedPid, const FatalPath& fatal);

}  // namespace fg::daemon
