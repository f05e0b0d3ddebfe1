#pragma once
// Puts a tmpfs under the directories the container overlays use, for kernels that require
// overlay directories that do not overlap the lower file system.
#include <functional>
#include <string>
#include <vector>

#include "commons/error.h"
#include "dir/dir_library.h"
#include "platform/platform.h"

namespace fg::worker {

class OverlayManager {
 public:
  virtual ~OverlayManager() = default;
  virtual Status SetUp() = 0;
  virtual void TearDown() = 0;
};

class overlayManager : public OverlayManager {
 public:
  // Mounts each mount point in order; on the first failure the ones before it are torn down
  // and the failure is returned. Nothing happens (and nothing is logged) for an empty list.
  Status SetUp() override;
  // Unmounts each mount point in order; a failure is logged and the next one is handled.
  void TearDown() override;

  std::vector<std::string> mountPoints;
  std::function<Status(const std::string&)> mountFunc;
  std::function<Status(const std::string&)> unmountFunc;

 private:
  void tearDown(size_t count);
};

// The DNS resolution lower directory and the container overlays directory of dirs when the kernel
// requires non-overlapping overlay directories (or asking fails) or the switch asks for it;
// else no mount point.
overlayManager newOverlayManager(platform::IPlatAttribute& attributes, const dir::DirLibrary& dirs,
                                 bool useOverlayWithTmpfs);

// Nothing when the path is already a mount point (sandbox::IsMountPoint); else a tmpfs mounted there with the path's
// current owner, group and mode.
Status mountTmpfsWithSamePermissions(const std::string& path);
// Unmounts the path with no flags. A path that is gone or no longer a mount point counts as
// unmounted.
Status unmountTmpfs(const std::string& path);

}  // namespace fg::worker
