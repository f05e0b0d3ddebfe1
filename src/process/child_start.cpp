#include "process/child_start.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "platform/setuid.h"
#include "process/fork_lock.h"

namespace fg::process {

using platform::kSetgroups;
using platform::kSetresgid;
using platform::kSetresuid;

namespace {

std::string stepText(int32_t step, const SpawnOptions& o) {
  switch (step) {
    case kStepSignals: return "reset signals";
    case kStepSetsid: return "setsid";
    case kStepSetpgid: return "setpgid";
    case kStepSetgroups: return "setgroups";
    case kStepSetgid: return "setgid";
    case kStepSetuid: return "setuid";
    case kStepDupUp:
    case kStepDup2: return "dup2";
    case kStepCloexec: return "fcntl";
    case kStepSetctty: return "set controlling terminal";
    case kStepChdir: return "chdir " + o.Dir;
    case kStepExec: return "exec";
    default: return "start";
  }
}

// A sanitizer's runtime keeps per-thread state that a child on a foreign stack sharing the
// memory would read and change: such builds fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif

// The stack of a child that shares the memory. Its steps are a few frames of plain calls.
constexpr std::size_t kChildStackSize = 64 * 1024;

// One such stack per starting thread, kept for its later starts: the clone holds the thread
// until its child has executed its program or ended, so no two children use it at once, and
// unmapping a stack a child has run on costs a flush of every processor's view of this
// process's memory.
class ChildStack {
 public:
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kChildStackSize);
  }

  // The top of the stack (it grows down); null with errno set when it cannot be had.
  char* Top() {
    if (base_ == nullptr) {
      void* m = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (m == MAP_FAILED) return nullptr;
      base_ = static_cast<char*>(m);
    }
    return base_ + kChildStackSize;
  }

 private:
  char* base_ = nullptr;
};

// Closes every descriptor from first on, and at least the one named (a child's own, raw calls).
void closeFrom(int first, int named) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  ::syscall(SYS_close, named);
  struct rlimit lim {};
  const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur) : 65536;
  for (long fd = first; fd < top; ++fd) ::syscall(SYS_close, fd);
}

}  // namespace

PreparedChild::PreparedChild(const SpawnOptions& options)
    : options_(options), argv_(options.Args), envp_(options.Env) {}

Result<std::unique_ptr<PreparedChild>> PreparedChild::Prepare(const SpawnOptions& o) {
  auto fail = [&](const std::string& why) { return Failf("start {}: {}", o.Path, why); };
  auto sysFail = [&](std::string_view what, int err) {
    return Fail(Error::Wrap(fmt::format("start {}", o.Path), SysError(what, err)));
  };
  if (o.Path.empty()) return fail("no program given");
  if (o.Args.empty()) return fail("no argument list given");

  std::unique_ptr<PreparedChild> c(new PreparedChild(o));
  if (o.Groups) c->groups_.assign(o.Groups->begin(), o.Groups->end());
  if (o.DefaultSignals) {
    c->defaultSignals_ = *o.DefaultSignals;
  } else {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) c->defaultSignals_.push_back(sig);
    }
  }
  sigemptyset(&c->mask_);
  for (int sig : o.BlockedSignals) {
    if (sigaddset(&c->mask_, sig) != 0) return fail(fmt::format("no signal {} to keep blocked", sig));
  }

  const int n = std::max<int>(static_cast<int>(o.Files.size()), 3);
  c->files_.assign(o.Files.begin(), o.Files.end());
  c->files_.resize(n, -1);
  c->placing_.resize(n);

  if (std::any_of(c->files_.begin(), c->files_.begin() + 3, [](int fd) { return fd < 0; })) {
    c->devNull_.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!c->devNull_.Valid()) return sysFail("open /dev/null", errno);
    for (int i = 0; i < 3; ++i) {
      if (c->files_[i] < 0) c->files_[i] = c->devNull_.Get();
    }
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return sysFail("pipe", errno);
  c->reportRead_.Reset(report[0]);
  c->reportWrite_.Reset(report[1]);
  // The report's descriptor must survive the child's placing of descriptors 0 .. n-1.
  if (c->reportWrite_.Get() < n) {
    const int up = ::fcntl(c->reportWrite_.Get(), F_DUPFD_CLOEXEC, n);
    if (up < 0) return sysFail("fcntl", errno);
    c->reportWrite_.Reset(up);
  }
  return c;
}

Result<int> PreparedChild::Fork() {
  pid_t pid = -1;
  int forkErr = 0;
  if (kShareMemory && !(options_.Exec && options_.OwnMemory)) {
    thread_local ChildStack stack;
    char* const top = stack.Top();
    if (top == nullptr) return Fail(PathError("start", options_.Path, errno));
    ForkGuard guard;
    // This thread sleeps until the child has executed its program or ended.
    pid = ::clone(&PreparedChild::cloneEntry, top, CLONE_VM | CLONE_VFORK | SIGCHLD, this);
    forkErr = errno;
  } else {
    ForkGuard guard;
    pid = ::fork();
    if (pid == 0) RunInChild();
    forkErr = errno;
  }
  if (pid < 0) return Fail(PathError("start", options_.Path, forkErr));
  Started();
  return static_cast<int>(pid);
}

