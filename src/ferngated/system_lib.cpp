/*
 * Carries out the launcher's system calls for real, behind the interface that tests can replace.
 * The only state is the copy of argv taken at construction; the other methods go straight to the
 * operating system. Failures come back as errors holding the operation, the path and errno, so
 * callers can branch on the code.
 */
#include "ferngated/system_lib.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "commons/fd.h"
#include "commons/path.h"

namespace fg::ferngated {

namespace {

class DefaultSystemLib final : public SystemLib {
 public:
  // argv of main, kept for OSArgs.
  DefaultSystemLib(int argc, const char* const* argv);

  Result<std::string> AbsPath(const std::string& path) override;
  Status CloseFile(int fd) override;
  Result<int> CreateFile(const std::string& path) override;
  Result<std::string> EvalSymlinks(const std::string& path) override;
  Status MkdirAll(const std::string& path, mode_t mode) override;
  std::vector<std::string> OSArgs() override;
  Result<std::string> OSExecutable() override;
  // Flushes standard output and error, then _exit: nothing else runs after the launcher's end.
  void OSExit(int status) override;
  uid_t OSGetuid() override;

 private:
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<SystemLib> NewDefaultSystemLib(int argc, const char* const* argv) {
  return std::make_unique<DefaultSystemLib>(argc, argv);
}

DefaultSystemLib::DefaultSystemLib(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
}

Result<std::string> DefaultSystemLib::AbsPath(const std::string& path) {
  // Cleaning is purely textual: "/a/../b" becomes "/b" even if /a is a symbolic link. EvalSymlinks
  // is the one that asks the file system.
  if (!path.empty() && path.front() == '/') return commons::CleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(PathError("getwd", path, errno));
  return commons::JoinPath({buf, path});
}

Status DefaultSystemLib::CloseFile(int fd) {
  if (fd < 0) return Fail(Error::FromErrno(EINVAL));
  // The descriptor is given up here, so the caller must not use or close it again.
  if (auto st = commons::UniqueFd(fd).Close(); !st)
    return Fail(PathError("close", fmt::format("fd {}", fd), st.error().Errno()));
  return Ok();
}

Result<int> DefaultSystemLib::CreateFile(const std::string& path) {
  // An existing file is emptied, the umask narrows 0666, and the caller owns the returned
  // descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

Result<std::string> DefaultSystemLib::EvalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  // Every part of the path must exist, otherwise realpath fails.
  if (!::realpath(path.c_str(), buf)) return Fail(PathError("lstat", path, errno));
  return std::string(buf);
}

Status DefaultSystemLib::MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = commons::DirName(path);
  // Missing parents are made first: for "/a/b/c" with only /a present, the inner call makes /a/b
  // and this one then adds c. The recursion stops at "/", at "." or where a path is its own
  // parent.
  if (parent != path && parent != "/" && parent != ".") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the stat below may overwrite errno.
    int err = errno;
    // Someone else made it meanwhile: still fine when it is a directory.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

std::vector<std::string> DefaultSystemLib::OSArgs() { return args_; }

Result<std::string> DefaultSystemLib::OSExecutable() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

void DefaultSystemLib::OSExit(int status) {
  // _exit does not flush stdio buffers, so unwritten text would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

uid_t DefaultSystemLib::OSGetuid() { return ::getuid(); }

}  // namespace fg::ferngated
