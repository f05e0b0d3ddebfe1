#include "process/spawner.h"

#include <sys/wait.h>

#include <cerrno>

#include "process/child_start.h"

namespace fg::process {

Result<SpawnedChild> Spawn(Reaper& reaper, const SpawnOptions& o, const OnSpawned& onSpawned) {
  auto child = PreparedChild::Prepare(o);
  if (!child) return Fail(child.error());
  int pid = 0;
  std::shared_ptr<ChildWatch> watch;
  {
    // Pause first, fork lock second (inside Fork): the exclusive holder of the fork lock never
    // waits for the reaper, so this order cannot deadlock.
    ReaperPause paused(reaper);
    auto forked = (*child)->Fork();
    if (!forked) return Fail(forked.error());
    pid = *forked;
    watch = reaper.watch(pid);
    if (onSpawned) onSpawned(pid);
  }
  if (auto st = (*child)->Wait(); !st) return Fail(st.error());
  return SpawnedChild{pid, std::move(watch)};
}

Result<int> Start(const SpawnOptions& o) {
  auto child = PreparedChild::Prepare(o);
  if (!child) return Fail(child.error());
  auto pid = (*child)->Fork();
  if (!pid) return Fail(pid.error());
  if (auto st = (*child)->Wait(); !st) {
    // Nobody else knows the pid of a child that never reached its program: collect it here.
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(st.error());
  }
  return *pid;
}

}  // namespace fg::process
