#pragma once
// The system functions the daemon runs, each a Sysparts process selected by its runAs value, and
// the definitions the daemon builds for them and for the stream processor.
//
// The table is one process-wide value. Its Enabled flags are written only by the daemon's
// command line, before any group is loaded and before any other task runs; afterwards they are
// only read. A load that must not run some system functions (the group downloader's) passes
// its own flags to the functions list instead of changing the table (see functions_list.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "dir/dir_library.h"
#include "dir/lumo_dir.h"
#include "group/model/model.h"

namespace fg::group::config {

struct SystemLumo {
  std::string Zrn;
  std::string Name;         // the runAs value and the daemon's command-line flag
  std::string Description;  // the flag's help reads "enable " followed by it
  bool Enabled = true;
  std::string Runtime = "BYOR";
  std::string Handler;      // copied into the definition's Handler
};

inline constexpr std::size_t kSystemLumoCount = 7;

// The ZRNs of the table's records, and the two further fixed names.
inline constexpr std::string_view kConnManagerZrn = "zrn:zanth:lumo:::function:FGConnManager";
inline constexpr std::string_view kCloudSpoolerZrn = "zrn:zanth:lumo:::function:FGCloudSpooler:1";
inline constexpr std::string_view kShadowServiceZrn = "zrn:zanth:lumo:::function:FGShadowService";
inline constexpr std::string_view kShadowSyncZrn = "zrn:zanth:lumo:::function:FGShadowSyncManager";
inline constexpr std::string_view kCredbrokerZrn = "zrn:zanth:lumo:::function:FGCredbroker";
inline constexpr std::string_view kDeviceCertificateManagerZrn =
    "zrn:zanth:lumo:::function:FGDeviceCertificateManager";
inline constexpr std::string_view kSecretManagerZrn = "zrn:zanth:lumo:::function:FGSecretManager:1";
inline constexpr std::string_view kRouterZrn = "zrn:zanth:lumo:::function:FGRouter";
inline constexpr std::string_view kStreamManagerZrn = "zrn:zanth:lumo:::function:FGStreamManager:1";
inline constexpr std::string_view kStreamManagerRunAs = "streamManager";

// The seven records in their fixed order: connection manager, cloud spooler, shadow service,
// shadow sync, credential function, device certificate manager, secret manager.
std::span<SystemLumo> SystemLumos();
// The record with that ZRN, whether enabled or not; null for any other ZRN.
const SystemLumo* FindSystemLumo(std::string_view zrn);
// The Enabled flags of the table as they stand now, in table order.
std::vector<bool> SystemLumosEnabled();

// The paths a system function is given: the per-function path set of the directory layout.
using SysLumoPaths = dir::sysLumoDir;

// The path set for an isolation mode: 1 (plain process) the host paths, 2 (container) the
// paths inside a container; any other mode fails with "unknown isolation mode: %v".
Result<SysLumoPaths> getSystemLumoPaths(model::IsolationMode mode, const dir::DirLibrary& lib);

// The definition of one system function with its environment. The credential function's
// invocation timeout is httpTimeout (seconds) plus 3 s, every other one's 3 s. "all_proxy" is
// copied from the daemon's own environment for the functions that get it.
Result<model::LumoDefinition> createSystemlumoDefinition(const SystemLumo* lumo, const SysLumoPaths& paths,
                                                         int32_t httpTimeout);

// The stream processor's definition: the file's entry with the executable and argument of the
// system-components program and its store, read-only and class paths in its environment.
Result<model::LumoDefinition> createStreamManagerSystemlumoDefintion(const model::LumoDefinition& entry,
                                                                     const SysLumoPaths& paths);

}  // namespace fg::group::config
