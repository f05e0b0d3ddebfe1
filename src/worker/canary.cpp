#include "worker/canary.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commons/chan.h"
#include "commons/duration.h"
#include "dir/dir_library.h"
#include "dir/lumo_dir.h"
#include "group/model/model.h"
#include "logging/logging.h"
#include "commons/uuid.h"

namespace fg::worker {

namespace {

using namespace logging;

logging::Logger& logger() { return logging::GetLogger("runtime"); }

}  // namespace

Result<registry::FunctionConfig> canaryFunctionConfig(const dir::DirLibrary& dirs, uint32_t uid, uint32_t gid) {
  group::model::LumoDefinition def;
  def.FunctionZrn = std::string(kCanaryZrn);
  auto& c = def.FunctionDeploymentConfiguration;
  c.Priority = 0;
  c.Pinned = false;
  c.Executable = dirs.ContainerLumoDir()->SystemLumoExecutablePath(dir::FunctionDirName(kCanaryZrn));
  c.ExecArgs = std::vector<std::string>{fmt::format("-{}={}", "runAs", kCanaryRunAs)};
  c.Runtime = "BYOR";
  c.MemorySize = kCanaryMemorySizeKiB;
  c.Timeout = kCanaryTimeout;
  c.Environment.AccessSysfs = false;
  c.Environment.Execution.IsolationMode = group::model::kFerngateContainer;
  c.Environment.Execution.RunAs = group::model::RunAs{uid, gid};
  return registry::Transform(def, dirs);
}

std::string canaryTimeoutMessage(std::chrono::milliseconds timeout) {
  return fmt::format(
      "container test timed out after {}. Try increasing the postStartHealthCheckTimeout in the local config.json "
      "file",
      commons::FormatDuration(timeout));
}

Status RunCanary(WorkerProcessFactory& factory, commons::TaskGroup& tasks, const dir::DirLibrary& dirs, uint32_t uid,
                 uint32_t gid, std::chrono::milliseconds timeout) {
  auto config = canaryFunctionConfig(dirs, uid, gid);
  if (!config) return Fail(config.error());

  const std::string token = commons::UUID();
  const std::string workerId = commons::UUID();
  logger().Debugf("Creating container test process.", String("workerId", workerId));
  auto process = factory.newWorkerProcess(*config, token, workerId);
  if (!process) return Fail(process.error());

  auto proxy = std::make_shared<DefaultWorkerProxy>(*process, *config, workerId, WorkerState::Starting);
  // Shared by the test task and the time-out path: a destruction never overlaps the start.
  auto lifecycle = std::make_shared<std::mutex>();
  auto result = std::make_shared<commons::Chan<Status>>(1);

  // Not waited for here: after a time-out the task ends once the destroyed process has been
  // reaped, and its result is dropped; the group waits for it.
  auto test = [proxy, lifecycle, result, workerId](std::stop_token) {
    Result<int> pid = -1;
    {
      std::lock_guard lk(*lifecycle);
      logger().Debugf("Starting container test process.", String("workerId", workerId));
      // The start pauses the reaper from just before the process is made until its exit is
      // registered, so the exit of this short-lived process reaches the wait below.
      pid = proxy->start({});
    }
    if (!pid) {
      // What the worker holds (its log pipes and readers, its directories) goes with it.
      (void)proxy->cleanup();
      result->TrySend(Fail(pid.error()));
      return;
    }

    // The process's own wait, not the proxy's: the proxy would hold its lifecycle lock for the
    // whole wait, and the time-out's destruction could then never run.
    auto [state, waitErr] = proxy->process()->wait();
    logger().Debugf("Finished executing container test process.", String("workerId", workerId));
    // An exit that never arrived is no clean end either.
    if (waitErr || !state || !state->Success()) {
      std::vector<std::string> parts;
      if (waitErr) parts.push_back(waitErr->Message());
      if (state) parts.push_back("container process state: " + state->String());
      result->TrySend(Failf("container test process with pid {} failed: {}", *pid, fmt::join(parts, ", ")));
      return;
    }
    result->TrySend(Ok());
  };
  if (auto started = tasks.Start("the container test", std::move(test)); !started) {
    (void)proxy->cleanup();
    return Fail(started.error());
  }

  if (auto r = result->RecvFor(timeout)) return *r;

  std::lock_guard lk(*lifecycle);
  const std::string message = canaryTimeoutMessage(timeout);
  if (auto st = proxy->destroy(); !st)
    return Failf("{}: error destroying container test process {}", message, st.error().Message());
  return Fail(message);
}

}  // namespace fg::worker
