#include "dir/dir_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "dir/path.h"

namespace fg::dir {

namespace {

// A broken invariant of the layout (an anchor never set) is a programming error: say why on
// standard error and stop.
[[noreturn]] void abortWith(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::WithCause(fmt::format("{} {}: {}", op, path, Error::FromErrno(err).Message()),
                          Error::FromErrno(err));
}

// Removes the entries of the open directory dirFd (shown as path in errors). Names are read
// first and removed after, so deletions do not disturb the listing.
void removeContents(int dirFd, const std::string& path, std::optional<Error>& first) {
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  int listFd = dup(dirFd);
  if (listFd < 0) return note(pathError("dup", path, errno));
  DIR* d = fdopendir(listFd);
  if (!d) {
    int err = errno;
    close(listFd);
    return note(pathError("fdopendir", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* de = readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  closedir(d);

  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      note(pathError("unlinkat", child, errno));
      continue;
    }
    int childFd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFd < 0) {
      int err = errno;
      if (err == ENOENT) continue;
      if (err == ENOTDIR || err == ELOOP) {
        // Not a directory after all (or replaced by one that is not): unlinking is the answer.
        if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        err = errno;
        note(pathError("unlinkat", child, err));
        continue;
      }
      note(pathError("openat", child, err));
      continue;
    }
    removeContents(childFd, child, first);
    close(childFd);
    if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      note(pathError("unlinkat", child, errno));
  }
}

std::mutex gProcessMu;
std::shared_ptr<const DirLibrary> gProcessLib;

}  // namespace

Status RemoveTree(const std::string& path) {
  if (path.empty()) return Ok();
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR && errno != EPERM) return Fail(pathError("unlink", path, errno));
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Ok();
    if (err == ENOTDIR || err == ELOOP) {
      if (unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
      return Fail(pathError("unlink", path, errno));
    }
    return Fail(pathError("open", path, err));
  }
  std::optional<Error> first;
  removeContents(fd, path, first);
  close(fd);
  if (rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = pathError("unlinkat", path, errno);
  if (first) return Fail(*first);
  return Ok();
}

DirLibrary::DirLibrary(std::string coreDir) : ferngateCoreDir(std::move(coreDir)) {
  if (ferngateCoreDir.empty()) abortWith("NewDirLibrary: coreDir cannot be empty");
}

DirLibrary NewDirLibrary(std::string coreDir) { return DirLibrary(std::move(coreDir)); }

void DirLibrary::SetWriteDir(std::string dir) {
  if (dir.empty()) abortWith("SetWriteDir: write directory cannot be empty");
  ferngateWriteDir = std::move(dir);
}

std::string DirLibrary::FerngateRootDir() const { return JoinPath({ferngateCoreDir, "..", "..", ".."}); }

const std::string& DirLibrary::FerngateWriteDir() const {
  if (!ferngateWriteDir) abortWith("Write directory is not set");
  return *ferngateWriteDir;
}

std::string DirLibrary::underWrite(std::initializer_list<std::string_view> elems) const {
  std::string r = FerngateWriteDir();
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    r.push_back('/');
    r.append(e);
  }
  return CleanPath(r);
}

std::string DirLibrary::ConfigDir() const { return JoinPath({FerngateRootDir(), "config"}); }
std::string DirLibrary::ConfigFilePath() const { return JoinPath({FerngateRootDir(), "config", kConfigFileName}); }
std::string DirLibrary::FGCDir() const { return JoinPath({FerngateRootDir(), "fgc"}); }

std::string DirLibrary::VarDir() const { return underWrite({"var"}); }
std::string DirLibrary::CrashLog() const { return underWrite({"var", "log/crash.log"}); }
std::string DirLibrary::UserLogDir() const { return underWrite({"var", "log/user"}); }
std::string DirLibrary::StateDir() const { return underWrite({"var", "state"}); }
std::string DirLibrary::GroupStateDir() const { return underWrite({"var", "state", "group"}); }
std::string DirLibrary::ServerStateDir() const { return underWrite({"var", "state", "server"}); }
std::string DirLibrary::ShadowStateDir() const { return underWrite({"var", "state", "shadow"}); }
std::string DirLibrary::SpoolerStateDir() const { return underWrite({"var", "state", "spooler"}); }
std::string DirLibrary::SecretkeepStateDir() const { return underWrite({"var", "state", "secretkeep"}); }
std::string DirLibrary::StreamManagerStateDir() const { return underWrite({"var", "state", "stream_manager"}); }
std::string DirLibrary::GroupConfigDir() const { return underWrite({"deployment", "group"}); }
std::string DirLibrary::GroupConfigFile() const { return underWrite({"deployment", "group", "group.json"}); }
std::string DirLibrary::UserLumosDir() const { return underWrite({"deployment", "lumo"}); }
std::string DirLibrary::UserMLModelDir() const { return underWrite({"deployment", "mlmodel"}); }
std::string DirLibrary::UserMLModelPublicDir() const { return underWrite({"deployment", "mlmodel_public"}); }

Status DirLibrary::DeleteUserLumosDir() const {
  const std::string p = UserLumosDir();
  if (auto st = RemoveTree(p); !st) return Fail(Error::Wrap("failed to RemoveAll,  UserLumosDir: " + p, st.error()));
  return Ok();
}

Status DirLibrary::DeleteUserLogDir() const {
  const std::string p = UserLogDir();
  if (auto st = RemoveTree(p); !st) return Fail(Error::Wrap("failed to RemoveAll, UserLogDir: " + p, st.error()));
  return Ok();
}

Status DirLibrary::DeleteStateDir() const {
  const std::string p = StateDir();
  if (auto st = RemoveTree(p); !st) return Fail(Error::Wrap("failed to RemoveAll, StateDir: " + p, st.error()));
  return Ok();
}

sysLumoDir DirLibrary::SystemLumoDir(std::shared_ptr<const SysLumoDirIntf> variant) const {
  return sysLumoDir(std::move(variant));
}

userLumoDir DirLibrary::UserLumoDir(std::shared_ptr<const UserLumoDirIntf> variant) const {
  return userLumoDir(std::move(variant));
}

void SetProcessDirLibrary(std::shared_ptr<const DirLibrary> lib) {
  std::lock_guard lock(gProcessMu);
  gProcessLib = std::move(lib);
}

std::shared_ptr<const DirLibrary> ProcessDirLibrary() {
  std::lock_guard lock(gProcessMu);
  return gProcessLib;
}

void ResetProcessDirLibrary() { SetProcessDirLibrary(nullptr); }

}  // namespace fg::dir