int PreparedChild::cloneEntry(void* self) { static_cast<PreparedChild*>(self)->runSteps(nullptr, nullptr); }

void PreparedChild::RunInChild(BeforeExec beforeExec, const void* arg) { runSteps(beforeExec, arg); }

void PreparedChild::fail(int32_t step) {
  const ChildFailure r{step, errno};
  // Nothing more can be done when the report cannot be written. Raw, as the close below: the
  // library's wrappers of both are cancellation points, which work on the thread's own state.
  ::syscall(SYS_write, reportWrite_.Get(), &r, sizeof r);
  ::_exit(127);
}

void PreparedChild::runSteps(BeforeExec beforeExec, const void* arg) {
  const SpawnOptions& o = options_;
  const int n = static_cast<int>(files_.size());
  // Placing works on its own copy: a child sharing the memory leaves files_ as it was.
  int* const files = placing_.data();
  std::copy(files_.begin(), files_.end(), files);

  // Default dispositions first, then the mask: a signal pending since before the start must not
  // run one of the parent's handlers here (nor, sharing the memory, on its data). Every signal is
  // blocked until then (ForkGuard), so one meant to stay blocked is never acted on here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : defaultSignals_) ::sigaction(sig, &dfl, nullptr);  // the library's own signals refuse
  if (::sigprocmask(SIG_SETMASK, &mask_, nullptr) != 0) fail(kStepSignals);

  if (o.Setsid) {
    if (::setsid() < 0) fail(kStepSetsid);
  } else if (o.Setpgid) {
    if (::setpgid(0, 0) != 0) fail(kStepSetpgid);
  }

  if (o.Groups && ::syscall(kSetgroups, groups_.size(), groups_.data()) != 0) fail(kStepSetgroups);
  if (o.Gid && ::syscall(kSetresgid, *o.Gid, *o.Gid, *o.Gid) != 0) fail(kStepSetgid);
  if (o.Uid && ::syscall(kSetresuid, *o.Uid, *o.Uid, *o.Uid) != 0) fail(kStepSetuid);

  // Move every source that sits in the target range out of the way first, so that placing one
  // descriptor never overwrites the source of another.
  for (int i = 0; i < n; ++i) {
    const int src = files[i];
    if (src >= 0 && src < n && src != i) {
      const int up = ::fcntl(src, F_DUPFD_CLOEXEC, n);
      if (up < 0) fail(kStepDupUp);
      for (int j = i; j < n; ++j) {
        if (files[j] == src) files[j] = up;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    const int src = files[i];
    if (src == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) fail(kStepCloexec);
    } else if (src >= 0) {
      if (::dup2(src, i) < 0) fail(kStepDup2);
    } else {
      ::syscall(SYS_close, i);  // raw: the child runs no destructors and only plain system calls
    }
  }

  if (o.Setctty && ::ioctl(0, TIOCSCTTY, 0) != 0) fail(kStepSetctty);
  if (!o.Dir.empty() && ::chdir(o.Dir.c_str()) != 0) fail(kStepChdir);

#ifdef SYS_close_range
  // A descriptor some library opened without close-on-exec must not reach the program either.
  ::syscall(SYS_close_range, static_cast<unsigned>(n), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif

  if (beforeExec) {
    if (const int32_t step = beforeExec(arg); step != 0) fail(step);
  }
  if (o.Exec) {
    // A step that runs on as the child's program holds nothing of this process but what Files
    // gave it, and ends the start here by closing the report with the rest.
    if (o.OwnMemory) closeFrom(n, reportWrite_.Get());
    o.Exec(o.ExecArg);
  } else {
    ::execve(o.Path.c_str(), argv_.Get(), envp_.Get());
  }
  fail(kStepExec);
}

void PreparedChild::Started() {
  reportWrite_.Reset();
  devNull_.Reset();
}

std::optional<ChildFailure> PreparedChild::Report() {
  ChildFailure r{};
  // Nothing to read (the exec closed the pipe) means the start succeeded.
  if (!commons::ReadFull(reportRead_.Get(), std::span<char>(reinterpret_cast<char*>(&r), sizeof r))) return std::nullopt;
  return r;
}

Error PreparedChild::FailureError(const ChildFailure& f, const std::function<std::string(int32_t)>& ownStep) const {
  if (f.step == kStepExec) return PathError("start", options_.Path, f.err);
  const std::string step = f.step >= kStepOwn && ownStep ? ownStep(f.step) : stepText(f.step, options_);
  return SysError(fmt::format("start {}: {}", options_.Path, step), f.err);
}

Status PreparedChild::Wait(const std::function<std::string(int32_t)>& ownStep) {
  if (auto f = Report()) return Fail(FailureError(*f, ownStep));
  return Ok();
}

}  // namespace fg::process
