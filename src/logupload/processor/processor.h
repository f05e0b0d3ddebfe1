#pragma once
// The one router of the process's cloud log upload. Internal appenders ask it, record by record,
// whether the group's logging rules send a component's level to the log service, and hand it
// their batches of cloud events; it puts each batch in time order, checks it against the
// service's limits, cuts oversized messages and passes it to the cloud pusher. The local files
// are not its business: each appender writes them itself, on the path they always had, so a slow
// or absent log service never costs a local record.
//
// The cloud pusher is made through a maker when the processor is made and, when that failed, at
// each ReloadConfig again: until one succeeds nothing goes to the cloud, and the error is the
// caller's to report (the daemon logs it and runs on local logs).
//
// Locks: the processor's reader-writer lock comes after an appender's buffer lock and before
// the pusher's own locks. Process holds the read side for its whole run; ReloadConfig the write
// side.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/logs/shapes.h"
#include "commons/error.h"
#include "logging/logging.h"
#include "logupload/storage/request.h"

namespace fg::logupload::processor {

// The log service's limits for one request.
inline constexpr size_t kMaxEventsPerRequest = 10000;
inline constexpr size_t kMaxRequestBytes = 1048576;
inline constexpr size_t kEventOverheadBytes = 26;
inline constexpr size_t kMaxEventBytes = 262144;
// The service counts an event as its message and kEventOverheadBytes against kMaxEventBytes, so
// the longest message it takes is this many bytes.
inline constexpr size_t kMaxEventMessageBytes = kMaxEventBytes - kEventOverheadBytes;
inline constexpr std::string_view kTruncatedSuffix = "...<TRUNCATED>";

// Checks a cloud request against the service's limits and cuts each message longer than
// kMaxEventMessageBytes to at most that many bytes, ending in kTruncatedSuffix; the cut lands on a
// character boundary, and a message is made valid UTF-8 before it is measured. The errors:
// "a request should not contain more than 10000 log events" (at once, nothing cut), the
// parameter errors of the request and its events gathered in one "InvalidParameter" error, and
// "total amount of data in log events exceeds the 1 MB limit" when the messages and 26 bytes per
// event come to more than 1048576.
Status ValidateAndTruncate(cloudsdk::logs::PutLogEventsInput& input);
// The cut of ValidateAndTruncate for one message that is valid UTF-8.
void TruncateMessage(std::string& message);

// Makes the cloud pusher for a configuration.
using CloudPusherMaker = std::function<Result<std::shared_ptr<storage::Logger>>(const storage::NearlogConfig&)>;

class RequestProcessor {
 public:
  virtual ~RequestProcessor() = default;
  // True when the rules send nothing anywhere.
  virtual bool Disabled() const = 0;
  // Drains the cloud pusher (when there is one) by the deadline.
  virtual Status Drain(std::chrono::steady_clock::time_point deadline) = 0;
  // Routes one batch of cloud events of a log group, in the order the appender took them.
  // Failures are logged on "nearlog", never returned.
  virtual void Process(std::vector<cloudsdk::logs::InputLogEvent> events, std::string_view logGroupName,
                       std::string_view componentType) = 0;
  // Asks the cloud pusher to send what it holds of a log group soon; never waits for it.
  virtual void SendSoon(std::string_view logGroupName, std::string_view componentType) = 0;
  // Applies a deployment's configuration: the tables and the cloud pusher. An error names what
  // keeps the upload off (until the next ReloadConfig); the tables are applied all the same.
  virtual Status ReloadConfig(const storage::NearlogConfig& config) = 0;
  // Whether records of the component at the level go to the log service now.
  virtual bool ToCloud(std::string_view componentType, logging::LogLevel level) const = 0;
  // Why no cloud pusher runs now (the maker's last error), if none does.
  virtual std::optional<Error> CloudError() const = 0;
};

std::shared_ptr<RequestProcessor> NewRequestProcessor(const storage::NearlogConfig& config, CloudPusherMaker makeCloud);

// The process's processor: the first call makes it (NewRequestProcessor), every later call gets
// the same one and its arguments are not used.
std::shared_ptr<RequestProcessor> Singleton(const storage::NearlogConfig& config, CloudPusherMaker makeCloud);

}  // namespace fg::logupload::processor
