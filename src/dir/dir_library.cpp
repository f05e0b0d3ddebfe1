/*
 * Derives the daemon's paths from two anchors: the core package directory, given at construction,
 * and the write directory, set afterwards. Configuration and certificates lie under a root found
 * from the first; state, logs and deployments lie under the second, and the worker and container
 * paths under a subdirectory of it named after the core package. SetWriteDir must be called before
 * any path on the write side is asked for, or the process aborts. The path methods only compute
 * text; the Delete methods and RemoveTree are what changes the file system.
 */
#include "dir/dir_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "commons/path.h"
#include "fileaccess/file_access.h"

namespace fg::dir {

using commons::CleanPath;
using commons::JoinPath;

namespace {

// A broken invariant of the layout (an anchor never set) is a programming error: say why on
// standard error and stop.
[[noreturn]] void abortWith(std::string_view message) {
  // A string_view need not end in a null byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Status RemoveTree(const std::string& path) {
  // An empty path is a successful no-op and never reaches RemoveAll.
  if (path.empty()) return Ok();
  return fileaccess::RemoveAll(path);
}

DirLibrary::DirLibrary(std::string coreDir) : ferngateCoreDir(std::move(coreDir)) {
  // Checks the member and not the parameter, which has already been moved from.
  if (ferngateCoreDir.empty()) abortWith("NewDirLibrary: coreDir cannot be empty");
}

DirLibrary NewDirLibrary(std::string coreDir) { return DirLibrary(std::move(coreDir)); }

// May be called again; paths computed afterwards use the new directory, while strings returned
// earlier keep the old one.
void DirLibrary::SetWriteDir(std::string dir) {
  if (dir.empty()) abortWith("SetWriteDir: write directory cannot be empty");
  ferngateWriteDir = std::move(dir);
}

// Three levels above the core package directory: for "/a/b/c/d" this names "/a".
std::string DirLibrary::FerngateRootDir() const { return JoinPath({ferngateCoreDir, "..", "..", ".."}); }

// Returns a reference to the member, so it is valid only as long as this object and sees a later
// SetWriteDir.
const std::string& DirLibrary::FerngateWriteDir() const {
  if (!ferngateWriteDir) abortWith("Write directory is not set");
  return *ferngateWriteDir;
}

// Empty elements are skipped so that they add no extra slash, and an element may itself hold
// slashes. With write directory "/w", the elements "var" and "log/user" give "/w/var/log/user".
std::string DirLibrary::underWrite(std::initializer_list<std::string_view> elems) const {
  std::string r = FerngateWriteDir();
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    r.push_back('/');
    r.append(e);
  }
  return CleanPath(r);
}

// The same joining as underWrite, but starting from WriteCoreDirectory, so these paths change with
// the core package directory as well.
std::string DirLibrary::underWriteCore(std::initializer_list<std::string_view> elems) const {
  std::string r = WriteCoreDirectory();
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    r.push_back('/');
    r.append(e);
  }
  return CleanPath(r);
}

std::string DirLibrary::ConfigDir() const { return JoinPath({FerngateRootDir(), "config"}); }
std::string DirLibrary::ConfigFilePath() const { return JoinPath({FerngateRootDir(), "config", kConfigFileName}); }
std::string DirLibrary::CertDir() const { return JoinPath({FerngateRootDir(), "certs"}); }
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
std::string DirLibrary::DeploymentRecordFile() const {
  return underWrite({"deployment", "group", "deployment.json"});
}
std::string DirLibrary::UserLumosDir() const { return underWrite({"deployment", "lumo"}); }
std::string DirLibrary::UserMLModelDir() const { return underWrite({"deployment", "mlmodel"}); }
std::string DirLibrary::UserMLModelPublicDir() const { return underWrite({"deployment", "mlmodel_public"}); }
std::string DirLibrary::SocketFile() const { return underWrite({"socket", kSocketFileName}); }

