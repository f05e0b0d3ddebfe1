/*
 * Builds and inspects mounts. ParseMounts turns mount-information lines into entries keyed by
 * mount point, with their known options folded into one flag word, and ProcessMounts keeps one
 * such table for the life of the process. The mount functions all end in doMount, which logs the
 * call and wraps a failure with its arguments. Around it the helpers keep a fixed order: create
 * the target where needed, mount, then set owner and mode, stopping at the first error. The last
 * two functions identify the calling thread's mount namespace.
 */
#include "sandbox/mount_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "logging/logging.h"
#include "platform/platform.h"
#include "sandbox/mount_flags.h"

namespace fg::sandbox {
namespace {

using fileaccess::FileAccess;

// thread-self, not self: the latter would give the namespace of the process's main thread, which
// can differ from the caller's.
constexpr std::string_view kThreadMountNsPath = "/proc/thread-self/ns/mnt";
// The sum of the four bits: 1 + 2 + 4 + 8.
constexpr uint64_t kSysfsFlags = 15;  // ro, nosuid, nodev, noexec

logging::Logger& logger() { return logging::GetLogger("runtime"); }

bool isNotExist(const Error& e) { return e.Errno() == ENOENT; }

Status createTargetDir(const std::string& target, const FileAccess& access) {
  return fileaccess::ConditionalCreateDir(target, access);
}

}  // namespace

const std::map<std::string, uint64_t, std::less<>>& MountOptionFlags() {
  static const std::map<std::string, uint64_t, std::less<>> table = [] {
    std::map<std::string, uint64_t, std::less<>> out;
    // Each name here must exist in the mount-flag table, because the lookup result is dereferenced
    // unchecked. Only value is copied, so a name that clears bits does not belong in this list:
    // "rw" would come out as 1, the same as "ro".
    for (const char* name : {"ro", "nosuid", "nodev", "noexec", "noatime", "bind", "rbind", "relatime"}) {
      out.emplace(name, MountOptionFlag(name)->value);
    }
    return out;
  }();
  return table;
}

const std::map<uint64_t, std::string>& MountFlagOptions() {
  static const std::map<uint64_t, std::string> table = [] {
    std::map<uint64_t, std::string> out;
    // The eight values differ, so no name is lost. Should two names ever share a value, emplace
    // would keep the alphabetically first one.
    for (const auto& [name, value] : MountOptionFlags()) out.emplace(value, name);
    return out;
  }();
  return table;
}

void MountEntry::SetOption(std::string_view name) {
  const auto& table = MountOptionFlags();
  if (auto it = table.find(name); it != table.end()) {
    // Options only add bits, so order and duplicates do not matter: "ro" and "nosuid" give 1 | 2 =
    // 3.
    flag |= it->second;
    return;
  }
  logger().Warnf("Unknown mount option encountered.", logging::String("option", name));
}

void MountEntry::SetOptions(const std::vector<std::string>& names) {
  for (const auto& n : names) SetOption(n);
}

std::vector<std::string> MountEntry::Options() const {
  std::vector<std::string> out;
  // Names come out in the table's alphabetical order, not the order they were set in: flag 3 gives
  // "nosuid", "ro".
  for (const auto& [name, value] : MountOptionFlags())
    if ((value & flag) != 0) out.push_back(name);
  return out;
}

// The pointer leads into Entries and holds only while that entry stays there. The type is written
// sandbox::MountEntry because inside Mounts the plain name means this method.
const sandbox::MountEntry* Mounts::MountEntry(std::string_view mountPoint) const {
  auto it = Entries.find(mountPoint);
  return it == Entries.end() ? nullptr : &it->second;
}

Result<Mounts> ParseMounts(const std::string& path) {
  auto table = ReadMountInfo(path);
  if (!table) return Fail(table.error());
  Mounts mounts;
  for (auto& info : *table) {
    sandbox::MountEntry entry;
    entry.mountPoint = info.Mountpoint;
    entry.SetOptions(SplitMountOptions(info.Opts));
    // The move comes last, after the mount point and options have been read from info.
    entry.Info = std::move(info);
    mounts.Entries.insert_or_assign(entry.mountPoint, std::move(entry));
  }
  return mounts;
}

const Mounts& ProcessMounts() {
  // The static is initialised once, even with several threads calling. A failed read is kept too:
  // the empty table is not retried.
  static const Mounts table = [] {
    auto parsed = ParseMounts(std::string(kSelfMountInfo));
    if (!parsed) {
      logger().Warnf("Failed to parse mount points.", logging::String("errorString", parsed.error().Message()));
      return Mounts{};
    }
    return std::move(*parsed);
  }();
  return table;
}

Status doMount(const std::string& source, const std::string& target, const std::string& fstype, uint64_t flags,
               const std::string& data) {
  const std::string flagText = std::to_string(flags);
  logger().Debugf("Mounting with arguments.", logging::String("src", source), logging::String("dst", target),
               logging::String("fstype", fstype), logging::String("flags", flagText), logging::String("data", data));
  if (auto s = platform::GetPlatSyscallModule().Mount(source, target, fstype, flags, data); !s) {
    return Fail(Error::Wrap(fmt::format("failed to mount with args source=\"{}\" dest=\"{}\" fstype=\"{}\" "
                                        "flags=\"{}\" data=\"{}\"",
                                        source, target, fstype, flags, data),
                            s.error()));
  }
  return Ok();
}

Status Unmount(const std::string& target, int flags) {
  logger().Debugf("Unmounting with arguments", logging::String("dest", target), logging::Int("flags", flags));
  if (auto s = platform::GetPlatSyscallModule().Unmount(target, flags); !s) {
    return Fail(Error::Wrap(fmt::format("failed to umount with args dest=\"{}\" flags=\"{}\"", target, flags),
                            s.error()));
  }
  return Ok();
}

// Looks at both paths with lstat, so a source that is a symbolic link to a directory does not
// count as a directory and gets no target made for it.
Status BindMount(const std::string& source, const std::string& target, uint64_t flags) {
  auto& sys = platform::GetPlatSyscallModule();
  auto src = sys.Lstat(source);
  if (!src) return Fail(Error::Wrap(fmt::format("failed to lstat path {}", source), src.error()));
  auto dst = sys.Lstat(target);
  // A missing target is not yet an error here; any other lstat failure ends the call.
  if (!dst && !isNotExist(dst.error()))
    return Fail(Error::Wrap(fmt::format("failed to lstat path {}", target), dst.error()));
  if (src->IsDir() && !dst) {
    const FileAccess like{src->Uid, src->Gid, src->Mode};
    if (auto s = fileaccess::ConditionalCreateAll(target, like); !s) return s;
  }
  if ((flags & kMountReadOnly) == 0) return doMount(source, target, "", flags | kMountBind, "");
  // A bind mount ignores every flag but the propagation ones; the remount applies them.
  const uint64_t first = (flags & kMountPrivate) != 0 ? kMountBind | kMountPrivate : kMountBind;
  // With flags 3 (ro, nosuid) the first call passes 4096 and the second 3 | 32 | 4096 = 4131. The
  // remount needs the bind in place, as it changes the mount found at target.
  if (auto s = doMount(source, target, "", first, ""); !s) return s;
  return doMount(source, target, "", flags | kMountRemount | kMountBind, "");
}

Status BindMountWithPermissions(const std::string& source, const std::string& target, uint64_t flags,
                                const FileAccess& access) {
  if (auto s = BindMount(source, target, flags); !s) return s;
  // After the bind, target names the source's own file or directory, so the access goes to that
  // and not to the covered target.
  return fileaccess::ConditionalSetPermissions(target, access);
}

Status TmpfsMountWithPermissions(const std::string& target, const FileAccess& access) {
  // The directory must exist before the mount, which needs something to attach to.
  if (auto s = createTargetDir(target, access); !s) return s;
  if (auto s = doMount("tmpfs", target, "tmpfs", 0, ""); !s)
    return Fail(Error::Wrap(fmt::format("mounting tmpfs at {} failed", target), s.error()));
  // The new file system's root has its own owner and mode.
  return fileaccess::ConditionalSetPermissions(target, access);
}

Status OverlayfsMount(const std::string& target, const std::string& workDir, const std::string& upperDir,
                      const std::vector<std::string>& lowerDirs) {
  std::string lower;
  // Joins the layers in the given order with colons: "/a" and "/b" become "lowerdir=/a:/b".
  for (const auto& d : lowerDirs) {
    if (!lower.empty()) lower.push_back(':');
    lower.append(d);
  }
  const std::string data = fmt::format("lowerdir={},upperdir={},workdir={}", lower, upperDir, workDir);
  // An overlay has no device behind it, so the source is only a label; the directories travel in
  // data.
  if (auto s = doMount("no_source", target, "overlay", 0, data); !s)
    return Fail(Error::Wrap(fmt::format("mounting overlay at {} failed", target), s.error()));
  return Ok();
}

Status OverlayfsMountWithPermissions(const std::string& target, const FileAccess& access, const std::string& workDir,
                                     const std::string& upperDir, const std::vector<std::string>& lowerDirs) {
  if (auto s = createTargetDir(target, access); !s) return s;
  if (auto s = OverlayfsMount(target, workDir, upperDir, lowerDirs); !s) return s;
  // Set once the overlay is up, so it reaches the merged root; the directory made above is hidden
  // beneath it by now.
  return fileaccess::ConditionalSetPermissions(target, access);
}

Status SysfsMountWithPermissions(const std::string& target, const FileAccess& access) {
  if (auto s = createTargetDir(target, access); !s) return s;
  if (auto s = doMount("sysfs", target, "sysfs", kSysfsFlags, ""); !s)
    return Fail(Error::Wrap(fmt::format("mounting sysfs at {} failed", target), s.error()));
  return Ok();
}

Result<commons::UniqueFd> GetCurrentMountNsFile() {
  // O_CLOEXEC keeps the descriptor from passing into programs this process executes. The returned
  // UniqueFd owns it.
  const int fd = ::open(std::string(kThreadMountNsPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(SysError(fmt::format("failed to open mount namespace at {}", kThreadMountNsPath), errno));
  }
  return commons::UniqueFd(fd);
}

Result<std::string> GetCurrentMountNsName() {
  char buf[256];
  const ssize_t n = ::readlink(std::string(kThreadMountNsPath).c_str(), buf, sizeof buf);
  if (n < 0) {
    return Fail(SysError(fmt::format("failed to read mount namespace name at {}", kThreadMountNsPath), errno));
  }
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace fg::sandbox
