/*
 * Opens a path, either directly or relative to a directory descriptor, and returns an owning
 * descriptor or an error with the path and errno.
 */
#include <fcntl.h>

#include <cerrno>

#include "platform/platform.h"

namespace fg::platform {

namespace {

class linuxOsDeploymentAgentModule final : public IPlatDeploymentAgent {
 public:
  Result<commons::UniqueFd> CreateDir(const std::string& path, int flags, FileMode perm) override {
    // O_CLOEXEC is added whatever the caller passes, so the descriptor does not leak into programs
    // started by exec.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, SyscallMode(perm));
    if (fd < 0) return Fail(PathError("open", path, errno));
    return commons::UniqueFd(fd);
  }

  Result<commons::UniqueFd> CreateDirAt(int dirfd, const std::string& name, int flags, FileMode perm) override {
    // A relative name is resolved against dirfd, which stays the caller's to close.
    const int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, SyscallMode(perm));
    if (fd < 0) return Fail(PathError("open", name, errno));
    return commons::UniqueFd(fd);
  }
};

}  // namespace

IPlatDeploymentAgent& GetPlatDeploymentAgent() {
  static linuxOsDeploymentAgentModule* m = new linuxOsDeploymentAgentModule;
  return *m;
}

}  // namespace fg::platform
