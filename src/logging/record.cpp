#include <ctime>

#include "logging/internal.h"
#include "logging/logging.h"

namespace fg::logging {

namespace internal {

LocalTime ToLocalTime(int64_t unixMillis) {
  // Floor division so that instants before the epoch keep a millisecond part in 0..999.
  int64_t secs = unixMillis / 1000;
  int64_t ms = unixMillis % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  tm parts{};
  localtime_r(&t, &parts);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                   parts.tm_sec,         static_cast<int>(ms), parts.tm_gmtoff};
}

}  // namespace internal

LogRecordT CreateLogRecord(LogLevel level, std::string message, bool appendNewLine) {
  LogRecordT r;
  r.Severity = level;
  r.Message = std::move(message);
  r.Timestamp = NowMillis();
  r.AppendNewLine = appendNewLine;
  return r;
}

namespace {

void appendLogTime(std::string& out, int64_t unixMillis) {
  const internal::LocalTime t = internal::ToLocalTime(unixMillis);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
  out.append(buf, static_cast<size_t>(n));
  if (t.millis != 0) {
    char frac[4] = {static_cast<char>('0' + t.millis / 100), static_cast<char>('0' + t.millis / 10 % 10),
                    static_cast<char>('0' + t.millis % 10), 0};
    size_t len = 3;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    const long off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", t.offsetSeconds < 0 ? '-' : '+', off / 3600,
                      off / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogTime(int64_t unixMillis) {
  std::string out;
  appendLogTime(out, unixMillis);
  return out;
}

std::string FormatLogBytes(const LogRecordT& r) {
  const std::string_view level = LevelName(r.Severity);
  std::string out;
  // Longest time text ("2006-01-02T15:04:05.999-07:00") plus the five framing characters.
  out.reserve(29 + r.Message.size() + level.size() + 5 + (r.AppendNewLine ? 1 : 0));
  out.push_back('[');
  appendLogTime(out, r.Timestamp);
  out.append("][");
  out.append(level);
  out.append("]-");
  out.append(r.Message);
  if (r.AppendNewLine) out.push_back('\n');
  return out;
}

}  // namespace fg::logging
