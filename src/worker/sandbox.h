#pragma once
// The container runtime layer: creates a container from its runtime configuration, runs the
// container's first process as a child of the daemon (so that the daemon's reaper stays the only
// collector of exits), and signals, inspects and destroys it. The daemon only sees this
// interface, so another runtime could take its place.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "worker/container_config.h"

namespace fg::worker::sandbox {

enum class ContainerStatus { Created, Running, Pausing, Paused, Stopped };

// "created", "running", "pausing", "paused", "stopped".
std::string_view StatusName(ContainerStatus status);

class Container {
 public:
  virtual ~Container() = default;
  virtual const std::string& ID() const = 0;
  // Created until Run made the process; Running while it lives; Stopped once it has ended
  // (whether or not its exit was collected yet).
  virtual Result<ContainerStatus> Status() = 0;
  // Makes the container's first process from the calling thread (it inherits that thread's
  // mount namespace) and returns once the process runs the function's program, or with the
  // failure of its set-up. onSpawned is called with the host pid as soon as the child exists and
  // before its set-up proceeds; the caller registers the exit there while it keeps the reaper
  // paused. The layer never collects the child itself.
  virtual fg::Status Run(const ContainerProcess& process, const std::function<void(int pid)>& onSpawned) = 0;
  // The host pid of the first process; an error before Run.
  virtual Result<int> Pid() const = 0;
  virtual fg::Status Signal(int sig) = 0;
  // Removes the container's cgroups and state; refused while its process still runs.
  virtual fg::Status Destroy() = 0;
};

struct FactoryOptions {
  // Where the layer keeps each container's state (one directory per container id).
  std::string StateRoot;
  // The program and arguments of the init (run in the child before the function's program).
  std::vector<std::string> InitArgs{"/proc/self/exe", "containerInit"};
};

class Factory {
 public:
  virtual ~Factory() = default;
  // A container in the Created status: its state directory and cgroups exist, no process yet.
  // The id names both (so it holds no path separator) and must not be in use. The cgroups are
  // <controller>/<the configuration's cgroups path>/<cgroup name, else the id> in the memory and
  // devices hierarchies; only the cgroup-filesystem manager exists (a systemd one is refused).
  virtual Result<std::shared_ptr<Container>> Create(const std::string& id, const ContainerRuntimeConfig& config) = 0;
};

Result<std::shared_ptr<Factory>> NewFactory(FactoryOptions options);

// What the containers of an earlier run left below a state root once their processes are gone
// (their cgroups, which nothing else names after a crash). The state directories themselves
// stay for the caller to remove. The first failure is returned after trying every container.
fg::Status RemoveLeftovers(const std::string& stateRoot);

// The child's side, in the re-executed daemon whose first argument is "containerInit": takes its
// instructions from the parent, finishes the container (mounts, root, ids, capabilities, limits,
// system-call filter) and replaces itself with the function's program. Returns only on failure.
fg::Status StartInitialization();

}  // namespace fg::worker::sandbox
