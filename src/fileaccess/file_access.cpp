#include "fileaccess/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "commons/fd.h"
#include "commons/file.h"
#include "commons/path.h"
#include "logging/logging.h"
#include "commons/error_aggregator.h"

namespace fg::fileaccess {

using platform::FileInfo;
using platform::IPlatSyscall;
using platform::ModeDir;
using commons::UniqueFd;

namespace {

// Every owner, mode, stat, creation and removal call goes through the platform's module in use.
IPlatSyscall& SyscallModule() { return platform::GetPlatSyscallModule(); }

logging::Logger& logger() {
  static logging::Logger& l = logging::GetLogger("runtime");
  return l;
}

bool isNotExist(const Error& e) { return e.Errno() == ENOENT; }

// a and b joined with "/" and cleaned; unlike commons::JoinPath, an empty a reads as the root.
std::string joinPath(const std::string& a, const std::string& b) { return commons::CleanPath(a + "/" + b); }

std::string procFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The names in an open directory, in the order the file system gives them.
Result<std::vector<std::string>> readDirNames(int dirfd) {
  UniqueFd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dup.Valid()) return Fail(Error::FromErrno(errno));
  DIR* d = ::fdopendir(dup.Get());
  if (!d) return Fail(Error::FromErrno(errno));
  dup.Release();  // the directory stream owns it now
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno(err));
  return names;
}

// What one path should end up with. Directories and other files may want different modes.
struct want {
  uint32_t uid = 0;
  uint32_t gid = 0;
  FileMode fileMode = 0;
  FileMode dirMode = 0;
};

want wantOf(const FileAccess& a, FileMode dirMode) { return want{*a.UserOwnerId, *a.GroupOwnerId, *a.FileMode, dirMode}; }

// The wanted mode carries the path's own directory flag, so only the rest is compared.
FileMode wantedMode(const want& w, const FileInfo& fi) {
  const FileMode m = fi.IsDir() ? w.dirMode : w.fileMode;
  return (m & ~ModeDir) | (fi.Mode & ModeDir);
}

// Every flag of the current mode takes part, so a device, pipe or socket always differs; a
// link's mode is never changed.
bool modeDiffers(const want& w, const FileInfo& fi) { return !fi.IsSymlink() && fi.Mode != wantedMode(w, fi); }
bool ownerDiffers(const want& w, const FileInfo& fi) { return fi.Uid != w.uid || fi.Gid != w.gid; }

