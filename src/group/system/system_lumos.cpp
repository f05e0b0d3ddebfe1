#include "group/system/system_lumos.h"

#include <array>

namespace fg::group::system {

std::span<SystemLumo> SystemLumos() {
  // Built on first use so flag definitions in other static initialisers cannot see it half-made.
  static std::array<SystemLumo, kSystemLumoCount> table{{
      {std::string(kConnManagerZrn), "connectionManager", "connection manager"},
      {std::string(kCloudSpoolerZrn), "cloudSpooler", "cloud spooler"},
      {std::string(kShadowServiceZrn), "shadow", "shadow service"},
      {std::string(kShadowSyncZrn), "shadowSync", "shadow sync"},
      {std::string(kCredbrokerZrn), "credbroker", "credbroker"},
      {std::string(kDeviceCertificateManagerZrn), "deviceCertificateManager", "device certificate manager"},
      {std::string(kSecretManagerZrn), "secretManager", "secret manager"},
  }};
  return table;
}

const SystemLumo* FindSystemLumo(std::string_view zrn) {
  for (const auto& l : SystemLumos()) {
    if (l.Zrn == zrn) return &l;
  }
  return nullptr;
}

bool IsSystemLumo(std::string_view zrn) { return FindSystemLumo(zrn) != nullptr; }

bool ComponentBuilt(std::string_view runAs) {
  // Grows as the components arrive; "canary" needs no component.
  // One line per component, in table order.
  static constexpr std::string_view kBuilt[] = {
      "shadow",
      "connectionManager",
      "cloudSpooler",
      "shadowSync",
      "credbroker",
      "secretManager",
      "streamManager",
  };
  for (std::string_view built : kBuilt) {
    if (built == runAs) return true;
  }
  return false;
}

std::vector<bool> SystemLumosEnabled() {
  std::vector<bool> out;
  out.reserve(kSystemLumoCount);
  for (const auto& l : SystemLumos()) out.push_back(l.Enabled);
  return out;
}

}  // namespace fg::group::system
