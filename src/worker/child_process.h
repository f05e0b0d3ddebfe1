#pragma once
// What plain-process and container workers share: one child of the daemon, collected by the
// reaper and signalled only through its watch, with its token, its start-once guard, its hook
// lists, a destroy that ends it within its destruction time-out and a clean-up that runs once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "commons/task_group.h"
#include "process/reaper.h"
#include "commons/error_aggregator.h"
#include "worker/factory.h"
#include "worker/plain_process.h"
#include "worker/worker_model.h"

namespace fg::worker {

class childWorkerProcess : public WorkerProcess, public std::enable_shared_from_this<childWorkerProcess> {
 public:
  // destroyContext starts the text of a failed destroy ("process destroy failed").
  childWorkerProcess(std::string token, std::shared_ptr<process::Reaper> reaper, int64_t destructionTimeout,
                     std::string_view destroyContext);

  // Runs releaseResources once; later calls return an empty aggregator, once the first is over.
  commons::ErrorAggregator cleanup() final;
  // SIGTERM, then SIGKILL after the destruction time-out (10 s when none is given), then
  // cleanup (not while the process still runs); the errors read "<destroyContext>: %v".
  Status destroy() final;
  std::string getToken() const final { return token_; }
  // Every signal, the null signal included, goes through the reaper's watch of the child, which
  // refuses once the exit is collected: a pid the kernel may have handed to another process is
  // never signalled.
  Status signal(int sig) final;
  // Waits for the exit the reaper delivers, then cleans up.
  std::pair<std::optional<process::ProcessState>, std::optional<Error>> wait() final;

  // The pid for the hooks: -1 while the process has not started.
  int hookPid() const;
  // Whose process this is, for the lines of its destroy; set by the factory that makes it.
  void setOwner(ProcessOwner owner);

  // The group of the work this process leaves running when its caller gives up on it (a
  // destroy's wait, a start's mount work): its factory's, handed over before the process is
  // handed out, so the factory's end joins that work. A process made without one gets a group
  // of its own.
  void useTasks(std::shared_ptr<commons::TaskGroup> tasks);
  commons::TaskGroup& tasks();

  CleanupHookList postStartHooks;
  CleanupHookList postDestroyHooks;

 protected:
  // What the clean-up releases; the default runs the post-destroy hooks.
  virtual commons::ErrorAggregator releaseResources() { return postDestroyHooks.RunHooks(); }
  // False (and the start must fail) when a start already happened.
  bool claimStart();
  // Called once the child exists, with what the reaper gave for it.
  void setExitQueue(std::shared_ptr<process::ExitChan> waitCh);
  void setChild(int pid, std::shared_ptr<process::ChildWatch> watch);
  std::shared_ptr<process::ChildWatch> watch() const;
  const std::shared_ptr<process::Reaper>& reaper() const { return reaper_; }
  // The end of every start: the post-start hooks run; when the start itself went well but a hook
  // failed, the worker is destroyed; the errors are joined into "process start failed: %v", the
  // start's first and then the hooks' and the destruction's in the given order. Gives the pid
  // otherwise.
  enum class ErrorOrder { HooksThenDestroy, DestroyThenHooks };
  Result<int> finishStart(std::optional<Error> startErr, int pid, ErrorOrder order);

  mutable std::mutex mu_;
  int pid_ = -1;

 private:
  const std::string token_;
  const std::shared_ptr<process::Reaper> reaper_;
  const int64_t destructionTimeout_;
  const std::string destroyContext_;

  bool started_ = false;
  std::shared_ptr<process::ChildWatch> watch_;
  std::shared_ptr<process::ExitChan> waitCh_;
  std::shared_ptr<commons::TaskGroup> tasks_;
  ProcessOwner owner_;

  std::mutex cleanupMu_;
  bool cleanedUp_ = false;
};

}  // namespace fg::worker