// Brings the entry `name` of dirfd (`path` in messages) to the wanted owner and mode. `seen` is
// what an lstat of the entry showed; when it already matches nothing else is called. Changes go
// through a descriptor of the entry itself, opened without following a link, and are decided on
// what that descriptor shows: a link swapped in after the lstat is never followed.
Status applyAccess(IPlatSyscall& sys, int dirfd, const std::string& name, const std::string& path, const want& w,
                   const FileInfo& seen) {
  if (!modeDiffers(w, seen) && !ownerDiffers(w, seen)) return Ok();

  auto fd = sys.Openat(dirfd, name, O_PATH | O_NOFOLLOW, 0);
  if (!fd) return Fail(Error::Wrap(fmt::format("failed to stat path {}", path), fd.error()));
  auto cur = sys.Fstatat(fd->Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  if (!cur) return Fail(Error::Wrap(fmt::format("failed to stat path {}", path), cur.error()));
  FileInfo fi = *cur;
  const uint32_t daemonUid = DaemonUid();

  if (modeDiffers(w, fi)) {
    if (fi.Uid != daemonUid) {
      if (auto s = sys.Fchownat(fd->Get(), "", daemonUid, -1, AT_EMPTY_PATH); !s) {
        return Fail(Error::WithCause(
            fmt::format("failed to change uid to {} in '{}': {}", daemonUid, path, s.error().Message()), s.error()));
      }
      logger().Debugf("temporarily changed owner", logging::String("path", path),
                          logging::Uint("new uid", daemonUid));
      fi.Uid = daemonUid;
    }
    const FileMode mode = wantedMode(w, fi);
    const std::string modeText = platform::FormatFileMode(mode);
    // chmod has no form that works on a descriptor opened with O_PATH; the descriptor's proc link
    // reaches the same inode whatever happens to the name meanwhile.
    if (auto s = sys.Chmod(procFdPath(fd->Get()), mode); !s) {
      return Fail(Error::WithCause(
          fmt::format("error while changing mode in '{}' to {}: {}", path, modeText, s.error().Message()), s.error()));
    }
    logger().Debugf("changed mode", logging::String("path", path), logging::String("new mode", modeText));
  }

  if (ownerDiffers(w, fi)) {
    if (auto s = sys.Fchownat(fd->Get(), "", w.uid, w.gid, AT_EMPTY_PATH); !s) {
      return Fail(Error::WithCause(fmt::format("error while changing ownership in '{}' to (uid={},gid={}): {}", path,
                                               w.uid, w.gid, s.error().Message()),
                                   s.error()));
    }
    logger().Debugf("changed ownership", logging::String("path", path), logging::Uint("new uid", w.uid),
                        logging::Uint("new gid", w.gid));
  }
  return Ok();
}

Error invalidForPermissions(const Error& e) {
  return Error::Wrap("invalid parameters for setting path permissions", e);
}

// Visits every entry below the open directory, depth first in lexical order, without following
// links: each entry is examined and changed relative to its parent's descriptor, and a directory
// is entered through a descriptor opened with O_NOFOLLOW.
Status walkChildren(IPlatSyscall& sys, int dirfd, const std::string& dirPath, const Status& valid, const want& w) {
  auto names = readDirNames(dirfd);
  if (!names) return Fail(Error::Wrap("readdirent " + dirPath, names.error()));
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const std::string path = joinPath(dirPath, name);
    auto st = sys.Fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!st) return Fail(Error::Wrap("lstat " + path, st.error()));
    if (!valid) return Fail(invalidForPermissions(valid.error()));
    if (auto s = applyAccess(sys, dirfd, name, path, w, *st); !s) return s;
    if (!st->IsDir()) continue;
    auto child = sys.Openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!child) return Fail(Error::Wrap("open " + path, child.error()));
    if (auto s = walkChildren(sys, child->Get(), path, valid, w); !s) return s;
  }
  return Ok();
}

Status walkTree(const std::string& root, const FileAccess& access, bool includeRoot, bool searchPermForDirs) {
  IPlatSyscall& sys = SyscallModule();
  const Status valid = access.Validate();
  want w;
  if (valid) {
    FileMode dirMode = *access.FileMode;
    if (searchPermForDirs) {
      if (dirMode & 07) dirMode |= 01;
      if (dirMode & 070) dirMode |= 010;
      if (dirMode & 0700) dirMode |= 0100;
    }
    w = wantOf(access, dirMode);
  }
  auto st = sys.Lstat(root);
  if (!st) return Fail(Error::Wrap("lstat " + root, st.error()));
  if (includeRoot) {
    if (!valid) return Fail(invalidForPermissions(valid.error()));
    if (auto s = applyAccess(sys, AT_FDCWD, root, root, w, *st); !s) return s;
  }
  if (!st->IsDir()) return Ok();
  auto fd = sys.Openat(AT_FDCWD, root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!fd) return Fail(Error::Wrap("open " + root, fd.error()));
  return walkChildren(sys, fd->Get(), root, valid, w);
}

bool isSwapped(const Error& e) { return e.Errno() == ELOOP || e.Errno() == ENOTDIR; }

// Where a directory lies: its file system and, where the kernel tells it, its mount. A bind mount
// of a directory of the same file system has the same st_dev but another mount id.
struct fsKey {
  uint64_t dev = 0;
  std::optional<int> mount;
  bool SameAs(const fsKey& o) const { return dev == o.dev && (!mount || !o.mount || *mount == *o.mount); }
};

