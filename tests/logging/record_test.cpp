#include <time.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "logging/test_env.h"

namespace fg::logging {
namespace {

using test::ScopedEnv;

constexpr int64_t kAt = 1614834367089;  // 2021-03-04T05:06:07.089Z

TEST(Record, LogTimeIsLocalRfc3339WithTrimmedMilliseconds) {
  struct Case {
    const char* tz;
    int64_t millis;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", kAt, "2021-03-04T05:06:07.089Z"},
      {"XST-1", kAt, "2021-03-04T06:06:07.089+01:00"},
      {"XST+5:30", kAt, "2021-03-03T23:36:07.089-05:30"},
      {"XST-1", kAt - 89, "2021-03-04T06:06:07+01:00"},
      {"XST-1", kAt - 9, "2021-03-04T06:06:07.08+01:00"},
      {"XST-1", kAt + 11, "2021-03-04T06:06:07.1+01:00"},
      {"XST-1", kAt + 31, "2021-03-04T06:06:07.12+01:00"},
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
      {"UTC0", -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(FormatLogTime(c.millis), c.want) << c.tz << " " << c.millis;
  }
}

// The time text as the C library gives it, each part converted afresh.
std::string referenceLogTime(int64_t millis) {
  int64_t secs = millis / 1000, ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  tm p{};
  localtime_r(&t, &p);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                        p.tm_hour, p.tm_min, p.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (ms != 0) {
    n = std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(ms));
    std::string frac(buf, static_cast<size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (p.tm_gmtoff == 0) return out + "Z";
  const long off = p.tm_gmtoff < 0 ? -p.tm_gmtoff : p.tm_gmtoff;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", p.tm_gmtoff < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + std::string(buf, static_cast<size_t>(n));
}

// The date, time and offset of a second are worked out once per thread and second: stamps
// walking across second boundaries, a change of the zone's offset and a change of the zone
// itself within one second all give the text the C library gives.
TEST(Record, LogTimeAcrossSecondsAndOffsetChangesIsTheLibrarysOwn) {
  constexpr int64_t kSpringForward = 1616893200000;  // 2021-03-28T01:00:00Z: CET becomes CEST
  struct Case {
    const char* tz;
    int64_t from;
  };
  const Case cases[] = {
      {"XST-1", kAt - 1500},
      {"XST+5:30", kAt - 1500},
      {"UTC0", -1500},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSpringForward - 1500},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    // Every case begins with the second the previous one, in another zone, ended with.
    ASSERT_EQ(FormatLogTime(kAt), referenceLogTime(kAt)) << c.tz;
    for (int64_t at = c.from; at < c.from + 3000; at += 7) {
      ASSERT_EQ(FormatLogTime(at), referenceLogTime(at)) << c.tz << " " << at;
      ASSERT_EQ(FormatLogTime(at - at % 1000), referenceLogTime(at - at % 1000)) << c.tz << " " << at;
    }
    ASSERT_EQ(FormatLogTime(kAt), referenceLogTime(kAt)) << c.tz;
  }
  ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatLogTime(kSpringForward - 1), "2021-03-28T01:59:59.999+01:00");
  EXPECT_EQ(FormatLogTime(kSpringForward), "2021-03-28T03:00:00+02:00");
}

TEST(Record, TextFormFramesTimeLevelAndMessage) {
  ScopedEnv tz("TZ", "XST-1");
  struct Case {
    LogRecordT record;
    std::string want;
  };
  const Case cases[] = {
      {{LogLevel::Info, "Starting file sync.\t{\"k\": 1}\n", kAt, false},
       "[2021-03-04T06:06:07.089+01:00][INFO]-Starting file sync.\t{\"k\": 1}\n"},
      {{LogLevel::Warn, "from a function", kAt - 89, true}, "[2021-03-04T06:06:07+01:00][WARN]-from a function\n"},
      {{LogLevel::NotSet, "", kAt, false}, "[2021-03-04T06:06:07.089+01:00][NOTSET]-"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogBytes(c.record), c.want);
}

TEST(Record, CreateLogRecordStampsTheCurrentTime) {
  NowMillisFn old = SetNowMillis([] { return kAt; });
  const LogRecordT r = CreateLogRecord(LogLevel::Error, "text", true);
  SetNowMillis(std::move(old));
  EXPECT_EQ(r.Severity, LogLevel::Error);
  EXPECT_EQ(r.Message, "text");
  EXPECT_EQ(r.Timestamp, kAt);
  EXPECT_TRUE(r.AppendNewLine);

  // With the wall clock back, stamps are within the test's own bounds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const LogRecordT now = CreateLogRecord(LogLevel::Info, "", false);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now.Timestamp, before);
  EXPECT_LE(now.Timestamp, after);
}

}  // namespace
}  // namespace fg::logging
