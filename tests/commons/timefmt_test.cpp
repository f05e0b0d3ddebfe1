#include "commons/timefmt.h"

#include <string>

#include <gtest/gtest.h>

#include "support/peer_text.h"

namespace fg::commons {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TimePoint at(int y, unsigned m, unsigned d, hours h, minutes mi, seconds s, nanoseconds ns = 0ns) {
  sys_days date = year(y) / month(m) / day(d);
  return TimePoint(duration_cast<system_clock::duration>(date.time_since_epoch() + h + mi + s + ns));
}

TEST(Rfc3339, FormatsWithMillisecondsFixedAndTrimmed) {
  struct Case {
    TimePoint t;
    seconds offset;
    std::string fixed, trimmed, plain;
  };
  const Case cases[] = {
      {at(2021, 3, 4, 5h, 6min, 7s, 89ms), 0s, "2021-03-04T05:06:07.089Z", "2021-03-04T05:06:07.089Z",
       "2021-03-04T05:06:07Z"},
      {at(2021, 3, 4, 5h, 6min, 7s, 80ms), 0s, "2021-03-04T05:06:07.080Z", "2021-03-04T05:06:07.08Z",
       "2021-03-04T05:06:07Z"},
      {at(2021, 3, 4, 5h, 6min, 7s), 0s, "2021-03-04T05:06:07.000Z", "2021-03-04T05:06:07Z", "2021-03-04T05:06:07Z"},
      // Digits past the millisecond are cut, not rounded.
      {at(2021, 3, 4, 5h, 6min, 7s, 999999999ns), 0s, "2021-03-04T05:06:07.999Z", "2021-03-04T05:06:07.999Z",
       "2021-03-04T05:06:07Z"},
      {at(2021, 3, 4, 5h, 6min, 7s, 89ms), 3600s, "2021-03-04T06:06:07.089+01:00", "2021-03-04T06:06:07.089+01:00",
       "2021-03-04T06:06:07+01:00"},
      {at(2021, 3, 4, 2h, 0min, 0s, 500ms), -(5h + 30min), "2021-03-03T20:30:00.500-05:30",
       "2021-03-03T20:30:00.5-05:30", "2021-03-03T20:30:00-05:30"},
      {at(1969, 12, 31, 23h, 59min, 59s, 500ms), 0s, "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59Z"},
      {at(2024, 2, 29, 23h, 59min, 59s, 1ms), 0s, "2024-02-29T23:59:59.001Z", "2024-02-29T23:59:59.001Z",
       "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRfc3339Millis(c.t, c.offset), c.fixed);
    EXPECT_EQ(FormatRfc3339MillisTrimmed(c.t, c.offset), c.trimmed);
    EXPECT_EQ(FormatRfc3339(c.t, c.offset), c.plain);
  }
  EXPECT_EQ(FormatRfc3339Nano(at(2021, 3, 4, 5h, 6min, 7s, 1ns)), "2021-03-04T05:06:07.000000001Z");
  EXPECT_EQ(FormatRfc3339Nano(at(2021, 3, 4, 5h, 6min, 7s, 120ms)), "2021-03-04T05:06:07.12Z");
}

TEST(Rfc3339, Parses) {
  const std::pair<std::string, TimePoint> cases[] = {
      {"2021-03-04T05:06:07Z", at(2021, 3, 4, 5h, 6min, 7s)},
      {"2021-03-04T05:06:07.089Z", at(2021, 3, 4, 5h, 6min, 7s, 89ms)},
      {"2021-03-04T05:06:07.5Z", at(2021, 3, 4, 5h, 6min, 7s, 500ms)},
      {"2021-03-04T05:06:07.123456789Z", at(2021, 3, 4, 5h, 6min, 7s, 123456789ns)},
      {"2021-03-04T05:06:07.1234567891234Z", at(2021, 3, 4, 5h, 6min, 7s, 123456789ns)},
      {"2021-03-04T06:06:07.089+01:00", at(2021, 3, 4, 5h, 6min, 7s, 89ms)},
      {"2021-03-03T20:30:00-05:30", at(2021, 3, 4, 2h, 0min, 0s)},
      {"2020-02-29T00:00:00Z", at(2020, 2, 29, 0h, 0min, 0s)},
      {"1970-01-01T00:00:00+00:00", TimePoint()},
  };
  for (const auto& [text, want] : cases) {
    auto t = ParseRfc3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().Message();
    EXPECT_EQ(*t, want) << text;
  }
}

TEST(Rfc3339, RefusesOtherForms) {
  const std::string bad[] = {
      "",
      "2021-03-04",
      "2021-03-04T05:06:07",        // no zone
      "2021-03-04t05:06:07Z",       // lower-case T
      "2021-03-04 05:06:07Z",
      "2021-03-04T05:06:07z",
      "2021-03-04T05:06:07+0100",
      "2021-03-04T05:06:07+01",
      "2021-03-04T05:06:07.Z",      // a point without digits
      "2021-03-04T05:06:07Z ",
      "2021-13-04T05:06:07Z",
      "2021-02-29T05:06:07Z",       // not a leap year
      "2021-04-31T05:06:07Z",
      "2021-03-04T24:00:00Z",
      "2021-03-04T05:60:07Z",
      "2021-03-04T05:06:60Z",
      "2021-03-04T05:06:07+24:00",
      "2021-3-04T05:06:07Z",
      "+021-03-04T05:06:07Z",
  };
  for (const auto& text : bad) {
    auto t = ParseRfc3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_TRUE(t.error().Message().starts_with("parsing time \"" + text + "\": ")) << t.error().Message();
  }
}

// A time text often comes from another party: its error shows it escaped and cut, so that it holds
// no raw control byte nor invalid UTF-8, and stays short however long the text is.
TEST(Rfc3339, TheErrorShowsAHostileTextEscapedAndCut) {
  for (const auto& h : testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    auto t = ParseRfc3339(h.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().Message().starts_with("parsing time \"")) << t.error().Message().substr(0, 100);
    EXPECT_EQ(testing::ErrorTextFault(t.error(), 2 * kMaxShownTimeText, h.text), "");
  }
  EXPECT_EQ(ParseRfc3339("a\"b\r\n").error().Message(),
            "parsing time \"a\\\"b\\r\\n\": too short for a date and time");
  EXPECT_EQ(ParseRfc3339(std::string(300, 'x')).error().Message(),
            "parsing time \"" + std::string(256, 'x') +
                "\\n[time cut at 256 bytes]\": not in the form YYYY-MM-DDThh:mm:ss");
}

TEST(Rfc3339, FormattedTimesParseBack) {
  const TimePoint samples[] = {at(2021, 3, 4, 5h, 6min, 7s, 123456789ns), at(1999, 12, 31, 23h, 59min, 59s),
                               at(1970, 1, 1, 0h, 0min, 0s, 1ns), at(2100, 1, 1, 12h, 0min, 0s, 10ms)};
  for (auto t : samples) {
    EXPECT_EQ(ParseRfc3339(FormatRfc3339Nano(t)).value(), t);
    EXPECT_EQ(ParseRfc3339(FormatRfc3339Nano(t, 7200s)).value(), t);
  }
}

}  // namespace
}  // namespace fg::commons
