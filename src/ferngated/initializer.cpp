#include "ferngated/initializer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commons/path.h"

namespace fg::ferngated {

Result<std::string> ResolveFGCPkgHome(SystemLib& sys) {
  auto exe = sys.OSExecutable();
  if (!exe) return Fail(exe.error());
  auto resolved = sys.EvalSymlinks(*exe);
  if (!resolved) return Fail(resolved.error());
  auto abs = sys.AbsPath(*resolved);
  if (!abs) return Fail(abs.error());
  return commons::DirName(*abs);
}

Result<int> CreateCrashLog(SystemLib& sys, const Paths& paths) {
  if (auto s = sys.MkdirAll(commons::JoinPath({paths.VarDir(), "log"}), 0755); !s) return Fail(s.error());
  const std::string path = paths.CrashLog();
  struct stat st {};
  int fd = -1;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(PathError("stat", path, errno));
    auto created = sys.CreateFile(path);
    if (!created) return Fail(created.error());
    fd = *created;
    // Readable by everyone who may read the logs, independent of the operator's umask.
    if (::fchmod(fd, 0644) != 0) {
      int err = errno;
      // The failure that made the file unusable is the one reported.
      (void)sys.CloseFile(fd);
      return Fail(PathError("chmod", path, err));
    }
  } else {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(PathError("open", path, errno));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_APPEND) != 0) {
    int err = errno;
    // The failure that made the file unusable is the one reported.
    (void)sys.CloseFile(fd);
    return Fail(PathError("fcntl", path, err));
  }
  return fd;
}

}  // namespace fg::ferngated
