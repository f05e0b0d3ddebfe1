#pragma once
// Paths derived from the two anchors of the configuration: the core package directory and the
// write directory. Each asks dir::DirLibrary, the one source of the layout, over the anchors as
// they stand at the call; they create nothing. The write-core directory keeps the state of one
// installed core release apart from another's (see DirLibrary::WriteCoreDirectory).
#include <string>
#include <string_view>

namespace fg::config {

// Under the root (the core package directory three levels up).
std::string ConfigDir();
std::string ConfigFilePath();
std::string CertDir();
std::string FGCDir();

// Under the write directory.
std::string GroupDir();
std::string UserLumoDir();
std::string SocketFile();
std::string WritePackagesDirectory();
std::string WriteCoreDirectory();

// Under the write-core directory.
std::string CoreVarDir();
std::string LumoWriteDir();
std::string WorkerDir();
std::string WorkerProcessInfoDir();
std::string ContainerStateDir();
std::string ContainerOverlaysDir();
std::string ContainerOverlayPrivateDir(std::string_view name);
std::string DnsResolutionLowerDir();
std::string ContainerOverlayRootfsDir();
std::string ContainerOverlayMergedDir();
std::string ContainerOverlaySysfsDir();
std::string ContainerOverlayWorkDir();
std::string ContainerOverlayUpperDir();
std::string ContainerOverlayMLModelDir();
std::string ContainerOverlayStateDir();
std::string ContainerOverlayTmpDir();

// The root of an installation: the core package directory joined with "..", "..", "..".
std::string RootDir();

}  // namespace fg::config
