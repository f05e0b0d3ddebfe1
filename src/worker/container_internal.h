#pragma once
// The container worker and the factory that makes it, behind newLumoContainerFactory
// (worker/factory.h); the worker package's tests reach them here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commons/error.h"
#include "commons/fd.h"
#include "commons/task_group.h"
#include "process/reaper.h"
#include "registry/function_config.h"
#include "sandbox/sandbox.h"
#include "worker/cgroup_check.h"
#include "worker/child_process.h"
#include "worker/container.h"
#include "worker/factory.h"
#include "worker/log_pipes.h"
#include "worker/system_program.h"
#include "worker/tmpfs_overlay.h"
#include "worker/worker_model.h"

namespace fg::group::model {
struct GroupConfig;
}
namespace fg::dns {
class IPlatDnsResolution;
}

namespace fg::worker {

// A function running in its own container.
class lumoContainer final : public childWorkerProcess {
 public:
  lumoContainer(std::string token, int64_t destructionTimeout, std::shared_ptr<process::Reaper> reaper);

  std::pair<int, std::optional<Error>> pid() const override;
  // Mounts the worker's file system view and runs the process in the container, both on a
  // thread in a private mount namespace. The reaper is paused from just before the container's
  // process is made until its exit slots (its own and onSpawned's) are registered. An init that
  // has not finished its set-up within startTimeout is killed and the start fails; a mount set-up
  // stuck in the kernel fails the start a moment later, and the thread is left to end when its
  // call returns (it then runs nothing more). The start never waits longer.
  Result<int> start(const OnSpawned& onSpawned) override;

  // Destroys the container once it has stopped; any other status is an error and the container
  // stays.
  Status destroySandbox();

  // Set up by the factory before the worker is handed out.
  std::shared_ptr<sandbox::Container> sandbox;
  std::optional<sandbox::ContainerProcess> process;
  // A system function's protected program, which process names as its ExecFile.
  std::shared_ptr<const commons::UniqueFd> program;
  LogReading logReading;
  // Runs inside the private mount namespace, before the process is made.
  std::function<Status()> initializeMountSetup;
  // The time limit of a start, from the mount set-up to the init's report.
  std::chrono::milliseconds startTimeout{sandbox::kDefaultStartTimeout};

 private:
  // The container (when it has stopped), then the post-destroy hooks.
  commons::ErrorAggregator releaseResources() override;
  // After a failed start whose child was already made: ends the child and waits (bounded) for
  // its exit, so that the container can be destroyed.
  void endSpawnedChild(const std::shared_ptr<process::ChildWatch>& watch);
};

// The mount set-up of one worker (configuration C, worker id W), run inside its private mount
// namespace: the worker's private overlay directory bound onto the container root directory,
// the overlay directories, the models, the state directory of a system function, the masks of
// the installation's root and write directory, the overlay itself, sysfs and block devices.
// Adds the removal of the private directory to the worker's post-destroy hooks.
// The directories are those of lib; block devices are mounted when mountAllBlockDevices.
Status initializeMountSetup(const registry::FunctionConfig& config, const std::string& workerId,
                            lumoContainer& worker, const dir::DirLibrary& lib, bool mountAllBlockDevices);

// Makes container workers and prepares the host for them.
class lumoContainerFactory final : public WorkerProcessFactory {
 public:
  // Runs the container canary with this factory; replaced by tests.
  using CanaryRunner = std::function<Status(WorkerProcessFactory& factory, uint32_t uid, uint32_t gid,
                                            std::chrono::milliseconds timeout)>;

  struct Members {
    std::shared_ptr<const group::model::GroupConfig> groupConf;
    // The layout (required), the core's region and what the workers read of the configuration.
    std::shared_ptr<const dir::DirLibrary> dirs;
    std::string region;
    config::Runtime runtime;
    config::SystemConfig system;
    std::shared_ptr<sandbox::Factory> sandboxFactory;
    // The appender maker, telemetry, daemon environment and platform modules of the workers.
    WorkerProcessDeps process;
    std::shared_ptr<dns::IPlatDnsResolution> platformDnsResolvImpl;
    std::shared_ptr<process::Reaper> reaper;
    Validator cgroupValidator;
    std::chrono::milliseconds canaryTimeout{0};
    uint32_t defaultUid = 0;
    uint32_t defaultGid = 0;
    std::shared_ptr<OverlayManager> overlayMgr;
    // Null: the real canary.
    CanaryRunner canary;
    // The time limit of each worker's start.
    std::chrono::milliseconds startTimeout{sandbox::kDefaultStartTimeout};
  };

  explicit lumoContainerFactory(Members members);

  // The overlay tmpfs mounts, the cgroup check, the DNS mirror (prepared and started), then the
  // canary; the first error is returned unchanged.
  Status SetUp() override;
  // Stops the DNS mirror, then takes the overlay tmpfs mounts down.
  void TearDown() override;
  Result<std::shared_ptr<WorkerProcess>> newWorkerProcess(const registry::FunctionConfig& config,
                                                          const std::string& token,
                                                          const std::string& workerId) override;

 private:
  std::shared_ptr<const group::model::GroupConfig> groupConf_;
  std::shared_ptr<const dir::DirLibrary> dirs_;
  std::string region_;
  config::Runtime runtime_;
  config::SystemConfig system_;
  std::shared_ptr<sandbox::Factory> sandboxFactory_;
  Nearlog nearlog_;
  WorkerProcessDeps process_;
  std::shared_ptr<dns::IPlatDnsResolution> platformDnsResolvImpl_;
  std::shared_ptr<process::Reaper> reaper_;
  Validator cgroupValidator_;
  std::chrono::milliseconds canaryTimeout_;
  uint32_t defaultUid_;
  uint32_t defaultGid_;
  std::shared_ptr<OverlayManager> overlayMgr_;
  CanaryRunner canary_;
  std::chrono::milliseconds startTimeout_;
  // Shared with every worker it makes: mount work and waits that a caller gave up on, and the
  // canary's run. No idle time: a thread that did mount work is never reused.
  std::shared_ptr<commons::TaskGroup> tasks_;
  SystemPrograms programs_;
};

}  // namespace fg::worker
