/*
 * Pins down the text form of durations: formatting, parsing, the wording of parse errors, and a
 * round trip between the two. The tables include both ends of the 64-bit nanosecond range, where
 * sign and overflow handling matter most. Formatting gives one compact form, while parsing accepts
 * many spellings of the same value.
 */
#include "commons/duration.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Duration, FormatsInTheCompactForm) {
  // Below one second a single unit is used, with trailing zeros of the fraction dropped. From a
  // minute up the smaller units stay even when zero, so 24h becomes "24h0m0s", and hours do not
  // roll over into days. The minimum cannot be negated in 64 bits, because its magnitude is one
  // more than the maximum.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1us, "1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {3s, "3s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {24h, "24h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Duration, ParsesDurationTexts) {
  // Units may come in any order, and the micro sign is accepted as U+00B5 or as the Greek letter
  // U+03BC. Whole numbers need integer arithmetic: 2^53 + 1 does not fit a double exactly.
  // Fractions must not simply be cut: 0.3333333333333333333h is a hair under 20 minutes and would
  // come out 1 ns short.
  const std::pair<std::string, nanoseconds> cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1478s", 1478s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},
      {"12\xCE\xBCs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"24h", 24h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"-1.5h", -90min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), want.count()) << text;
  }
}

TEST(Duration, ErrorsNameTheText) {
  // A number ends at its second dot, so "1.1.1s" has no unit after "1.1". Quoted text is escaped,
  // both quotes and bytes outside ASCII. A value out of range counts as invalid: 3000000h is above
  // the limit of about 2562047h, and 9223372036854775808ns fits only with a minus sign.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(invalid duration "")"},
      {"3", R"(missing unit in duration "3")"},
      {"1h3", R"(missing unit in duration "1h3")"},
      {"1.1.1s", R"(missing unit in duration "1.1.1s")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".", R"(invalid duration ".")"},
      {"-.s", R"(invalid duration "-.s")"},
      {" 1s", R"(invalid duration " 1s")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"1S", R"(unknown unit "S" in duration "1S")"},
      {"1\xC2\xB5x", R"(unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"1\"s", R"(unknown unit "\"s" in duration "1\"s")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().Message(), want) << text;
  }
}

TEST(Duration, FormattedTextParsesBack) {
  const nanoseconds samples[] = {0ns, 1ns, 999ns, 1001us, 59s, 61s + 1ns, 25h + 1ms, -3h - 1us,
                                 nanoseconds(std::numeric_limits<int64_t>::max()),
                                 nanoseconds(std::numeric_limits<int64_t>::min())};
  // Compares values rather than spellings; 61 s plus 1 ns, for example, travels as
  // "1m1.000000001s".
  for (auto d : samples) EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d) << FormatDuration(d);
}

}  // namespace
}  // namespace fg::commons
