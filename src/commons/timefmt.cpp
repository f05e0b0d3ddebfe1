#include "commons/timefmt.h"

#include <cstdint>

#include <fmt/format.h>

#include "commons/quote.h"

namespace fg::commons {

namespace {

using namespace std::chrono;

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned m, int64_t y) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// digits: fraction digits to show (0, 3 or 9); trim: drop trailing zeros (and the point).
std::string format(TimePoint t, seconds offset, int digits, bool trim) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + duration_cast<nanoseconds>(offset);
  auto secs = floor<seconds>(ns);
  auto frac = static_cast<uint64_t>((ns - secs).count());  // 0 .. 999999999
  auto days = floor<std::chrono::days>(secs);
  int64_t sod = (secs - days).count();
  int64_t y;
  unsigned m, d;
  civilFromDays(days.count(), y, m, d);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
  if (digits > 0) {
    std::string f = fmt::format("{:09}", frac).substr(0, static_cast<size_t>(digits));
    if (trim) {
      while (!f.empty() && f.back() == '0') f.pop_back();
    }
    if (!f.empty()) out.append(".").append(f);
  }
  int64_t off = offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

bool number(std::string_view s, size_t at, size_t len, unsigned lo, unsigned hi, unsigned& out) {
  out = 0;
  for (size_t i = at; i < at + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return out >= lo && out <= hi;
}

}  // namespace

std::string FormatRfc3339(TimePoint t, seconds utcOffset) { return format(t, utcOffset, 0, false); }
std::string FormatRfc3339Millis(TimePoint t, seconds utcOffset) { return format(t, utcOffset, 3, false); }
std::string FormatRfc3339MillisTrimmed(TimePoint t, seconds utcOffset) { return format(t, utcOffset, 3, true); }
std::string FormatRfc3339Nano(TimePoint t, seconds utcOffset) { return format(t, utcOffset, 9, true); }

Result<TimePoint> ParseRfc3339(std::string_view text) {
  auto bad = [&](std::string_view reason) {
    return Fail(Error::Format("parsing time {}: {}", QuoteCut(text, kMaxShownTimeText, "time"), reason));
  };
  std::string_view s = text;
  constexpr std::string_view kShape = "0000-00-00T00:00:00";
  if (s.size() < kShape.size()) return bad("too short for a date and time");
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return bad("not in the form YYYY-MM-DDThh:mm:ss");
  unsigned year, month, day, hour, minute, second;
  if (!number(s, 0, 4, 0, 9999, year)) return bad("bad year");
  if (!number(s, 5, 2, 1, 12, month)) return bad("month out of range");
  if (!number(s, 8, 2, 1, daysIn(month, year), day)) return bad("day out of range");
  if (!number(s, 11, 2, 0, 23, hour)) return bad("hour out of range");
  if (!number(s, 14, 2, 0, 59, minute)) return bad("minute out of range");
  if (!number(s, 17, 2, 0, 59, second)) return bad("second out of range");
  s.remove_prefix(kShape.size());

  int64_t nanos = 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int64_t scale = 100000000;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      nanos += (s[n] - '0') * scale;
      scale /= 10;
    }
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (s != "Z") {
    unsigned oh, om;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return bad("bad time zone");
    if (!number(s, 1, 2, 0, 23, oh) || !number(s, 4, 2, 0, 59, om)) return bad("time zone offset out of range");
    offset = (int64_t{oh} * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  int64_t secs = daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: roughly the years 1678 to 2261.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (secs < -kLimit || secs > kLimit) return bad("outside the range of the clock");
  return TimePoint(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace fg::commons
