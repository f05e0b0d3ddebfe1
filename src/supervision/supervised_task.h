#pragma once
// A long-lived loop under supervision: when it ends by an exception (this code base's "panic"),
// the exception is logged at ERROR with the stack, and after a delay the loop runs again, for as
// long as it takes. A loop that returns normally is finished and is not restarted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "commons/clock.h"
#include "commons/demand_task.h"
#include "commons/error.h"
#include "commons/task_group.h"

namespace fg::logging {
class Logger;
}

namespace fg::supervision {

// A kind of task: its loop runs on a task group of its own, restarted after each panic.
//
// A loop that only has work now and then (OnKick) runs on a task started by Kick, and the task
// ends once the loop returns with no Kick since it began: no thread waits between the times.
class SupervisedTask {
 public:
  // The loop should return when its stop token fires.
  using Loop = std::function<void(std::stop_token)>;
  enum class Starts { Now, OnKick };

  static constexpr commons::Duration kDefaultRestartDelay = std::chrono::seconds(5);

  // Starts the loop at once on its own task (Starts::Now), or at each Kick (Starts::OnKick).
  // The logger and the clock must outlive the task. Each abnormal end is logged as "Daemon
  // panic: <detail>" with the field `stacktrace`. A task the system refuses is logged at ERROR;
  // the task is then finished at once.
  SupervisedTask(logging::Logger& logger, Loop loop, commons::Clock& clock = commons::RealClock(),
                 commons::Duration restartDelay = kDefaultRestartDelay, Starts starts = Starts::Now);
  // Requests a stop and waits for the thread.
  ~SupervisedTask();
  SupervisedTask(const SupervisedTask&) = delete;
  SupervisedTask& operator=(const SupervisedTask&) = delete;

  // Starts::OnKick: makes sure the loop runs after this call. Never waits.
  void Kick();
  // Asks the loop (through its token) and the restart wait to end. Does not wait.
  void RequestStop();
  // Waits until the task has ended: the loop returned, or a stop ended it.
  void Join();
  // True once the task has ended (Starts::OnKick: while no task runs).
  bool Finished() const;
  // Abnormal ends so far.
  uint64_t Panics() const;

 private:
  void run(std::stop_token st);

  logging::Logger& logger_;
  Loop loop_;
  commons::Clock& clock_;
  const commons::Duration restartDelay_;
  std::atomic<uint64_t> panics_{0};
  std::atomic<bool> finished_{false};
  std::unique_ptr<commons::DemandTask> onKick_;  // Starts::OnKick
  commons::TaskGroup task_;  // last: started once everything above is set
};

}  // namespace fg::supervision
