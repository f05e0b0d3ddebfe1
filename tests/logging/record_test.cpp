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
