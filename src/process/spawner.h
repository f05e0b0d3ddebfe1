#pragma once
// The one way the system starts a child process. Every start holds the fork lock shared around
// the fork (so a descriptor being opened and marked close-on-exec under the exclusive lock never
// leaks into a child), and holds the reaper's pause from just before the fork until the child's
// exit is registered with the reaper, so no exit can be collected before someone asked for it.
// The child gets default signal dispositions and an empty signal mask (but for the signals it
// is asked to keep blocked) before it executes the program; a failure in the child before or at the exec comes back as the start's error through
// a close-on-exec pipe (the protocol is in process/child_start.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"
#include "process/reaper.h"

namespace fg::process {

// A starter's own last step of the child, in place of the exec of SpawnOptions::Path (see there).
using ExecStep = void (*)(const void* arg);

struct SpawnOptions {
  std::string Path;                // the program
  std::vector<std::string> Args;   // its argument list, argument 0 included
  std::vector<std::string> Env;    // "name=value" entries; the whole environment
  std::string Dir;                 // working directory; empty keeps the daemon's
  // Descriptor i of the child is a copy of Files[i]. -1 gives /dev/null for 0, 1 and 2 and
  // leaves a higher descriptor closed. Descriptors beyond the list are not inherited.
  std::vector<int> Files;
  // Credentials, applied in this order: supplementary groups, group, user.
  std::optional<std::vector<uint32_t>> Groups;
  std::optional<uint32_t> Gid;
  std::optional<uint32_t> Uid;
  bool Setsid = false;   // new session
  bool Setpgid = false;  // new process group (ignored with Setsid)
  bool Setctty = false;  // descriptor 0 becomes the controlling terminal (needs Setsid)
  // The signals that get their default disposition in the child; none: every signal. A signal
  // not named keeps the disposition it has here, so one ignored here stays ignored.
  std::optional<std::vector<int>> DefaultSignals;
  // Signals the child keeps blocked into its program (a mask survives the exec): a program that
  // must never meet one of them before it has its own handling in place gets it pending instead.
  // The rest of the child's mask is empty.
  std::vector<int> BlockedSignals;
  // When set, the child runs Exec(ExecArg) after every other step instead of executing Path
  // (which still names the start in its errors). It runs where the child may share this
  // process's memory: only plain system calls on data prepared before the start, no allocation,
  // no lock, no exception. It does not return: it executes a program, which ends the report as
  // the exec of Path would, or it ends the child itself, which then counts as started and whose
  // exit reaches the reaper as any other. Should it return, the start fails as a failed exec.
  // ExecArg must outlive the start.
  ExecStep Exec = nullptr;
  const void* ExecArg = nullptr;
  // With Exec: the child gets a copy of this process's memory (a fork) instead of sharing it
  // until its exec, so that its Exec step may go on running as the child's program for as long
  // as it likes (a supervisor of its own children). Descriptors beyond Files are closed before
  // the step, and the start is reported as soon as it begins: a failure of the step itself is
  // the child's exit, not the start's error. The step still makes only async-signal-safe calls,
  // this process having threads; it costs a copy of the page tables, so it is for seldom starts.
  bool OwnMemory = false;
};

struct SpawnedChild {
  int Pid = 0;
  std::shared_ptr<ChildWatch> Watch;  // the child's exit and its safe signalling
};

// Runs right after the fork while the reaper is still paused; it may register further exit
// queues for the pid (Reaper::waitChannel) and must do nothing else.
using OnSpawned = std::function<void(int pid)>;

// Starts the child. Failures: "start <path>: <reason>", where a failure in the child names
// its step ("chdir <dir>", "setgid", "dup2", ...). A child whose exec failed has still been
// registered: its exit reaches whatever onSpawned registered.
Result<SpawnedChild> Spawn(Reaper& reaper, const SpawnOptions& options, const OnSpawned& onSpawned = {});

// The same start for a program without a reaper, which collects its children itself (the
// launcher). Gives the pid once the child runs its program; a child whose exec failed has been
// collected already.
Result<int> Start(const SpawnOptions& options);

}  // namespace fg::process
