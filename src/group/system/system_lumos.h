#pragma once
// The system-function table: the seven system functions the daemon runs, each a Sysparts
// process selected by its runAs value, and the fixed ZRNs beside them. It depends on nothing
// but the standard library, so routing, the IPC service and Sysparts read it without the group
// loader; the definitions the daemon builds from it are in group/config/system_definitions.h.
//
// The table is one process-wide value. Its Enabled flags are written only by the daemon's
// command line, before any group is loaded and before any other task runs; afterwards they are
// only read. A load that must not run some system functions (the group downloader's) passes
// its own flags to the functions list instead of changing the table (see
// group/config/functions_list.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fg::group::system {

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

// The invocation time-out of every system function, in seconds.
inline constexpr int64_t kSystemLumoTimeoutSeconds = 3;

// The longest input each system function reads: the component refuses a longer one (its handler's
// InputBound), and the daemon keeps no more than the first bound + 1 bytes of it in the work item,
// with its whole length beside it, so neither the daemon's write nor the component's read of a
// body it will refuse costs the function its time-out. The components' own checks use these very
// figures.
inline constexpr std::size_t kConnManagerInputBound = 131072;     // a device's own payload
inline constexpr std::size_t kCloudSpoolerInputBound = 131328;    // a cloud message and its subject
inline constexpr std::size_t kShadowServiceInputBound = 128 << 10;
// The shadow sync takes accepted documents of the shadow service and of the cloud, whose messages
// hold at most 128 KiB: twice that leaves room for any of them.
inline constexpr std::size_t kShadowSyncInputBound = 256 << 10;
inline constexpr std::size_t kCredbrokerInputBound = 0;            // reads no body
inline constexpr std::size_t kDeviceCertificateManagerInputBound = 64 << 10;
inline constexpr std::size_t kSecretManagerInputBound = 64 << 10;
inline constexpr std::size_t kStreamManagerInputBound = 0;         // serves nothing

// The bound above of a system function; none for any other ZRN.
constexpr std::optional<std::size_t> SystemInputBound(std::string_view zrn) {
  constexpr struct {
    std::string_view zrn;
    std::size_t bound;
  } kBounds[] = {
      {kConnManagerZrn, kConnManagerInputBound},
      {kCloudSpoolerZrn, kCloudSpoolerInputBound},
      {kShadowServiceZrn, kShadowServiceInputBound},
      {kShadowSyncZrn, kShadowSyncInputBound},
      {kCredbrokerZrn, kCredbrokerInputBound},
      {kDeviceCertificateManagerZrn, kDeviceCertificateManagerInputBound},
      {kSecretManagerZrn, kSecretManagerInputBound},
      {kStreamManagerZrn, kStreamManagerInputBound},
  };
  for (const auto& b : kBounds) {
    if (b.zrn == zrn) return b.bound;
  }
  return std::nullopt;
}

// The seven records in their fixed order: connection manager, cloud spooler, shadow service,
// shadow sync, credential function, device certificate manager, secret manager.
std::span<SystemLumo> SystemLumos();
// The record with that ZRN, whether enabled or not; null for any other ZRN.
const SystemLumo* FindSystemLumo(std::string_view zrn);
// True for the ZRN of one of the seven records (exact bytes), enabled or not.
bool IsSystemLumo(std::string_view zrn);
// The Enabled flags of the table as they stand now, in table order.
std::vector<bool> SystemLumosEnabled();

// Whether this build's Sysparts holds the component that runAs names. Sysparts refuses the
// others at once, and the daemon's flag for such a system function defaults to false, so a core
// started without flags never starts a component that can only fail.
bool ComponentBuilt(std::string_view runAs);

}  // namespace fg::group::system
