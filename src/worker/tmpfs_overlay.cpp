/*
 * Mounts and unmounts tmpfs on a list of directories as one group. newOverlayManager chooses the
 * list, which may be empty, and plugs in the two path functions; SetUp and TearDown then walk the
 * list through those members. The list must stay the same between the two calls, since TearDown
 * goes by it alone.
 */
#include "worker/tmpfs_overlay.h"

#include <cerrno>

#include <fmt/format.h>

#include "dir/dir_library.h"
#include "logging/logging.h"
#include "sandbox/mount_helpers.h"
#include "sandbox/mountinfo.h"
#include "fileaccess/file_access.h"

namespace fg::worker {
namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

}  // namespace

// The access is read before the mount, because afterwards the path shows the root of the new
// tmpfs. Skipping an existing mount point keeps a repeated call from stacking a second tmpfs on
// the first.
Status mountTmpfsWithSamePermissions(const std::string& path) {
  auto mounted = sandbox::IsMountPoint(path);
  if (!mounted) return Fail(mounted.error());
  if (*mounted) return Ok();
  auto access = fileaccess::FileAccessOfPath(path);
  if (!access) return Fail(access.error());
  return sandbox::TmpfsMountWithPermissions(path, *access);
}

Status unmountTmpfs(const std::string& path) {
  Status st = sandbox::Unmount(path, 0);
  if (st) return st;
  // A tear-down wants the tmpfs gone: a path that no longer exists, or that is no longer a mount
  // point (which the kernel answers with EINVAL), is torn down already.
  const int err = st.error().Errno();
  if (err == ENOENT) return Ok();
  if (err == EINVAL) {
    // EINVAL can have other causes, so it counts as done only when the mount check itself succeeds
    // and finds no mount.
    if (auto mounted = sandbox::IsMountPoint(path); mounted && !*mounted) return Ok();
  }
  return st;
}

Status overlayManager::SetUp() {
  if (mountPoints.empty()) return Ok();
  logger().Infof("Setting up overlay tmpfs mounts");
  for (size_t i = 0; i < mountPoints.size(); ++i) {
    if (auto st = mountFunc(mountPoints[i]); !st) {
      // i is the number mounted so far: a failure at index 1 unmounts index 0 alone.
      tearDown(i);
      return st;
    }
  }
  return Ok();
}

void overlayManager::TearDown() { tearDown(mountPoints.size()); }

void overlayManager::tearDown(size_t count) {
  if (count == 0) return;
  logger().Infof("Tearing down overlay tmpfs mounts");
  for (size_t i = 0; i < count; ++i) {
    if (auto st = unmountFunc(mountPoints[i]); !st) {
      logger().Errorf("Failed to unmount tmpfs", logging::String("path", mountPoints[i]),
                      logging::String("errorString", st.error().Message()));
    }
  }
}

overlayManager newOverlayManager(platform::IPlatAttribute& attributes, const dir::DirLibrary& dirs,
                                 bool useOverlayWithTmpfs) {
  overlayManager m;
  auto required = attributes.HasPlatformAttribute(platform::NonOverlappingOverlayDirsAttribute);
  if (!required || *required || useOverlayWithTmpfs) {
    m.mountPoints = {dirs.DnsResolutionLowerDir(), dirs.ContainerOverlaysDir()};
  }
  m.mountFunc = mountTmpfsWithSamePermissions;
  m.unmountFunc = unmountTmpfs;
  return m;
}

}  // namespace fg::worker
