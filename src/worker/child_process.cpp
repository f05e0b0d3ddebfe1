/*
 * Runs the life cycle of one child process, from the claim of its single start through signals and
 * wait to its clean-up. A derived start claims the start, records the exit queue and the watch,
 * and ends in finishStart, which may destroy the child again. The mutex over the fields is held
 * only to copy or set them, not during a wait, a hook or a destroy; the clean-up has a mutex of
 * its own, held for the whole release.
 */
#include "worker/child_process.h"

#include <fmt/format.h>

#include "logging/logging.h"
#include "logging/task_report.h"

#include "worker/plain_process.h"

namespace fg::worker {

using commons::ErrorAggregator;

childWorkerProcess::childWorkerProcess(std::string token, std::shared_ptr<process::Reaper> reaper,
                                       int64_t destructionTimeout, std::string_view destroyContext)
    : token_(std::move(token)),
      reaper_(std::move(reaper)),
      destructionTimeout_(destructionTimeout),
      destroyContext_(destroyContext) {}

ErrorAggregator childWorkerProcess::cleanup() {
  // Held throughout: a second caller (a destroy after the wait that a failed destroy left
  // running) returns once the resources are released, never while it is under way.
  std::lock_guard lk(cleanupMu_);
  if (cleanedUp_) return {};
  // Set before the release, so a release that reports errors is not tried again by a later call.
  cleanedUp_ = true;
  return releaseResources();
}

Status childWorkerProcess::destroy() {
  const auto timeout =
      destructionTimeout_ > 0 ? std::chrono::milliseconds(destructionTimeout_) : kDefaultDestructionTimeout;
  // Copied in a scope of its own: tasks() below takes the same mutex, which is not recursive.
  ProcessOwner owner;
  {
    std::lock_guard lk(mu_);
    owner = owner_;
  }
  // destroyProcess runs cleanup on every way out and joins its errors to its own.
  if (auto st = destroyProcess(shared_from_this(), timeout, tasks(), owner); !st)
    return Fail(Error::WithCause(fmt::format("{}: {}", destroyContext_, st.error().Message()), st.error()));
  return Ok();
}

Status childWorkerProcess::signal(int sig) {
  auto w = watch();
  if (!w) return Fail("process has not started yet");
  return w->Signal(sig);
}

std::pair<std::optional<process::ProcessState>, std::optional<Error>> childWorkerProcess::wait() {
  std::shared_ptr<process::ExitChan> q;
  {
    // Only the queue is copied under the lock, so signals and setters are not blocked while the
    // wait lasts.
    std::lock_guard lk(mu_);
    q = waitCh_;
  }
  return waitProcess(*this, q);
}

void childWorkerProcess::useTasks(std::shared_ptr<commons::TaskGroup> tasks) {
  std::lock_guard lk(mu_);
  tasks_ = std::move(tasks);
}

commons::TaskGroup& childWorkerProcess::tasks() {
  std::lock_guard lk(mu_);
  if (!tasks_) {
    tasks_ = std::make_shared<commons::TaskGroup>(
        commons::TaskGroup::Options{.report = logging::TaskReport(logging::GetLogger("runtime"))});
  }
  return *tasks_;
}

void childWorkerProcess::setOwner(ProcessOwner owner) {
  std::lock_guard lk(mu_);
  owner_ = std::move(owner);
}

int childWorkerProcess::hookPid() const {
  std::lock_guard lk(mu_);
  // A pid of 0 or 1 is reported like the initial -1, as not started.
  return pid_ > 1 ? pid_ : -1;
}

bool childWorkerProcess::claimStart() {
  std::lock_guard lk(mu_);
  if (started_) return false;
  started_ = true;
  return true;
}

void childWorkerProcess::setExitQueue(std::shared_ptr<process::ExitChan> waitCh) {
  std::lock_guard lk(mu_);
  waitCh_ = std::move(waitCh);
}

void childWorkerProcess::setChild(int pid, std::shared_ptr<process::ChildWatch> watch) {
  std::lock_guard lk(mu_);
  pid_ = pid;
  watch_ = std::move(watch);
}

std::shared_ptr<process::ChildWatch> childWorkerProcess::watch() const {
  std::lock_guard lk(mu_);
  return watch_;
}

// The hooks run after a failed start too, but only a good start with a failed hook is destroyed
// here. A start that failed has to end its own child before it calls this.
Result<int> childWorkerProcess::finishStart(std::optional<Error> startErr, int pid, ErrorOrder order) {
  const ErrorAggregator hookErrs = postStartHooks.RunHooks();
  std::optional<Error> destroyErr;
  if (!startErr && !hookErrs.Empty()) {
    if (auto st = destroy(); !st) destroyErr = st.error();
  }
  const auto all = order == ErrorOrder::HooksThenDestroy
                       ? ErrorAggregator().Add(startErr).Join(hookErrs).Add(destroyErr).Aggregated()
                       : ErrorAggregator().Add(startErr).Add(destroyErr).Join(hookErrs).Aggregated();
  if (all) return Fail(Error::WithCause(fmt::format("process start failed: {}", all->Message()), *all));
  return pid;
}

}  // namespace fg::worker
