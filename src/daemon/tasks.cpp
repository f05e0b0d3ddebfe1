/*
 * Brings the daemon's server and functions up, and turns failures that leave the system functions
 * unusable into a stop. A reported failure goes into a one-slot queue; FailureWatcher then kicks
 * an on-demand task that drains the queue into the handler given to Watch, while
 * watchLifecycleFailures does the same with a blocking loop. handleLifecycleFailure stops the
 * functions and, depending on the policy, ends the process. serveAndStartWorkers starts the server
 * before the functions and tells the launcher the result.
 */
#include "daemon/tasks.h"

#include <signal.h>

#include <utility>

#include "lifecycle/manager.h"
#include "logging/logging.h"
#include "logging/task_report.h"

namespace fg::daemon {

namespace {
logging::Logger& logger() { return logging::GetLogger("runtime"); }
}  // namespace

std::shared_ptr<LifecycleStopCh> NewLifecycleStopCh() { return std::make_shared<LifecycleStopCh>(1); }

void reportLifecycleFailure(LifecycleStopCh& lifecycleStopCh, const Error& error) {
  if (lifecycleStopCh.TrySend(error)) return;
  logger().Warnf("Dropping lifecycle failure: another one is pending and leads to the same stop.",
              logging::Err("error", error));
}

void handleLifecycleFailure(const Error& error, lifecycle::Manager& lifecycleManager,
                            config::OnSystemComponentsFailure policy) {
  const auto state = lifecycleManager.State();
  // A failure that arrives during a stop starts no second one, but still reaches the exit policy
  // below.
  if (state != lifecycle::kStopping && state != lifecycle::kStopped) {
    logger().Errorf("Stopping all workers as we are in a panic state.", logging::Err("error", error));
    // A failed stop is logged and does not hold up the exit.
    if (auto s = lifecycleManager.Stop(); !s) logger().Errorf("Lifecycle stop failed.", logging::Err("error", s.error()));
  }
  // Under waitForDeployment the daemon runs on with its functions stopped until the next
  // deployment starts them.
  if (policy == config::kExit) logger().Fatalv(error.Message());
}

void watchLifecycleFailures(LifecycleStopCh& lifecycleStopCh, lifecycle::Manager& lifecycleManager,
                            config::OnSystemComponentsFailure policy, std::stop_token st) {
  while (auto error = lifecycleStopCh.Recv(st)) handleLifecycleFailure(*error, lifecycleManager, policy);
}

FailureWatcher::FailureWatcher(std::shared_ptr<LifecycleStopCh> queue)
    : queue_(std::move(queue)),
      task_(std::make_unique<commons::DemandTask>(
          "lifecycle failure watcher", [this](std::stop_token) { drain(); },
          commons::TaskGroup::Options{.report = logging::TaskReport(logger())})) {}

// The task goes first, while the queue, mutex and handler that drain uses still exist.
FailureWatcher::~FailureWatcher() { task_.reset(); }

void FailureWatcher::Watch(Handle handle) {
  {
    std::lock_guard lk(mu_);
    handle_ = std::move(handle);
  }
  // Picks up a failure queued before there was a handler. It runs outside the block above because
  // kick locks mu_ itself.
  kick();
}

void FailureWatcher::Report(const Error& error) {
  reportLifecycleFailure(*queue_, error);
  // Kicks even when the new failure was dropped: the pending one may still lack a task, for
  // example after a failed start.
  kick();
}

std::size_t FailureWatcher::Running() const { return task_->Running(); }

void FailureWatcher::kick() {
  {
    std::lock_guard lk(mu_);
    // Without a handler no task starts, and the failure waits in the queue for Watch.
    if (!handle_ || queue_->Size() == 0) return;
  }
  // A task under way takes what was queued before this call: it looks at the queue once more.
  if (auto started = task_->Kick(); !started) {
    // The failure stays queued for the next report.
    logger().Errorf("Unable to start the lifecycle failure watcher.", logging::Err("error", started.error()));
  }
}

void FailureWatcher::drain() {
  Handle handle;
  {
    std::lock_guard lk(mu_);
    // Copied so that the handler runs without the lock; a handler that calls Report would
    // otherwise deadlock in kick.
    handle = handle_;
  }
  // A handler that throws ends the task (its group reports it); the next failure gets another.
  while (auto error = queue_->TryRecv()) handle(*error);
}

void serveAndStartWorkers(const ServeFn& serve, lifecycle::Manager& lifecycleManager,
                          const ReportFailureFn& reportLifecycleFailure, config::OnSystemComponentsFailure policy,
                          const SignalLauncherFn& signalLauncher, const FatalFn& fatal) {
  // The crash callback can run long after this function has returned, so it holds its own copy of
  // fatal.
  auto served = serve([fatal](const Error& crash) { fatal(Error::Wrap("server crashed", crash)); });
  // Should fatal return, the functions are still not started without a server.
  if (!served) return fatal(Error::Wrap("unable to start server", served.error()));

  if (auto s = lifecycleManager.Start(false); !s) {
    logger().Errorf("runtime failed to start: unable to start workers.",
                 logging::NamedErrorString("errorString", s.error()));
    // Sent before the report, since handling the report under kExit can end the process before the
    // launcher learns the cause.
    signalLauncher(SIGUSR2, s.error().Message());
    if (policy == config::kExit) reportLifecycleFailure(s.error());
  } else {
    signalLauncher(SIGUSR1, {});
  }
}

std::unique_ptr<supervision::SupervisedTask> recoverable(supervision::SupervisedTask::Loop loop, commons::Clock& clock) {
  return std::make_unique<supervision::SupervisedTask>(logger(), std::move(loop), clock);
}

}  // namespace fg::daemon
