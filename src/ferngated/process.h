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

namespace fg::ferngated {

// Parses a decimal integer as the launcher's files hold it: an optional sign, then digits only.
// One trailing "\n" is stripped first.
Result<int64_t> ParseDecimal(std::string_view text);

enum class ProcState { Absent, Zombie, Running };

// The state of a pid from its /proc entry; an exited but unreaped process is a zombie.
Result<ProcState> ExamineProc(pid_t pid, const std::string& procRoot = "/proc");
// The arguments of a process (program name first); empty for a zombie.
Result<std::vector<std::string>> ReadCmdline(pid_t pid, const std::string& procRoot = "/proc");
// Whether a command line carries the flag core-dir (one or two hyphens, "=value" or the next
// argument) naming coreDir; both paths are compared lexically cleaned.
bool CmdlineNamesCoreDir(const std::vector<std::string>& args, std::string_view coreDir);

// A process held by a pid file descriptor where the kernel has them, so signals and the exit
// check never reach another process that took over the pid; by pid alone on older kernels.
class ProcessHandle {
 public:
  // Fails with errno ESRCH when the process is gone. coreDir is what the process's command line
  // must name to still count as the daemon when no pid descriptor is available.
  static Result<ProcessHandle> Open(pid_t pid, std::string coreDir);
  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t Pid() const { return pid_; }
  // Sends the signal; errno ESRCH when the process is gone.
  Status Signal(int sig) const;
  // Waits up to `wait` for the process to end; true when it has ended (a zombie has). Without a
  // pid descriptor it looks at /proc once, after the wait, and a pid whose command line no
  // longer names the core directory counts as ended (the pid was reused).
  bool WaitExit(std::chrono::milliseconds wait) const;
  bool HasPidfd() const { return pidfd_ >= 0; }

 private:
  ProcessHandle(pid_t pid, int pidfd, std::string coreDir)
      : pid_(pid), pidfd_(pidfd), coreDir_(std::move(coreDir)) {}
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::string coreDir_;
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
};

// Starts a program with an empty signal mask and default dispositions for the signals the
// launcher waits for. The program's name (argv[0]) is its path.
Result<pid_t> Spawn(const SpawnOptions& opts);

// Runs a program with standard input on /dev/null and returns what it wrote to standard output.
// A program that cannot start or ends other than with status 0 is an error.
Result<std::string> RunForOutput(const std::string& path, const std::vector<std::string>& args);

}  // namespace fg::ferngated
