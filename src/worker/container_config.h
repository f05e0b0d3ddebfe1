#pragma once
// The security policy and file-system view of a function container: the runtime configuration
// (namespaces, id maps, capabilities, limits, device rules, masked and read-only paths, mounts)
// and the description of the container's first process, built from a function's configuration
// and the directory layout.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "dir/dir_library.h"
#include "group/system/system_lumos.h"
#include "registry/function_config.h"
#include "sandbox/runtime_config.h"
#include "worker/factory.h"

namespace fg::platform {
class IPlatContainerConfigGenerator;
}

namespace fg::worker {

struct LogPipesCreated;

inline constexpr std::string_view kContainerHostname = "sandbox";
inline constexpr std::string_view kStreamProcessorZrn = group::system::kStreamManagerZrn;

// Resource-limit names as the kernel numbers them.
const std::map<std::string, int, std::less<>>& rlimitNames();

struct ContainerConfigResult {
  sandbox::ContainerRuntimeConfig Config;
  sandbox::ContainerProcess Process;
};

// Facts about the host that the configuration copies; the defaults read the live system.
struct ContainerHostFacts {
  // The options of the host mount at exactly this path; none when the path is no mount point.
  std::function<Result<std::vector<std::string>>(const std::string& path)> PathMountOptions;
  // Whether the kernel keeps a memory-and-swap limit per cgroup.
  std::function<bool()> SwapAccounting;

  static ContainerHostFacts Live();
};

// The cgroups path of a generator: without a mount point the platform default. With one, the
// cleaned mount point as the parent cgroup for the cgroup-filesystem manager, and the slice
// triple "<mount point's last component>:ferngate:" for the systemd manager.
std::string generateCgroupsPath(const std::optional<std::string>& mountPoint, bool useSystemd,
                                platform::IPlatContainerConfigGenerator& plat);

// What a generator is made from besides the host facts and the platform defaults.
struct ContainerConfigSettings {
  // The layout (required): the core package directory, the overlay directories, the socket,
  // the models.
  std::shared_ptr<const dir::DirLibrary> dirs;
  bool useSystemdCgroup = false;
  std::string cgroupsPath;
  std::string targetZANTHRegion;
  // The daemon's port, in the functions' credential provider address.
  int32_t daemonPort = 0;
  // "system"."disablePivotRoot".
  bool disablePivotRoot = false;
  // Reads the daemon's proxy variables for the functions (empty: the process environment).
  EnvLookup daemonEnv;
};

class containerConfigGenerator {
 public:
  // With the live host facts and the platform defaults.
  explicit containerConfigGenerator(ContainerConfigSettings settings);
  // With the given host facts and platform defaults. The platform object must outlive this.
  containerConfigGenerator(ContainerConfigSettings settings, ContainerHostFacts host,
                           platform::IPlatContainerConfigGenerator& plat);

  // The configuration of the container and its first process. The configuration is copied:
  // the worker's own variables gain "ZANTH_FG_RESOURCE_PREFIX=/".
  Result<ContainerConfigResult> createContainerConfig(const registry::FunctionConfig& config,
                                                      const std::string& token, const std::string& workerId,
                                                      const LogPipesCreated& pipes) const;

  // The configuration alone; process arguments and environment are left to the process.
  Result<sandbox::RuntimeSpec> defaultContainerSpec(const registry::FunctionConfig& config) const;

  Result<sandbox::ContainerProcess> createContainerProcess(const sandbox::RuntimeSpec& spec,
                                                           const registry::FunctionConfig& config,
                                                           const std::string& token,
                                                           const LogPipesCreated& pipes) const;

  Status generateDeviceSpec(sandbox::RuntimeSpec& spec, const registry::Resource& resource) const;
  Status generateVolumeSpec(sandbox::RuntimeSpec& spec, const registry::Resource& resource) const;
  Status generateMLModelSpec(sandbox::RuntimeSpec& spec, const registry::Resource& resource) const;

  const std::string& cgroupsPath() const { return settings_.cgroupsPath; }

 private:
  ContainerConfigSettings settings_;
  ContainerHostFacts host_;
  platform::IPlatContainerConfigGenerator* plat_;
};

// "c" for a character device, "b" for a block device (by the file-type bits of a stat mode).
Result<std::string> getDeviceType(mode_t mode);

}  // namespace fg::worker
