#pragma once
// Packing a cloud log group's requests into uploads: the log service takes at most 1 MiB
// (counting 26 bytes per event beside its message) and 10,000 events per upload, in time order,
// all on one stream. A Batch collects requests in arrival order until the next one would break
// a limit or belongs to another stream (the stream's name changes at UTC midnight: a day's
// records never go to the next day's stream); Merge then interleaves their events by time into
// one upload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commons/error.h"
#include "logupload/sender/attempt.h"
#include "logupload/storage/request.h"

namespace fg::logupload::batching {

inline constexpr int64_t kMaxBatchBytes = 1048576;
inline constexpr std::size_t kMaxBatchEvents = 10000;
inline constexpr int64_t kEventOverhead = 26;

// One request of the group, already named (group and stream).
struct ToBeMerged {
  storage::Request Request;
  int64_t logEventsSize = 0;  // the events' message bytes plus 26 each
  storage::ResultQueue Done;
  std::size_t toMergeLogEventIndex = 0;

  std::size_t EventCount() const;
  const std::string& StreamName() const;
};

ToBeMerged NewToBeMergedRequest(storage::Request request, storage::ResultQueue done);

class Batch {
 public:
  Batch();

  // Takes r when it fits: an empty batch takes any request with events; a batch with requests
  // takes one of the same stream while the totals stay within the limits. False: r was not
  // taken (the batch is done; r opens the next one). A request without events is refused with
  // an error and is never taken.
  Result<bool> Add(ToBeMerged& r);

  // Takes every request of other when all of them fit (same stream, within the limits), in
  // their order, leaving other empty; otherwise changes neither and returns false.
  bool Absorb(Batch& other);

  bool Empty() const { return requests_.empty(); }
  std::size_t RequestCount() const { return requests_.size(); }
  std::size_t EventCount() const { return events_; }
  int64_t Size() const { return size_; }

  // The upload: one request passes as it is; several are merged by time (a min-heap over each
  // request's next event, ties in no particular order), their ids and result queues in the
  // order their last events went in, and the merged events moved out of the requests. The
  // batch is left empty.
  sender::Attempt Merge();

  // The requests, unmerged, for those that will not be sent; the batch is left empty.
  std::vector<ToBeMerged> Take();

 private:
  std::vector<ToBeMerged> requests_;
  std::size_t events_ = 0;
  int64_t size_ = 0;
};

}  // namespace fg::logupload::batching
