/*
 * Finds out from /proc what a pid is and runs, holds on to one process across pid reuse, and
 * starts programs. The /proc readers parse text that can vanish at any moment, so a process that
 * ends midway shows up as a missing file or ESRCH. ProcessHandle ties a pid to its start time and,
 * where the kernel allows, to a pid descriptor; Signal and WaitExit prefer the descriptor and
 * otherwise compare the start time again. Spawn and RunForOutput share one translation into the
 * spawner's options.
 */
#include "ferngated/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "clonebinary/clonebinary.h"
#include "commons/fd.h"
#include "commons/file.h"
#include "commons/parse_int.h"
#include "commons/path.h"
#include "ferngated/system_lib.h"
#include "process/environment.h"
#include "process/run.h"
#include "process/spawner.h"

#ifndef F_GET_SEALS
// Fallback for C library headers that lack this Linux fcntl command, which RunsDaemonImage needs
// to read a memory file's seals.
#define F_GET_SEALS 1034
#endif

namespace fg::ferngated {
namespace {

int sysPidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  // Reports what a kernel without the call would, so ProcessHandle::Open takes the same fallback
  // whether the headers or the kernel lack it.
  errno = ENOSYS;
  return -1;
#endif
}

int sysPidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  // With a null siginfo the kernel fills in the sender's details as it does for kill.
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}


// Turns a wait status into error text: a program that called exit(3) gives "exit status 3", one
// ended by SIGKILL gives "signal: Killed".
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

}  // namespace

Result<int64_t> ParseDecimal(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return commons::ParseInt(text);
}

Result<ProcState> ExamineProc(pid_t pid, const std::string& procRoot) {
  const std::string entry = fmt::format("{}/{}", procRoot, pid);
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0) {
    // A missing entry is an answer, not an error; any other failure goes to the caller, since it
    // says nothing about the process.
    if (errno == ENOENT) return ProcState::Absent;
    return Fail(PathError("stat", entry, errno));
  }
  auto stat = commons::ReadFile(entry + "/stat");
  if (!stat) {
    // The process ended between the two looks.
    if (stat.error().Errno() == ENOENT || stat.error().Errno() == ESRCH) return ProcState::Absent;
    return Fail(stat.error());
  }
  // "pid (comm) S ...": the command may hold anything, so the state follows the last ')'.
  size_t close = stat->rfind(')');
  // The state letter sits two past the parenthesis, after one space. In "7 (a) b) S 1" the last
  // ')' is at index 7 and the state at index 9; text that ends earlier is refused before it is
  // indexed.
  if (close == std::string::npos || close + 2 >= stat->size()) {
    return Failf("unexpected contents of {}/stat", entry);
  }
  char state = (*stat)[close + 2];
  if (state == 'Z' || state == 'X') return ProcState::Zombie;
  return ProcState::Running;
}

Result<uint64_t> ProcStartTime(pid_t pid, const std::string& procRoot) {
  const std::string path = fmt::format("{}/{}/stat", procRoot, pid);
  auto stat = commons::ReadFile(path);
  if (!stat) return Fail(stat.error());
  // Past the command (which may hold anything) the fields are plain: the state is the 3rd
  // field, the start time the 22nd.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return Failf("unexpected contents of {}", path);
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Each pass skips the spaces before a field and then the field itself, so rest starts at field 3
  // and reaches field 22 after nineteen are passed. Running out of text or a start time that is no
  // number leaves the loop for the error below.
  for (int field = 3; field <= 22; ++field) {
    const size_t from = rest.find_first_not_of(' ');
    if (from == std::string_view::npos) break;
    rest.remove_prefix(from);
    // The last field has no space after it; find then gives npos, and min cuts that to what is
    // left.
    const size_t len = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      auto v = commons::ParseInteger<uint64_t>(rest.substr(0, len));
      if (!v) break;
      return *v;
    }
    rest.remove_prefix(len);
  }
  return Failf("unexpected contents of {}", path);
}

Result<std::vector<std::string>> ReadCmdline(pid_t pid, const std::string& procRoot) {
  auto raw = commons::ReadFile(fmt::format("{}/{}/cmdline", procRoot, pid));
  if (!raw) return Fail(raw.error());
  std::vector<std::string> args;
  size_t i = 0;
  // Every argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments keep their
  // place, and the final NUL adds none.
  while (i < raw->size()) {
    size_t j = raw->find('\0', i);
    // Text without a final NUL still yields its last argument, and i then passes the end and stops
    // the loop.
    if (j == std::string::npos) j = raw->size();
    args.emplace_back(raw->substr(i, j - i));
    i = j + 1;
  }
  return args;
}

