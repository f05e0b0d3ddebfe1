#pragma once
// Pieces shared by the two sides of the container runtime: the daemon side that creates and
// starts containers and the init side that runs in the re-executed daemon inside the container.
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "sandbox/runtime_config.h"

namespace fg::sandbox::internal {

// The init finds the descriptor of its channel to the daemon in this variable.
inline constexpr std::string_view kSyncFdEnv = "_FG_SANDBOX_SYNC_FD";

// Messages of the init to the daemon, one letter each: ready to replace itself with the
// function's program, or an error whose text runs to the end of the stream.
inline constexpr char kMsgReady = 'R';
inline constexpr char kMsgError = 'E';
// The daemon's go-ahead once the id maps and cgroups are in place.
inline constexpr char kMsgGo = 'G';

// The init's descriptors: 0 to 2, the process's extra files from 3 on, then its program's file
// when it has one (ExecFileDescriptor; -1 otherwise), then the channel to the daemon.
inline int ExecFileDescriptor(const ContainerProcess& process) {
  return process.ExecFile < 0 ? -1 : 3 + static_cast<int>(process.ExtraFiles.size());
}

// What the init needs to finish the container, as one JSON document (every path, argument and
// environment entry byte for byte, as base64).
Result<std::string> EncodeInitConfig(const ContainerRuntimeConfig& config, const ContainerProcess& process);

// The cgroup directories of one container (memory, then devices).
Result<std::vector<std::string>> CgroupDirs(const ContainerRuntimeConfig& config, const std::string& id);
// Creates the directories and writes the memory limits and device rules.
Status CreateCgroups(const std::vector<std::string>& dirs, const ContainerRuntimeConfig& config);
Status JoinCgroups(const std::vector<std::string>& dirs, int pid);
// Removes the directories that exist; the first failure is returned after trying all.
Status RemoveCgroups(const std::vector<std::string>& dirs);

}  // namespace fg::sandbox::internal
