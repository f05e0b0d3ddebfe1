/*
 * Empties the core's group by running four replaceable steps through Execute, which gives up at
 * the first failure. DefaultSteps binds the steps to a directory layout, with ResetGroupConfigFile
 * as the one that rewrites the group file.
 */
#include "deployment/agent/reset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commons/fd.h"
#include "dir/dir_library.h"
#include "logging/logging.h"

namespace fg::deployment::agent {

Status ResetGroupConfigFile(const std::string& path) {
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  static constexpr char kEmpty[] = "{}";
  // The length is 2 because kEmpty also holds a terminating NUL, which must not reach the file.
  if (::write(fd.Get(), kEmpty, 2) != 2) return Fail(PathError("write", path, errno));
  if (::fsync(fd.Get()) != 0) return Fail(PathError("fsync", path, errno));
  return Ok();
}

Steps DefaultSteps(const dir::DirLibrary& lib) {
  // Each lambda holds lib by reference and calls it only when its step runs.
  return Steps{
      .resetGroupConfig = [&lib] { return ResetGroupConfigFile(lib.GroupConfigFile()); },
      .deleteUserLumos = [&lib] { return lib.DeleteUserLumosDir(); },
      .deleteUserLogs = [&lib] { return lib.DeleteUserLogDir(); },
      .deleteUserState = [&lib] { return lib.DeleteStateDir(); },
  };
}

Status Execute(const Steps& steps) {
  auto& log = logging::GetLogger("runtime");
  log.Infof("Resetting group config.");
  // The group file goes first, so a failure in a later step leaves a group that names none of the
  // removed artifacts.
  if (auto st = steps.resetGroupConfig(); !st) return Fail(Error::Wrap("unable to reset group config", st.error()));
  log.Debugf("Deleting user lumos.");
  if (auto st = steps.deleteUserLumos(); !st) return Fail(Error::Wrap("unable to delete user lumos", st.error()));
  log.Debugf("Deleting user logs.");
  if (auto st = steps.deleteUserLogs(); !st) return Fail(Error::Wrap("unable to delete user logs", st.error()));
  log.Debugf("Deleting user state.");
  if (auto st = steps.deleteUserState(); !st) return Fail(Error::Wrap("unable to delete user state", st.error()));
  log.Infof("Group config has been reset.");
  return Ok();
}

}  // namespace fg::deployment::agent
