#pragma once
// The internal appender of one log group (the daemon's "runtime" group, each function's group).
// Its records reach the group's local file as they always did (group/logconfig's local
// appender: same bytes, same rules, whatever the log service does); where the group's rules
// send a record's component and level to the log service too, its text is made once, written
// to the file and kept as a cloud event in the appender's batch buffer. Batches go to the
// process's request processor on the flush timer's task, one at a time per appender: a batch
// that finds the previous one still being handed off waits as the one pending batch, and a
// batch beyond that is dropped, counted and reported (at most once a minute) on "nearlog".
//
// Flush hands off what every appender of the process holds and drains the pipeline within a
// deadline: a deployment and the shutdown lose no buffered cloud record to a hang.
//
// Locks: an appender's buffer lock, then its hand-off lock, then the processor's and the timer's
// locks.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/clock.h"
#include "commons/error.h"
#include "group/logconfig/configenv.h"
#include "group/logconfig/local_appender.h"
#include "logging/logging.h"
#include "logupload/appender/flush_timer.h"
#include "logupload/processor/processor.h"

namespace fg::logupload::appender {

// How long a Flush may take when the caller gives no deadline.
inline constexpr auto kFlushBudget = std::chrono::seconds(10);
// How often dropped batches are reported at most.
inline constexpr auto kDropReportWindow = std::chrono::seconds(60);

struct InternalAppenderDeps {
  std::shared_ptr<processor::RequestProcessor> processor;
  std::shared_ptr<group::logconfig::LocalLogAppender> local;
  std::shared_ptr<FlushTimer> timer;
  commons::Clock* clock = nullptr;  // the stale timer's; null: the real clock
  std::string componentType;        // "FerngateSystem", "Lumo"
  std::string name;                 // the log group name is componentType/name
};

// What the appenders add to LogAppender.
class InternalAppender : public logging::LogAppender {
 public:
  // Hands off what every appender on this appender's timer holds (after any hand-off of theirs
  // still running), then drains the processor, all by the deadline.
  virtual Status FlushAll(std::chrono::steady_clock::time_point deadline) = 0;
  // Records dropped so far because two hand-offs were already waiting.
  virtual uint64_t Dropped() const = 0;
  virtual const std::string& LogGroupName() const = 0;
};

std::shared_ptr<InternalAppender> NewInternalAppender(InternalAppenderDeps deps);

// Records the process's appenders have dropped so far because two hand-offs were waiting.
uint64_t DroppedRecords();

// From now on no flush of the process's appenders waits past deadline (an earlier one already
// given stays): the process's stop gives all its drains one deadline.
void StopBy(std::chrono::steady_clock::time_point deadline);

// The appender of a log group over the process's processor and flush timer. The first call makes
// the processor with config and makeCloud; when no cloud pusher could be made, cloudError says
// why (the appender works on local files meanwhile, and ReloadConfig tries again).
struct MadeAppender {
  std::shared_ptr<InternalAppender> appender;
  std::optional<Error> cloudError;
};
Result<MadeAppender> NewInternalAppender(const ExecutionConfig& config, std::string_view componentType,
                                         std::string_view name, processor::CloudPusherMaker makeCloud);

}  // namespace fg::logupload::appender
