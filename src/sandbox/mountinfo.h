#pragma once
// The kernel's mount table in the /proc/<pid>/mountinfo form, read by one parser for every
// reader: the container workers' copy of the daemon's mounts, the host mount options a
// container's configuration repeats, and the check whether a path is a mount point.
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::sandbox {

inline constexpr std::string_view kSelfMountInfo = "/proc/self/mountinfo";

// One line of the table: "ID Parent Major:Minor Root Mountpoint Opts [optional...] - Fstype
// Source VfsOpts". Root, Mountpoint and Source are unescaped (the kernel writes a blank, a tab,
// a new line and a backslash in them as a backslash and three octal digits).
struct MountInfo {
  int ID = 0;
  int Parent = 0;
  int Major = 0;
  int Minor = 0;
  std::string Root;
  std::string Mountpoint;
  std::string Opts;      // per-mount options
  std::string Optional;  // the first optional field; empty when there is none
  std::string Fstype;
  std::string Source;
  std::string VfsOpts;  // super-block options
};

// One line. A damaged head fails with "Scanning '<line>' failed: <why>", a damaged part after
// the separator with "Error found less than 3 fields post '-' in <the line, quoted>".
Result<MountInfo> ParseMountInfoLine(std::string_view line);

// What a table does with a line that does not parse or is longer than 64 KiB: fail as a whole
// (a copy of the table that must be complete), or pass over it (a look-up of one mount).
enum class DamagedLines { Fail, Skip };

// Every line of a table, in order.
Result<std::vector<MountInfo>> ParseMountInfo(std::string_view text, DamagedLines damaged = DamagedLines::Fail);
// The table in the file at path; a file that cannot be read fails with "open <path>: <reason>".
Result<std::vector<MountInfo>> ReadMountInfo(const std::string& path = std::string(kSelfMountInfo),
                                             DamagedLines damaged = DamagedLines::Fail);

// The options of an Opts or VfsOpts field, split at the commas.
std::vector<std::string> SplitMountOptions(std::string_view opts);

// The topmost mount at exactly the path (the last line that names it); null when there is none.
const MountInfo* FindMount(const std::vector<MountInfo>& table, std::string_view path);

// The options of the topmost mount at exactly the path in a table text, split at the commas;
// none when there is no such mount. Damaged lines are passed over.
std::vector<std::string> MountOptionsFromMountInfo(std::string_view mountinfo, std::string_view path);

// True when the path, links resolved, is a mount point in the current table (read afresh at
// each call, so mounts made or removed since the daemon started are seen).
Result<bool> IsMountPoint(const std::string& path);

}  // namespace fg::sandbox
