#pragma once
// DirLibrary names every directory and file of the system from two anchors: the core package
// directory (read-only program files) and the write directory (everything made at run time).
// The root is three levels above the core package directory; the write-core directory keeps the
// state of one installed core release apart from another's. It is the one source of the layout:
// the start-up makes one over the loaded configuration and hands it to the components that need
// it. The library only computes paths; it creates nothing and never looks at the file system,
// except for the three removals used by a reset deployment.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "dir/lumo_dir.h"

namespace fg::dir {

// File and directory names of the layout that other packages need as bare names.
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kGroupDirName = "group";
inline constexpr std::string_view kSocketFileName = "ferngate_ipc.sock";

class DirLibrary {
 public:
  // Ends the program abnormally when coreDir is empty; NewDirLibrary is the usual way in.
  explicit DirLibrary(std::string coreDir);

  // Ends the program abnormally when dir is empty.
  void SetWriteDir(std::string dir);

  // The core package directory exactly as given to the constructor.
  const std::string& CorePackageDir() const { return ferngateCoreDir; }
  // The core package directory three levels up.
  std::string FerngateRootDir() const;
  // The write directory; ends the program abnormally when SetWriteDir was never called.
  const std::string& FerngateWriteDir() const;

  // Under the root.
  std::string ConfigDir() const;
  std::string ConfigFile() const { return std::string(kConfigFileName); }
  std::string ConfigFilePath() const;
  std::string CertDir() const;
  std::string FGCDir() const;

  // Under the write directory (each ends the program abnormally before SetWriteDir).
  std::string VarDir() const;
  std::string CrashLog() const;
  std::string UserLogDir() const;
  std::string StateDir() const;
  std::string GroupStateDir() const;
  std::string ServerStateDir() const;
  std::string ShadowStateDir() const;
  std::string SpoolerStateDir() const;
  std::string SecretkeepStateDir() const;
  std::string StreamManagerStateDir() const;
  std::string GroupConfigDir() const;
  std::string GroupConfigFile() const;
  // How far the last deployment got (beside the group file it commits).
  std::string DeploymentRecordFile() const;
  std::string UserLumosDir() const;
  std::string UserMLModelDir() const;
  std::string UserMLModelPublicDir() const;
  std::string GroupDir() const { return std::string(kGroupDirName); }
  std::string SocketFile() const;

  // The write-core directory: the write directory joined with the last two components of the
  // core package directory (<write>/packages/1.11.6 for a core in .../packages/1.11.6), or with
  // the whole core package directory when it holds a single "/". Its parent is
  // WritePackagesDirectory.
  std::string WriteCoreDirectory() const;
  std::string WritePackagesDirectory() const;

  // Under the write-core directory.
  std::string CoreVarDir() const;
  std::string LumoWriteDir() const;
  std::string WorkerDir() const;
  std::string WorkerProcessInfoDir() const;
  std::string ContainerStateDir() const;
  std::string ContainerOverlaysDir() const;
  std::string ContainerOverlayPrivateDir(std::string_view name) const;
  std::string DnsResolutionLowerDir() const;
  std::string ContainerOverlayRootfsDir() const;
  std::string ContainerOverlayMergedDir() const;
  std::string ContainerOverlaySysfsDir() const;
  std::string ContainerOverlayWorkDir() const;
  std::string ContainerOverlayUpperDir() const;
  std::string ContainerOverlayMLModelDir() const;
  std::string ContainerOverlayStateDir() const;
  std::string ContainerOverlayTmpDir() const;

  // Removal of whole trees for a reset deployment: no error when the tree is gone or was
  // absent. Links inside the tree are removed, never followed.
  Status DeleteUserLumosDir() const;
  Status DeleteUserLogDir() const;
  Status DeleteStateDir() const;

  // The per-function path sets, bound to (a copy of) this library.
  std::shared_ptr<const LumoDirVariant> ContainerLumoDir() const;
  std::shared_ptr<const LumoDirVariant> NoncontainerLumoDir() const;
  sysLumoDir SystemLumoDir(std::shared_ptr<const SysLumoDirIntf> variant) const;
  userLumoDir UserLumoDir(std::shared_ptr<const UserLumoDirIntf> variant) const;

 private:
  std::string underWrite(std::initializer_list<std::string_view> elems) const;
  std::string underWriteCore(std::initializer_list<std::string_view> elems) const;

  std::optional<std::string> ferngateWriteDir;
  std::string ferngateCoreDir;
};

// A library whose core package directory is coreDir; an empty text ends the program abnormally
// with "NewDirLibrary: coreDir cannot be empty".
DirLibrary NewDirLibrary(std::string coreDir);

// Removes path and everything below it without following links (directories are opened with
// O_NOFOLLOW relative to their parent). An absent path is no error; on failure the rest is
// still attempted and the first error is returned.
Status RemoveTree(const std::string& path);

}  // namespace fg::dir
