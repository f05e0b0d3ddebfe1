#pragma once
// The function registry: the run configuration of every function of the deployed group, and
// the answers the daemon asks about functions (a ZRN's configuration, what an unqualified name
// stands for, which functions are pinned, which isolation modes are in use, the group's default
// user and group, the initialisation timeouts of the pinned system functions and the canary).
//
// A load builds the complete new contents and then publishes them as one unit: a reader sees
// the old group or the new one, never a mixture, and a failed load leaves the old one in force.
// Reads take no lock that a load holds while it builds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"
#include "config/config.h"
#include "registry/function_config.h"

namespace fg::group::model {
struct GroupConfig;
}
namespace fg::dir {
class DirLibrary;
}

namespace fg::registry {

// GetLumos selectors.
using PriorityType = int32_t;
inline constexpr PriorityType kUserPriority = 0;    // Priority not 0
inline constexpr PriorityType kSystemPriority = 1;  // Priority 0
inline constexpr PriorityType kAllPriority = 2;
using PinnedType = int32_t;
inline constexpr PinnedType kOnDemand = 0;
inline constexpr PinnedType kPinned = 1;
inline constexpr PinnedType kAllPinned = 2;

// "Function [<zrn>] can not be found", tagged kFunctionNotFoundErr with the ZRN as payload.
inline constexpr ErrorKind kFunctionNotFoundErr{"FunctionNotFoundErr"};
Error FunctionNotFoundErr(std::string_view functionZrn);

// The read-only part handed to the worker process factory.
class RegistryMetadata {
 public:
  virtual ~RegistryMetadata() = default;
  // The container canary's share of the post-start health-check time.
  virtual std::chrono::milliseconds CanaryLumoInitTimeout() const = 0;
  // The execution settings of every function, in no fixed order.
  virtual std::vector<FunctionExecutionConfig> GetAllExecutionConfigs() const = 0;
  virtual std::optional<uint32_t> GroupDefaultGid() const = 0;
  virtual std::optional<uint32_t> GroupDefaultUid() const = 0;
  // True when the loaded group has no core.
  virtual bool IsEmpty() const = 0;
  virtual std::set<IsolationMode> IsolationModes() const = 0;
  // What the pinned system functions get to initialise.
  virtual std::chrono::milliseconds SystemLumoInitTimeout() const = 0;
};

class Registry : public RegistryMetadata {
 public:
  // A copy of the record stored under exactly that ZRN, or FunctionNotFoundErr. Names are not
  // resolved here: resolve with ResolveAliasToFunctionZrn first.
  virtual Result<FunctionConfig> GetConfiguration(std::string_view functionZrn) const = 0;
  // The same record shared read-only, for holders that only read it (work items): a registry
  // that keeps its records shared hands out its own, without a copy.
  virtual Result<std::shared_ptr<const FunctionConfig>> GetSharedConfiguration(std::string_view functionZrn) const {
    auto c = GetConfiguration(functionZrn);
    if (!c) return Fail(std::move(c.error()));
    return std::make_shared<const FunctionConfig>(std::move(*c));
  }
  // Copies of every record both selectors admit, in no fixed order.
  virtual std::vector<FunctionConfig> GetLumos(PriorityType priority, PinnedType pinned) const = 0;
  // Loads the deployed group file again; on failure the previous contents stay in force.
  virtual Status Reload() = 0;
  // The qualified ZRN and true for an unqualified ZRN of a deployed user function; otherwise
  // the name itself and false.
  virtual std::pair<std::string, bool> ResolveAliasToFunctionZrn(std::string_view name) const = 0;
  // The group of the load in force, shared read-only and published with the rest of it: what
  // the worker process factory writes its extracts from and makes workers for, so a reload
  // changes them too. Null from a registry that does not keep its group.
  virtual std::shared_ptr<const group::model::GroupConfig> LoadedGroup() const { return nullptr; }
};

// What a registry is built from besides its first group; the daemon's assembly fills it.
struct RegistryDeps {
  // The records every function's common parameters come from (region, endpoints, temporary
  // directory).
  config::ProcessedCoreThingConfig coreThing;
  config::SystemConfig system;
  // The post-start health-check time the pinned system functions and the canary share; the
  // default of 60 s when unset.
  std::optional<int32_t> postStartHealthCheckTimeout;
  // The layout the functions' path sets come from. Without it a group with functions fails to
  // load.
  std::shared_ptr<const dir::DirLibrary> dirs;
  // The group Reload loads (DeployedGroupLoader for the daemon). Without it Reload fails.
  std::function<Result<group::model::GroupConfig>()> LoadDeployedGroup;
  // The fingerprint of the core's device certificate, which the key server provides. Without
  // it loads fail with "no certificate source is installed".
  std::function<Result<std::string>()> IvrelCertFingerprint;
};

// The deployed group file of the layout, read with allowFunctionsToRunAsRoot and httpTimeout, for
// the core coreThingZrn names.
std::function<Result<group::model::GroupConfig>()> DeployedGroupLoader(std::shared_ptr<const dir::DirLibrary> dirs,
                                                                      bool allowRunAsRoot, int32_t httpTimeout,
                                                                      std::string coreThingZrn = {});

// A registry loaded from the group; "group config is nil" without one. A failed load returns
// its error and no registry. In a group without a core, a function that has no user or group to
// run as is left out with a WARN line (nothing of such a group runs); it does not fail the load.
Result<std::shared_ptr<Registry>> New(const group::model::GroupConfig* group, RegistryDeps deps);

}  // namespace fg::registry
