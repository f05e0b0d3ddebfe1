#include "clonebinary/clonebinary.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "commons/fd.h"
#include "process/environment.h"
#include "process/fork_lock.h"

#ifndef MFD_CLOEXEC
#define MFD_CLOEXEC 0x0001U
#endif
#ifndef MFD_ALLOW_SEALING
#define MFD_ALLOW_SEALING 0x0002U
#endif
// Kernels that can restrict execution of memory files want executability asked for up front;
// older ones refuse the flag with EINVAL and are asked again without it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#ifndef F_ADD_SEALS
#define F_ADD_SEALS 1033
#endif
#ifndef F_GET_SEALS
#define F_GET_SEALS 1034
#endif

namespace fg::clonebinary {
namespace {

constexpr const char* kSelfExe = "/proc/self/exe";

MemfdCreateFn& memfdHook() {
  static MemfdCreateFn fn;
  return fn;
}

int sysMemfdCreate(const char* name, unsigned flags) {
  if (const auto& hook = memfdHook()) return hook(name, flags);
  return static_cast<int>(::syscall(SYS_memfd_create, name, flags));
}


[[noreturn]] void die(const std::string& text) {
  std::fflush(nullptr);
  // The process ends next: there is nowhere left to report to.
  (void)commons::WriteAll(STDERR_FILENO, text);
  ::_exit(2);
}

// From a regular file to a memory file: inside the kernel (no user buffer, one call for the
// whole program), or through a buffer from where that stopped when the kernel refuses it for
// these descriptors.
Status copyAll(int from, int to) {
  for (;;) {
    const ssize_t n = ::sendfile(to, from, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return Ok();
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Fail(SysError("sendfile", errno));
    break;
  }
  char buf[64 * 1024];
  for (;;) {
    auto n = commons::ReadSome(from, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    if (auto st = commons::WriteAll(to, std::string_view(buf, *n), {}, commons::FdKind::NotSocket); !st) return st;
  }
}

}  // namespace

const std::string& CloneName() {
  static const std::string name = fmt::format("fgc_cloned:{}", kSelfExe);
  return name;
}

const std::string& ExpectedLinkText() {
  static const std::string text = fmt::format("/memfd:{} (deleted)", CloneName());
  return text;
}

void SetMemfdCreateHook(MemfdCreateFn fn) { memfdHook() = std::move(fn); }

Status SetProcessName(std::string_view name) {
  // PR_SET_NAME reads at most 16 bytes: the name and its terminating zero.
  char buf[kMaxProcessNameLength + 1] = {};
  name.copy(buf, kMaxProcessNameLength);
  if (::prctl(PR_SET_NAME, buf, 0, 0, 0) != 0) return Fail(SysError("prctl(PR_SET_NAME)", errno));
  return Ok();
}

Result<bool> isSelfCloned() {
  struct statfs fs {};
  if (::statfs(kSelfExe, &fs) != 0) return Fail(PathError("statfs", kSelfExe, errno));

  char link[PATH_MAX + 1];
  ssize_t n = ::readlink(kSelfExe, link, PATH_MAX);
  if (n < 0) return Fail(PathError("readlink", kSelfExe, errno));
  std::string_view linkText(link, static_cast<size_t>(n));

  commons::UniqueFd fd(::open(kSelfExe, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", kSelfExe, errno));
  int seals = ::fcntl(fd.Get(), F_GET_SEALS);
  if (seals < 0) {
    int err = errno;
    // Only memory files know about seals: anything else is simply not a clone.
    if (err == EINVAL) return false;
    return Fail(PathError("fcntl", kSelfExe, err));
  }
  fd.Reset();
  return static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC && linkText == ExpectedLinkText() &&
         seals == kSealSet;
}

Result<int> memfdCreate(const std::string& name) {
  int fd = sysMemfdCreate(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = sysMemfdCreate(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    int err = errno;
    return Fail(SysError(fmt::format("memfd_create {}", name), err));
  }
  return fd;
}

Status memfdSeal(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, kSealSet) != 0) return Fail(SysError("memfd sealing", errno));
  return Ok();
}

std::string fileToProcFdPath(int fd) {
  // Best effort: the path names the file either way.
  (void)commons::SetBlocking(fd, true);
  return fmt::format("/proc/self/fd/{}", fd);
}

Result<int> cloneBinary(const std::string& path) {
  // Non-blocking so that a named pipe in its place is refused below instead of hanging the open.
  commons::UniqueFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!src.Valid()) return Fail(Error::Wrap("open clone-from binary", PathError("open", path, errno)));

  struct stat st {};
  if (::fstat(src.Get(), &st) != 0)
    return Fail(Error::Wrap("stat clone-from binary", PathError("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return Failf("clone-from binary ({}) is not a regular file!", path);

  auto created = memfdCreate(CloneName());
  if (!created) return Fail(Error::Wrap("create clone-to binary", created.error()));
  commons::UniqueFd dst(*created);
  if (auto s = copyAll(src.Get(), dst.Get()); !s)
    return Fail(Error::Wrap(fmt::format("copy binary {}", path), s.error()));
  if (::fchmod(dst.Get(), 0777) != 0)
    return Fail(SysError("make clone-to binary executable", errno));
  if (auto s = memfdSeal(dst.Get()); !s) return Fail(Error::Wrap("seal binary copy", s.error()));
  return dst.Release();
}

void ensureSelfCloned(int argc, char** argv, char** envp) {
  auto cloned = isSelfCloned();
  if (!cloned)
    die(fmt::format("failed to check if process is executing on a write-sealed clone: {}\n", cloned.error()));
  if (*cloned) return;

  auto fd = cloneBinary(kSelfExe);
  if (!fd) die(fmt::format("failed to clone executable onto a write-sealed copy: {}\n", fd.error()));

  std::vector<std::string> args(argv, argv + argc);
  // Whatever the program printed so far must not be lost with the old image.
  std::fflush(nullptr);
  auto s = process::SafeExec(fileToProcFdPath(*fd), args, process::EnvironmentOf(envp));
  die(fmt::format("failed to exec onto a write-sealed clone: {}\n", s.error()));
}

}  // namespace fg::clonebinary
