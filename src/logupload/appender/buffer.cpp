#include "logupload/appender/buffer.h"

#include <algorithm>

#include <fmt/core.h>

#include "logupload/processor/processor.h"

namespace fg::logupload::appender {

size_t CountedSize(const cloudsdk::logs::InputLogEvent& event) {
  const size_t text = event.Message ? event.Message->size() : 0;
  return std::min(text, processor::kMaxEventBytes) + processor::kEventOverheadBytes;
}

NearlogClientBuffer::NearlogClientBuffer(size_t capacity, int64_t nowMillis)
    : capacity_(capacity), oldestTimestampPlus24Hours_(nowMillis + kBatchSpanMillis) {}

Result<NearlogClientBuffer> NewNearlogClientBuffer(size_t size, int64_t nowMillis) {
  if (size > kMaxBufferSize) return Fail(fmt::format("buffer size can not be larger than {}", kMaxBufferSize));
  return NearlogClientBuffer(size, nowMillis);
}

bool NearlogClientBuffer::ShouldSend(const cloudsdk::logs::InputLogEvent* event, commons::SteadyTime now) {
  if (!staleAt_) staleAt_ = now + kStaleAfter;
  if (now >= *staleAt_) {
    staleAt_ = now + kStaleAfter;
    return !events_.empty();
  }
  if (!event) return false;
  if (event->Timestamp.value_or(0) > oldestTimestampPlus24Hours_) return !events_.empty();
  return counted_ + CountedSize(*event) > processor::kMaxRequestBytes || events_.size() >= capacity_;
}

Status NearlogClientBuffer::AppendEvent(cloudsdk::logs::InputLogEvent event) {
  if (events_.size() >= capacity_) return Fail(fmt::format("buffer is already at its max capacity: {}", capacity_));
  if (events_.empty()) oldestTimestampPlus24Hours_ = event.Timestamp.value_or(0) + kBatchSpanMillis;
  counted_ += CountedSize(event);
  events_.push_back(std::move(event));
  return Ok();
}

std::vector<cloudsdk::logs::InputLogEvent> NearlogClientBuffer::TakeEvents() {
  std::vector<cloudsdk::logs::InputLogEvent> out;
  out.swap(events_);
  counted_ = 0;
  return out;
}

}  // namespace fg::logupload::appender
