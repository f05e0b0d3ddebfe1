#include "clonebinary/clonebinary.h"

#include <fcntl.h>
#include <link.h>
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
#include <mutex>
#include <shared_mutex>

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

// The bytes [fromOffset, fromOffset + length) of a regular file, written at toOffset of a memory
// file: inside the kernel (no user buffer), or through a buffer from where that stopped when the
// kernel refuses it for these descriptors.
Status copyRange(int from, int to, off_t fromOffset, off_t toOffset, size_t length) {
  if (::lseek(to, toOffset, SEEK_SET) < 0) return Fail(SysError("lseek", errno));
  off_t at = fromOffset;
  size_t left = length;
  while (left > 0) {
    const ssize_t n = ::sendfile(to, from, &at, left);
    if (n > 0) {
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Failf("copy: the file ends {} bytes early", left);
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Fail(SysError("sendfile", errno));
    break;
  }
  // The memory file's offset is where sendfile stopped writing: the rest goes on from there.
  char buf[64 * 1024];
  while (left > 0) {
    const ssize_t n = ::pread(from, buf, std::min(left, sizeof buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("pread", errno));
    if (n == 0) return Failf("copy: the file ends {} bytes early", left);
    if (auto st = commons::WriteAll(to, std::string_view(buf, static_cast<size_t>(n)), {}, commons::FdKind::NotSocket);
        !st)
      return st;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

// Where the program file holds a part of the program's mapped bytes: found through the program's
// loaded segments (the program itself is the first object the loader lists).
struct PartQuery {
  uintptr_t begin = 0;
  size_t size = 0;
  off_t offset = -1;
};

int findInProgram(dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<PartQuery*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (q->begin >= start && q->begin - start <= ph.p_filesz && q->size <= ph.p_filesz - (q->begin - start)) {
      q->offset = static_cast<off_t>(ph.p_offset + (q->begin - start));
    }
  }
  return 1;
}

// The whole pages of the program file that the clone leaves out; none when empty.
struct Hole {
  off_t begin = 0;
  off_t end = 0;
  bool Empty() const { return end <= begin; }
};

bool sameBytes(int fd, off_t offset, const unsigned char* expected, size_t n) {
  std::string got(n, '\0');
  return ::pread(fd, got.data(), n, offset) == static_cast<ssize_t>(n) && std::memcmp(got.data(), expected, n) == 0;
}

// The part of the program file src in a sealed memory file of its own, on kSplitPartFd and open
// across the exec; the pages the clone may then leave out. None when the part cannot be split
// off: then the clone is whole, as without a part.
Hole splitOff(int src, off_t fileSize, const SplitPart& part) {
  PartQuery q{.begin = reinterpret_cast<uintptr_t>(part.bytes.data()), .size = part.bytes.size()};
  ::dl_iterate_phdr(findInProgram, &q);
  const auto size = static_cast<off_t>(q.size);
  if (q.offset < 0 || size > fileSize - q.offset) return {};
  const off_t page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return {};
  // From its first page on: the part's file then holds the hole's bytes at its start.
  const Hole hole{q.offset, (q.offset + size) / page * page};
  if (q.offset % page != 0 || hole.Empty()) return {};
  // Whatever already sits on the descriptor is not ours to replace.
  if (::fcntl(kSplitPartFd, F_GETFD) >= 0 || errno != EBADF) return {};

  auto created = memfdCreate(part.name);
  if (!created) return {};
  commons::UniqueFd fd(*created);
  if (!copyRange(src, fd.Get(), q.offset, 0, q.size) || !memfdSeal(fd.Get())) return {};
  // The file holds what the program maps there, at both ends.
  const size_t probe = std::min<size_t>(q.size, 4096);
  if (!sameBytes(fd.Get(), 0, part.bytes.data(), probe) ||
      !sameBytes(fd.Get(), size - static_cast<off_t>(probe), part.bytes.data() + q.size - probe, probe))
    return {};
  // Without close-on-exec: the re-execution receives it.
  if (::dup3(fd.Get(), kSplitPartFd, 0) < 0) return {};
  return hole;
}

int& splitPartFd() {
  static int fd = -1;
  return fd;
}

// In the cloned process: takes over the part's file handed over on kSplitPartFd, if that is ours
// (a sealed memory file of the part's name and size), so that nothing started from here
// inherits it.
void adoptSplitPart(const SplitPart& part) {
  const int flags = ::fcntl(kSplitPartFd, F_GETFD);
  if (flags < 0) return;
  char link[PATH_MAX + 1];
  const std::string path = fmt::format("/proc/self/fd/{}", kSplitPartFd);
  const ssize_t n = ::readlink(path.c_str(), link, PATH_MAX);
  struct stat st {};
  if (n < 0 || std::string_view(link, static_cast<size_t>(n)) != fmt::format("/memfd:{} (deleted)", part.name) ||
      ::fcntl(kSplitPartFd, F_GET_SEALS) != kSealSet || ::fstat(kSplitPartFd, &st) != 0 ||
      static_cast<size_t>(st.st_size) != part.bytes.size())
    return;
  if (::fcntl(kSplitPartFd, F_SETFD, flags | FD_CLOEXEC) != 0) return;
  splitPartFd() = kSplitPartFd;
}

// A sealed in-memory copy of the file at path named name, with the given mode, without the
// hole's pages when one is given.
Result<int> cloneFile(const std::string& path, const SplitPart* part, const std::string& name = CloneName(),
                      mode_t mode = 0777) {
  // Non-blocking so that a named pipe in its place is refused below instead of hanging the open.
  commons::UniqueFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!src.Valid()) return Fail(Error::Wrap("open clone-from binary", PathError("open", path, errno)));

  struct stat st {};
  if (::fstat(src.Get(), &st) != 0)
    return Fail(Error::Wrap("stat clone-from binary", PathError("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return Failf("clone-from binary ({}) is not a regular file!", path);
  const Hole hole = part ? splitOff(src.Get(), st.st_size, *part) : Hole{};

  auto created = memfdCreate(name);
  if (!created) return Fail(Error::Wrap("create clone-to binary", created.error()));
  commons::UniqueFd dst(*created);
  Status copied = Ok();
  if (!hole.Empty()) {
    // The hole is never written: it reads as zeros and takes no memory.
    if (::ftruncate(dst.Get(), st.st_size) != 0) copied = Fail(SysError("ftruncate", errno));
    if (copied) copied = copyRange(src.Get(), dst.Get(), 0, 0, static_cast<size_t>(hole.begin));
    if (copied)
      copied = copyRange(src.Get(), dst.Get(), hole.end, hole.end, static_cast<size_t>(st.st_size - hole.end));
  } else {
    copied = copyRange(src.Get(), dst.Get(), 0, 0, static_cast<size_t>(st.st_size));
  }
  if (!copied) return Fail(Error::Wrap(fmt::format("copy binary {}", path), copied.error()));
  if (::fchmod(dst.Get(), mode) != 0)
    return Fail(SysError("make clone-to binary executable", errno));
  if (auto s = memfdSeal(dst.Get()); !s) return Fail(Error::Wrap("seal binary copy", s.error()));
  return dst.Release();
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
  // The write seal is refused (EBUSY) while the kernel still holds an extra reference to a page
  // just written, which a busy machine can keep for a while after the copy: try again briefly
  // rather than fail the start.
  for (int attempt = 0;; ++attempt) {
    if (::fcntl(fd, F_ADD_SEALS, kSealSet) == 0) return Ok();
    if (errno == EINTR) continue;
    if (errno != EBUSY || attempt >= 100) return Fail(SysError("memfd sealing", errno));
    ::usleep(10000);
  }
}

std::string fileToProcFdPath(int fd) {
  // Best effort: the path names the file either way.
  (void)commons::SetBlocking(fd, true);
  return fmt::format("/proc/self/fd/{}", fd);
}

Result<int> cloneBinary(const std::string& path) { return cloneFile(path, nullptr); }

Result<int> ExecuteOnlyCopy(const std::string& path, const std::string& name) {
  return cloneFile(path, nullptr, name, 0111);
}

int SplitPartFile() { return splitPartFd(); }

Status ReExec(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const int fd = splitPartFd();
  if (fd < 0) return process::SafeExec(path, args, env);
  // Open across the exec only while no child can be started: none may inherit it.
  std::unique_lock forkLock(process::ForkLock());
  if (::fcntl(fd, F_SETFD, 0) != 0) return Fail(SysError("hand over the program part", errno));
  auto st = process::SafeExec(path, args, env);
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return st;
}

void ensureSelfCloned(int argc, char** argv, char** envp, const SplitPart* part) {
  auto cloned = isSelfCloned();
  if (!cloned)
    die(fmt::format("failed to check if process is executing on a write-sealed clone: {}\n", cloned.error()));
  if (*cloned) {
    if (part) adoptSplitPart(*part);
    return;
  }

  auto fd = cloneFile(kSelfExe, part);
  if (!fd) die(fmt::format("failed to clone executable onto a write-sealed copy: {}\n", fd.error()));

  std::vector<std::string> args(argv, argv + argc);
  // Whatever the program printed so far must not be lost with the old image.
  std::fflush(nullptr);
  auto s = process::SafeExec(fileToProcFdPath(*fd), args, process::EnvironmentOf(envp));
  die(fmt::format("failed to exec onto a write-sealed clone: {}\n", s.error()));
}

}  // namespace fg::clonebinary
