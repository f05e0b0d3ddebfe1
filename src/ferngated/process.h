#pragma once
// Process handling of the launcher: reading a process's entry under /proc, a handle that keeps
// naming one process even if its pid is later reused, starting the daemon, and running the
// daemon once for its version text.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/fd.h"

namespace fg::ferngated {

// Parses a decimal integer as the launcher's files hold it: an optional sign, then digits only.
// One trailing "\n" is stripped first.
Result<int64_t> ParseDecimal(std::string_view text);

enum class ProcState { Absent, Zombie, Running };

// The state of a pid from its /proc entry; an exited but unreaped process is a zombie.
Result<ProcState> ExamineProc(pid_t pid, const std::string& procRoot = "/proc");
// When the process started, in clock ticks after boot: with the pid, it names one process.
Result<uint64_t> ProcStartTime(pid_t pid, const std::string& procRoot = "/proc");
// The arguments of a process (program name first); empty for a zombie.
Result<std::vector<std::string>> ReadCmdline(pid_t pid, const std::string& procRoot = "/proc");
// The values of every core-dir flag on a command line (one or two hyphens, "=value" or the
// next argument), lexically cleaned; empty values are left out.
std::vector<std::string> CmdlineCoreDirs(const std::vector<std::string>& args);
// Whether a command line carries the flag core-dir naming coreDir; both paths are compared
// lexically cleaned.
bool CmdlineNamesCoreDir(const std::vector<std::string>& args, std::string_view coreDir);

// Whether every user id of the process (real, effective, saved and file-system) is root, as the
// daemon's are: no unprivileged user can make a process of its own look so.
Result<bool> RunsAsRoot(pid_t pid, const std::string& procRoot = "/proc");

// Whether the process runs the daemon's program as the daemon runs it: the file at daemonPath
// itself (the daemon before it moves onto its in-memory copy), or a write-sealed memory file
// under the daemon's clone name. The copy's bytes are not compared with the file: a package
// upgrade replaces the file while the daemon runs on from its copy of the program it started
// from. A copy under another name or an unsealed one does not count.
Result<bool> RunsDaemonImage(pid_t pid, const std::string& daemonPath, const std::string& procRoot = "/proc");

// The daemon program's mode on a command line: the first argument after the daemon's flags, as
// the daemon reads them; empty when there is none.
std::string DaemonMode(const std::vector<std::string>& args);
// Whether the daemon's program runs in that mode as something other than the daemon: a
// function's init ("plainProcessInit", "containerInit") or the leftover clean-up
// ("removeLeftovers").
bool IsDaemonHelperMode(std::string_view mode);

// A process held by a pid file descriptor where the kernel has them, so signals and the exit
// check never reach another process that took over the pid; on older kernels by its pid and its
// start time, so a pid taken over by a later process counts as ended.
class ProcessHandle {
 public:
  // Fails with errno ESRCH when the process is gone.
  static Result<ProcessHandle> Open(pid_t pid);
  ProcessHandle(ProcessHandle&& o) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept = default;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() = default;

  pid_t Pid() const { return pid_; }
  // Sends the signal; errno ESRCH when the process is gone.
  Status Signal(int sig) const;
  // Waits up to `wait` for the process to end; true when it has ended (a zombie has). Without a
  // pid descriptor it looks at /proc once, after the wait.
  bool WaitExit(std::chrono::milliseconds wait) const;
  bool HasPidfd() const { return pidfd_.Valid(); }

 private:
  ProcessHandle(pid_t pid, int pidfd, uint64_t startTime) : pid_(pid), pidfd_(pidfd), startTime_(startTime) {}
  // Without a pid descriptor: whether the pid still names the process opened.
  bool samePidHolder() const;
  pid_t pid_ = -1;
  commons::UniqueFd pidfd_;
  uint64_t startTime_ = 0;  // clock ticks after boot, from /proc/<pid>/stat
};

struct SpawnOptions {
  std::string path;
  std::vector<std::string> args;  // after the program name
  // The whole environment ("NAME=value"); nullopt inherits the caller's.
  std::optional<std::vector<std::string>> env;
  int stdinFd = -1;   // -1: /dev/null
  int stdoutFd = -1;  // -1: /dev/null
  int stderrFd = -1;  // -1: the caller's standard error
  bool ownProcessGroup = false;
  // Signals the program starts with blocked (see process::SpawnOptions::BlockedSignals).
  std::vector<int> blockedSignals;
};

// Starts a program through the system's spawner (process/spawner.h) with an empty signal mask
// (but for blockedSignals) and default dispositions for the signals the launcher waits for; the
// launcher has no reaper and collects the daemon itself. The program's name (argv[0]) is its path.
Result<pid_t> Spawn(const SpawnOptions& opts);

// Runs a program with standard input on /dev/null and returns what it wrote to standard output.
// A program that cannot start or ends other than with status 0 is an error.
Result<std::string> RunForOutput(const std::string& path, const std::vector<std::string>& args);

}  // namespace fg::ferngated
