#pragma once
// The daemon's thin layer over the kernel and the system library. Each concern sits behind a
// small interface with one stateless Linux implementation, so that the file utilities, the
// worker factories, the mount operations and the log pipes can run against replacements.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"
#include "commons/fd.h"
#include "platform/file_mode.h"

namespace fg::platform {

// What a stat call tells about one file.
struct FileInfo {
  FileMode Mode = 0;  // type flags, special bits and permissions (file_mode.h)
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  int64_t Size = 0;
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  uint64_t Rdev = 0;

  bool IsDir() const { return (Mode & ModeDir) != 0; }
  bool IsSymlink() const { return (Mode & ModeSymlink) != 0; }
  bool IsRegular() const { return (Mode & ModeType) == 0; }
};

FileInfo FileInfoFromStat(const struct stat& st);

struct PtyPair {
  commons::UniqueFd Master;
  commons::UniqueFd Slave;
};

// The system calls the daemon makes itself. Failures are the error number as an error
// (Error::Errno() gives it back), unless an operation says otherwise; nothing is retried or
// logged here.
class IPlatSyscall {
 public:
  virtual ~IPlatSyscall() = default;

  // Sets the permission and special bits of the mode, following symbolic links.
  virtual Status Chmod(const std::string& path, FileMode mode) = 0;
  virtual Status Fchown(int fd, uint32_t uid, uint32_t gid) = 0;
  // Does not follow a final symbolic link; -1 leaves that id unchanged.
  virtual Status Lchown(const std::string& path, int64_t uid, int64_t gid) = 0;
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // Empty file-system type or data are passed to the kernel as none.
  virtual Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                       unsigned long flags, const std::string& data) = 0;
  // A new pseudo-terminal pair; failure reads "failed to open pty: <system text>".
  virtual Result<PtyPair> Openpty() = 0;
  virtual Status SetNS(int fd, int nstype) = 0;
  // Changes the user of the calling thread only (see platform).
  virtual Status Setuid(uint32_t uid) = 0;
  virtual Status Unmount(const std::string& target, int flags) = 0;
  virtual Status Unshare(int flags) = 0;

  // Descriptor-relative calls: trees that function users can write are walked and changed
  // through descriptors opened without following links, never by path.
  virtual Result<commons::UniqueFd> Openat(int dirfd, const std::string& path, int flags, uint32_t perm) = 0;
  virtual Result<FileInfo> Fstatat(int dirfd, const std::string& path, int flags) = 0;
  // -1 leaves that id unchanged.
  virtual Status Fchownat(int dirfd, const std::string& path, int64_t uid, int64_t gid, int flags) = 0;
  // perm: permission and special bits as the kernel takes them.
  virtual Status Mkdirat(int dirfd, const std::string& path, uint32_t perm) = 0;
  // mode: file type and permission bits as the kernel takes them (S_IFCHR | 0, ...).
  virtual Status Mknodat(int dirfd, const std::string& path, uint32_t mode, uint64_t dev) = 0;
  virtual Status Unlinkat(int dirfd, const std::string& path, int flags) = 0;
};

// The module in use: the Linux one, unless a test has put another in place with
// SetPlatSyscallModule, which returns the one in use before (not for use while operations run).
IPlatSyscall& GetPlatSyscallModule();
IPlatSyscall& SetPlatSyscallModule(IPlatSyscall& module);

// The id of the mount that an open descriptor lies on (from /proc/self/fdinfo). Two directories
// on one file system can still lie on different mounts (a bind mount): their st_dev is the same,
// their mount ids are not.
Result<int> MountIdOfFd(int fd);

// Platform attributes.
inline constexpr int NonOverlappingOverlayDirsAttribute = 0;

class IPlatAttribute {
 public:
  virtual ~IPlatAttribute() = default;
  // Attribute 0: the kernel requires the directories of an overlay mount not to overlap.
  // Unknown attributes are false without error.
  virtual Result<bool> HasPlatformAttribute(int attribute) = 0;
};

IPlatAttribute& GetPlatAttributeModule();

// The platform's defaults for container configurations.
struct PlatformMount {
  std::string Destination;
  std::string Type;
  std::string Source;
  std::vector<std::string> Options;
};

struct PlatformCpu {
  std::optional<uint64_t> Shares;
  std::optional<int64_t> Quota;
  std::optional<uint64_t> Period;
  std::string Cpus;
  std::string Mems;
};

class IPlatContainerConfigGenerator {
 public:
  virtual ~IPlatContainerConfigGenerator() = default;
  virtual uint64_t GetContainerMemory(uint64_t amount) = 0;
  virtual std::optional<PlatformCpu> GetCpuDefaults() = 0;
  virtual std::string GetDefaultCgroupsPath() = 0;
  virtual std::vector<std::string> GetMaskedPaths() = 0;
  virtual std::vector<PlatformMount> GetMounts() = 0;
  virtual std::vector<std::string> GetReadOnlyPaths() = 0;
  virtual bool IsNoPivotRootEnabled() = 0;
};

IPlatContainerConfigGenerator& GetPlatContainerConfigGenerator();

// File creation for the deployment's archive extraction.
class IPlatDeploymentAgent {
 public:
  virtual ~IPlatDeploymentAgent() = default;
  // Opens the path with the flags (close-on-exec is always added); a created file gets the
  // permission bits before the process's file-creation mask. Failure reads "open <path>: <text>".
  virtual Result<commons::UniqueFd> CreateDir(const std::string& path, int flags, FileMode perm) = 0;
  // The same for a name relative to an open directory (openat), so that an extraction walks the
  // tree through descriptors. Failure reads "open <name>: <text>".
  virtual Result<commons::UniqueFd> CreateDirAt(int dirfd, const std::string& name, int flags, FileMode perm) = 0;
};

IPlatDeploymentAgent& GetPlatDeploymentAgent();

// The platform modules a component is given through its dependency record; each is the Linux
// one unless a test puts a replacement in.
struct Modules {
  IPlatSyscall* syscall = &GetPlatSyscallModule();
  IPlatAttribute* attribute = &GetPlatAttributeModule();
  IPlatContainerConfigGenerator* containerConfig = &GetPlatContainerConfigGenerator();
  IPlatDeploymentAgent* deploymentAgent = &GetPlatDeploymentAgent();
};

}  // namespace fg::platform
