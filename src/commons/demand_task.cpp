/*
 * Runs a work function on a task that lasts only while there is work. Kick records the request and
 * starts loop when none is running; loop takes the request, calls the function and repeats until
 * no request is left. The three flags change only under mu_.
 */
#include "commons/demand_task.h"

#include <utility>

namespace fg::commons {

DemandTask::DemandTask(std::string what, Work work, TaskGroup::Options options)
    : what_(std::move(what)), work_(std::move(work)), tasks_([&] {
        if (options.name.empty()) options.name = what_;
        return std::move(options);
      }()) {}

DemandTask::~DemandTask() {
  Stop();
  tasks_.Wait();
}

Status DemandTask::Kick() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return Failf("unable to start a thread for {}: the task group is closed", what_);
    asked_ = true;
    if (running_) return Ok();  // the task looks again before it ends
    running_ = true;
  }
  if (auto started = tasks_.Start(what_, [this](std::stop_token st) { loop(st); }); !started) {
    std::lock_guard lk(mu_);
    // Left true, this would make later Kicks return early with no task running.
    running_ = false;
    return started;
  }
  return Ok();
}

void DemandTask::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  tasks_.Stop();
}

void DemandTask::Wait() { tasks_.Wait(); }

std::size_t DemandTask::Running() const { return tasks_.Running(); }

void DemandTask::loop(std::stop_token st) {
  // A work function that throws ends this task (its group reports it); the next Kick starts
  // another.
  struct Ended {
    DemandTask& t;
    bool clean = false;
    ~Ended() {
      // On a normal end loop has already cleared running_ under the lock. Clearing it again could
      // erase the mark of a task that a Kick started in between.
      if (clean) return;
      std::lock_guard lk(t.mu_);
      t.running_ = false;
    }
  } ended{*this};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!asked_ || stopped_ || st.stop_requested()) {
        running_ = false;
        ended.clean = true;
        return;
      }
      asked_ = false;
    }
    work_(st);
  }
}

}  // namespace fg::commons
