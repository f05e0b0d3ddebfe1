/*
 * Implements the system-call interface for Linux, mostly as one kernel call per method with errno
 * turned into an error. Callers reach it through an atomic pointer that starts at the Linux module
 * and can be exchanged for a replacement. Stat results pass through FileInfoFromStat, so every
 * FileInfo built here carries its mode in the FileMode layout. The mount id lookup at the end
 * stands apart from the module and parses a proc file.
 */
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commons/file.h"
#include "commons/parse_int.h"
#include "platform/platform.h"
#include "platform/setuid.h"

namespace fg::platform {

FileInfo FileInfoFromStat(const struct stat& st) {
  FileInfo fi;
  fi.Mode = FileModeFromStat(st.st_mode);
  fi.Uid = st.st_uid;
  fi.Gid = st.st_gid;
  fi.Size = st.st_size;
  fi.Dev = st.st_dev;
  fi.Ino = st.st_ino;
  fi.Rdev = st.st_rdev;
  return fi;
}

namespace {

// Reads errno itself, so it has to be applied directly to the call's result; any library call in
// between could overwrite the cause.
Status statusOf(int rc) {
  if (rc == 0) return Ok();
  return Fail(Error::FromErrno(errno));
}

// Every negative id becomes the all-ones value, which the chown calls take as "leave unchanged".
uid_t idArg(int64_t id) { return id < 0 ? static_cast<uid_t>(-1) : static_cast<uid_t>(id); }

// The system library's wording for an error number.
std::string errnoToString(int err) {
  char buf[256];
  // This form of strerror_r returns the text, which need not lie in buf, so the returned pointer
  // is used and not the buffer.
  return strerror_r(err, buf, sizeof buf);
}

class linuxSyscallModule final : public IPlatSyscall {
 public:
  Status Chmod(const std::string& path, FileMode mode) override {
    return statusOf(::chmod(path.c_str(), SyscallMode(mode)));
  }

  Status Fchown(int fd, uint32_t uid, uint32_t gid) override { return statusOf(::fchown(fd, uid, gid)); }

  Status Lchown(const std::string& path, int64_t uid, int64_t gid) override {
    return statusOf(::lchown(path.c_str(), idArg(uid), idArg(gid)));
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno));
    return FileInfoFromStat(st);
  }

  Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
               unsigned long flags, const std::string& data) override {
    // An empty string and a null pointer are different arguments to mount, hence the conversion.
    return statusOf(::mount(source.c_str(), target.c_str(), fstype.empty() ? nullptr : fstype.c_str(), flags,
                            data.empty() ? nullptr : data.c_str()));
  }

  Result<PtyPair> Openpty() override {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      // Saved first, because building the message may change errno before WithErrno records it.
      const int err = errno;  // the call's own cause, never a text for its return value
      return Fail(Error("failed to open pty: " + errnoToString(err)).WithErrno(err));
    }
    return PtyPair{commons::UniqueFd(master), commons::UniqueFd(slave)};
  }

  Status SetNS(int fd, int nstype) override { return statusOf(static_cast<int>(::syscall(SYS_setns, fd, nstype))); }

  // The qualifier is needed: a plain Setuid here would name this method and recurse without end.
  Status Setuid(uint32_t uid) override { return platform::Setuid(uid); }

  Status Unmount(const std::string& target, int flags) override {
    return statusOf(::umount2(target.c_str(), flags));
  }

  Status Unshare(int flags) override { return statusOf(::unshare(flags)); }

  Result<commons::UniqueFd> Openat(int dirfd, const std::string& path, int flags, uint32_t perm) override {
    // The perm argument matters only when the flags can create a file, and the process's
    // file-creation mask then applies to it.
    const int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, perm);
    if (fd < 0) return Fail(Error::FromErrno(errno));
    return commons::UniqueFd(fd);
  }

  Result<FileInfo> Fstatat(int dirfd, const std::string& path, int flags) override {
    struct stat st {};
    if (::fstatat(dirfd, path.c_str(), &st, flags) != 0) return Fail(Error::FromErrno(errno));
    return FileInfoFromStat(st);
  }

  Status Fchownat(int dirfd, const std::string& path, int64_t uid, int64_t gid, int flags) override {
    return statusOf(::fchownat(dirfd, path.c_str(), idArg(uid), idArg(gid), flags));
  }

  Status Mkdirat(int dirfd, const std::string& path, uint32_t perm) override {
    return statusOf(::mkdirat(dirfd, path.c_str(), perm));
  }

  Status Mknodat(int dirfd, const std::string& path, uint32_t mode, uint64_t dev) override {
    return statusOf(::mknodat(dirfd, path.c_str(), mode, static_cast<dev_t>(dev)));
  }

  Status Unlinkat(int dirfd, const std::string& path, int flags) override {
    return statusOf(::unlinkat(dirfd, path.c_str(), flags));
  }
};

std::atomic<IPlatSyscall*>& moduleSlot() {
  // Created on first use, so it is ready even for callers that run during static initialisation.
  // The module is not deleted, so a reference to it stays valid after a replacement takes its
  // place.
  static std::atomic<IPlatSyscall*> slot{new linuxSyscallModule};
  return slot;
}

}  // namespace

IPlatSyscall& GetPlatSyscallModule() { return *moduleSlot().load(); }

// Only the address is stored: the caller keeps ownership, and the module must outlive its time in
// the slot.
IPlatSyscall& SetPlatSyscallModule(IPlatSyscall& module) { return *moduleSlot().exchange(&module); }

}  // namespace fg::platform

namespace fg::platform {

Result<int> MountIdOfFd(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  auto content = commons::ReadFile(path);
  if (!content) return Fail(content.error());
  const std::string& text = *content;
  const std::string key = "\nmnt_id:";
  // The added leading newline lets the key match only at the start of a line, the first line
  // included.
  const size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return Failf("no mnt_id in {}", path);
  // Positions in the prefixed copy are one higher than in text, hence the minus one. With
  // "pos:\t0\nmnt_id:\t25\n" the match is at 7 and the key has 8 characters, so the value starts
  // at 14, on the tab; the steps below reduce it to "25".
  std::string_view value = std::string_view(text).substr(at + key.size() - 1);
  value = value.substr(0, value.find('\n'));
  while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
  auto id = commons::ParseInteger<int>(value);
  if (!id) return Failf("malformed mnt_id in {}", path);
  return id;
}

}  // namespace fg::platform
