#pragma once
// The daemon never runs from its executable file on disk: first thing in main it re-executes
// itself from a write-sealed in-memory copy, so no function, container or other process can
// change the program that is running, and every later re-execution of "/proc/self/exe" starts
// from that same copy. The re-execution goes through the process package's SafeExec.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::clonebinary {

// The name given to the in-memory copy: "fgc_cloned:/proc/self/exe".
const std::string& CloneName();
// What the kernel reports as the target of "/proc/self/exe" in a cloned process:
// "/memfd:fgc_cloned:/proc/self/exe (deleted)".
const std::string& ExpectedLinkText();

// All four file seals: no further seals, no shrinking, no growing, no writing.
inline constexpr int kSealSet = 15;

// A part of the program's own bytes that only the process started first needs, and as a file of
// its own (the daemon's cloud module, which the inits never load). The clone is made without
// the part's whole pages (a memory file's pages never written take no memory: the one hole in
// the copy) and the part goes into a sealed memory file of its own, named name, handed over the
// re-execution on kSplitPartFd; the copy and that file together hold the program's bytes. Whoever executes the copy afterwards (an init) neither gets that file nor may
// read the part's bytes from the program: they are zeros there.
struct SplitPart {
  std::span<const unsigned char> bytes;  // within the program's mapped file, from a page start
  std::string name;
};
// The descriptor the part's file is handed over on. Arbitrary, and high enough that nothing
// sits there by accident; when something does, the part stays in the copy.
inline constexpr int kSplitPartFd = 200;

// Call first thing in main, before any thread exists. Returns only when the process runs from
// the sealed clone; otherwise it re-executes itself from a fresh clone with the same arguments
// and environment (the pid stays the same). A failure writes its message to standard error
// and ends the process with status 2. envp may be null (the current environment is used).
// With a part, the clone leaves it out as described above when it can, and keeps it otherwise;
// the cloned process takes the part's file over (close-on-exec from then on, see
// SplitPartFile), whether it made the clone or was re-executed by ReExec.
void ensureSelfCloned(int argc, char** argv, char** envp, const SplitPart* part = nullptr);

// The sealed file of the part handed over to this process (see ensureSelfCloned), or -1 when
// none was: then the program's copy holds the part's bytes.
int SplitPartFile();
// process::SafeExec for a re-execution of the process from its copy: the part's file, when this
// process holds one, is handed over to the new image. No child can be started meanwhile.
Status ReExec(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);

// The most the kernel keeps of a process name; a longer one is cut.
inline constexpr std::size_t kMaxProcessNameLength = 15;
// Names the calling thread, and with it the process as ps, top and ss show it (its "comm"):
// run from the in-memory copy, the kernel names the process after the last part of the
// descriptor path it was executed from ("4"). Threads started afterwards inherit the name, so
// call it before starting any. A longer name is cut to kMaxProcessNameLength bytes.
Status SetProcessName(std::string_view name);

// True when the process executes from a sealed in-memory copy made by ensureSelfCloned.
Result<bool> isSelfCloned();
// A sealed in-memory copy of the file at path, mode 0777, open (close-on-exec). The caller
// owns the descriptor.
Result<int> cloneBinary(const std::string& path);
// A sealed in-memory copy of the file at path, named name, that its mode (0111) lets everyone
// execute and nobody but root read. A process that executes it under another user cannot read
// its program, so the kernel makes that process non-dumpable from the exec on: its memory,
// environment and descriptors under /proc are out of reach of other processes of its user, with
// no window before the program could protect itself. Open, close-on-exec; the caller owns it.
Result<int> ExecuteOnlyCopy(const std::string& path, const std::string& name);
// A new anonymous memory file (close-on-exec, sealing allowed, executable).
Result<int> memfdCreate(const std::string& name);
// Adds the full seal set.
Status memfdSeal(int fd);
// "/proc/self/fd/<fd>"; the descriptor is switched to blocking mode first.
std::string fileToProcFdPath(int fd);

// Hook for tests: the memfd_create system call (name, flags) -> descriptor or -1 with errno.
using MemfdCreateFn = std::function<int(const char* name, unsigned flags)>;
// Installs a replacement; an empty function restores the system call.
void SetMemfdCreateHook(MemfdCreateFn fn);

}  // namespace fg::clonebinary
