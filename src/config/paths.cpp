/*
 * Answers each path question by building a fresh directory layout from the core package directory
 * and the write directory, then asking it for one path. Nothing is cached, so a changed anchor
 * shows in the next call, while a string returned earlier keeps the old location.
 */
#include "config/paths.h"

#include "config/config.h"
#include "dir/dir_library.h"

namespace fg::config {

namespace {

// The directory layout over the configuration's anchors as they stand at this call. An anchor
// not yet set stands for the current directory, which joins with names as the empty text does.
dir::DirLibrary layout() {
  dir::DirLibrary lib(CorePackageDir().empty() ? "." : CorePackageDir());
  // Needed on each call, since the library object is new each time and knows only the core package
  // directory until this line.
  lib.SetWriteDir(WriteDirectory().empty() ? "." : WriteDirectory());
  return lib;
}

}  // namespace

// Three levels above the core package directory: for /a/b/c/d the root is /a, and the
// configuration file is then /a/config/config.json.
std::string RootDir() { return layout().FerngateRootDir(); }

std::string ConfigDir() { return layout().ConfigDir(); }
std::string ConfigFilePath() { return layout().ConfigFilePath(); }
std::string CertDir() { return layout().CertDir(); }
std::string FGCDir() { return layout().FGCDir(); }

// Until the write directory is set, these paths are relative to the current directory, so one
// taken early and kept differs from what a later call gives.
std::string GroupDir() { return layout().GroupConfigDir(); }
std::string UserLumoDir() { return layout().UserLumosDir(); }
std::string SocketFile() { return layout().SocketFile(); }
std::string WriteCoreDirectory() { return layout().WriteCoreDirectory(); }
std::string WritePackagesDirectory() { return layout().WritePackagesDirectory(); }

std::string CoreVarDir() { return layout().CoreVarDir(); }
std::string LumoWriteDir() { return layout().LumoWriteDir(); }
std::string WorkerDir() { return layout().WorkerDir(); }
std::string WorkerProcessInfoDir() { return layout().WorkerProcessInfoDir(); }
std::string ContainerStateDir() { return layout().ContainerStateDir(); }
std::string ContainerOverlaysDir() { return layout().ContainerOverlaysDir(); }
std::string ContainerOverlayPrivateDir(std::string_view name) { return layout().ContainerOverlayPrivateDir(name); }
std::string DnsResolutionLowerDir() { return layout().DnsResolutionLowerDir(); }
std::string ContainerOverlayRootfsDir() { return layout().ContainerOverlayRootfsDir(); }
std::string ContainerOverlayMergedDir() { return layout().ContainerOverlayMergedDir(); }
std::string ContainerOverlaySysfsDir() { return layout().ContainerOverlaySysfsDir(); }
std::string ContainerOverlayWorkDir() { return layout().ContainerOverlayWorkDir(); }
std::string ContainerOverlayUpperDir() { return layout().ContainerOverlayUpperDir(); }
std::string ContainerOverlayMLModelDir() { return layout().ContainerOverlayMLModelDir(); }
std::string ContainerOverlayStateDir() { return layout().ContainerOverlayStateDir(); }
std::string ContainerOverlayTmpDir() { return layout().ContainerOverlayTmpDir(); }

}  // namespace fg::config
