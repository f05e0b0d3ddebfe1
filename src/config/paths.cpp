#include "config/paths.h"

#include "config/config.h"
#include "commons/path.h"

namespace fg::config {

using commons::JoinPath;

std::string RootDir() { return JoinPath({CorePackageDir(), "..", "..", ".."}); }

std::string ConfigDir() { return JoinPath({RootDir(), "config"}); }
std::string CertDir() { return JoinPath({RootDir(), "certs"}); }
std::string FGCDir() { return JoinPath({RootDir(), "fgc"}); }

std::string GroupDir() { return JoinPath({WriteDirectory(), "deployment", "group"}); }
std::string UserLumoDir() { return JoinPath({WriteDirectory(), "deployment", "lumo"}); }
std::string SocketFile() { return JoinPath({WriteDirectory(), "socket", "ferngate_ipc.sock"}); }

std::string WriteCoreDirectory() {
  // The text after the second-last "/" of the core package directory; the whole of it when it
  // holds a single "/" (or none).
  const std::string& core = CorePackageDir();
  std::string_view tail = core;
  if (size_t last = core.rfind('/'); last != std::string::npos && last > 0) {
    size_t second = core.rfind('/', last - 1);
    tail = second == std::string::npos ? std::string_view(core) : std::string_view(core).substr(second + 1);
  }
  return JoinPath({WriteDirectory(), tail});
}

std::string WritePackagesDirectory() { return commons::DirName(WriteCoreDirectory()); }

std::string CoreVarDir() { return JoinPath({WriteCoreDirectory(), "var"}); }
std::string LumoWriteDir() { return JoinPath({WriteCoreDirectory(), "var", "lumo"}); }
std::string WorkerDir() { return JoinPath({WriteCoreDirectory(), "var", "worker"}); }
std::string WorkerProcessInfoDir() { return JoinPath({WriteCoreDirectory(), "var", "worker", "processes"}); }
std::string ContainerStateDir() { return JoinPath({WriteCoreDirectory(), "var", "worker", "container"}); }
std::string ContainerOverlaysDir() { return JoinPath({WriteCoreDirectory(), "var", "worker", "overlays"}); }
std::string ContainerOverlayPrivateDir(std::string_view name) {
  return JoinPath({WriteCoreDirectory(), "var", "worker", "overlays", name});
}
std::string DnsResolutionLowerDir() { return JoinPath({WriteCoreDirectory(), "dns"}); }
std::string ContainerOverlayRootfsDir() { return JoinPath({WriteCoreDirectory(), "rootfs"}); }
std::string ContainerOverlayMergedDir() { return JoinPath({WriteCoreDirectory(), "rootfs", "merged"}); }
std::string ContainerOverlaySysfsDir() { return JoinPath({WriteCoreDirectory(), "rootfs", "merged", "sys"}); }
std::string ContainerOverlayWorkDir() { return JoinPath({WriteCoreDirectory(), "rootfs", "work"}); }
std::string ContainerOverlayUpperDir() { return JoinPath({WriteCoreDirectory(), "rootfs", "upper"}); }
std::string ContainerOverlayMLModelDir() { return JoinPath({WriteCoreDirectory(), "rootfs", "mlmodel"}); }
std::string ContainerOverlayStateDir() { return JoinPath({WriteCoreDirectory(), "rootfs", "state"}); }
std::string ContainerOverlayTmpDir() { return JoinPath({WriteCoreDirectory(), "rootfs", "tmp"}); }

}  // namespace fg::config