std::vector<std::string> CmdlineCoreDirs(const std::vector<std::string>& args) {
  std::vector<std::string> dirs;
  auto add = [&](std::string_view v) {
    if (!v.empty()) dirs.push_back(commons::CleanPath(v));
  };
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--")) {
      a.remove_prefix(2);
    } else if (a.starts_with("-")) {
      a.remove_prefix(1);
    } else {
      continue;
    }
    if (a == "core-dir") {
      if (i + 1 < args.size()) add(args[i + 1]);
    } else if (a.starts_with("core-dir=")) {
      // Nine is the length of "core-dir=", so "--core-dir=/opt/f" adds "/opt/f".
      add(a.substr(9));
    }
  }
  return dirs;
}

bool CmdlineNamesCoreDir(const std::vector<std::string>& args, std::string_view coreDir) {
  if (coreDir.empty()) return false;
  const auto dirs = CmdlineCoreDirs(args);
  // One matching value is enough, even when another core-dir flag on the same line names a
  // different directory.
  return std::find(dirs.begin(), dirs.end(), commons::CleanPath(coreDir)) != dirs.end();
}

Result<bool> RunsAsRoot(pid_t pid, const std::string& procRoot) {
  const std::string path = fmt::format("{}/{}/status", procRoot, pid);
  auto status = commons::ReadFile(path);
  if (!status) return Fail(status.error());
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
  std::istringstream in(*status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    uint64_t real = 0, effective = 0, saved = 0, fs = 0;
    // Fewer than four readable ids is an error, not a "no", so the caller can tell an odd status
    // file from a process of another user.
    if (!(ids >> real >> effective >> saved >> fs)) break;
    return real == 0 && effective == 0 && saved == 0 && fs == 0;
  }
  return Failf("unexpected contents of {}: no user ids", path);
}