// Mirrors the last two components of the core package directory under the write directory:
// "/fg/packages/1.2" with "/w" gives "/w/packages/1.2".
std::string DirLibrary::WriteCoreDirectory() const {
  // The text after the second-last "/" of the core package directory; the whole of it when it
  // holds a single "/" (or none).
  const std::string& core = ferngateCoreDir;
  std::string_view tail = core;
  // The test for last > 0 keeps last - 1 from wrapping around to the largest size_t, which would
  // make the next search cover the whole string. "/x" therefore stays whole.
  if (size_t last = core.rfind('/'); last != std::string::npos && last > 0) {
    size_t second = core.rfind('/', last - 1);
    // "a/b" has no second slash and is used whole; in "/a/b" the second slash is at index 0, and
    // the tail is "a/b".
    tail = second == std::string::npos ? std::string_view(core) : std::string_view(core).substr(second + 1);
  }
  return JoinPath({FerngateWriteDir(), tail});
}

// The parent of the mirrored directory, "/w/packages" in the example above.
std::string DirLibrary::WritePackagesDirectory() const { return commons::DirName(WriteCoreDirectory()); }

std::string DirLibrary::CoreVarDir() const { return underWriteCore({"var"}); }
std::string DirLibrary::LumoWriteDir() const { return underWriteCore({"var", "lumo"}); }
std::string DirLibrary::WorkerDir() const { return underWriteCore({"var", "worker"}); }
std::string DirLibrary::WorkerProcessInfoDir() const { return underWriteCore({"var", "worker", "processes"}); }
std::string DirLibrary::ContainerStateDir() const { return underWriteCore({"var", "worker", "container"}); }
std::string DirLibrary::ContainerOverlaysDir() const { return underWriteCore({"var", "worker", "overlays"}); }
// The name must not be empty: an empty element is skipped, and the result would be the overlays
// directory shared by all.
std::string DirLibrary::ContainerOverlayPrivateDir(std::string_view name) const {
  return underWriteCore({"var", "worker", "overlays", name});
}
std::string DirLibrary::DnsResolutionLowerDir() const { return underWriteCore({"dns"}); }
std::string DirLibrary::ContainerOverlayRootfsDir() const { return underWriteCore({"rootfs"}); }
std::string DirLibrary::ContainerOverlayMergedDir() const { return underWriteCore({"rootfs", "merged"}); }
std::string DirLibrary::ContainerOverlaySysfsDir() const { return underWriteCore({"rootfs", "merged", "sys"}); }
// Overlayfs needs its work and upper directories on the same file system, so the two should remain
// side by side under rootfs.
std::string DirLibrary::ContainerOverlayWorkDir() const { return underWriteCore({"rootfs", "work"}); }
std::string DirLibrary::ContainerOverlayUpperDir() const { return underWriteCore({"rootfs", "upper"}); }
std::string DirLibrary::ContainerOverlayMLModelDir() const { return underWriteCore({"rootfs", "mlmodel"}); }
std::string DirLibrary::ContainerOverlayStateDir() const { return underWriteCore({"rootfs", "state"}); }
std::string DirLibrary::ContainerOverlayTmpDir() const { return underWriteCore({"rootfs", "tmp"}); }

// The path is computed once and used for both the removal and the error text. With no write
// directory set, the process aborts before anything is removed.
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

// Takes the group, server, shadow, spooler, secretkeep and stream manager state with it, as they
// all lie below this directory. The worker state under the mirrored core directory is not touched.
Status DirLibrary::DeleteStateDir() const {
  const std::string p = StateDir();
  if (auto st = RemoveTree(p); !st) return Fail(Error::Wrap("failed to RemoveAll, StateDir: " + p, st.error()));
  return Ok();
}

// Ownership of the variant is shared with the returned object, which takes nothing from this
// library's two anchors.
sysLumoDir DirLibrary::SystemLumoDir(std::shared_ptr<const SysLumoDirIntf> variant) const {
  return sysLumoDir(std::move(variant));
}

userLumoDir DirLibrary::UserLumoDir(std::shared_ptr<const UserLumoDirIntf> variant) const {
  return userLumoDir(std::move(variant));
}

}  // namespace fg::dir
