/*
 * Prepares and inspects files with direct libc calls, which bypass the exchangeable system-call
 * module, so neither recording nor injected failures affect them. RecordingSyscall installs itself
 * as that module when constructed and puts the former one back when destroyed. A recorded call is
 * first noted by record(), which may turn it into a failure, and otherwise goes on to the module
 * that was active before. Nested recorders must therefore end in reverse order of their creation.
 */
#pragma once
// Shared pieces of the file utility tests: temporary directories, file facts, and a system-call
// module that forwards to the real one while recording every call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "fileaccess/file_access.h"

namespace fg::fileaccess::testing {

using fg::testing::TempDir;

// A snapshot of one path, compared as a whole by ==. Times and inode are not part of it, so
// rewriting a file with the same content goes unnoticed.
struct Facts {
  bool exists = false;
  uint32_t type = 0;  // S_IFMT bits
  uint32_t perm = 0;  // 07777 bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  dev_t rdev = 0;
  std::string content;
  bool operator==(const Facts&) const = default;
};

inline Facts factsOf(const std::string& path) {
  struct stat st {};
  Facts f;
  // Any lstat failure, not just a missing path, leaves exists false and the other fields at zero.
  // Links are described themselves and not followed.
  if (::lstat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.type = st.st_mode & S_IFMT;
  f.perm = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.rdev = st.st_rdev;
  // Only regular files are read; opening a pipe could block, and reading a device need not end.
  if (S_ISREG(st.st_mode)) {
    // If the open fails, content stays empty while exists is already true.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) f.content.append(buf, n);
    if (fd >= 0) ::close(fd);
  }
  return f;
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // The mode given to open is reduced by the umask and ignored for an existing file, so chmod sets
  // the exact value.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline void makeDir(const std::string& path, mode_t mode) {
  // The parent must exist and the path must not; EEXIST is a test failure here.
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  // Undoes the effect of the umask and also sets bits such as the sticky one in 01777.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Forwards to the real module and records each call as a short text; single calls can be made to
// fail, and a hook can run right after an lstat-like call to change the file system under it.
class RecordingSyscall : public platform::IPlatSyscall {
 public:
  // The active module has to be fetched before this object replaces it, or forwarded calls would
  // come back here without end.
  RecordingSyscall() : real_(platform::GetPlatSyscallModule()), previous_(platform::SetPlatSyscallModule(*this)) {}
  ~RecordingSyscall() override { platform::SetPlatSyscallModule(previous_); }

  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The calls whose text starts with the prefix.
  std::vector<std::string> Calls(const std::string& prefix) const {
    // Calls("Fchown") would also return the Fchownat entries, because the operation name is
    // matched merely as a prefix.
    std::vector<std::string> out;
    for (auto& c : Calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    // Injected failures stay in force; just the recorded texts are dropped.
    calls_.clear();
  }
  // Calls named op fail with the error number.
  void FailWith(const std::string& op, int err) { failures_[op] = err; }
  // Runs after every Lstat or Fstatat of an entry (not of a descriptor itself).
  std::function<void(const std::string& name)> afterStat;

  Status Chmod(const std::string& path, FileMode mode) override {
    // The text has the mode but not the path, as eleven octal digits: 0600 becomes 00000000600.
    if (auto s = record("Chmod", fmt::format("{:011o}", mode)); !s) return s;
    return real_.Chmod(path, mode);
  }
  Status Fchown(int fd, uint32_t uid, uint32_t gid) override {
    if (auto s = record("Fchown", fmt::format("{} {}", uid, gid)); !s) return s;
    return real_.Fchown(fd, uid, gid);
  }
  Status Lchown(const std::string& path, int64_t uid, int64_t gid) override {
    if (auto s = record("Lchown", fmt::format("{} {} {}", path, uid, gid)); !s) return s;
    return real_.Lchown(path, uid, gid);
  }
  Result<platform::FileInfo> Lstat(const std::string& path) override {
    if (auto s = record("Lstat", path); !s) return Fail(s.error());
    auto r = real_.Lstat(path);
    // The result was taken before the hook runs, so the caller goes on with information that may
    // no longer fit the path. The hook also runs when the real call failed.
    if (afterStat) afterStat(path);
    return r;
  }
  Status Mount(const std::string& source, const std::string& target, const std::string& fstype, unsigned long flags,
               const std::string& data) override {
    if (auto s = record("Mount", target); !s) return s;
    return real_.Mount(source, target, fstype, flags, data);
  }
  // This call and the next four are forwarded without being recorded, so FailWith has no effect on
  // them.
  Result<platform::PtyPair> Openpty() override { return real_.Openpty(); }
  Status SetNS(int fd, int nstype) override { return real_.SetNS(fd, nstype); }
  Status Setuid(uint32_t uid) override { return real_.Setuid(uid); }
  Status Unmount(const std::string& target, int flags) override { return real_.Unmount(target, flags); }
  Status Unshare(int flags) override { return real_.Unshare(flags); }
  Result<commons::UniqueFd> Openat(int dirfd, const std::string& path, int flags, uint32_t perm) override {
    if (auto s = record("Openat", path); !s) return Fail(s.error());
    return real_.Openat(dirfd, path, flags, perm);
  }
  Result<platform::FileInfo> Fstatat(int dirfd, const std::string& path, int flags) override {
    if (auto s = record("Fstatat", path); !s) return Fail(s.error());
    auto r = real_.Fstatat(dirfd, path, flags);
    // An empty path means the descriptor itself, for which the hook is skipped.
    if (afterStat && !path.empty()) afterStat(path);
    return r;
  }
  Status Fchownat(int dirfd, const std::string& path, int64_t uid, int64_t gid, int flags) override {
    // The ids are signed, so "leave unchanged" shows up as -1, as in "Fchownat 0 -1".
    if (auto s = record("Fchownat", fmt::format("{} {}", uid, gid)); !s) return s;
    return real_.Fchownat(dirfd, path, uid, gid, flags);
  }
  Status Mkdirat(int dirfd, const std::string& path, uint32_t perm) override {
    if (auto s = record("Mkdirat", path); !s) return s;
    return real_.Mkdirat(dirfd, path, perm);
  }
  Status Mknodat(int dirfd, const std::string& path, uint32_t mode, uint64_t dev) override {
    if (auto s = record("Mknodat", path); !s) return s;
    return real_.Mknodat(dirfd, path, mode, dev);
  }
  Status Unlinkat(int dirfd, const std::string& path, int flags) override {
    if (auto s = record("Unlinkat", path); !s) return s;
    return real_.Unlinkat(dirfd, path, flags);
  }

 private:
  Status record(const std::string& op, const std::string& arg) {
    std::lock_guard l(mu_);
    // Noted before the failure lookup, so a call that is made to fail still appears in the list.
    // The failure is not used up and hits each later call of that name too.
    calls_.push_back(op + " " + arg);
    if (auto it = failures_.find(op); it != failures_.end()) return Fail(Error::FromErrno(it->second));
    return Ok();
  }

  // Must stay declared before previous_: members are initialised in declaration order, and the
  // initialiser of previous_ is what installs this object.
  platform::IPlatSyscall& real_;
  platform::IPlatSyscall& previous_;
  // Mutable so that the const Calls() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, int> failures_;
};

}  // namespace fg::fileaccess::testing
