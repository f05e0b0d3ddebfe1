#pragma once
// The child start protocol: how every child of the system gets from the fork (or the clone) to its
// program. Everything the child needs is prepared before the fork: its argument and environment
// arrays, the plan of its descriptors, /dev/null for an unset 0, 1 or 2, and the report pipe. In
// the child only async-signal-safe calls follow, in this order: default signal dispositions and the
// mask (empty but for the options' BlockedSignals), the session or process group, the credentials
// (supplementary groups, group, user), the descriptors, the controlling terminal, the working
// directory, the starter's own last step, then the exec (or the options' Exec step in its place). A
// step that fails writes its number and errno on the close-on-exec report pipe and ends the child
// with status 127; the parent reads the pipe to its end, which comes at the exec or at the child's
// end (an Exec step that ends the child without a report has started it), and names the failed step
// in the start's error: "start <path>: <step>: <reason>", or "start <path>: <reason>" for the exec
// itself. The spawner starts the child through it; a starter that must make the child itself (the
// container runtime clones into new namespaces) runs the same steps in its child.
//
// The spawner's child shares the parent's memory until its exec (a clone with CLONE_VM and
// CLONE_VFORK on a stack of its own, the calling thread suspended meanwhile): no page table is
// copied and no page of the parent is made copy-on-write, which for a large daemon is most of
// the cost of a fork. Such a child writes into nothing of the parent but its own stack, the
// working copy of the descriptor plan and the calling thread's errno; it makes only plain
// system calls (no allocation, no lock), resets every disposition before it unblocks a signal
// (so no handler of the parent ever runs in it), and changes credentials with raw system calls
// that touch only itself. The report pipe stays: its end still tells the parent that the exec
// has gone through. Builds under a sanitizer fork instead, whose runtime cannot follow a child
// on a foreign stack.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"
#include "commons/fd.h"
#include "process/environment.h"
#include "process/spawner.h"

namespace fg::process {

// The steps of a child, as the report names them.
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
  // The first number a starter's own last step may report.
  kStepOwn = 100,
};

// A child's failure before or at its exec.
struct ChildFailure {
  int32_t step = 0;
  int32_t err = 0;  // errno
};

// The starter's own last step before the exec, run in the child after every other step. Only
// async-signal-safe calls. Returns 0 to go on, or a step number from kStepOwn with errno set.
using BeforeExec = int32_t (*)(const void* arg);

class PreparedChild {
 public:
  // Fails with "start <path>: <reason>" when the options are incomplete or a descriptor
  // cannot be had. The options must outlive the prepared child.
  static Result<std::unique_ptr<PreparedChild>> Prepare(const SpawnOptions& options);

  // Starts the child under the ForkGuard (see above: a clone that shares the memory until the
  // exec). The child runs the steps and never returns here; the parent gets the pid, and the
  // child's descriptors are closed on its side (Started).
  Result<int> Fork();

  // For a starter that makes the child itself, under a ForkGuard: the child's side, to be
  // called first thing in the new child. Never returns.
  [[noreturn]] void RunInChild(BeforeExec beforeExec = nullptr, const void* arg = nullptr);
  // The parent's side once the child exists: closes its copies of what only the child needs,
  // so that the report ends when the child executes its program or ends.
  void Started();

  // Reads the report to its end; nothing when the child reached its program. Call it after
  // Started, and only when the child cannot wait for the caller before its exec.
  std::optional<ChildFailure> Report();
  // The failure as the start's error; ownStep names the starter's own steps.
  Error FailureError(const ChildFailure& failure, const std::function<std::string(int32_t)>& ownStep = {}) const;
  // Report and FailureError together.
  Status Wait(const std::function<std::string(int32_t)>& ownStep = {});

 private:
  explicit PreparedChild(const SpawnOptions& options);
  [[noreturn]] void runSteps(BeforeExec beforeExec, const void* arg);
  [[noreturn]] void fail(int32_t step);
  static int cloneEntry(void* self);

  const SpawnOptions& options_;
  CStrings argv_, envp_;
  std::vector<int> files_;    // the source of each child descriptor
  std::vector<int> placing_;  // the child's working copy of files_, sized here: it allocates nothing
  std::vector<gid_t> groups_;
  std::vector<int> defaultSignals_;
  sigset_t mask_;  // the child's, as it executes its program
  commons::UniqueFd devNull_, reportRead_, reportWrite_;
};

}  // namespace fg::process
