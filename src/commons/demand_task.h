#pragma once
// Work that comes seldom (a message to hand over, a deployment to run, a batch to pass on) runs
// on a task started when it comes, which ends once none is left: a thread kept to wait for it
// would only sleep. Kick says there is work; the task calls the work function, and calls it
// again as long as a Kick came since the last call began, so work made known while a call runs
// is never left behind. Calls never overlap.
//
// The work function does the work there is when it is called and returns when it finds none
// left (or its stop token fires). A Kick from inside it asks for one more call.
//
// The lock is a leaf: the work function is never called under it.
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "commons/error.h"
#include "commons/task_group.h"

namespace fg::commons {

class DemandTask {
 public:
  using Work = std::function<void(std::stop_token)>;

  // what names the task's thread and its refusals; options are those of its own task group.
  DemandTask(std::string what, Work work, TaskGroup::Options options = {});
  // Stops and waits for a call under way.
  ~DemandTask();
  DemandTask(const DemandTask&) = delete;
  DemandTask& operator=(const DemandTask&) = delete;

  // Makes sure the work function is called after this, on the task. Never waits. When no thread
  // can be had the error says why; the work stays asked for, and the next Kick starts the task
  // again. After Stop: "unable to start a thread for <what>: the task group is closed".
  Status Kick();
  // Fires the stop token of a call under way; no call starts afterwards. Does not wait.
  void Stop();
  // Waits until no call runs (one that another task keeps asking for included).
  void Wait();
  // 1 while the task runs, else 0.
  std::size_t Running() const;

 private:
  void loop(std::stop_token st);

  const std::string what_;
  const Work work_;
  std::mutex mu_;
  bool running_ = false;  // under mu_: a task is started and has not yet found nothing to do
  bool asked_ = false;    // under mu_: a Kick came since the last call began
  bool stopped_ = false;  // under mu_
  TaskGroup tasks_;       // last: its task uses everything above
};

}  // namespace fg::commons
