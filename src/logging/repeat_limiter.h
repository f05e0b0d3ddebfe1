#pragma once
// A limiter for log lines that a caller can repeat at will (a refused or broken connection, a
// bad frame): a flood of the same line must not rotate the log history away. Within each window
// the first `burst` lines pass; the rest are counted, and the next line that passes carries the
// count as the field `suppressed`. LogLimited writes a line through a limiter.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "logging/logging.h"

namespace fg::logging {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatLimiter(std::size_t burst = 10, Clock::duration window = std::chrono::seconds(10))
      : burst_(burst), window_(window) {}

  // Nothing when this line is to be dropped; otherwise the number of lines dropped since the
  // last one that passed (0 for none).
  std::optional<uint64_t> Admit(Clock::time_point now = Clock::now());
  // Lines dropped so far, in all.
  uint64_t Suppressed() const;

 private:
  const std::size_t burst_;
  const Clock::duration window_;
  mutable std::mutex mu_;
  Clock::time_point windowStart_{};
  std::size_t passed_ = 0;
  uint64_t pending_ = 0;  // dropped since the last line that passed
  uint64_t total_ = 0;
};

// Writes the line with its fields and `suppressed` unless the limiter holds it back. A level the
// logger leaves out neither writes nor counts.
template <class... F>
void LogLimited(Logger& log, RepeatLimiter& limiter, LogLevel level, std::string_view message, const F&... fields) {
  if (!log.Enabled(level)) return;
  const auto dropped = limiter.Admit();
  if (!dropped) return;
  const Field all[] = {fields..., Uint("suppressed", *dropped)};
  log.LogFields(level, message, all);
}

// As LogLimited for a line whose text is formatted ("{}" placeholders): the text is kept as the
// format gives it, followed by `suppressed`; a line held back is not formatted at all.
template <class... A>
void LogLimitedText(Logger& log, RepeatLimiter& limiter, LogLevel level, fmt::format_string<A...> format, A&&... args) {
  if (!log.Enabled(level)) return;
  const auto dropped = limiter.Admit();
  if (!dropped) return;
  const Field count[] = {Uint("suppressed", *dropped)};
  log.LogFields(level, detail::FormatSafely(format, fmt::make_format_args(args...)), count);
}

}  // namespace fg::logging
