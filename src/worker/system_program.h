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
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The programs of user functions that run as plain processes get the same protection without
// leaving their path: a user function's program is often a runtime that finds its libraries and
// its home through its own path (/proc/self/exe, $ORIGIN), which an in-memory copy would change.
// Its copy is a file on disk, root's, mode 0111, in a directory only root may enter; the start
// binds it over the program's path in a mount namespace of the process's own (its mounts follow
// the host's, nothing of it reaches the host) and executes the program by that path. The process
// sees its program where it was, may execute but not read it, and is non-dumpable from its exec
// on. A copy is made at a program's first use and again when the program changes; older copies
// of the same path are removed then.
//
// A script cannot run without being readable, but what runs is its interpreter: the copy is the
// interpreter's (and, for "#!/usr/bin/env NAME", NAME's as the function's PATH finds it). A
// program of which nothing can be protected (a script of a script, say) runs as it is, reachable
// to the other processes of its user, and a WARN line says so once per program.
class ProgramCopies {
 public:
  // dir: where the copies lie (made 0700 when missing).
  explicit ProgramCopies(std::string dir) : dir_(std::move(dir)) {}

  // A copy and the path of the program it stands in for.
  struct Bound {
    std::string copy, program;
  };
  // What to bind for an exec of the program at path by a process of that user, group and groups:
  // the program itself when a binary; for a script its interpreter, and the program an "env"
  // interpreter runs, found in searchDirs. Nothing for a program that user may not execute (its
  // exec fails as it would have) or whose exec changes the process's privileges (set-user-ID,
  // set-group-ID, file capabilities), which makes the process non-dumpable anyway. The error of a
  // copy that cannot be made: the function cannot be started safely, and is not.
  Result<std::vector<Bound>> CopiesFor(const std::string& path, const std::vector<std::string>& searchDirs,
                                       uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups);

 private:
  // The copy of the binary at path; empty when it is no binary or is left alone (above).
  Result<std::string> copyOf(const std::string& path, uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups,
                             bool& binary);

  struct Made {
    std::string identity;  // of the program copied: device, inode, size, change time
    std::string copy;
  };
  const std::string dir_;
  std::mutex mu_;
  std::map<std::string, Made> copies_;
  std::set<std::string> warned_;
};

}  // namespace fg::worker
