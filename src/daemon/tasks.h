#pragma once
// The daemon's long-lived tasks around the lifecycle manager: serving the IPC service and
// starting the functions (and telling the launcher how that went), watching for failures that
// leave the system functions unusable, and running loops under supervision.
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "commons/chan.h"
#include "commons/clock.h"
#include "commons/error.h"
#include "commons/demand_task.h"
#include "supervision/supervised_task.h"
#include "config/config.h"

namespace fg::lifecycle {
class Manager;
}

namespace fg::daemon {

// Failures after which the system functions cannot run on. One slot: the watcher handles one
// failure at a time.
using LifecycleStopCh = commons::Chan<Error>;
std::shared_ptr<LifecycleStopCh> NewLifecycleStopCh();

// Puts the failure on the queue. It never waits: the reporters are worker supervisors and request
// tasks, which must not hang on the watcher. When a failure is already pending this one is
// dropped (and logged), since the pending one leads to the same stop.
void reportLifecycleFailure(LifecycleStopCh& lifecycleStopCh, const Error& error);

// For each failure taken from the queue: stops the functions unless the manager is stopping or
// stopped; under the exit policy then ends the process through a FATAL log of the failure's text.
// Returns when the queue is closed or the token fires.
void watchLifecycleFailures(LifecycleStopCh& lifecycleStopCh, lifecycle::Manager& lifecycleManager,
                            config::OnSystemComponentsFailure policy, std::stop_token st = {});

// Handles the failures queued on its queue on a task started when one is queued, which ends once
// the queue is empty: failures come seldom, and a thread that waited for them would only sleep.
// Failures queued before Watch are handled once it is called. The destructor stops and joins the
// task (a handler that runs on finishes first).
class FailureWatcher {
 public:
  using Handle = std::function<void(const Error&)>;
  explicit FailureWatcher(std::shared_ptr<LifecycleStopCh> queue);
  ~FailureWatcher();
  FailureWatcher(const FailureWatcher&) = delete;
  FailureWatcher& operator=(const FailureWatcher&) = delete;

  // From now on each failure queued is given to handle (one at a time, never on the reporter's
  // thread). Call once.
  void Watch(Handle handle);
  // Queues the failure as reportLifecycleFailure does, and makes sure a task takes it. Never
  // waits for the handling.
  void Report(const Error& error);
  // Tasks of the watcher's running (0 or 1).
  std::size_t Running() const;

 private:
  void kick();
  void drain();

  const std::shared_ptr<LifecycleStopCh> queue_;
  mutable std::mutex mu_;
  Handle handle_;  // under mu_; set once by Watch
  std::unique_ptr<commons::DemandTask> task_;
};

// One failure as watchLifecycleFailures handles it.
void handleLifecycleFailure(const Error& error, lifecycle::Manager& lifecycleManager,
                            config::OnSystemComponentsFailure policy);

// Given to serve: called with the error that ended the HTTP server, from the server's own task.
using ServerCrashFn = std::function<void(const Error&)>;
// The IPC service's Serve, handing the error that ends the HTTP server to crashed.
using ServeFn = std::function<Status(const ServerCrashFn& crashed)>;
using ReportFailureFn = std::function<void(const Error&)>;
// Sends a signal to the launcher, with the cause of a failed start (empty otherwise); the daemon
// passes sendSignalToFerngated with its -ferngatedPid.
using SignalLauncherFn = std::function<void(int signal, const std::string& cause)>;
// The daemon's fatal path; it does not return in the daemon.
using FatalFn = std::function<void(const Error&)>;

// Serves, starts the functions (system ones awaited, user ones in the background) and tells the
// launcher (SIGUSR1 started, SIGUSR2 with the failure's text the functions failed; under the exit
// policy the failure is also reported), then returns: a later failure of the server ends the process through `fatal`
// with "server crashed: <cause>", from the server's task, so no thread waits for it. A server
// that cannot start ends it with "unable to start server: <cause>".
void serveAndStartWorkers(const ServeFn& serve, lifecycle::Manager& lifecycleManager,
                          const ReportFailureFn& reportLifecycleFailure, config::OnSystemComponentsFailure policy,
                          const SignalLauncherFn& signalLauncher, const FatalFn& fatal);

// Runs the loop on a task of its own; an abnormal end (an exception) is logged on the "runtime"
// logger as "Daemon panic: <detail>" with the field `stacktrace`, and the loop runs again 5 s
// later, without limit. The task lives as long as the returned handle.
std::unique_ptr<supervision::SupervisedTask> recoverable(supervision::SupervisedTask::Loop loop,
                                                     commons::Clock& clock = commons::RealClock());

}  // namespace fg::daemon
