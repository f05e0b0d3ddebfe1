#pragma once
// The mount options the kernel takes as flags, by name: the one table for every reader of mount
// options (a container's configured mounts in its init, the daemon's copy of the host's mount
// flags). An option the table does not know is data for the file system ("mode=755").
#include <cstdint>
#include <optional>
#include <string_view>

namespace fg::sandbox {

struct MountFlag {
  uint64_t value = 0;        // the MS_* bits
  bool clears = false;       // the option clears the bits ("rw", "suid", "atime", ...)
  bool propagation = false;  // a propagation type ("private", "rshared", ...), applied on its own
};

// The flag of an option name; nothing for an option the kernel takes as data.
std::optional<MountFlag> MountOptionFlag(std::string_view name);

}  // namespace fg::sandbox
