#pragma once
// The container canary: before any container function of a group starts, the container factory
// proves that containers work on this host by running the system-components program with
// -runAs=canary (which ends at once with status 0) in a container, and requiring it to end
// cleanly within a time limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "commons/task_group.h"
#include "dir/dir_library.h"
#include "registry/function_config.h"
#include "worker/worker_model.h"

namespace fg::worker {

inline constexpr std::string_view kCanaryZrn = "zrn:zanth:lumo:::function:FGCanary:1";
inline constexpr std::string_view kCanaryRunAs = "canary";
inline constexpr int32_t kCanaryMemorySizeKiB = 32768;
inline constexpr int64_t kCanaryTimeout = 1000;

// The canary's run configuration: the system-components program at its path inside a container,
// with the single argument -runAs=canary, as the given user and group. A conversion error is
// returned unchanged.
Result<registry::FunctionConfig> canaryFunctionConfig(const dir::DirLibrary& dirs, uint32_t uid, uint32_t gid);

// "container test timed out after %v. Try increasing the postStartHealthCheckTimeout in the
// local config.json file", the time-out as a duration text such as 18s.
std::string canaryTimeoutMessage(std::chrono::milliseconds timeout);

// Makes and starts the canary's worker with the factory and waits for its exit, at most the
// time-out. No reaper is held here: the worker's start pauses the reaper itself from just before
// the process is made until its exit is registered, so the short-lived canary's exit still
// reaches its wait. The run's task goes to tasks, which must outlive it: a run that timed out
// leaves it to end once the destroyed process is reaped. A start failure is returned as it is; an exit by a signal or with a status
// other than 0 fails with "container test process with pid %d failed: %s"; a canary still
// running at the time-out is destroyed and the time-out message is returned.
Status RunCanary(WorkerProcessFactory& factory, commons::TaskGroup& tasks, const dir::DirLibrary& dirs, uint32_t uid,
                 uint32_t gid, std::chrono::milliseconds timeout);

}  // namespace fg::worker
