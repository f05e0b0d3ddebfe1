#pragma once
// The core assembly: the objects that run and serve the functions, built once on the main
// thread, and the daemon tasks started over them.
#include <functional>
#include <memory>
#include <string>

#include "commons/error.h"

namespace fg::group::model {
struct GroupConfig;
}
namespace fg::lifecycle {
class Manager;
}
namespace fg::ipc {
class Service;
}

namespace fg::daemon {

// Ends the daemon through its fatal path (standard error, FATAL, status 1).
using FatalPath = std::function<void(const Error&)>;

struct Core;

// What the shutdown and the later stages use.
struct CoreHandles {
  std::shared_ptr<lifecycle::Manager> lifecycle;
  std::shared_ptr<ipc::Service> service;
  std::shared_ptr<Core> core;  // keeps everything else alive
};

// Builds the registry, reaper, worker process factory, worker manager, work monitor and
// scheduler, lifecycle manager and IPC service, starts the failure watcher and the task that
// serves, starts the functions and signals the launcher. The three fatal steps go through fatal.
CoreHandles AssembleCore(std::shared_ptr<const group::model::GroupConfig> group, int ferngatedPid,
                         const FatalPath& fatal);

}  // namespace fg::daemon
