/*
 * Keeps process creation, whole-process execs and the opening of terminal pairs apart with two
 * process-wide locks. ForkGuard shares the fork lock, so several starts may overlap, while
 * SafeOpenPty excludes them all and takes the exec lock too.
 */
#include "process/fork_lock.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "commons/fd.h"
#include "process/environment.h"

namespace fg::process {
namespace {

std::mutex& execLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::shared_mutex& ForkLock() {
  static std::shared_mutex mu;
  return mu;
}

// The lock is taken before the signals are blocked, so a wait for it leaves the thread's mask as
// it was.
ForkGuard::ForkGuard() : lock_(ForkLock()) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_);
}

ForkGuard::~ForkGuard() {
  // errno stays what the fork left: the caller reads it after the guard is gone.
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  // Unlocked by hand, since the member's own destructor would run only after errno has been put
  // back.
  lock_.unlock();
  errno = err;
}

Status SafeExec(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const CStrings argv(args);
  const CStrings envp(env);
  // A successful execve never returns; a failed one releases the lock on the way out.
  std::lock_guard lock(execLock());
  ::execve(path.c_str(), argv.Get(), envp.Get());
  return Fail(Error::FromErrno(errno));
}

Status SafeExecFile(int fd, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const CStrings argv(args);
  const CStrings envp(env);
  std::lock_guard lock(execLock());
  ::syscall(SYS_execveat, fd, "", argv.Get(), envp.Get(), AT_EMPTY_PATH);
  return Fail(Error::FromErrno(errno));
}

Result<PtyPair> SafeOpenPty() {
  // Fork lock first, exec lock second; released in the reverse order.
  std::unique_lock forkLock(ForkLock());
  std::lock_guard lock(execLock());
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return Fail(Error::FromErrno(errno));
  // Owned from here on, so a failing fcntl closes both ends.
  commons::UniqueFd ends[] = {commons::UniqueFd(master), commons::UniqueFd(slave)};
  for (const auto& end : ends) {
    int flags = ::fcntl(end.Get(), F_GETFD);
    if (flags < 0 || ::fcntl(end.Get(), F_SETFD, flags | FD_CLOEXEC) != 0) return Fail(Error::FromErrno(errno));
  }
  // Ownership passes to the caller only once both ends are marked.
  PtyPair p;
  p.master = ends[0].Release();
  p.slave = ends[1].Release();
  return p;
}

}  // namespace fg::process