Result<bool> RunsDaemonImage(pid_t pid, const std::string& daemonPath, const std::string& procRoot) {
  const std::string exe = fmt::format("{}/{}/exe", procRoot, pid);
  char link[PATH_MAX + 1];
  const ssize_t linkLen = ::readlink(exe.c_str(), link, PATH_MAX);
  if (linkLen < 0) return Fail(PathError("readlink", exe, errno));
  // Opening the exe link reaches the very file being run, even after its path was deleted or
  // replaced; going through the link's text would not.
  commons::UniqueFd running(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!running.Valid()) return Fail(PathError("open", exe, errno));
  struct stat runningSt {};
  if (::fstat(running.Get(), &runningSt) != 0) return Fail(PathError("stat", exe, errno));

  // Non-blocking so that a named pipe in its place cannot hang the launcher.
  commons::UniqueFd program(::open(daemonPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat programSt {};
  // Device and inode together identify a file, so this compares identity, not contents. A
  // daemonPath that cannot be opened is no error: a daemon running from its memory copy can still
  // pass the check below.
  if (program.Valid() && ::fstat(program.Get(), &programSt) == 0 && S_ISREG(programSt.st_mode) &&
      runningSt.st_dev == programSt.st_dev && runningSt.st_ino == programSt.st_ino)
    return true;

  // The in-memory copy: its name says whose it is, its seals that nothing changed it after the
  // daemon made it. Only root's processes are ever judged by this (see RunsAsRoot).
  if (std::string_view(link, static_cast<size_t>(linkLen)) != clonebinary::ExpectedLinkText()) return false;
  const int seals = ::fcntl(running.Get(), F_GET_SEALS);
  // The sign is tested first because fcntl gives -1 for a file without seal support, and -1 has
  // all bits set, so the mask test alone would accept it.
  return seals >= 0 && (seals & clonebinary::kSealSet) == clonebinary::kSealSet;
}

std::string DaemonMode(const std::vector<std::string>& args) {
  // The daemon's flags that take the next argument as their value when written without "=";
  // its other flags are switches, which never do.
  static constexpr std::string_view kValueFlags[] = {"port", "core-dir", "ferngatedPid"};
  // For "ferngated --port 80 containerInit", port is a value flag, so 80 is skipped and
  // "containerInit" is returned. With "--port=80" the value is part of the same argument and
  // nothing more is skipped.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") return i + 1 < args.size() ? args[i + 1] : std::string();
    // A lone "-" counts as an argument, not as a flag, and so becomes the mode.
    if (a.size() < 2 || a[0] != '-') return std::string(a);
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    if (a.find('=') != std::string_view::npos) continue;
    if (std::find(std::begin(kValueFlags), std::end(kValueFlags), a) != std::end(kValueFlags)) ++i;
  }
  return {};
}

bool IsDaemonHelperMode(std::string_view mode) {
  return mode == "plainProcessInit" || mode == "containerInit" || mode == "removeLeftovers";
}

Result<ProcessHandle> ProcessHandle::Open(pid_t pid) {
  // The start time is taken first: a pid descriptor opened after it names the same process or
  // a later one, and a later one has another start time.
  auto started = ProcStartTime(pid);
  if (!started) {
    const int err = started.error().Errno();
    // The entry may be missing or may vanish while being read; both become ESRCH, so callers have
    // one code for a process that is gone.
    if (err == ENOENT || err == ESRCH) return Fail(Error::FromErrno(ESRCH));
    return Fail(started.error());
  }
  int fd = sysPidfdOpen(pid);
  if (fd < 0) {
    int err = errno;
    if (err == ESRCH) return Fail(Error::FromErrno(ESRCH));
    // Kernels without pid descriptors (or a refusal) fall back to the pid and its start time.
    if (err != ENOSYS && err != EPERM && err != EINVAL) {
      return Fail(SysError(fmt::format("pidfd_open {}", pid), err));
    }
    fd = -1;
  } else {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ProcessHandle h(pid, fd, *started);
  // If the pid changed hands between the two steps, the descriptor names the newcomer and the
  // start times differ. Without a descriptor nothing is pinned yet, so Signal and WaitExit make
  // this comparison themselves.
  if (fd >= 0 && !h.samePidHolder()) return Fail(Error::FromErrno(ESRCH));
  return h;
}

bool ProcessHandle::samePidHolder() const {
  auto now = ProcStartTime(pid_);
  // An unreadable start time counts as a different holder, so Signal then reports ESRCH and sends
  // nothing.
  return now && *now == startTime_;
}

Status ProcessHandle::Signal(int sig) const {
  int rc = 0;
  if (pidfd_.Valid()) {
    rc = sysPidfdSendSignal(pidfd_.Get(), sig);
  } else if (!samePidHolder()) {
    // Imitates a failed kill, so the error path below serves all three branches.
    rc = -1;
    errno = ESRCH;
  } else {
    rc = ::kill(pid_, sig);
  }
  if (rc != 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    return Fail(SysError(fmt::format("failed to send SIG{} to pid {}", sigabbrev_np(sig) ? sigabbrev_np(sig) : "?", pid_), err));
  }
  return Ok();
}

bool ProcessHandle::WaitExit(std::chrono::milliseconds wait) const {
  // The descriptor turns readable when the process ends.
  if (pidfd_.Valid()) return commons::WaitReady(pidfd_.Get(), POLLIN, commons::IoClock::now() + wait).has_value();
  // Nothing wakes this sleep early: the full wait passes even when the process ends at its start.
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  auto st = ExamineProc(pid_);
  // A failed look proves nothing, so the process is taken to be still there.
  if (!st) return false;
  if (*st != ProcState::Running) return true;
  return !samePidHolder();
}

namespace {

process::SpawnOptions spawnOptions(const SpawnOptions& opts) {
  process::SpawnOptions o;
  o.Path = opts.path;
  o.Args = {opts.path};
  o.Args.insert(o.Args.end(), opts.args.begin(), opts.args.end());
  o.Env = opts.env ? *opts.env : process::EnvironmentOf();
  // The order is descriptors 0, 1 and 2. Only standard error is replaced here when unset, since -1
  // means /dev/null for the other two.
  o.Files = {opts.stdinFd, opts.stdoutFd, opts.stderrFd >= 0 ? opts.stderrFd : STDERR_FILENO};
  o.Setpgid = opts.ownProcessGroup;
  // Only the signals the launcher waits for itself: whatever its own starter ignored (a
  // terminal's hang-up, a broken pipe) stays ignored in the daemon.
  o.DefaultSignals = std::vector<int>{SIGUSR1, SIGUSR2, SIGCHLD};
  o.BlockedSignals = opts.blockedSignals;
  return o;
}

}  // namespace

Result<pid_t> Spawn(const SpawnOptions& opts) {
  auto pid = process::Start(spawnOptions(opts));
  if (!pid) return Fail(pid.error());
  return static_cast<pid_t>(*pid);
}

Result<std::string> RunForOutput(const std::string& path, const std::vector<std::string>& args) {
  SpawnOptions o;
  o.path = path;
  o.args = args;
  o.stderrFd = STDERR_FILENO;
  auto ran = process::Run(spawnOptions(o));
  if (!ran) return Fail(ran.error());
  // A successful Run only means that the program ran; its own failure shows in the status, and its
  // output is then dropped.
  if (!(WIFEXITED(ran->Status) && WEXITSTATUS(ran->Status) == 0)) return Fail(exitText(ran->Status));
  return std::move(ran->Out);
}

}  // namespace fg::ferngated