// Removes the entry `name` of parentfd and everything below it, through descriptors only. It does
// not descend into a directory that lies on another mount than `fs` (a mount point: its removal
// then fails with the kernel's error and nothing on the mounted file system is touched). Errors of
// entries below are gathered and the first one is returned; entries that vanish meanwhile count
// as removed.
Status removeAllAt(IPlatSyscall& sys, int parentfd, const std::string& name, const std::string& path,
                   const std::optional<fsKey>& fs) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto st = sys.Fstatat(parentfd, name, AT_SYMLINK_NOFOLLOW);
    if (!st) {
      if (isNotExist(st.error())) return Ok();
      return Fail(Error::Wrap("lstat " + path, st.error()));
    }
    if (!st->IsDir()) {
      auto u = sys.Unlinkat(parentfd, name, 0);
      if (u || isNotExist(u.error())) return Ok();
      // A directory put in its place after the lstat: look again.
      if (u.error().Errno() == EISDIR && attempt < kAttempts) continue;
      return Fail(Error::Wrap("unlinkat " + path, u.error()));
    }

    std::optional<Error> first;
    if (!fs || st->Dev == fs->dev) {
      auto fd = sys.Openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
      if (!fd) {
        if (isNotExist(fd.error())) return Ok();
        // Something other than a directory took its place after the lstat: look again.
        if (isSwapped(fd.error()) && attempt < kAttempts) continue;
        return Fail(Error::Wrap("openat " + path, fd.error()));
      }
      auto opened = sys.Fstatat(fd->Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
      if (!opened) return Fail(Error::Wrap("fstat " + path, opened.error()));
      fsKey here{opened->Dev, std::nullopt};
      if (auto id = platform::MountIdOfFd(fd->Get())) here.mount = *id;
      if (!fs || here.SameAs(*fs)) {
        // Entries created while this runs are picked up by another pass.
        for (int pass = 0; pass < kAttempts; ++pass) {
          auto names = readDirNames(fd->Get());
          if (!names) return Fail(Error::Wrap("readdirnames " + path, names.error()));
          if (names->empty()) break;
          for (const auto& n : *names) {
            if (auto s = removeAllAt(sys, fd->Get(), n, joinPath(path, n), fs.value_or(here)); !s && !first) {
              first = s.error();
            }
          }
          if (first) break;
        }
      }
    }
    auto r = sys.Unlinkat(parentfd, name, AT_REMOVEDIR);
    if (r || isNotExist(r.error())) return Ok();
    if (first) return Fail(*first);
    if (r.error().Errno() == ENOTDIR && attempt < kAttempts) continue;
    return Fail(Error::Wrap("unlinkat " + path, r.error()));
  }
}

// The file system and mount of an open directory.
Result<fsKey> fsKeyOf(IPlatSyscall& sys, int fd) {
  auto st = sys.Fstatat(fd, "", AT_EMPTY_PATH);
  if (!st) return Fail(st.error());
  fsKey k{st->Dev, std::nullopt};
  if (auto id = platform::MountIdOfFd(fd)) k.mount = *id;
  return k;
}

// Removes the path and everything below it (the path itself is not followed when it is a link).
Status removeAll(IPlatSyscall& sys, const std::string& path) {
  const std::string clean = commons::CleanPath(path);
  const size_t slash = clean.rfind('/');
  const std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    return Fail(PathError("RemoveAll", path, EINVAL));
  }
  const std::string parent = commons::DirName(clean);
  auto pfd = sys.Openat(AT_FDCWD, parent, O_RDONLY | O_DIRECTORY, 0);
  if (!pfd) {
    if (isNotExist(pfd.error())) return Ok();
    return Fail(Error::Wrap("open " + parent, pfd.error()));
  }
  return removeAllAt(sys, pfd->Get(), base, clean, std::nullopt);
}

