#pragma once
// The per-function path sets the configuration generators and the workers use, chosen by the
// registry isolation mode, and the host directory that holds a function's artifact.
#include <string>
#include <string_view>

#include "dir/dir_library.h"
#include "dir/lumo_dir.h"

namespace fg::registry {

// The registry's view of a user function's paths (LumoNodejsModulesPath, LumoRootPath,
// LumoRuntimeDir, LumoWorkingDirPath, RuntimeNodejsModulesPath).
using userLumoPaths = dir::userLumoDir;
// The registry's view of a system function's paths (LumoRootPath, LumoRuntimeDir,
// LumoWorkingDirPath, SystemLumoExecutablePath).
using sysLumoPaths = dir::sysLumoDir;

// Mode 1 (no container) gives the host paths, mode 2 (container) the paths inside a container,
// both over the layout lib. Any other mode is a programming error that ends the program with a
// message on standard error.
sysLumoPaths NewSysLumoPaths(const dir::DirLibrary& lib, int32_t mode);
userLumoPaths NewUserLumoPaths(const dir::DirLibrary& lib, int32_t mode);

// parent/<function directory name of zrn> when that is a directory, else parent/zrn.
std::string LumoArtifactPathByParentDir(std::string_view parent, std::string_view zrn);

}  // namespace fg::registry
