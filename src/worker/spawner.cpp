#include "worker/spawner.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "commons/fd.h"
#include "platform/setuid/setuid.h"
#include "clonebinary/clonebinary.h"

namespace fg::worker {

using platform::setuid::kSetgroups;
using platform::setuid::kSetresgid;
using platform::setuid::kSetresuid;

namespace {


// The step of the child that failed, as reported through the error pipe.
enum ChildStep : int32_t {
  kStepSignals = 1,
  kStepSetsid,
  kStepSetpgid,
  kStepSetgroups,
  kStepSetgid,
  kStepSetuid,
  kStepDupUp,
  kStepDup2,
  kStepCloexec,
  kStepSetctty,
  kStepChdir,
  kStepExec,
};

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

struct ChildReport {
  int32_t step;
  int32_t err;
};

[[noreturn]] void childFail(int errFd, int32_t step) {
  const ChildReport r{step, errno};
  // Nothing more can be done when the report cannot be written.
  [[maybe_unused]] ssize_t n = ::write(errFd, &r, sizeof r);
  ::_exit(127);
}

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls.
struct Prepared {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<int> files;       // sources by child descriptor
  std::vector<gid_t> groups;
  int errFd = -1;
  int devNull = -1;
};

[[noreturn]] void runChild(const SpawnOptions& o, Prepared& p) {
  const int n = static_cast<int>(p.files.size());

  // Default dispositions first, then the empty mask: a signal pending since before the fork
  // must not run one of the daemon's handlers here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // the library's reserved signals refuse; that is fine
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) childFail(p.errFd, kStepSignals);

  if (o.Setsid) {
    if (::setsid() < 0) childFail(p.errFd, kStepSetsid);
  } else if (o.Setpgid) {
    if (::setpgid(0, 0) != 0) childFail(p.errFd, kStepSetpgid);
  }

  if (o.Groups && ::syscall(kSetgroups, p.groups.size(), p.groups.data()) != 0) childFail(p.errFd, kStepSetgroups);
  if (o.Gid && ::syscall(kSetresgid, *o.Gid, *o.Gid, *o.Gid) != 0) childFail(p.errFd, kStepSetgid);
  if (o.Uid && ::syscall(kSetresuid, *o.Uid, *o.Uid, *o.Uid) != 0) childFail(p.errFd, kStepSetuid);

  // Move every source that sits in the target range out of the way first, so that placing one
  // descriptor never overwrites the source of another.
  for (int i = 0; i < n; ++i) {
    const int src = p.files[i];
    if (src >= 0 && src < n && src != i) {
      const int up = ::fcntl(src, F_DUPFD_CLOEXEC, n);
      if (up < 0) childFail(p.errFd, kStepDupUp);
      for (int j = i; j < n; ++j) {
        if (p.files[j] == src) p.files[j] = up;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    const int src = p.files[i];
    if (src == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) childFail(p.errFd, kStepCloexec);
    } else if (src >= 0) {
      if (::dup2(src, i) < 0) childFail(p.errFd, kStepDup2);
    } else {
      ::close(i);  // raw: the forked child runs no destructors and only async-signal-safe calls
    }
  }

  if (o.Setctty && ::ioctl(0, TIOCSCTTY, 0) != 0) childFail(p.errFd, kStepSetctty);
  if (!o.Dir.empty() && ::chdir(o.Dir.c_str()) != 0) childFail(p.errFd, kStepChdir);

#ifdef SYS_close_range
  // A descriptor some library opened without close-on-exec must not reach the program either.
  ::syscall(SYS_close_range, static_cast<unsigned>(std::max(n, 3)), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif

  ::execve(o.Path.c_str(), p.argv.data(), p.envp.data());
  childFail(p.errFd, kStepExec);
}

}  // namespace

Result<SpawnedChild> Spawn(Reaper& reaper, const SpawnOptions& o, const OnSpawned& onSpawned) {
  auto fail = [&](const std::string& why) { return Failf("fork/exec {}: {}", o.Path, why); };
  if (o.Path.empty()) return fail("no program given");
  if (o.Args.empty()) return fail("no argument list given");

  Prepared p;
  for (const auto& a : o.Args) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  for (const auto& e : o.Env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
  if (o.Groups) p.groups.assign(o.Groups->begin(), o.Groups->end());

  const int n = std::max<int>(static_cast<int>(o.Files.size()), 3);
  p.files.assign(o.Files.begin(), o.Files.end());
  p.files.resize(n, -1);

  // Descriptors the parent owns for this start; all close-on-exec, all closed on the way out.
  std::vector<commons::UniqueFd> owned;

  bool needNull = false;
  for (int i = 0; i < 3; ++i) needNull = needNull || p.files[i] < 0;
  if (needNull) {
    p.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (p.devNull < 0) return fail(fmt::format("open /dev/null: {}", std::strerror(errno)));
    owned.emplace_back(p.devNull);
    for (int i = 0; i < 3; ++i) {
      if (p.files[i] < 0) p.files[i] = p.devNull;
    }
  }

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
  owned.emplace_back(errPipe[0]);
  owned.emplace_back(errPipe[1]);
  p.errFd = errPipe[1];
  // The report descriptor must survive the child's placing of descriptors 0 .. n-1.
  if (p.errFd < n) {
    const int up = ::fcntl(p.errFd, F_DUPFD_CLOEXEC, n);
    if (up < 0) return fail(fmt::format("fcntl: {}", std::strerror(errno)));
    owned.emplace_back(up);
    p.errFd = up;
  }

  pid_t pid = -1;
  int forkErr = 0;
  std::shared_ptr<ChildWatch> watch;
  {
    // Pause first, fork lock second: the exclusive holder of the fork lock never waits for the
    // reaper, so this order cannot deadlock.
    ReaperPause paused(reaper);
    std::shared_lock forkLock(clonebinary::ForkLock());
    // Every signal blocked across the fork, so no handler of the daemon runs in the child
    // before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) runChild(o, p);
    forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    forkLock.unlock();
    if (pid > 0) {
      watch = reaper.watch(pid);
      if (onSpawned) onSpawned(pid);
    }
  }
  if (pid < 0) return fail(std::strerror(forkErr));

  // Our copy of the report's write end must be gone for the read to see the end of input.
  std::erase_if(owned, [&](const commons::UniqueFd& fd) { return fd.Get() != errPipe[0]; });
  ChildReport r{};
  if (commons::ReadFull(errPipe[0], std::span<char>(reinterpret_cast<char*>(&r), sizeof r))) {
    const std::string step = stepText(r.step, o);
    if (r.step == kStepExec) return fail(std::strerror(r.err));
    return fail(fmt::format("{}: {}", step, std::strerror(r.err)));
  }
  return SpawnedChild{pid, std::move(watch)};
}

}  // namespace fg::worker