Status mkdirAll(IPlatSyscall& sys, const std::string& path, uint32_t perm) {
  if (auto st = sys.Fstatat(AT_FDCWD, path, 0)) {
    if (st->IsDir()) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(sys, trimmed.substr(0, slash), perm); !s) return s;
  }
  if (auto s = sys.Mkdirat(AT_FDCWD, trimmed, perm); !s) {
    // Made by someone else meanwhile.
    if (auto st = sys.Fstatat(AT_FDCWD, trimmed, AT_SYMLINK_NOFOLLOW); st && st->IsDir()) return Ok();
    return Fail(Error::Wrap("mkdir " + trimmed, s.error()));
  }
  return Ok();
}

Status createDir(const std::string& path, const FileAccess& access, bool withParents) {
  if (auto v = access.Validate(); !v) {
    return Fail(Error::Wrap("invalid parameters for directory creation", v.error()));
  }
  IPlatSyscall& sys = SyscallModule();
  auto st = sys.Lstat(path);
  if (!st) {
    if (!isNotExist(st.error())) return Fail(Error::Wrap(fmt::format("failed to stat directory {}", path), st.error()));
    logger().Debugf("Creating directory.", logging::String("dir", path));
    const uint32_t perm = platform::SyscallMode(*access.FileMode);
    Status made = withParents ? mkdirAll(sys, path, perm) : sys.Mkdirat(AT_FDCWD, path, perm);
    if (!made) {
      return Fail(Error::WithCause(
          fmt::format("failed to create directory {}, err: {}", path, made.error().Message()), made.error()));
    }
  }
  return ConditionalSetPermissions(path, access);
}

}  // namespace

Status FileAccess::Validate() const {
  commons::ErrorAggregator agg;
  if (!UserOwnerId) agg = agg.Add(Error("invalid nil user id"));
  if (!GroupOwnerId) agg = agg.Add(Error("invalid nil group id"));
  if (!FileMode) agg = agg.Add(Error("invalid nil file mode"));
  if (auto e = agg.Aggregated()) return Fail(*e);
  return Ok();
}

FileAccess UserOnlyRWX(uint32_t uid, uint32_t gid) { return FileAccess{uid, gid, 0700}; }
FileAccess UserOnlyRW(uint32_t uid, uint32_t gid) { return FileAccess{uid, gid, 0600}; }
FileAccess UserRWXAllRX(uint32_t uid, uint32_t gid) { return FileAccess{uid, gid, 0755}; }
FileAccess UserRWXAllRWX(uint32_t uid, uint32_t gid) { return FileAccess{uid, gid, 0777}; }

uint32_t DaemonUid() {
  static const uint32_t uid = ::getuid();
  return uid;
}

uint32_t DaemonGid() {
  static const uint32_t gid = ::getgid();
  return gid;
}

Status ConditionalSetPermissions(const std::string& path, const FileAccess& access) {
  IPlatSyscall& sys = SyscallModule();
  auto st = sys.Lstat(path);
  if (!st) return Fail(Error::Wrap(fmt::format("failed to stat path {}", path), st.error()));
  if (auto v = access.Validate(); !v) return Fail(invalidForPermissions(v.error()));
  return applyAccess(sys, AT_FDCWD, path, path, wantOf(access, *access.FileMode), *st);
}

Status ConditionalCreateDir(const std::string& path, const FileAccess& access) {
  return createDir(path, access, false);
}

Status ConditionalCreateAll(const std::string& path, const FileAccess& access) {
  return createDir(path, access, true);
}

Result<FileAccess> FileAccessOfPath(const std::string& path) {
  auto st = SyscallModule().Lstat(path);
  if (!st) return Fail(st.error());
  return FileAccess{st->Uid, st->Gid, st->Mode};
}

Status RemoveDir(const std::string& path) {
  IPlatSyscall& sys = SyscallModule();
  auto st = sys.Lstat(path);
  if (!st) {
    if (isNotExist(st.error())) return Ok();
    return Fail(Error::Wrap(fmt::format("failed to stat directory {}", path), st.error()));
  }
  if (auto s = removeAll(sys, path); !s) {
    return Fail(Error::Wrap(fmt::format("failed to remove directory {}", path), s.error()));
  }
  return Ok();
}

