#pragma once
// Loading a group file: parse it, fill the defaults the file may leave out (logging rules,
// resource owners and local paths, the group's default user, group and isolation mode), build
// the functions list with the system functions and validate the result. Every call builds a new
// value; a loaded group is not changed afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "dir/dir_library.h"
#include "group/model/model.h"

namespace fg::group::config {

// Tags of the two typed load errors. The empty-file error reads "empty group.json". The
// invalid-file error reads "invalid group.json: <cause>", its Cause() is the parse failure
// wrapped as "failed to unmarshal group.json bytes", and its payload is the file's raw bytes.
inline constexpr ErrorKind kEmptyGroupConfigError{"emptyGroupConfigError"};
inline constexpr ErrorKind kInvalidGroupConfigError{"invalidGroupConfigError"};

// What one load does beyond the file.
struct LoadOptions {
  // The enabled flag of each system function, in table order. Unset: the flags of the
  // process-wide table as they stand at the call. The table itself is never changed by a load.
  std::optional<std::vector<bool>> SystemLumosEnabled;
  // The configured core's thing ZRN, whose own cloud things the shadow-sync list may not hold
  // (beside those of the cores the group lists).
  std::string CoreThingZrn;
};
// Options that leave every system function out of the functions list.
LoadOptions WithoutSystemLumos();

// Loads the deployed group file (GroupConfigFile of the layout).
Result<model::GroupConfig> DeployedGroupConfig(const dir::DirLibrary& lib, bool allowFunctionsToRunAsRoot,
                                               int32_t httpTimeout, const LoadOptions& options = {});
// Loads any group file.
Result<model::GroupConfig> GroupConfigFromPath(const std::string& path, const dir::DirLibrary& lib,
                                               bool allowFunctionsToRunAsRoot, int32_t httpTimeout,
                                               const LoadOptions& options = {});
// Loads a group from the bytes of a file.
Result<model::GroupConfig> groupConfigFromBytes(std::string_view bytes, const dir::DirLibrary& lib,
                                                bool allowFunctionsToRunAsRoot, int32_t httpTimeout,
                                                const LoadOptions& options = {});
// Loads the built-in fallback group (group/fallback_group.h).
Result<model::GroupConfig> FallbackGroupConfig(const dir::DirLibrary& lib, bool allowFunctionsToRunAsRoot,
                                               int32_t httpTimeout);
// The fallback group for a start whose stored group (the deployed group file) was refused: the
// stored group's own "FileSystem" logging rules, each at INFO or above, where the file reads as
// a group and those rules pass the group checks by themselves; else the fallback group's own
// rule. So the start keeps the files the configured rule made, and the line that says why.
Result<model::GroupConfig> FallbackGroupAfterRefusal(const dir::DirLibrary& lib, bool allowFunctionsToRunAsRoot,
                                                     int32_t httpTimeout);

// The group's default run-as: RunAs of the functions section's DefaultConfig when given, else
// the uid of "fgc_user" and the gid of "fgc_group".
Result<uint32_t> GetDefaultGroupLevelUid(const model::GroupConfig& group);
Result<uint32_t> GetDefaultGroupLevelGid(const model::GroupConfig& group);

// A gid from a text: a decimal number of at most 32 bits is the gid itself, anything else is
// looked up as a group name.
Result<uint32_t> ResolveGid(std::string_view text);

// Lookups in the system's user and group database.
class IPlatLumoConfiguration {
 public:
  virtual ~IPlatLumoConfiguration() = default;
  virtual Result<std::optional<uint32_t>> GetDefaultLumoUID() = 0;  // uid of "fgc_user"
  virtual Result<std::optional<uint32_t>> GetDefaultLumoGID() = 0;  // gid of "fgc_group"
  virtual Result<std::optional<uint32_t>> ResolveUser(std::string_view userName) = 0;
  virtual Result<std::optional<uint32_t>> ResolveGroup(std::string_view groupName) = 0;
};

// The Linux implementation (stateless).
std::shared_ptr<IPlatLumoConfiguration> NewLinuxLumoConfigurationModule();

// The module loading uses; tests install another one (null restores the Linux module) and get
// back the one they replaced.
std::shared_ptr<IPlatLumoConfiguration> GetPlatLumoConfigurationModule();
std::shared_ptr<IPlatLumoConfiguration> SetPlatLumoConfigurationModule(
    std::shared_ptr<IPlatLumoConfiguration> module);

}  // namespace fg::group::config
