#pragma once
// The worker process factory: the one object through which the worker manager turns a
// function's run configuration into a process, holding one concrete factory per isolation mode
// in use (plain processes, containers). Its set-up prepares the system functions' state
// directories and writes the group's section extracts that they read. Beside it: the clean-up
// hook list every worker implementation uses, and the complete environment of a function
// process, whatever its isolation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "dir/dir_library.h"
#include "platform/platform.h"
#include "process/reaper.h"
#include "config/config.h"
#include "registry/function_config.h"
#include "commons/error_aggregator.h"
#include "worker/log_pipes.h"
#include "worker/worker_model.h"

namespace fg::group::model {
struct GroupConfig;
}
namespace fg::registry {
class RegistryMetadata;
}

namespace fg::worker {

// ---------------------------------------------------------------------------------------------
// Clean-up hooks

using CleanupHook = std::function<commons::ErrorAggregator()>;

// An ordered list of clean-up hooks. Additions go to the front, so hooks run in the reverse
// order of their addition; a run never stops early and leaves the list as it is.
class CleanupHookList {
 public:
  // Puts the hooks, in their given order, in front of the hooks already held.
  void AddHooks(std::vector<CleanupHook> hooks);
  void AddHook(CleanupHook hook) { AddHooks({std::move(hook)}); }
  // Puts in front one hook that removes the path with everything below it (no link is
  // followed); a path that is already gone is no error.
  void AddRemoveAllHook(std::string path);
  // Runs every hook in list order and joins all their errors.
  commons::ErrorAggregator RunHooks() const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<CleanupHook> hookList_;
};

// ---------------------------------------------------------------------------------------------
// The function environment

inline constexpr std::string_view kMaxInterfaceVersion = "1.5";
inline constexpr std::string_view kIpcSocketFileName = dir::kSocketFileName;
// The variable that tells a function where its resources are ("/" in a container).
inline constexpr std::string_view kResourcePrefixVar = "ZANTH_FG_RESOURCE_PREFIX";
// The proxy variables passed on from the daemon's environment, unless a function sets them.
inline constexpr std::string_view kProxyVarNames[] = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                                                      "http_proxy", "https_proxy", "no_proxy"};

// Reads a variable of the daemon's own environment; empty reads the process environment. Tests
// give their own instead of changing the process environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The complete environment of one function process, in this order: the function's own
// variables, the authorization token, the credential provider's URL, the interface version,
// the secret manager's ZRN, the region twice (ZANTH_REGION, ZANTH_DEFAULT_REGION), the IPC
// socket as the process sees it, the six log descriptors, the daemon's proxy variables the
// function does not set, "no_proxy" and "NO_PROXY" with the loopback hosts in front
// (process::WithLoopbackNoProxyEntries, so the local API is never reached through a proxy); then
// the search-path variables are expanded over the whole list.
// daemonPort and hostSocketFile are the daemon's port and the host's IPC socket file.
std::vector<std::string> generateEnvVariables(const registry::FunctionConfig& config, const LogPipesCreated& pipes,
                                              const std::string& token, const std::string& region,
                                              int32_t daemonPort, const std::string& hostSocketFile,
                                              const EnvLookup& daemonEnv = {});

// "ZANTH_CONTAINER_AUTHORIZATION_TOKEN=Basic <base64 of the token>".
std::string tokenEnvVariable(std::string_view token);
// "ZANTH_CONTAINER_CREDENTIALS_FULL_URI=http://localhost:<daemon port>/2016-11-01/credentialprovider/".
std::string credentialProviderGetUrlEnvVariable(int32_t daemonPort);
// "IPC_SOCK_FILE=<path>": the host's socket file for a plain process, "/ferngate_ipc.sock"
// inside a container.
std::string domainSocketFileEnvVariable(const registry::FunctionConfig& config, const std::string& hostSocketFile);
// The proxy entries of the daemon's environment whose names the list does not hold yet.
std::vector<std::string> proxyEnvVariables(const std::vector<std::string>& list, const EnvLookup& daemonEnv = {});
// Expands "$NAME" and "${NAME}" in the values of entries whose name ends in "PATH", from the
// entries of the same list (the last of a name wins; a missing name is empty). Nothing else is
// interpreted and no program is run; the daemon's own environment is never consulted.
std::vector<std::string> resolveEnvVar(const std::vector<std::string>& list);

// ---------------------------------------------------------------------------------------------
// The factory

