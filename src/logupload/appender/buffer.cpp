/*
 * Gathers a batch of log texts in one string, with an end offset and a time for each, and decides
 * when the batch has to go. ShouldSend must be asked before Append, since Append checks only the
 * number of records and not the byte or time limits. Take moves the batch out and starts the next
 * one in memory handed back to it, and Events later cuts the string into the service's events.
 */
#include "logupload/appender/buffer.h"

#include <algorithm>

#include <fmt/core.h>

#include "commons/utf8.h"
#include "logupload/processor/processor.h"

namespace fg::logupload::appender {

namespace {

// What a cleared batch keeps of its memory: enough for a quiet appender's batches (a busy one's
// next batch gathers in the memory of one taken before).
constexpr size_t kKeptTextBytes = size_t{16} << 10;
constexpr size_t kKeptMarks = 256;

}  // namespace

std::vector<cloudsdk::logs::InputLogEvent> BufferedTexts::Events() const {
  std::vector<cloudsdk::logs::InputLogEvent> out;
  out.reserve(marks_.size());
  size_t begin = 0;
  for (const Mark& m : marks_) {
    cloudsdk::logs::InputLogEvent e;
    // A text runs from the previous mark's end to its own: ends 3 and 8 give bytes 0 to 2 and 3 to
    // 7.
    e.Message = text_.substr(begin, m.end - begin);
    e.Timestamp = m.timestamp;
    out.push_back(std::move(e));
    begin = m.end;
  }
  return out;
}

void BufferedTexts::Clear() {
  text_.clear();
  marks_.clear();
  // clear() keeps the capacity, so swapping with an empty string is what frees a large one.
  if (text_.capacity() > kKeptTextBytes) std::string().swap(text_);
  if (marks_.capacity() > kKeptMarks) std::vector<Mark>().swap(marks_);
}

NearlogClientBuffer::NearlogClientBuffer(size_t capacity, int64_t nowMillis)
    : capacity_(capacity), oldestTimestampPlus24Hours_(nowMillis + kBatchSpanMillis) {}

Result<NearlogClientBuffer> NewNearlogClientBuffer(size_t size, int64_t nowMillis) {
  if (size > kMaxBufferSize) return Fail(fmt::format("buffer size can not be larger than {}", kMaxBufferSize));
  return NearlogClientBuffer(size, nowMillis);
}

size_t NearlogClientBuffer::CountedSize(std::string_view text) {
  // A text over the message limit counts as if already cut to it.
  return std::min(text.size(), processor::kMaxEventMessageBytes) + processor::kEventOverheadBytes;
}

bool NearlogClientBuffer::ShouldSend(std::optional<std::string_view> text, int64_t timestampMillis,
                                     commons::SteadyTime now) {
  if (!staleAt_) staleAt_ = now + kStaleAfter;
  if (now >= *staleAt_) {
    // The next period counts from now, not from the time that was due, so a late call does not
    // fire twice.
    staleAt_ = now + kStaleAfter;
    if (texts_.Empty()) {
      // Nothing came for a whole stale period: the memory a burst left is let go.
      texts_.Clear();
      idle_ = true;
      return false;
    }
    wentStale_ = true;
    return true;
  }
  if (!text) return false;
  // An empty buffer may still carry the mark of an earlier batch, so it has nothing to send;
  // Append sets the mark anew.
  if (timestampMillis > oldestTimestampPlus24Hours_) return !texts_.Empty();
  return counted_ + CountedSize(*text) > processor::kMaxRequestBytes || texts_.Len() >= capacity_;
}

Status NearlogClientBuffer::Append(std::string_view text, int64_t timestampMillis) {
  if (texts_.Len() >= capacity_) return Fail(fmt::format("buffer is already at its max capacity: {}", capacity_));
  // Has to run before the push below, as only an empty buffer shows that this is the batch's first
  // record.
  if (texts_.Empty()) oldestTimestampPlus24Hours_ = timestampMillis + kBatchSpanMillis;
  idle_ = false;
  counted_ += CountedSize(text);
  texts_.text_.append(text);
  texts_.marks_.push_back({texts_.text_.size(), timestampMillis});
  return Ok();
}

BufferedTexts NearlogClientBuffer::Take(BufferedTexts reuse) {
  BufferedTexts out = std::move(texts_);
  texts_ = std::move(reuse);
  quiet_ = wentStale_;
  wentStale_ = false;
  // The memory handed in may still hold an older batch's texts; left there, they would be sent
  // again.
  texts_.text_.clear();
  texts_.marks_.clear();
  if (quiet_) texts_.Clear();
  counted_ = 0;
  return out;
}

std::string_view CloudText(std::string_view text, std::string& fixed) {
  if (text.size() <= processor::kMaxEventMessageBytes && commons::utf8::Valid(text)) return text;
  fixed = commons::utf8::ToValid(std::string(text));
  // The cut follows the repair, so the limit holds for the text as it will be sent. The returned
  // view points into fixed, which must outlive it unchanged.
  processor::TruncateMessage(fixed);
  return fixed;
}

}  // namespace fg::logupload::appender
