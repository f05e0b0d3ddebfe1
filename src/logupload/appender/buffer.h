#pragma once
// The batch buffer of one internal appender: the cloud events of the batch being gathered, with
// what decides when it is handed off. A batch is handed off before a record that would take it
// past the log service's limits (10000 events; 1048576 bytes counting each event's text as the
// service will receive it, plus 26) or more than 24 hours past its first record, and, on the
// flush timer, once it has been gathering for 5 s. Used under its appender's buffer lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "cloudsdk/logs/shapes.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::logupload::appender {

inline constexpr size_t kMaxBufferSize = 10000;
inline constexpr int64_t kBatchSpanMillis = 86400000;  // 24 h
inline constexpr auto kStaleAfter = std::chrono::seconds(5);

// What an event counts against the batch's byte limit: its text as the service will take it
// (valid UTF-8, cut to the longest message the service takes) and the service's 26 bytes.
size_t CountedSize(const cloudsdk::logs::InputLogEvent& event);

class NearlogClientBuffer {
 public:
  // nowMillis: the wall clock, for the span of a batch whose first record is still to come.
  NearlogClientBuffer(size_t capacity, int64_t nowMillis);

  // Whether the buffered events must be handed off before this one is added (none: the flush
  // timer's question). now is the steady time the stale timer runs on.
  bool ShouldSend(const cloudsdk::logs::InputLogEvent* event, commons::SteadyTime now);
  // "buffer is already at its max capacity: <n>" when full; the event is then not kept.
  Status AppendEvent(cloudsdk::logs::InputLogEvent event);
  // Takes the buffered events, leaving the buffer empty (the 24 h mark stays as it was).
  std::vector<cloudsdk::logs::InputLogEvent> TakeEvents();

  size_t Len() const { return events_.size(); }
  size_t CountedBytes() const { return counted_; }

 private:
  const size_t capacity_;
  int64_t oldestTimestampPlus24Hours_;
  size_t counted_ = 0;
  std::vector<cloudsdk::logs::InputLogEvent> events_;
  std::optional<commons::SteadyTime> staleAt_;  // the stale timer, from the first ShouldSend
};

// "buffer size can not be larger than 10000" above kMaxBufferSize.
Result<NearlogClientBuffer> NewNearlogClientBuffer(size_t size, int64_t nowMillis);

}  // namespace fg::logupload::appender
