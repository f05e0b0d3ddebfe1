/*
 * Turns the kernel's mount table into lookup structures and performs the worker's bind, tmpfs,
 * overlay and sysfs mounts. Reading runs from ParseMounts through parseLine and scanHead to one
 * entry per mount point, whose option names become flag bits through a shared name table;
 * ProcessMounts caches one such result for the whole process. Mounting funnels through doMount,
 * which logs the arguments and wraps a failure with them. The helpers that take permissions create
 * the target directory or bind first and mount over it, because what a path refers to changes once
 * something is mounted there.
 */
#include "worker/mount_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include <fmt/core.h>

#include "logging/logging.h"
#include "platform/platform.h"

namespace fg::worker {
namespace {

using utils::fileutils::FileAccess;

constexpr std::string_view kMountInfoPath = "/proc/self/mountinfo";
// A mount namespace belongs to a thread, not to the process: one thread can unshare its own, so
// the path goes through thread-self.
constexpr std::string_view kThreadMountNsPath = "/proc/thread-self/ns/mnt";
constexpr size_t kMaxMountInfoLine = 64 * 1024;
constexpr uint64_t kSysfsFlags = 15;  // ro, nosuid, nodev, noexec

logging::Logger& log() { return logging::GetLogger("runtime"); }

// Quoted with escapes, so a damaged line shows exactly what the kernel gave.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // The byte must be unsigned: as a signed char, anything from 0x80 up would be negative, pass the
  // test for control characters and be escaped. As it is, UTF-8 text goes through unchanged, while
  // byte 0x01 becomes \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The returned views point into the argument's memory, so the line must outlive them. Runs of
// blanks count as one separator, and an empty or blank string gives an empty list.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\v' || s[j] == '\f')) ++j;
    // With trailing blanks the last pass finds no word: for "a " it ends with i and j both at 2,
    // and nothing is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts a number only if it fills the whole string, so "12a" and an empty string fail.
Result<int> scanInt(std::string_view s) {
  int v = 0;
  const char* first = s.data();
  // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over here.
  if (!s.empty() && s[0] == '+') ++first;
  auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc() || p != s.data() + s.size() || first == s.data() + s.size()) return Fail("expected integer");
  return v;
}

// The fixed head of a line: "ID Parent Major:Minor Root Mountpoint Opts" and one more word.
Status scanHead(std::string_view line, Info& info, std::string& extra) {
  const auto words = fields(line);
  if (words.size() < 3) return Fail("unexpected EOF");
  auto id = scanInt(words[0]);
  if (!id) return Fail(id.error());
  auto parent = scanInt(words[1]);
  if (!parent) return Fail(parent.error());
  const size_t colon = words[2].find(':');
  if (colon == std::string_view::npos) return Fail("input does not match format");
  auto major = scanInt(words[2].substr(0, colon));
  if (!major) return Fail(major.error());
  auto minor = scanInt(words[2].substr(colon + 1));
  if (!minor) return Fail(minor.error());
  // The full count is checked only after the numbers, so a short line with a bad number is
  // reported for the number. It also comes before the first write to info, which therefore stays
  // untouched on every failure.
  if (words.size() < 7) return Fail("unexpected EOF");
  info.ID = *id;
  info.Parent = *parent;
  info.Major = *major;
  info.Minor = *minor;
  info.Root = words[3];
  info.Mountpoint = words[4];
  info.Opts = words[5];
  extra = words[6];
  return Ok();
}

// For "25 1 8:2 / /data ro,nosuid shared:7 - ext4 /dev/sda2 rw" the head gives ID 25, Parent 1,
// device 8:2 and Opts "ro,nosuid", the seventh word gives Optional "shared:7", and the words after
// the separator give Fstype, Source and VfsOpts.
Result<Info> parseLine(std::string_view line) {
  Info info;
  std::string extra;
  if (auto s = scanHead(line, info, extra); !s)
    return Fail(fmt::format("Scanning '{}' failed: {}", line, s.error().Message()));
  // A line without the separator has no fields after it at all.
  const size_t sep = line.find(" - ");
  const auto post = sep == std::string_view::npos ? std::vector<std::string_view>{} : fields(line.substr(sep + 3));
  if (post.size() < 3) return Fail(fmt::format("Error found less than 3 fields post '-' in {}", quote(line)));
  info.Fstype = post[0];
  info.Source = post[1];
  // Everything from the third word on belongs to VfsOpts, rejoined with single spaces whatever
  // blanks stood between the words.
  for (size_t i = 2; i < post.size(); ++i) {
    if (i > 2) info.VfsOpts.push_back(' ');
    info.VfsOpts.append(post[i]);
  }
  // With no optional fields the seventh word is the separator itself, and Optional keeps its
  // initial value.
  if (extra != "-") info.Optional = extra;
  return info;
}

bool isNotExist(const Error& e) { return e.Errno() == ENOENT; }

Status createTargetDir(const std::string& target, const FileAccess& access) {
  return utils::fileutils::ConditionalCreateDir(target, access);
}

}  // namespace

