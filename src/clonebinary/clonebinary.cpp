#include "clonebinary/clonebinary.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/prctl.h>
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

// "<op> <path>: <reason>", the way every failing call names what it did and on what.
Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::WithCause(fmt::format("{} {}: {}", op, path, Error::FromErrno(err).Message()),
                          Error::FromErrno(err))
      .WithErrno(err);
}

[[noreturn]] void die(const std::string& text) {
  std::fflush(nullptr);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(2);
}

Status copyAll(int from, int to) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) return Ok();
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::write(to, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno));
      }
      p += w;
      n -= w;
    }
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
  if (::prctl(PR_SET_NAME, buf, 0, 0, 0) != 0) return Fail(Error::Wrap("prctl(PR_SET_NAME)", Error::FromErrno(errno)));
  return Ok();
}

Result<bool> isSelfCloned() {
  struct statfs fs {};
  if (::statfs(kSelfExe, &fs) != 0) return Fail(pathError("statfs", kSelfExe, errno));

  char link[PATH_MAX + 1];
  ssize_t n = ::readlink(kSelfExe, link, PATH_MAX);
  if (n < 0) return Fail(pathError("readlink", kSelfExe, errno));
  std::string_view linkText(link, static_cast<size_t>(n));

  int fd = ::open(kSelfExe, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", kSelfExe, errno));
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    int err = errno;
    ::close(fd);
    // Only memory files know about seals: anything else is simply not a clone.
    if (err == EINVAL) return false;
    return Fail(pathError("fcntl", kSelfExe, err));
  }
  ::close(fd);
  return static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC && linkText == ExpectedLinkText() &&
         seals == kSealSet;
}

Result<int> memfdCreate(const std::string& name) {
  int fd = sysMemfdCreate(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = sysMemfdCreate(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    int err = errno;
    return Fail(Error::WithCause(fmt::format("memfd_create {}: {}", name, Error::FromErrno(err).Message()),
                                 Error::FromErrno(err))
                    .WithErrno(err));
  }
  return fd;
}

Status memfdSeal(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, kSealSet) != 0) return Fail(Error::Wrap("memfd sealing", Error::FromErrno(errno)));
  return Ok();
}

std::string fileToProcFdPath(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fmt::format("/proc/self/fd/{}", fd);
}

Result<int> cloneBinary(const std::string& path) {
  // Non-blocking so that a named pipe in its place is refused below instead of hanging the open.
  int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (src < 0) return Fail(Error::Wrap("open clone-from binary", pathError("open", path, errno)));
  auto fail = [&](Error e) -> Result<int> {
    ::close(src);
    return Fail(std::move(e));
  };

  struct stat st {};
  if (::fstat(src, &st) != 0) return fail(Error::Wrap("stat clone-from binary", pathError("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return fail(Error::Format("clone-from binary ({}) is not a regular file!", path));

  auto dst = memfdCreate(CloneName());
  if (!dst) return fail(Error::Wrap("create clone-to binary", dst.error()));
  auto failDst = [&](Error e) -> Result<int> {
    ::close(*dst);
    return fail(std::move(e));
  };
  if (auto s = copyAll(src, *dst); !s) return failDst(Error::Wrap(fmt::format("copy binary {}", path), s.error()));
  if (::fchmod(*dst, 0777) != 0) return failDst(Error::Wrap("make clone-to binary executable", Error::FromErrno(errno)));
  if (auto s = memfdSeal(*dst); !s) return failDst(Error::Wrap("seal binary copy", s.error()));
  ::close(src);
  return *dst;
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
