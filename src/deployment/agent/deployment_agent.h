#pragma once
// The deployment agent: applies a deployment (download and stage the new group and its
// artifacts while the old functions run, stop them, commit what was staged (deployment/
// commit; when the commit has to give up with the old group whole, that group is started again),
// load and check the new group, reload logging, start the new group's functions, remove the
// artifacts the new group no longer names), resets the core to an
// empty group, and replaces the daemon's process with a fresh copy of itself after a finished
// deployment. Its calls come from the deployment shadow's run loop, one at a time. Records go to
// the "runtime" logger.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commons/error.h"
#include "deployment/agent/agent.h"
#include "deployment/agent/config.h"
#include "deployment/agent/reset.h"
#include "group/model/model.h"

namespace fg::lifecycle {
class Manager;
}

namespace fg::deployment::agent {

// One step of a deployment: setup, then (when that succeeded) execute.
class DeploymentStep {
 public:
  virtual ~DeploymentStep() = default;
  virtual Status setup() = 0;
  virtual Status execute() = 0;
};
Status Run(DeploymentStep& step);

using ExecFn =
    std::function<Status(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env)>;

struct DeploymentAgentDeps {
  agent::DeploymentConfig deploymentConfig;
  lifecycle::Manager* lifeCycleManager = nullptr;
  // The download step of one deployment (the group downloader).
  std::function<std::unique_ptr<DeploymentStep>(const std::string& deploymentId, const std::string& groupId)>
      newGroupDownloaderStep;
  // Loads a group file as the daemon's start-up does (parse, defaults, validation).
  std::function<Result<group::model::GroupConfig>(const std::string& path)> loadGroup;
  // Reloads the "runtime" logger's appenders for the new group (its error is not looked at).
  std::function<void(const group::model::GroupConfig&)> reloadLogging;
  // The confirmation file of an artifact directory's name in dir.
  std::function<std::string(const std::string& dir, const std::string& name)> confirmationFile;
  agent::Steps resetSteps;
  // The re-execution: the -core-dir value, the effective daemon port, the lock the shutdown
  // shares, and the exec (process::SafeExec when empty).
  std::string coreDir;
  int port = 0;
  std::mutex* restartLock = nullptr;
  // Set once the daemon has begun to stop: a restart then does not replace the process.
  const std::atomic<bool>* stopping = nullptr;
  ExecFn exec;
  // Runs once the functions are stopped, just before the re-execution (the last telemetry goes
  // out); none when empty.
  std::function<void()> beforeReExec;
};

std::shared_ptr<Agent> NewDeploymentAgent(DeploymentAgentDeps deps);

// The re-execution's arguments: "<coreDir>/bin/daemon", "-core-dir=<coreDir>", "-port=<port>",
// then "-<name>=<true|false>" for each system function in table order; no launcher pid.
std::vector<std::string> RestartArguments(const std::string& coreDir, int port);

// Removes each directory in dir whose name keep lacks, together with its confirmation file;
// a directory without a confirmation file stays, and so do plain files. Never fails.
void RemoveUnusedArtifacts(const std::string& dir, const std::set<std::string>& keep,
                           const std::function<std::string(const std::string&, const std::string&)>& confirmationFile);

}  // namespace fg::deployment::agent
