#include "group/system_lumos.h"

#include <array>

namespace fg::group {

std::span<SystemLumo> SystemLumos() {
  // Built on first use so flag definitions in other static initialisers cannot see it half-made.
  static std::array<SystemLumo, 7> table{{
      {"zrn:zanth:lumo:::function:FGConnManager", "connectionManager", "connection manager"},
      {"zrn:zanth:lumo:::function:FGCloudSpooler:1", "cloudSpooler", "cloud spooler"},
      {"zrn:zanth:lumo:::function:FGShadowService", "shadow", "shadow service"},
      {"zrn:zanth:lumo:::function:FGShadowSyncManager", "shadowSync", "shadow sync"},
      {"zrn:zanth:lumo:::function:FGCredbroker", "credbroker", "credbroker"},
      {"zrn:zanth:lumo:::function:FGDeviceCertificateManager", "deviceCertificateManager",
       "device certificate manager"},
      {"zrn:zanth:lumo:::function:FGSecretManager:1", "secretManager", "secret manager"},
  }};
  return table;
}

}  // namespace fg::group