// The group the factory works for: asked at every set-up, so that a group loaded by a deployment
// is the one whose extracts are written and whose functions are made.
using GroupSource = std::function<std::shared_ptr<const group::model::GroupConfig>()>;

class OverlayManager;

// What the workers of every concrete factory reach outside themselves.
struct WorkerProcessDeps {
  // Makes the appender of a function's log group; without it no worker can be made.
  Nearlog::AppenderMaker appenderMaker;
  // Telemetry lines of the functions' ERROR pipes.
  LogTelemetry logTelemetry;
  // The daemon's proxy variables handed on to functions.
  EnvLookup daemonEnvLookup;
  platform::Modules platform;
  // The daemon's port, in the functions' credential provider address.
  int32_t daemonPort = 0;
};

// What the container factory is made from.
struct ContainerFactoryParams {
  std::shared_ptr<const group::model::GroupConfig> group;
  // The layout: the container state, overlay and DNS directories, the installation to hide.
  std::shared_ptr<const dir::DirLibrary> dirs;
  // The core's region, in every function's environment.
  std::string region;
  // The cgroup and block-device options, the overlay and pivot-root switches.
  config::Runtime runtime;
  config::SystemConfig system;
  std::shared_ptr<process::Reaper> reaper;
  std::chrono::milliseconds canaryInitTimeout{0};
  uint32_t defaultUid = 0;
  uint32_t defaultGid = 0;
  // The overlay tmpfs manager; null: the platform's (newOverlayManager).
  std::shared_ptr<OverlayManager> overlayManager;
  WorkerProcessDeps process;
};

// Makes the factory of container workers (isolation mode 2).
using ContainerFactoryMaker =
    std::function<Result<std::shared_ptr<WorkerProcessFactory>>(const ContainerFactoryParams&)>;
// Fails with "container workers are not available in this build"; for builds and tests that
// must not make containers.
Result<std::shared_ptr<WorkerProcessFactory>> containerFactoryNotAvailable(const ContainerFactoryParams&);
// The container factory (worker/container.h): the runtime layer's factory with its state below
// ContainerStateDir and "/proc/self/exe containerInit" as the init, the cgroup check, the Linux
// DNS mirror and the overlay manager. Failure: "runtime execution error: unable to instantiate
// new lumo container".
Result<std::shared_ptr<WorkerProcessFactory>> newLumoContainerFactory(const ContainerFactoryParams& params);

// The daemon's one worker process factory, seen by the worker manager as its
// WorkerProcessFactory and by the lifecycle manager as its ExecutionEnvironment. It holds one
// concrete factory per isolation mode in use.
class DaemonProcessFactory : public WorkerProcessFactory, public ExecutionEnvironment {
 public:
  // Checks the group's default user and group, prepares the state directories, writes the
  // section extracts, makes one concrete factory per isolation mode in use and sets each up.
  Status SetUp() override = 0;
  // Tears every concrete factory down; the table stays, so a later newWorkerProcess still finds
  // its factory.
  void TearDown() override = 0;
  // The isolation modes that have a concrete factory now.
  virtual std::vector<registry::IsolationMode> FactoryModes() const = 0;
};

// What the daemon's worker process factory is built from.
struct WorkerProcessFactoryDeps {
  std::shared_ptr<const registry::RegistryMetadata> registryMetadata;
  std::shared_ptr<process::Reaper> reaper;
  GroupSource groupConf;
  // The layout: the system functions' state directories.
  std::shared_ptr<const dir::DirLibrary> dirs;
  // The core's region, handed to every function.
  std::string region;
  // What the container factory reads of the configuration.
  config::Runtime runtime;
  config::SystemConfig system;
  WorkerProcessDeps process;
  // Makes the container factory (null too: newLumoContainerFactory).
  ContainerFactoryMaker containerFactory = newLumoContainerFactory;
};

std::shared_ptr<DaemonProcessFactory> NewWorkerProcessFactory(WorkerProcessFactoryDeps deps);

// The state directories of the system functions, created when missing and handed to the group's
// default user and group (mode 0700), with what lies below each given that user, group and its
// mode ("failed to setup system state directories" is added by SetUp).
Status setupSystemStateDirectories(const dir::DirLibrary& dirs, uint32_t uid, uint32_t gid);
// Writes the six section extracts of the group into the group state directory, in order. The
// directory belongs to the default user, so the files are opened below it without following
// links, and anything but a regular file is refused.
Status copySystemLumoGroupConfiguration(const dir::DirLibrary& dirs, const group::model::GroupConfig& group);

}  // namespace fg::worker
