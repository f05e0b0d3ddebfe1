#include "worker/tmpfs_overlay.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "config/config.h"
#include "config/paths.h"
#include "logging/logging.h"
#include "sandbox/mount_helpers.h"
#include "utils/fileutils/file_access.h"

namespace fg::worker {
namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// Mount table fields escape space, tab, newline and backslash as three octal digits.
std::string unescapeMountField(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The table names mount points with every link resolved.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

}  // namespace

Result<bool> IsMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) {
    const int err = errno;
    return Fail(Error::Wrap("failed to read /proc/self/mountinfo", Error::FromErrno(err)));
  }
  const std::string want = canonical(path);
  std::string line;
  while (std::getline(in, line)) {
    // id, parent id, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string id, parent, dev, root, mountPoint;
    if (!(fields >> id >> parent >> dev >> root >> mountPoint)) continue;
    if (unescapeMountField(mountPoint) == want) return true;
  }
  if (in.bad()) return Fail("failed to read /proc/self/mountinfo");
  return false;
}

Status mountTmpfsWithSamePermissions(const std::string& path) {
  auto mounted = IsMountPoint(path);
  if (!mounted) return Fail(mounted.error());
  if (*mounted) return Ok();
  auto access = utils::fileutils::FileAccessOfPath(path);
  if (!access) return Fail(access.error());
  return sandbox::TmpfsMountWithPermissions(path, *access);
}

Status unmountTmpfs(const std::string& path) { return sandbox::Unmount(path, 0); }

Status overlayManager::SetUp() {
  if (mountPoints.empty()) return Ok();
  logger().Infof("Setting up overlay tmpfs mounts");
  for (size_t i = 0; i < mountPoints.size(); ++i) {
    if (auto st = mountFunc(mountPoints[i]); !st) {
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

overlayManager newOverlayManager(platform::IPlatAttribute& attributes, bool useOverlayWithTmpfs) {
  overlayManager m;
  auto required = attributes.HasPlatformAttribute(platform::NonOverlappingOverlayDirsAttribute);
  if (!required || *required || useOverlayWithTmpfs) {
    m.mountPoints = {config::DnsResolutionLowerDir(), config::ContainerOverlaysDir()};
  }
  m.mountFunc = mountTmpfsWithSamePermissions;
  m.unmountFunc = unmountTmpfs;
  return m;
}

overlayManager newOverlayManager() {
  return newOverlayManager(platform::GetPlatAttributeModule(), config::GetSystemConfig().UseOverlayWithTmpfs);
}

}  // namespace fg::worker