Status RemoveAll(const std::string& path) { return removeAll(SyscallModule(), path); }

namespace {

// A directory of the daemon's user that nobody else may write.
bool ownDirectory(const FileInfo& fi) { return fi.IsDir() && fi.Uid == DaemonUid() && (fi.Mode & 022) == 0; }
bool sharedWithEveryone(const FileInfo& fi) {
  return fi.IsDir() && (fi.Mode & platform::ModeSticky) != 0 && (fi.Mode & 002) != 0;
}

Error notOwn(const std::string& path, std::string_view why) {
  return Error::Format("the temporary directory {} {}", path, why).Tagged(kNotOwnDirectory, path);
}

}  // namespace

Result<UniqueFd> OpenOwnTemporaryDirAt(int parentFd, const std::string& name, const std::string& path) {
  IPlatSyscall& sys = SyscallModule();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Fail(PathError("open", path, EINVAL));
  auto seen = sys.Fstatat(parentFd, name, AT_SYMLINK_NOFOLLOW);
  if (seen) {
    if (sharedWithEveryone(*seen)) return Fail(notOwn(path, "is shared with other users"));
    if (!ownDirectory(*seen)) {
      logger().Warnf("Removing a temporary directory that is not the daemon's own.", logging::String("path", path));
      if (auto s = removeAllAt(sys, parentFd, name, path, std::nullopt); !s) return Fail(s.error());
    }
  } else if (!isNotExist(seen.error())) {
    return Fail(Error::Wrap("lstat " + path, seen.error()));
  }
  if (auto s = sys.Mkdirat(parentFd, name, 0700); !s && s.error().Errno() != EEXIST)
    return Fail(Error::Wrap("mkdir " + path, s.error()));
  // Whatever is there now is opened without following a link and judged by what it is.
  auto fd = sys.Openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!fd) {
    if (isSwapped(fd.error())) return Fail(notOwn(path, "is not the daemon's own"));
    return Fail(Error::Wrap("open " + path, fd.error()));
  }
  auto opened = sys.Fstatat(fd->Get(), "", AT_EMPTY_PATH);
  if (!opened) return Fail(Error::Wrap("fstat " + path, opened.error()));
  if (!ownDirectory(*opened)) return Fail(notOwn(path, "is not the daemon's own"));
  return std::move(*fd);
}

Result<UniqueFd> OpenOwnTemporaryDir(const std::string& path) {
  IPlatSyscall& sys = SyscallModule();
  const std::string clean = commons::CleanPath(path);
  const size_t slash = clean.rfind('/');
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  const std::string parent = commons::DirName(clean);
  if (auto s = mkdirAll(sys, parent, 0700); !s) return Fail(s.error());
  auto pfd = sys.Openat(AT_FDCWD, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!pfd) return Fail(Error::Wrap("open " + parent, pfd.error()));
  return OpenOwnTemporaryDirAt(pfd->Get(), name, clean);
}

Status RemoveChildren(const std::string& path) {
  IPlatSyscall& sys = SyscallModule();
  // Not following a link here keeps the removal inside the named directory.
  auto fd = sys.Openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!fd) {
    if (isNotExist(fd.error())) return Ok();
    return Fail(Error::Wrap(fmt::format("failed to open directory {}", path), fd.error()));
  }
  auto names = readDirNames(fd->Get());
  if (!names) return Fail(Error::Wrap(fmt::format("failed to read directory {}", path), names.error()));
  auto fs = fsKeyOf(sys, fd->Get());
  if (!fs) return Fail(Error::Wrap(fmt::format("failed to read directory {}", path), fs.error()));
  for (const auto& name : *names) {
    const std::string child = joinPath(path, name);
    if (auto s = removeAllAt(sys, fd->Get(), name, child, *fs); !s) {
      return Fail(Error::Wrap(fmt::format("failed to remove file {}", child), s.error()));
    }
  }
  return Ok();
}

Result<std::string> resolvePaths(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return Fail(PathError("lstat", path, errno));
  return std::string(buf);
}

