#include <algorithm>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "logging/internal.h"
#include "logging/logging.h"

namespace fg::logging {

namespace internal {

namespace {

// Writes v as exactly n decimal digits at p.
void putDigits(char* p, int v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The local time of one whole second, with its text forms. Every thread keeps the second it
// converted last: records come in bursts within one second, and a conversion takes the C
// library's zone lock, which the request threads would otherwise all contend for.
struct SecondCache {
  int64_t second = 0;
  // The zone the second was converted in: a tzset() that changes the zone (tests do) must not
  // be answered from the cache.
  const char* zoneStd = nullptr;
  const char* zoneDst = nullptr;
  long zoneOffset = 0;
  bool valid = false;
  tm parts{};
  char dateTime[32] = {};  // "2006-01-02T15:04:05"
  uint8_t dateTimeLen = 0;
  char offset[8] = {};     // "Z" or "-07:00"
  uint8_t offsetLen = 0;
};

const SecondCache& secondOf(int64_t secs) {
  thread_local SecondCache c;
  const char* zoneStd = ::tzname[0];
  const char* zoneDst = ::tzname[1];
  const long zoneOffset = ::timezone;
  if (c.valid && c.second == secs && c.zoneStd == zoneStd && c.zoneDst == zoneDst && c.zoneOffset == zoneOffset)
    return c;
  const time_t t = static_cast<time_t>(secs);
  if (!localtime_r(&t, &c.parts)) c.parts = tm{};
  // localtime_r may have read the zone for the first time.
  c.zoneStd = ::tzname[0];
  c.zoneDst = ::tzname[1];
  c.zoneOffset = ::timezone;
  c.second = secs;
  c.valid = true;

  const tm& p = c.parts;
  const int year = p.tm_year + 1900;
  if (year < 0 || year > 9999) {
    // printf's "%04d" form, for years no log stamp has in practice.
    const auto r = fmt::format_to_n(c.dateTime, sizeof c.dateTime, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                                    p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
    c.dateTimeLen = static_cast<uint8_t>(std::min(r.size, sizeof c.dateTime));
  } else {
    char* d = c.dateTime;
    putDigits(d, year, 4);
    d[4] = '-';
    putDigits(d + 5, p.tm_mon + 1, 2);
    d[7] = '-';
    putDigits(d + 8, p.tm_mday, 2);
    d[10] = 'T';
    putDigits(d + 11, p.tm_hour, 2);
    d[13] = ':';
    putDigits(d + 14, p.tm_min, 2);
    d[16] = ':';
    putDigits(d + 17, p.tm_sec, 2);
    c.dateTimeLen = 19;
  }
  if (p.tm_gmtoff == 0) {
    c.offset[0] = 'Z';
    c.offsetLen = 1;
  } else {
    const long off = p.tm_gmtoff < 0 ? -p.tm_gmtoff : p.tm_gmtoff;
    c.offset[0] = p.tm_gmtoff < 0 ? '-' : '+';
    putDigits(c.offset + 1, static_cast<int>(off / 3600 % 100), 2);
    c.offset[3] = ':';
    putDigits(c.offset + 4, static_cast<int>(off / 60 % 60), 2);
    c.offsetLen = 6;
  }
  return c;
}

// Floor division, so that instants before the epoch keep a millisecond part in 0..999.
void splitMillis(int64_t unixMillis, int64_t& secs, int& ms) {
  secs = unixMillis / 1000;
  int64_t rest = unixMillis % 1000;
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  ms = static_cast<int>(rest);
}

}  // namespace

LocalTime ToLocalTime(int64_t unixMillis) {
  int64_t secs = 0;
  int ms = 0;
  splitMillis(unixMillis, secs, ms);
  const tm& parts = secondOf(secs).parts;
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                   parts.tm_sec,         ms,                  parts.tm_gmtoff};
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
  int64_t secs = 0;
  int ms = 0;
  internal::splitMillis(unixMillis, secs, ms);
  const internal::SecondCache& c = internal::secondOf(secs);
  // Only the fraction differs between the records of one second.
  char buf[sizeof c.dateTime + 4 + sizeof c.offset];
  std::memcpy(buf, c.dateTime, c.dateTimeLen);
  size_t n = c.dateTimeLen;
  if (ms != 0) {
    char frac[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10)};
    size_t len = 3;
    while (frac[len - 1] == '0') --len;
    buf[n++] = '.';
    for (size_t i = 0; i < len; ++i) buf[n++] = frac[i];
  }
  std::memcpy(buf + n, c.offset, c.offsetLen);
  n += c.offsetLen;
  out.append(buf, n);
}

}  // namespace

std::string FormatLogTime(int64_t unixMillis) {
  std::string out;
  appendLogTime(out, unixMillis);
  return out;
}

void AppendLogBytes(std::string& out, const LogRecordT& r) {
  const std::string_view level = LevelName(r.Severity);
  out.push_back('[');
  appendLogTime(out, r.Timestamp);
  out.append("][");
  out.append(level);
  out.append("]-");
  out.append(r.Message);
  if (r.AppendNewLine) out.push_back('\n');
}

size_t MaxLogBytesSize(const LogRecordT& r) {
  // Longest time text ("2006-01-02T15:04:05.999-07:00") plus the five framing characters.
  return 29 + 5 + LevelName(r.Severity).size() + r.Message.size() + (r.AppendNewLine ? 1 : 0);
}

std::string FormatLogBytes(const LogRecordT& r) {
  std::string out;
  out.reserve(MaxLogBytesSize(r));
  AppendLogBytes(out, r);
  return out;
}

}  // namespace fg::logging
