#pragma once
// RFC 3339 date-time texts: "2021-03-04T05:06:07Z", "2021-03-04T05:06:07.089Z",
// "2021-03-04T06:06:07.089+01:00".
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::commons {

using TimePoint = std::chrono::system_clock::time_point;

// Seconds only. The zone is "Z" when utcOffset is zero, else "+hh:mm" / "-hh:mm", with the
// time shown in that zone.
std::string FormatRfc3339(TimePoint t, std::chrono::seconds utcOffset = std::chrono::seconds(0));
// Always three fraction digits: "2021-03-04T05:06:07.080Z".
std::string FormatRfc3339Millis(TimePoint t, std::chrono::seconds utcOffset = std::chrono::seconds(0));
// Milliseconds with trailing zeros removed and no point when they are all zero:
// "2021-03-04T05:06:07.08Z", "2021-03-04T05:06:07Z".
std::string FormatRfc3339MillisTrimmed(TimePoint t, std::chrono::seconds utcOffset = std::chrono::seconds(0));
// Up to nine fraction digits, trimmed the same way.
std::string FormatRfc3339Nano(TimePoint t, std::chrono::seconds utcOffset = std::chrono::seconds(0));

// "YYYY-MM-DDThh:mm:ss", an optional fraction (a point and one or more digits; digits past the
// ninth are ignored), then "Z" or "+hh:mm"/"-hh:mm". Fields are range-checked (day against
// the month, leap years included). Errors read: parsing time "<text>": <reason>, the text
// escaped and cut as commons::QuoteCut does at kMaxShownTimeText bytes: it often comes from
// another party, and no time is near that long.
inline constexpr std::size_t kMaxShownTimeText = 256;
Result<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace fg::commons
