#pragma once
// The guards of operations that must not interleave with process creation. Every child start
// holds the fork lock shared around its fork (or clone); a descriptor pair that must never leak
// into a child is opened and marked close-on-exec under the lock held exclusively. An exec of
// the whole process holds the exec lock, so that no such pair is half made while the image is
// replaced.
#include <signal.h>

#include <shared_mutex>
#include <string>
#include <vector>

#include "commons/error.h"

namespace fg::process {

// The process-wide fork lock: every child-process start holds it shared around its fork;
// SafeOpenPty holds it exclusively.
std::shared_mutex& ForkLock();

// Held around a fork or clone: the fork lock shared, and every signal blocked so that no
// handler of this process runs in the child before the child has reset them. The parent's mask
// is restored first, the lock released after.
class ForkGuard {
 public:
  ForkGuard();
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
  sigset_t old_;
};

// Replaces the process image under the exec lock; returns only when exec fails.
Status SafeExec(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
// The same with the program open on fd (a binary: a script would need the descriptor after the
// exec).
Status SafeExecFile(int fd, const std::vector<std::string>& args, const std::vector<std::string>& env);

// A pseudo-terminal pair opened and marked close-on-exec while no fork and no exec can run,
// so neither descriptor leaks into a program being started at the same moment. The caller
// owns both descriptors.
struct PtyPair {
  int master = -1;
  int slave = -1;
};
Result<PtyPair> SafeOpenPty();

}  // namespace fg::process
