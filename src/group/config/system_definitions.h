#pragma once
// The definitions the daemon builds for the system functions of the table (group/system) and
// for the stream processor.
#include <cstdint>

#include "commons/error.h"
#include "dir/dir_library.h"
#include "dir/lumo_dir.h"
#include "group/model/model.h"
#include "group/system/system_lumos.h"

namespace fg::group::config {

// The paths a system function is given: the per-function path set of the directory layout.
using SysLumoPaths = dir::sysLumoDir;

// The path set for an isolation mode: 1 (plain process) the host paths, 2 (container) the
// paths inside a container; any other mode fails with "unknown isolation mode: %v".
Result<SysLumoPaths> getSystemLumoPaths(model::IsolationMode mode, const dir::DirLibrary& lib);

// The definition of one system function with its environment. The credential function's
// invocation timeout is httpTimeout (seconds) plus 3 s, every other one's 3 s. "all_proxy" is
// copied from the daemon's own environment for the functions that get it.
Result<model::LumoDefinition> createSystemlumoDefinition(const system::SystemLumo* lumo, const SysLumoPaths& paths,
                                                         int32_t httpTimeout);

// The stream processor's definition: the file's entry with the executable and argument of the
// system-components program and its store, read-only and class paths in its environment.
Result<model::LumoDefinition> createStreamManagerSystemlumoDefintion(const model::LumoDefinition& entry,
                                                                     const SysLumoPaths& paths);

}  // namespace fg::group::config
