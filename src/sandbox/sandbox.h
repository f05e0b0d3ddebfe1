#pragma once
// The container runtime layer's public interface, shaped like a runtime library: create a
// container from its runtime configuration (Factory::Create), run its first process as a child
// of the caller (Run; the caller's reaper stays the only collector of exits), signal it, read
// its state, destroy it, and the init entry of the re-executed program (StartInitialization).
// The workers only see this interface, so another runtime could take its place. The rest of the
// package (the system-call filter, the mount helpers, the mount table, the configuration
// records) serves this layer and the container workers' own mounts.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "sandbox/runtime_config.h"

namespace fg::sandbox {

enum class ContainerStatus { Created, Running, Pausing, Paused, Stopped };

using Deadline = std::chrono::steady_clock::time_point;

// How long a container's init may take to finish its set-up when the caller names no deadline.
inline constexpr std::chrono::seconds kDefaultStartTimeout{30};
// How long a failed start waits for the init it killed to end before it reports anyway (an init
// stuck in the kernel ends only once its call returns).
inline constexpr std::chrono::seconds kKilledInitWait{5};
// How long the removal of an earlier run's containers waits in all for their processes to end
// and their cgroups to go.
inline constexpr std::chrono::seconds kLeftoverTimeout{10};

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
  // paused. The layer never collects the child itself. The process leads a session and a
  // process group of its own (it has no controlling terminal, and a signal to its group reaches
  // nothing outside the container). An init that has not reported by the deadline is killed and
  // the run fails; the run returns at most kKilledInitWait after the deadline.
  virtual fg::Status Run(const ContainerProcess& process, const std::function<void(int pid)>& onSpawned,
                         Deadline deadline) = 0;
  // Run with kDefaultStartTimeout from now.
  fg::Status Run(const ContainerProcess& process, const std::function<void(int pid)>& onSpawned) {
    return Run(process, onSpawned, std::chrono::steady_clock::now() + kDefaultStartTimeout);
  }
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

// A container of an earlier run whose cgroups could not be removed.
struct Leftover {
  std::string Id;
  Error Why;
};

// Removes what the containers of an earlier run left below a state root (their cgroups, which
// nothing else names after a crash): kills whatever still runs in those cgroups, waits for it to
// end, and removes the cgroups, trying again while the kernel still counts them busy; all of it
// within timeout. Returns the containers whose cgroups remain: their state directories must be
// kept, so that a later run tries again. The other state directories are for the caller to
// remove. A state file counts only for cgroup directories of the memory and devices hierarchies
// named after their container.
std::vector<Leftover> RemoveLeftovers(const std::string& stateRoot,
                                      std::chrono::milliseconds timeout = kLeftoverTimeout);

// The child's side, in the re-executed daemon whose first argument is "containerInit": takes its
// instructions from the parent, finishes the container (mounts, root, ids, capabilities, limits,
// system-call filter) and replaces itself with the function's program. Returns only on failure.
fg::Status StartInitialization();

}  // namespace fg::sandbox
