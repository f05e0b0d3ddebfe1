/*
 * Prepares the daemon's directory tree by walking one fixed table of steps from top to bottom and
 * ending at the first failure. A step creates a directory with a given mode, clears one, or puts
 * the fallback group file in place. The order of the table carries meaning: clearing comes before
 * creating, and the group directory before the file step.
 */
#include "daemon/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "commons/fd.h"
#include "dir/dir_library.h"
#include "group/fallback_group.h"
#include "fileaccess/file_access.h"

namespace fg::daemon {

namespace fu = fg::fileaccess;

namespace {

std::string parentOf(const std::string& p) { return std::filesystem::path(p).parent_path().string(); }

// Only the mode differs between steps; the rest comes from the shared template.
fu::FileAccess access(uint32_t mode) {
  fu::FileAccess a = fu::DaemonUserRWXAllRX;
  a.FileMode = mode;
  return a;
}

// Writes the fallback group only when no group file exists; never replaces one.
Status writeFallbackGroupIfMissing(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so even a dangling symlink counts as an existing group file
  // and is left alone.
  if (::lstat(path.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return Fail(PathError("stat", path, errno));
  // O_EXCL covers the gap after the lstat: a file that appears in between makes the open fail
  // instead of being overwritten.
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  Status st2 = commons::WriteAll(fd.Get(), group::kFallbackGroupJson, {}, commons::FdKind::NotSocket);
  if (!st2) st2 = Fail(Error::Wrap("write " + path, st2.error()));
  // The creation mask may have narrowed it; the group file is the daemon's alone.
  if (st2 && ::fchmod(fd.Get(), 0600) != 0) st2 = Fail(PathError("chmod", path, errno));
  return st2;
}

}  // namespace

Status setupDaemonDirectories(const dir::DirLibrary& lib) {
  const std::string write = lib.FerngateWriteDir();
  const std::string wc = lib.WriteCoreDirectory();

  struct Step {
    enum Kind { Create, EmptyIfExists, RemoveTree, GroupFile } kind;
    std::string path;
    // Read by Create steps only; the other kinds leave it 0.
    uint32_t mode = 0;
    bool wrapCreate = false;  // steps whose failure names the path
  };
  // DnsResolutionLowerDir is emptied and then created, which also covers a first start without it.
  // LumoWriteDir is removed whole, so the Create after it has to follow directly to bring it back
  // with mode 0755.
  const Step steps[] = {
      {Step::Create, write, 0755},
      {Step::Create, lib.WritePackagesDirectory(), 0755},
      {Step::Create, wc, 0755},
      {Step::EmptyIfExists, lib.DnsResolutionLowerDir()},
      {Step::Create, lib.DnsResolutionLowerDir(), 0755},
      {Step::Create, lib.CoreVarDir(), 0755},
      {Step::RemoveTree, lib.LumoWriteDir()},
      {Step::Create, lib.LumoWriteDir(), 0755},
      {Step::Create, lib.WorkerDir(), 0700, true},
      {Step::Create, lib.ContainerOverlaysDir(), 0700, true},
      {Step::Create, parentOf(lib.GroupConfigDir()), 0755},
      {Step::Create, lib.GroupConfigDir(), 0700},
      {Step::GroupFile, lib.GroupConfigFile()},
      {Step::Create, lib.UserLumosDir(), 0755},
      {Step::Create, lib.UserMLModelDir(), 0700},
      {Step::Create, lib.VarDir(), 0700},
      {Step::Create, parentOf(lib.SocketFile()), 0755},
      {Step::Create, lib.ContainerOverlayRootfsDir(), 0700},
      {Step::Create, lib.ContainerOverlayMergedDir(), 0700},
  };

  for (const Step& s : steps) {
    Status st = Ok();
    switch (s.kind) {
      case Step::Create:
        st = fu::ConditionalCreateDir(s.path, access(s.mode));
        // The cause stays attached beneath the new text; unwrapped failures fall through to the
        // check after the switch.
        if (!st && s.wrapCreate)
          return Fail(Error::WithCause(fmt::format("failed to create {}, err: {}", s.path, st.error().Message()),
                                       st.error()));
        break;
      case Step::EmptyIfExists:
        st = fu::RemoveChildren(s.path);
        break;
      case Step::RemoveTree:
        st = fu::RemoveDir(s.path);
        break;
      case Step::GroupFile:
        st = writeFallbackGroupIfMissing(s.path);
        break;
    }
    // Steps already done are not rolled back.
    if (!st) return st;
  }
  return Ok();
}

}  // namespace fg::daemon
