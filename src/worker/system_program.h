#pragma once
// The programs of system functions. A system function's token opens the daemon's key routes
// (remote crypto), and the group may run it under the same user as its user functions, which
// could then read the token from /proc/<pid>/environ, or the process's memory and descriptors,
// between the exec and the moment the program makes itself non-dumpable. So a system function
// is never executed from its file: both worker kinds execute an in-memory copy of it that only
// the execute bits allow at (clonebinary::ExecuteOnlyCopy). The kernel makes a process
// non-dumpable from an exec whose program its user cannot read, so the process is out of reach
// of every other process of its user from its first instruction, whatever users the group
// configures (root keeps its reach, as it has everywhere).
//
// A program that is not a binary (a script) cannot run without being readable: it runs from its
// path, unprotected, and a WARN line says so once per program.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "commons/fd.h"
#include "registry/function_config.h"

namespace fg::worker {

// Where the kernel says what an exec of a program its user cannot read leaves of the process's
// dumpability.
inline constexpr std::string_view kSuidDumpablePath = "/proc/sys/fs/suid_dumpable";

// Whether processes stay dumpable after such an exec (the setting reads 1): the protected copies
// below then keep nothing out of reach, and every process stays open to the other processes of
// its user until it makes itself non-dumpable. 0 and 2 both leave it non-dumpable. An error when
// the setting cannot be read or holds something else.
Result<bool> ExecsStayDumpable(const std::string& path = std::string(kSuidDumpablePath));

// Logs the risk at WARN when ExecsStayDumpable says so (at DEBUG when the setting cannot be
// read); called once at start.
void WarnWhenExecsStayDumpable(const std::string& path = std::string(kSuidDumpablePath));

// Whether a function's process is started from a protected copy of its program: every function
// of system priority, which is what the key routes admit.
inline bool RunsProtected(const registry::FunctionConfig& config) { return config.IsSystemPriority(); }

// The copies one worker factory executes, made at a program's first use and kept (and shared by
// its processes) as long as the factory lives. Safe for concurrent use.
class SystemPrograms {
 public:
  // The copy of the program at path, open for execution; null when the file is not a binary, or
  // does not exist, and runs (or fails to) from its path instead. The error of a copy that
  // cannot be made: the function cannot be started safely, and is not.
  Result<std::shared_ptr<const commons::UniqueFd>> Copy(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const commons::UniqueFd>> copies_;
};

}  // namespace fg::worker