// The transparent comparator lets SetOption look up a string_view without building a string.
const std::map<std::string, uint64_t, std::less<>>& MountOptionFlags() {
  static const std::map<std::string, uint64_t, std::less<>> table{
      {"ro", 1},           {"nosuid", 2},   {"nodev", 4},  {"noexec", 8},
      {"noatime", 1024},   {"bind", 4096},  {"rbind", kMountBind | kMountRecursive},
      {"relatime", 2097152},
  };
  return table;
}

// The inverse of the name table. Should two names ever share a value, emplace keeps the
// alphabetically first one.
const std::map<uint64_t, std::string>& MountFlagOptions() {
  static const std::map<uint64_t, std::string> table = [] {
    std::map<uint64_t, std::string> out;
    for (const auto& [name, value] : MountOptionFlags()) out.emplace(value, name);
    return out;
  }();
  return table;
}

// Bits are only added, never cleared. A name outside the table, such as "rw", is logged and leaves
// the flags as they are.
void MountEntry::SetOption(std::string_view name) {
  const auto& table = MountOptionFlags();
  if (auto it = table.find(name); it != table.end()) {
    flag |= it->second;
    return;
  }
  log().Warnf("Unknown mount option encountered.", logging::String("option", name));
}

void MountEntry::SetOptions(const std::vector<std::string>& names) {
  for (const auto& n : names) SetOption(n);
}

// Names come out in the table's alphabetical order, not in the order they were set.
std::vector<std::string> MountEntry::Options() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : MountOptionFlags())
    if ((value & flag) != 0) out.push_back(name);
  return out;
}

// Matches the exact mount point, not a path below it. The pointer refers into Entries, so it must
// not outlive this object.
const worker::MountEntry* Mounts::MountEntry(std::string_view mountPoint) const {
  auto it = Entries.find(mountPoint);
  return it == Entries.end() ? nullptr : &it->second;
}

// One malformed line fails the whole parse, with no partial table returned. When a mount point
// appears twice, the later line replaces the earlier.
Result<Mounts> ParseMounts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Wrap(fmt::format("open {}", path), Error::FromErrno(errno)));
  Mounts mounts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxMountInfoLine) return Fail("bufio.Scanner: token too long");
    auto info = parseLine(line);
    if (!info) return Fail(info.error());
    worker::MountEntry entry;
    entry.mountPoint = info->Mountpoint;
    size_t start = 0;
    // For "ro,nodev" the passes take "ro" from 0 and "nodev" from 3; start then becomes 9, past
    // the size of 8, and the loop ends with flag 1 | 4 = 5.
    while (start <= info->Opts.size()) {
      size_t comma = info->Opts.find(',', start);
      if (comma == std::string::npos) comma = info->Opts.size();
      entry.SetOption(std::string_view(info->Opts).substr(start, comma - start));
      start = comma + 1;
    }
    // Moved only now, since the loop above still reads Opts from it.
    entry.Info = std::move(*info);
    mounts.Entries.insert_or_assign(entry.mountPoint, std::move(entry));
  }
  // getline also stops at a normal end of file; only the bad state tells a read error from that.
  if (in.bad()) return Fail(Error::Wrap(fmt::format("read {}", path), Error::FromErrno(errno)));
  return mounts;
}

// The table is read once, on the first call, and initialised safely even if threads race for it.
// Later mounts do not show up in it, and a failed read leaves it empty for the life of the
// process; call ParseMounts for a current view.
const Mounts& ProcessMounts() {
  static const Mounts table = [] {
    auto parsed = ParseMounts(std::string(kMountInfoPath));
    if (!parsed) {
      log().Warnf("Failed to parse mount points.", logging::String("errorString", parsed.error().Message()));
      return Mounts{};
    }
    return std::move(*parsed);
  }();
  return table;
}

