#include "supervision/supervised_task.h"

#include <string>
#include <utility>

#include <fmt/core.h>

#include "logging/logging.h"
#include "logging/task_report.h"

namespace fg::supervision {
using namespace fg::commons;

SupervisedTask::SupervisedTask(logging::Logger& logger, Loop loop, commons::Clock& clock, commons::Duration restartDelay,
                               Starts starts)
    : logger_(logger),
      loop_(std::move(loop)),
      clock_(clock),
      restartDelay_(restartDelay),
      task_(commons::TaskGroup::Options{.name = "a supervised loop", .report = logging::TaskReport(logger)}) {
  if (starts == Starts::OnKick) {
    onKick_ = std::make_unique<commons::DemandTask>(
        "a supervised loop", [this](std::stop_token st) { run(st); },
        commons::TaskGroup::Options{.report = logging::TaskReport(logger)});
    return;
  }
  if (auto started = task_.Start({}, [this](std::stop_token st) { run(st); }); !started) {
    logger_.Errorf("Unable to start a supervised loop.", logging::NamedErrorString("errorString", started.error()));
    finished_.store(true);
  }
}

SupervisedTask::~SupervisedTask() {
  RequestStop();
  Join();
}

void SupervisedTask::Kick() {
  if (!onKick_) return;
  // Refused once stopping: the daemon is going away.
  if (auto started = onKick_->Kick(); !started && !task_.StopRequested()) {
    logger_.Errorf("Unable to start a supervised loop.", logging::NamedErrorString("errorString", started.error()));
  }
}

void SupervisedTask::RequestStop() {
  task_.Stop();  // first: a Kick refused after it is no failure
  if (onKick_) onKick_->Stop();
}

// From the loop itself this returns at once: a task never waits for itself.
void SupervisedTask::Join() {
  if (onKick_) onKick_->Wait();
  task_.Wait();
}

bool SupervisedTask::Finished() const { return onKick_ ? onKick_->Running() == 0 : finished_.load(); }

uint64_t SupervisedTask::Panics() const { return panics_.load(); }

void SupervisedTask::run(std::stop_token st) {
  while (!st.stop_requested()) {
    try {
      loop_(st);
      break;
    } catch (...) {
      panics_.fetch_add(1);
      const std::string detail = DescribeCurrentException();
      const std::string trace = CurrentStackTrace();
      logger_.Errorf(fmt::format("Daemon panic: {}", detail), logging::String("stacktrace", trace));
    }
    // The loop runs again after the delay, unless a stop comes first.
    if (!clock_.Sleep(restartDelay_, st)) break;
  }
  finished_.store(true);
}

}  // namespace fg::supervision
