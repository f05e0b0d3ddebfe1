#include "fileaccess/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <queue>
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

// ---- walks of trees that others shape --------------------------------------------------------
//
// The trees below hold what functions and deployments made, as deep and as wide as they chose.
// A walk holds the descriptor of the directory it is in and, per level above it, only the
// directory's name and identity: it goes down by openat of a name and back up through "..",
// checked against the identity it recorded (or, when the tree moved meanwhile, again from the
// top by the recorded names). Nothing recurses, and the descriptors in use stay a few whatever
// the depth.

constexpr size_t kDirBuffer = 32 * 1024;
// What the path of an entry deep down shows in messages and log lines: its first part up to
// this length, then "..." and the last directory's name.
constexpr size_t kShownBytes = PATH_MAX;

// Reads a directory's entries a buffer at a time from an offset; the offset after each entry
// lets a walk come back to the same place once it has been below.
class dirReader {
 public:
  dirReader() : buf_(kDirBuffer) {}

  // Reads fd from the offset (0: the beginning) on.
  Status Seek(int fd, int64_t offset) {
    fd_ = fd;
    pos_ = len_ = 0;
    if (::lseek(fd, offset, SEEK_SET) < 0) return Fail(Error::FromErrno(errno));
    return Ok();
  }
  // The next entry other than "." and "..", and the offset just past it; false at the end.
  Result<bool> Next(std::string_view& name, int64_t& after) {
    for (;;) {
      if (pos_ >= len_) {
        const ssize_t n = ::getdents64(fd_, buf_.data(), buf_.size());
        if (n < 0) return Fail(Error::FromErrno(errno));
        if (n == 0) return false;
        len_ = static_cast<size_t>(n);
        pos_ = 0;
      }
      const auto* d = reinterpret_cast<const struct dirent64*>(buf_.data() + pos_);
      pos_ += d->d_reclen;
      name = d->d_name;
      after = d->d_off;
      if (name != "." && name != "..") return true;
    }
  }

 private:
  std::vector<char> buf_;
  int fd_ = -1;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The path of the directory a walk is in, for messages: the walk's top and the names below it,
// kept whole up to kShownBytes and cut after that, so that each entry's path costs the same
// whatever the depth.
class shownPath {
 public:
  explicit shownPath(std::string top) : top_(std::move(top)) {}
  void Down(std::string_view name) {
    if (kept_ == depth_ && rel_.size() + 1 + name.size() <= kShownBytes) {
      rel_ += '/';
      rel_ += name;
      ++kept_;
    }
    ++depth_;
  }
  void Up(std::string_view name) {
    if (kept_ == depth_ && kept_ > 0) {
      rel_.resize(rel_.size() - name.size() - 1);
      --kept_;
    }
    --depth_;
  }
  // The current directory, whose own name is last.
  std::string Dir(std::string_view last) const {
    if (kept_ == depth_) return commons::CleanPath(top_ + rel_);
    return fmt::format("{}{}/.../{}", top_, rel_, last);
  }
  std::string Entry(std::string_view last, std::string_view name) const {
    if (kept_ == depth_) return joinPath(top_ + rel_, std::string(name));
    return fmt::format("{}{}/.../{}/{}", top_, rel_, last, name);
  }

 private:
  std::string top_;
  std::string rel_;
  size_t depth_ = 0;
  size_t kept_ = 0;
};

// A directory's identity, to know it again after climbing through "..".
struct dirId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const dirId&) const = default;
};