Status doMount(const std::string& source, const std::string& target, const std::string& fstype, uint64_t flags,
               const std::string& data) {
  const std::string flagText = std::to_string(flags);
  log().Debugf("Mounting with arguments.", logging::String("src", source), logging::String("dst", target),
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
  log().Debugf("Unmounting with arguments", logging::String("dest", target), logging::Int("flags", flags));
  if (auto s = platform::GetPlatSyscallModule().Unmount(target, flags); !s) {
    return Fail(Error::Wrap(fmt::format("failed to umount with args dest=\"{}\" flags=\"{}\"", target, flags),
                            s.error()));
  }
  return Ok();
}

// Lstat does not follow links, so a source that is a link to a directory does not count as one. A
// missing target is created only for a directory source, with that directory's owner and mode; for
// any other source the caller must have made the target.
Status BindMount(const std::string& source, const std::string& target, uint64_t flags) {
  auto& sys = platform::GetPlatSyscallModule();
  auto src = sys.Lstat(source);
  if (!src) return Fail(Error::Wrap(fmt::format("failed to lstat path {}", source), src.error()));
  auto dst = sys.Lstat(target);
  if (!dst && !isNotExist(dst.error()))
    return Fail(Error::Wrap(fmt::format("failed to lstat path {}", target), dst.error()));
  if (src->IsDir() && !dst) {
    const FileAccess like{src->Uid, src->Gid, src->Mode};
    if (auto s = utils::fileutils::ConditionalCreateAll(target, like); !s) return s;
  }
  if ((flags & kMountReadOnly) == 0) return doMount(source, target, "", flags | kMountBind, "");
  // A bind mount ignores every flag but the propagation ones; the remount applies them.
  const uint64_t first = (flags & kMountPrivate) != 0 ? kMountBind | kMountPrivate : kMountBind;
  if (auto s = doMount(source, target, "", first, ""); !s) return s;
  // The bind bit confines the remount to this mount point's own flags; without it the remount
  // would address the underlying file system, which other mounts may share. If this call fails,
  // the first bind is still in place.
  return doMount(source, target, "", flags | kMountRemount | kMountBind, "");
}

// After the bind the target path leads to the source's own file or directory, so a change of owner
// or mode lands on the source.
Status BindMountWithPermissions(const std::string& source, const std::string& target, uint64_t flags,
                                const FileAccess& access) {
  if (auto s = BindMount(source, target, flags); !s) return s;
  return utils::fileutils::ConditionalSetPermissions(target, access);
}

Status TmpfsMountWithPermissions(const std::string& target, const FileAccess& access) {
  if (auto s = createTargetDir(target, access); !s) return s;
  if (auto s = doMount("tmpfs", target, "tmpfs", 0, ""); !s)
    return Fail(Error::Wrap(fmt::format("mounting tmpfs at {} failed", target), s.error()));
  // The new file system's root has its own owner and mode.
  return utils::fileutils::ConditionalSetPermissions(target, access);
}

// Lower directories {"/a", "/b"} with upper "/u" and work "/w" give
// "lowerdir=/a:/b,upperdir=/u,workdir=/w", where "/a" lies above "/b". Colons and commas are
// separators here, so the paths must not contain them. The kernel wants the upper and work
// directories on the same file system.
Status OverlayfsMount(const std::string& target, const std::string& workDir, const std::string& upperDir,
                      const std::vector<std::string>& lowerDirs) {
  std::string lower;
  for (const auto& d : lowerDirs) {
    if (!lower.empty()) lower.push_back(':');
    lower.append(d);
  }
  const std::string data = fmt::format("lowerdir={},upperdir={},workdir={}", lower, upperDir, workDir);
  if (auto s = doMount("no_source", target, "overlay", 0, data); !s)
    return Fail(Error::Wrap(fmt::format("mounting overlay at {} failed", target), s.error()));
  return Ok();
}

Status OverlayfsMountWithPermissions(const std::string& target, const FileAccess& access, const std::string& workDir,
                                     const std::string& upperDir, const std::vector<std::string>& lowerDirs) {
  if (auto s = createTargetDir(target, access); !s) return s;
  if (auto s = OverlayfsMount(target, workDir, upperDir, lowerDirs); !s) return s;
  // Applied again because the target now shows the overlay's root; a change made through it goes
  // to the upper layer and leaves the lower ones alone.
  return utils::fileutils::ConditionalSetPermissions(target, access);
}

// The access applies only to the directory beneath the mount. Nothing is set afterwards, since the
// file system is mounted read-only.
Status SysfsMountWithPermissions(const std::string& target, const FileAccess& access) {
  if (auto s = createTargetDir(target, access); !s) return s;
  if (auto s = doMount("sysfs", target, "sysfs", kSysfsFlags, ""); !s)
    return Fail(Error::Wrap(fmt::format("mounting sysfs at {} failed", target), s.error()));
  return Ok();
}

// The open descriptor keeps the namespace alive even after its last thread leaves, and
// close-on-exec keeps it out of programs started later.
Result<commons::UniqueFd> GetCurrentMountNsFile() {
  const int fd = ::open(std::string(kThreadMountNsPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Error::Wrap(fmt::format("failed to open mount namespace at {}", kThreadMountNsPath),
                            Error::FromErrno(errno)));
  }
  return commons::UniqueFd(fd);
}

Result<std::string> GetCurrentMountNsName() {
  char buf[256];
  const ssize_t n = ::readlink(std::string(kThreadMountNsPath).c_str(), buf, sizeof buf);
  if (n < 0) {
    return Fail(Error::Wrap(fmt::format("failed to read mount namespace name at {}", kThreadMountNsPath),
                            Error::FromErrno(errno)));
  }
  // readlink writes no terminating NUL, so the length must come from its result. The text has the
  // form "mnt:[number]", and equal numbers mean the same namespace.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace fg::worker
