#pragma once
// The batch buffer of one internal appender: the cloud texts of the batch being gathered, with
// what decides when it is handed off. A batch is handed off before a record that would take it
// past the log service's limits (10000 events; 1048576 bytes counting each event's text as the
// service will receive it, plus 26) or more than 24 hours past its first record, and, on the
// flush timer, once it has been gathering for 5 s. Used under its appender's buffer lock.
//
// The texts lie one after another in one string, each with its end and its time: adding a record
// costs the thread that logs it a copy and no allocation, and the events the log service takes
// are made from them by whoever takes the batch, off that thread. A taken batch's memory can
// come back for a later one, so a busy appender reuses two strings instead of faulting in new
// pages for each batch.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/logs/shapes.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::logupload::appender {

inline constexpr size_t kMaxBufferSize = 10000;
inline constexpr int64_t kBatchSpanMillis = 86400000;  // 24 h
inline constexpr auto kStaleAfter = std::chrono::seconds(5);

// A batch's texts: valid UTF-8, each no longer than the service takes.
class BufferedTexts {
 public:
  size_t Len() const { return marks_.size(); }
  bool Empty() const { return marks_.empty(); }
  size_t Capacity() const { return text_.capacity(); }
  // The events the log service takes, in the order the texts came.
  std::vector<cloudsdk::logs::InputLogEvent> Events() const;
  // Empties it, keeping its memory when it is small.
  void Clear();

 private:
  friend class NearlogClientBuffer;
  struct Mark {
    size_t end;
    int64_t timestamp;
  };
  std::string text_;
  std::vector<Mark> marks_;
};

class NearlogClientBuffer {
 public:
  // nowMillis: the wall clock, for the span of a batch whose first record is still to come.
  NearlogClientBuffer(size_t capacity, int64_t nowMillis);

  // What a text counts against the batch's byte limit: its size and the service's 26 bytes.
  static size_t CountedSize(std::string_view text);

  // Whether the buffered texts must be handed off before this one (made by CloudText) is added;
  // without one, the flush timer's question. now is the steady time the stale timer runs on.
  bool ShouldSend(std::optional<std::string_view> text, int64_t timestampMillis, commons::SteadyTime now);
  // "buffer is already at its max capacity: <n>" when full; the text is then not kept.
  Status Append(std::string_view text, int64_t timestampMillis);
  // Takes the buffered texts, leaving the buffer empty (the 24 h mark stays as it was); the
  // next batch is gathered in reuse's memory (a batch taken before, its events made).
  BufferedTexts Take(BufferedTexts reuse = {});
  // Whether the last Take was of a batch gone stale: the appender is quiet, and the memory a
  // burst left it is not worth keeping.
  bool Quiet() const { return quiet_; }
  // Whether the stale timer last fired on an empty buffer, with nothing added since.
  bool Idle() const { return idle_; }

  size_t Len() const { return texts_.Len(); }
  size_t CountedBytes() const { return counted_; }

 private:
  const size_t capacity_;
  int64_t oldestTimestampPlus24Hours_;
  size_t counted_ = 0;
  BufferedTexts texts_;
  std::optional<commons::SteadyTime> staleAt_;  // the stale timer, from the first ShouldSend
  bool wentStale_ = false;                      // the stale timer fired since the last Take
  bool quiet_ = false;                          // the last Take was the stale timer's
  bool idle_ = false;
};

// "buffer size can not be larger than 10000" above kMaxBufferSize.
Result<NearlogClientBuffer> NewNearlogClientBuffer(size_t size, int64_t nowMillis);

// The text the log service gets of a record's formatted text: text itself when it is valid
// UTF-8 and no longer than the service takes, else made valid and cut, in fixed.
std::string_view CloudText(std::string_view text, std::string& fixed);

}  // namespace fg::logupload::appender
