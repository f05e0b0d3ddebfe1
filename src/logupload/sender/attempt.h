#pragma once
// One merged upload on its way to the log service: the batch, how many of its sends failed and
// asked for another, and who to tell how it ended (every request merged into it).
//
// Texts about an attempt name its group, stream and event count, never its events: a batch may
// hold a mebibyte of records, and the pipeline's own log must not carry it again.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/logs/shapes.h"
#include "commons/error.h"
#include "logupload/storage/request.h"

namespace fg::logupload::sender {

// An attempt is sent at most this often (the first send and four retries).
inline constexpr int kMaxSends = 5;
// How often an ended attempt's error is said at most, per log group.
inline constexpr std::chrono::seconds kFailureReportWindow{60};

struct Attempt {
  std::shared_ptr<cloudsdk::logs::PutLogEventsInput> Request;
  int Count = 0;  // failed sends that asked for another
  std::vector<std::string> RequestIds;
  std::vector<storage::ResultQueue> doneChans;  // index for index with RequestIds; entries may be null

  // Ends the attempt: an error is logged at WARN on "nearlog" (its text only; once per
  // kFailureReportWindow and log group at most, the next one counting those left out); every merged
  // request is offered its LogResult without waiting (a missing or full queue drops it).
  void CompleteWithErr(const std::optional<Error>& err);
};

// Counts a failed send of a (Count + 1). At kMaxSends the attempt ends with "failed all retries
// for request, requestIds: %v, request: %v" around err; otherwise offer (which takes the attempt
// when it returns true) queues it for another send, and when it cannot, the attempt ends with
// "failed to retry attempt because retry channel is full, requestIds: %v, request: %v".
void PutAttemptToRetry(Attempt& a, const Error& err, const std::function<bool(Attempt&)>& offer);

// A batch in the few words log lines and errors give it: group, stream and event count.
std::string Summary(const cloudsdk::logs::PutLogEventsInput& in);
// Request ids as "[id id ...]", the first 8 only, then how many there are in all.
std::string IdsText(const std::vector<std::string>& ids);

}  // namespace fg::logupload::sender
