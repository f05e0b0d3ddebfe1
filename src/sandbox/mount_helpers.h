#pragma once
// What the container workers build a function's file system view with: the daemon's mount table
// with the options of every mount point, logged mount and unmount calls, bind, tmpfs, overlay and
// sysfs mounts that create their target and give it an owner and mode, and the identity of the
// calling thread's mount namespace.
//
// Mount namespaces belong to threads: code that makes a namespace private and mounts into it, or
// asks for the current namespace, must stay on one operating-system thread for the whole set-up.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/fd.h"
#include "sandbox/mountinfo.h"
#include "fileaccess/file_access.h"

namespace fg::sandbox {

// Kernel mount flags the helpers use by value.
inline constexpr uint64_t kMountReadOnly = 1;
inline constexpr uint64_t kMountRemount = 32;
inline constexpr uint64_t kMountBind = 4096;
inline constexpr uint64_t kMountRecursive = 16384;
inline constexpr uint64_t kMountPrivate = 262144;

// The option names the daemon's copy of a mount table reads as flags, with their values from
// the mount-flag table ("ro" 1 ... "rbind" bind plus recursive); every other option, "rw"
// among them, is logged and ignored.
const std::map<std::string, uint64_t, std::less<>>& MountOptionFlags();
// The same table from flag value to name.
const std::map<uint64_t, std::string>& MountFlagOptions();

struct MountEntry {
  std::string mountPoint;
  uint64_t flag = 0;  // the flag values of its known options, or-ed
  MountInfo Info;

  // Ors in the flag of a known option; an unknown one ("rw", say) is logged and ignored.
  void SetOption(std::string_view name);
  void SetOptions(const std::vector<std::string>& names);
  // Every table name whose value shares a bit with flag; "bind" therefore brings "rbind" along.
  std::vector<std::string> Options() const;
  uint64_t OptionsFlag() const { return flag; }
};

struct Mounts {
  std::map<std::string, sandbox::MountEntry, std::less<>> Entries;

  // The entry of exactly that mount point; null when there is none.
  const sandbox::MountEntry* MountEntry(std::string_view mountPoint) const;
};

// The mounts of a mount-information file; the last line of a mount point wins, and a damaged
// line fails the whole table.
Result<Mounts> ParseMounts(const std::string& path);

// The daemon's mount table from /proc/self/mountinfo, read at the first call and never again;
// empty (with a warning logged) when it cannot be read. Call it at start, before any mount.
const Mounts& ProcessMounts();

// The logged mount call; empty type or data reach the kernel as none.
Status doMount(const std::string& source, const std::string& target, const std::string& fstype, uint64_t flags,
               const std::string& data);
// The logged unmount call.
Status Unmount(const std::string& target, int flags);

// Binds source onto target. A directory source gets a missing target (and its parents) made with
// the source's owner, group and mode. With "ro" in flags the bind is followed by a remount that
// applies the caller's flags, since a first bind ignores them.
Status BindMount(const std::string& source, const std::string& target, uint64_t flags);
Status BindMountWithPermissions(const std::string& source, const std::string& target, uint64_t flags,
                                const fileaccess::FileAccess& access);

// A fresh tmpfs on target (created one level when missing), its root given the access.
Status TmpfsMountWithPermissions(const std::string& target, const fileaccess::FileAccess& access);

// An overlay on target; the first lower directory is the topmost layer.
Status OverlayfsMount(const std::string& target, const std::string& workDir, const std::string& upperDir,
                      const std::vector<std::string>& lowerDirs);
Status OverlayfsMountWithPermissions(const std::string& target, const fileaccess::FileAccess& access,
                                     const std::string& workDir, const std::string& upperDir,
                                     const std::vector<std::string>& lowerDirs);

// A read-only sysfs (nosuid, nodev, noexec) on target, created when missing. The access is used
// for the creation only: sysfs takes no owner or mode changes.
Status SysfsMountWithPermissions(const std::string& target, const fileaccess::FileAccess& access);

// The calling thread's mount namespace, open for reading, to return to it later with setns.
Result<commons::UniqueFd> GetCurrentMountNsFile();
// The kernel's name of the calling thread's mount namespace ("mnt:[4026531841]").
Result<std::string> GetCurrentMountNsName();

}  // namespace fg::sandbox
