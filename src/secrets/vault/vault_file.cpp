/*
 * Wraps the POSIX calls the vault needs to build, replace and tidy up its files; failures come
 * back as errors naming the operation and path. ReplaceAtomically relies on Sync and dirOf, and
 * MkdirAll walks up through dirOf.
 */
#include "secrets/vault/vault_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>


namespace fg::secrets::vault {
namespace {

// "/a/b" gives "/a", "/a" gives "/" and "b" gives ".", so a plain file name still has a directory
// to sync.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileOwnership ProcessOwnership() { return {getuid(), getgid()}; }

Result<bool> Exist(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Other errors, such as a parent that may not be searched, are failures, because the file may
  // still exist.
  if (errno == ENOENT) return false;
  return Fail(PathError("stat", path));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = dirOf(path);
  // The recursion stops at "/" and "."; for "/a/b/c" it makes /a, then /a/b, then the path itself.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may make the directory between stat and mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path));
  // The umask must not loosen or tighten what was asked.
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path));
  return Ok();
}

Status Create(const std::string& path, mode_t mode, const FileOwnership& owner) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("create", path));
  Status st = Ok();
  // open applies the umask to mode and ignores mode for an existing file, so it is set explicitly.
  if (::fchmod(fd, mode) != 0) st = Fail(PathError("chmod", path));
  if (st && ::fchown(fd, owner.Uid, owner.Gid) != 0) st = Fail(PathError("chown", path));
  ::close(fd);
  return st;
}

Status Restrict(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path));
  const mode_t perm = st.st_mode & 07777;
  // With mode 0600, a file at 0664 has the extra bits 0064 and becomes 0600; one at 0400 has none
  // and stays, as bits are never added.
  if ((perm & ~mode) == 0) return Ok();
  if (::chmod(path.c_str(), perm & mode) != 0) return Fail(PathError("chmod", path));
  return Ok();
}

Status Delete(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path));
  return Ok();
}

Status Sync(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path));
  Status st = Ok();
  if (::fsync(fd) != 0) st = Fail(PathError("fsync", path));
  ::close(fd);
  return st;
}

Status Link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(SysError(fmt::format("link {} to {}", from, to)));
  return Ok();
}

Status ReplaceAtomically(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError(fmt::format("rename {} to {}", from, to)));
  // This syncs the directory entry, not the data; the contents of from must be synced before the
  // call.
  return Sync(dirOf(to));
}

Result<std::vector<std::string>> ListWithPrefix(const std::string& dir, const std::vector<std::string_view>& prefixes) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open directory", dir));
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    for (std::string_view p : prefixes) {
      if (name.starts_with(p)) {
        out.emplace_back(name);
        // One match is enough; going on would list a name twice when two prefixes fit.
        break;
      }
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace fg::secrets::vault