Result<dirId> idOf(IPlatSyscall& sys, int fd) {
  auto st = sys.Fstatat(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  if (!st) return Fail(st.error());
  return dirId{st->Dev, st->Ino};
}

Result<UniqueFd> openDirAt(IPlatSyscall& sys, int dirfd, const std::string& name) {
  return sys.Openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

// The directory of levels[to] opened again from the one above the walk's levels[from] (held by
// the caller as base) through the recorded names, each checked against its recorded identity.
// Used when ".." no longer leads back to where the walk came from: the tree moved meanwhile.
template <class Level>
Result<UniqueFd> reopenFromTop(IPlatSyscall& sys, int base, const std::vector<Level>& levels, size_t from, size_t to) {
  UniqueFd cur;
  for (size_t i = from; i <= to; ++i) {
    auto fd = openDirAt(sys, i == from ? base : cur.Get(), levels[i].name);
    if (!fd) return Fail(fd.error());
    auto id = idOf(sys, fd->Get());
    if (!id) return Fail(id.error());
    if (!(*id == levels[i].id)) return Fail(Error("the tree moved while it was walked").WithErrno(ESTALE));
    cur = std::move(*fd);
  }
  return cur;
}

// The directory above the one open at cur, which must be levels[to]: through "..", or from the
// top (base, above levels[from]) when ".." leads elsewhere.
template <class Level>
Result<UniqueFd> climb(IPlatSyscall& sys, int cur, int base, const std::vector<Level>& levels, size_t from, size_t to) {
  if (auto up = openDirAt(sys, cur, "..")) {
    if (auto id = idOf(sys, up->Get()); id && *id == levels[to].id) return std::move(*up);
  }
  return reopenFromTop(sys, base, levels, from, to);
}

// Names of a directory the access walk reads at once, and the most it holds over all levels:
// beyond that the batches of the levels nearest the top are dropped and read again when the
// walk comes back to them.
constexpr size_t kAccessBatch = 4096;
constexpr size_t kAccessHeld = 4 * kAccessBatch;

// One directory of the access walk: the next names to visit, smallest last, and the last one
// visited, from which the rest is read again when the batch ran out or was dropped.
struct accessLevel {
  std::string name;
  dirId id;
  std::string cursor;
  std::vector<std::string> batch;
  bool more = true;  // names after the batch may remain unread
};

// The smallest kAccessBatch names of the directory after `after`, in descending order; more
// tells whether others follow them.
Status readBatch(dirReader& reader, int fd, accessLevel& l) {
  if (auto s = reader.Seek(fd, 0); !s) return s;
  std::priority_queue<std::string> heap;  // the largest on top, to drop past the batch
  bool more = false;
  std::string_view n;
  int64_t after = 0;
  for (;;) {
    auto got = reader.Next(n, after);
    if (!got) return Fail(got.error());
    if (!*got) break;
    if (n <= std::string_view(l.cursor)) continue;
    if (heap.size() == kAccessBatch) {
      more = true;
      if (n >= std::string_view(heap.top())) continue;
      heap.pop();
    }
    heap.emplace(n);
  }
  l.batch.clear();
  l.batch.reserve(heap.size());
  while (!heap.empty()) {
    l.batch.push_back(heap.top());
    heap.pop();
  }
  l.more = more;
  return Ok();
}

// Visits every entry below the open directory, depth first in lexical order, without following
// links: each entry is examined and changed relative to its parent's descriptor, and a directory
// is entered through a descriptor opened with O_NOFOLLOW.
Status walkChildren(IPlatSyscall& sys, int rootfd, const std::string& root, const Status& valid, const want& w) {
  auto rootId = idOf(sys, rootfd);
  if (!rootId) return Fail(Error::Wrap("fstat " + root, rootId.error()));
  std::vector<accessLevel> levels;
  levels.push_back(accessLevel{root, *rootId, {}, {}, true});
  UniqueFd below;  // the current directory's descriptor when it is not the root
  dirReader reader;
  shownPath shown(root);
  size_t held = 0;
  size_t oldest = 0;  // no level above this one holds a batch
  auto curfd = [&] { return levels.size() == 1 ? rootfd : below.Get(); };

  while (!levels.empty()) {
    const size_t depth = levels.size() - 1;
    if (levels.back().batch.empty() && levels.back().more) {
      // Room for a new batch comes from the levels nearest the top, which read theirs again.
      for (; held + kAccessBatch > kAccessHeld && oldest < depth; ++oldest) {
        if (levels[oldest].batch.empty()) continue;
        held -= levels[oldest].batch.size();
        levels[oldest].batch = {};
        levels[oldest].more = true;
      }
      if (auto s = readBatch(reader, curfd(), levels.back()); !s)
        return Fail(Error::Wrap("readdirent " + shown.Dir(levels.back().name), s.error()));
      held += levels.back().batch.size();
      oldest = std::min(oldest, depth);
    }
    accessLevel& l = levels.back();
    if (l.batch.empty()) {
      // This directory is done: back to the one above.
      if (depth == 0) break;
      if (depth >= 2) {
        auto up = climb(sys, below.Get(), rootfd, levels, 1, depth - 1);
        if (!up) return Fail(Error::Wrap("open " + shown.Dir(levels[depth - 1].name), up.error()));
        below = std::move(*up);
      } else {
        below.Reset();
      }
      shown.Up(l.name);
      levels.pop_back();
      oldest = std::min(oldest, levels.size() - 1);
      continue;
    }
    l.cursor = std::move(l.batch.back());
    l.batch.pop_back();
    --held;
    const std::string& name = l.cursor;
    auto st = sys.Fstatat(curfd(), name, AT_SYMLINK_NOFOLLOW);
    if (!st) return Fail(Error::Wrap("lstat " + shown.Entry(l.name, name), st.error()));
    if (!valid) return Fail(invalidForPermissions(valid.error()));
    if (modeDiffers(w, *st) || ownerDiffers(w, *st)) {
      if (auto s = applyAccess(sys, curfd(), name, shown.Entry(l.name, name), w, *st); !s) return s;
    }
    if (!st->IsDir()) continue;
    auto child = openDirAt(sys, curfd(), name);
    if (!child) return Fail(Error::Wrap("open " + shown.Entry(l.name, name), child.error()));
    auto id = idOf(sys, child->Get());
    if (!id) return Fail(Error::Wrap("fstat " + shown.Entry(l.name, name), id.error()));
    std::string childName = name;
    shown.Down(childName);
    levels.push_back(accessLevel{std::move(childName), *id, {}, {}, true});
    below = std::move(*child);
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

// The mount an open file lies on: one statx, where the kernel tells it that way.
std::optional<int> mountIdOf(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
    return static_cast<int>(stx.stx_mnt_id);
  if (auto id = platform::MountIdOfFd(fd)) return *id;
  return std::nullopt;
}

bool isSwapped(const Error& e) { return e.Errno() == ELOOP || e.Errno() == ENOTDIR; }

// Where a directory lies: its file system and, where the kernel tells it, its mount. A bind mount
// of a directory of the same file system has the same st_dev but another mount id.
struct fsKey {
  uint64_t dev = 0;
  std::optional<int> mount;
  bool SameAs(const fsKey& o) const { return dev == o.dev && (!mount || !o.mount || *mount == *o.mount); }
};

constexpr int kAttempts = 3;
// Passes over a directory that is not empty at the end of one, while the last one removed
// something: entries made meanwhile, or passed over as others went, are picked up by the next.
constexpr int kRemovePasses = 8;

// One directory of a removal: its name in its parent, and where its reading goes on after a
// directory below it is gone.
struct removeLevel {
  std::string name;
  dirId id;
  int64_t resume = 0;
  uint8_t passes = 1;
  uint8_t attempt = 1;
  bool progress = false;
};

// What became of one entry: gone, or a directory to empty first (opened), or an error.
struct removeStep {
  UniqueFd dir;  // valid: a directory of the walk's mount, to descend into
  dirId id;
  int attempt = 1;
};

// Removes the entry `name` of dirfd when it is not a directory of the walk's mount (one of
// another mount is only unlinked, which fails on a mount point and touches nothing on the
// mounted file system); a directory of the walk's is opened to be emptied first. The first entry
// of a walk sets the mount (fs empty). shown gives the entry's path for messages.
template <class Shown>
Result<removeStep> removeOrOpen(IPlatSyscall& sys, int dirfd, const std::string& name, std::optional<fsKey>& fs,
                                int attempt, const Shown& shown) {
  for (;; ++attempt) {
    auto st = sys.Fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!st) {
      if (isNotExist(st.error())) return removeStep{};
      return Fail(Error::Wrap("lstat " + shown(), st.error()));
    }
    if (!st->IsDir()) {
      auto u = sys.Unlinkat(dirfd, name, 0);
      if (u || isNotExist(u.error())) return removeStep{};
      // A directory put in its place after the lstat: look again.
      if (u.error().Errno() == EISDIR && attempt < kAttempts) continue;
      return Fail(Error::Wrap("unlinkat " + shown(), u.error()));
    }
    if (!fs || st->Dev == fs->dev) {
      auto fd = openDirAt(sys, dirfd, name);
      if (!fd) {
        if (isNotExist(fd.error())) return removeStep{};
        // Something other than a directory took its place after the lstat: look again.
        if (isSwapped(fd.error()) && attempt < kAttempts) continue;
        return Fail(Error::Wrap("openat " + shown(), fd.error()));
      }
      auto opened = sys.Fstatat(fd->Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
      if (!opened) return Fail(Error::Wrap("fstat " + shown(), opened.error()));
      fsKey here{opened->Dev, std::nullopt};
      here.mount = mountIdOf(fd->Get());
      if (!fs) fs = here;
      if (here.SameAs(*fs)) return removeStep{std::move(*fd), dirId{opened->Dev, opened->Ino}, attempt};
    }
    auto r = sys.Unlinkat(dirfd, name, AT_REMOVEDIR);
    if (r || isNotExist(r.error())) return removeStep{};
    if (r.error().Errno() == ENOTDIR && attempt < kAttempts) continue;
    return Fail(Error::Wrap("unlinkat " + shown(), r.error()));
  }
}

// Removes the entry `name` of parentfd and everything below it, through descriptors only. It does
// not descend into a directory that lies on another mount than `fs` (a mount point: its removal
// then fails with the kernel's error and nothing on the mounted file system is touched). Errors of
// entries below are gathered and the first one is returned; entries that vanish meanwhile count
// as removed.
Status removeAllAt(IPlatSyscall& sys, int parentfd, const std::string& name, const std::string& path,
                   std::optional<fsKey> fs) {
  auto top = removeOrOpen(sys, parentfd, name, fs, 1, [&] { return path; });
  if (!top) return Fail(top.error());
  if (!top->dir.Valid()) return Ok();

  std::vector<removeLevel> levels;
  levels.push_back(removeLevel{name, top->id, 0, 1, static_cast<uint8_t>(top->attempt), false});
  UniqueFd cur = std::move(top->dir);
  dirReader reader;
  shownPath shown(path);
  // The first error, and the depth below the directory it lies in (levels.size() when noted):
  // when that directory goes after all (the entry vanished meanwhile), so does the error.
  std::optional<Error> first;
  size_t firstDepth = 0;
  auto note = [&](Error e) {
    if (!first) {
      first = std::move(e);
      firstDepth = levels.size();
    }
  };
  Status sought = reader.Seek(cur.Get(), 0);

  while (!levels.empty()) {
    removeLevel& l = levels.back();
    std::string_view entry;
    int64_t after = 0;
    Result<bool> got = false;
    if (sought) got = reader.Next(entry, after);
    if (!sought || !got) {
      note(Error::Wrap("readdirnames " + shown.Dir(l.name), !sought ? sought.error() : got.error()));
      sought = Ok();
    } else if (*got) {
      l.resume = after;
      const std::string child(entry);
      auto step = removeOrOpen(sys, cur.Get(), child, fs, 1, [&] { return shown.Entry(l.name, child); });
      if (!step) {
        note(step.error());
      } else if (!step->dir.Valid()) {
        l.progress = true;
      } else {
        shown.Down(child);
        levels.push_back(removeLevel{child, step->id, 0, 1, static_cast<uint8_t>(step->attempt), false});
        cur = std::move(step->dir);
        sought = reader.Seek(cur.Get(), 0);
      }
      continue;
    }

    // The directory is read to its end: it goes from the one above.
    const size_t depth = levels.size() - 1;
    UniqueFd up;
    if (depth > 0) {
      auto c = climb(sys, cur.Get(), parentfd, levels, 0, depth - 1);
      if (!c) {
        note(Error::Wrap("open " + shown.Dir(l.name) + "/..", c.error()));
        return Fail(*first);
      }
      up = std::move(*c);
    }
    const int parent = depth > 0 ? up.Get() : parentfd;
    auto r = sys.Unlinkat(parent, l.name, AT_REMOVEDIR);
    if (!r && r.error().Errno() == ENOTEMPTY && l.progress && l.passes < kRemovePasses) {
      // Entries made meanwhile, or passed over as others went: another pass takes them.
      ++l.passes;
      l.progress = false;
      sought = reader.Seek(cur.Get(), 0);
      continue;
    }
    cur.Reset();
    const std::string shownDir = shown.Dir(l.name);
    Result<removeStep> again = removeStep{};
    bool gone = r || isNotExist(r.error());
    if (!gone && r.error().Errno() == ENOTDIR && l.attempt < kAttempts) {
      // Something other than a directory took its place after it was emptied: look again.
      again = removeOrOpen(sys, parent, l.name, fs, l.attempt + 1, [&] { return shownDir; });
      gone = again && !again->dir.Valid();
    }
    if (gone) {
      if (first && firstDepth > depth) first.reset();
    } else if (!again) {
      note(again.error());
    } else if (!again->dir.Valid()) {
      note(Error::Wrap("unlinkat " + shownDir, r.error()));
    }
    // An error inside a directory that stays is its parent's for good: a sibling that goes
    // later does not take it along.
    if (!gone && first && firstDepth > depth) firstDepth = depth;
    if (again && again->dir.Valid()) {
      // A directory again: emptied anew, at the same level.
      l.id = again->id;
      l.attempt = static_cast<uint8_t>(again->attempt);
      l.passes = 1;
      l.progress = false;
      cur = std::move(again->dir);
      sought = reader.Seek(cur.Get(), 0);
      continue;
    }
    shown.Up(l.name);
    levels.pop_back();
    if (levels.empty()) break;
    levels.back().progress = levels.back().progress || gone;
    cur = std::move(up);
    sought = reader.Seek(cur.Get(), levels.back().resume);
  }
  if (first) return Fail(*first);
  return Ok();
}

// The file system and mount of an open directory.
Result<fsKey> fsKeyOf(IPlatSyscall& sys, int fd) {
  auto st = sys.Fstatat(fd, "", AT_EMPTY_PATH);
  if (!st) return Fail(st.error());
  fsKey k{st->Dev, std::nullopt};
  k.mount = mountIdOf(fd);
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