Status conditionalMaskDir(const std::string& path) {
  IPlatSyscall& sys = SyscallModule();
  auto st = sys.Lstat(path);
  if (st) return Ok();
  if (!isNotExist(st.error())) return Fail(Error::Wrap(fmt::format("failed to stat path {}", path), st.error()));
  logger().Debugf("Creating mask device.", logging::String("path", path));
  if (auto s = sys.Mknodat(AT_FDCWD, path, S_IFCHR | 0000, makedev(1, 3)); !s) {
    return Fail(Error::WithCause(fmt::format("failed to create mask device {}, err: {}", path, s.error().Message()),
                                 s.error()));
  }
  return Ok();
}

Status MaskPathMirroringRoot(const std::string& hostPath, const std::string& mirrorRoot, const MaskSteps& steps) {
  auto resolved = steps.resolve(hostPath);
  if (!resolved) return Fail(Error::Wrap(fmt::format("failed to resolve host path {}", hostPath), resolved.error()));
  if (resolved->empty() || resolved->front() != '/') {
    return Fail(Error::Wrap("failed to obtain path to mask relative to /",
                            Error(fmt::format("Rel: can't make {} relative to /", *resolved))));
  }
  std::string rel = commons::CleanPath(*resolved).substr(1);
  if (rel.empty()) rel = ".";

  IPlatSyscall& sys = SyscallModule();
  std::string host = "/";
  std::string mirror = mirrorRoot;
  const std::string dirs = commons::DirName(rel);
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find('/', i);
    if (j == std::string::npos) j = dirs.size();
    const std::string component = dirs.substr(i, j - i);
    i = j + 1;
    host = joinPath(host, component);
    mirror = joinPath(mirror, component);
    auto access = FileAccessOfPath(host);
    if (!access) return Fail(Error::Wrap(fmt::format("failed to get file access for path {}", host), access.error()));
    if (auto s = ConditionalCreateDir(mirror, *access); !s) return s;
    // The next level is created through this one: it must be a directory, not a link to one.
    auto st = sys.Lstat(mirror);
    if (!st) return Fail(Error::Wrap(fmt::format("failed to stat path {}", mirror), st.error()));
    if (!st->IsDir()) return Fail(Error(fmt::format("mirror path {} is not a directory", mirror)).WithErrno(ENOTDIR));
  }

  const std::string mask = joinPath(mirrorRoot, rel);
  if (auto s = steps.maskDevice(mask); !s) {
    return Fail(Error::Wrap(fmt::format("failed to create mask device at directory {}", mask), s.error()));
  }
  return Ok();
}

Status SetAccessRecursivelyUnder(const std::string& root, const FileAccess& access) {
  return walkTree(root, access, false, false);
}

Status SetAccessRecursivelyWithPathSearchPerm(const std::string& root, const FileAccess& access) {
  return walkTree(root, access, true, true);
}

Status CopyFile(const std::string& source, const std::string& destination) {
  auto content = commons::ReadFile(source);
  if (!content) return Fail(Error::Wrap("Failed to read file", content.error()));

  UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) {
    const Error cause = PathError("open", destination, errno);
    return Fail(Error::WithCause(fmt::format("Failed to create file={}: {}", destination, cause.Message()), cause));
  }
  std::optional<Error> failed;
  if (auto st = commons::WriteAll(out.Get(), *content, {}, commons::FdKind::NotSocket); !st) {
    const Error cause = Error::Wrap("write " + destination, st.error());
    failed = Error::WithCause(fmt::format("Failed to write to file={}, {}", destination, cause.Message()), cause);
  }
  if (!failed && ::fsync(out.Get()) != 0) {
    const Error cause = PathError("sync", destination, errno);
    failed = Error::WithCause(fmt::format("Failed to flush to file={}, {}", destination, cause.Message()), cause);
  }
  if (auto closed = out.Close(); !closed && !failed) failed = Error::Wrap("close " + destination, closed.error());
  if (failed) return Fail(*failed);
  return Ok();
}

}  // namespace fg::fileaccess
