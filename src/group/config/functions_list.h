#pragma once
// The final functions list of a group that has a core: the user functions as the file gives
// them (with a few additions), the stream processor in their midst, then the enabled system
// functions; the group's default isolation mode and run-as filled in, and the stream
// processor's port handed to every function.
#include <cstdint>
#include <vector>

#include "commons/error.h"
#include "dir/dir_library.h"
#include "group/model/model.h"

namespace fg::group::config {

// Builds the list from the file's functions. enabled holds one flag per system function in
// table order (SystemLumosEnabled() for the process-wide flags); a missing flag counts as
// off. The caller's list and the table are left unchanged; the first failure ends the build.
Result<std::vector<model::LumoDefinition>> setupLumos(const std::vector<model::LumoDefinition>& lumos,
                                                      model::IsolationMode defaultIsolationMode,
                                                      uint32_t defaultUid, uint32_t defaultGid,
                                                      const dir::DirLibrary& lib, int32_t httpTimeout,
                                                      const std::vector<bool>& enabled);

}  // namespace fg::group::config
