/*
 * Pins down how text becomes an integer: which spellings are accepted, where each width ends, and
 * whether a refusal counts as bad syntax or as out of range. Most tests are tables run through one
 * loop, which compares the value on success and the error's kind on failure. The signed and
 * unsigned parsers are called with explicit bases and bit sizes, while ParseInteger takes its
 * limits from the result type. Error texts are compared literally, so a change of wording there
 * fails a test.
 */
#include "commons/parse_int.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

// The outcome of one parse: the value, or the kind of the failure.
struct Want {
  // Empty means that the parse must fail, and only then is kind looked at.
  std::optional<int64_t> value;
  ErrorKind kind{};
};
constexpr ErrorKind kSyntax = kErrSyntax;
constexpr ErrorKind kRange = kErrRange;

Want ok(int64_t v) { return {v, {}}; }
Want bad(ErrorKind k) { return {std::nullopt, k}; }

// With the default base, leading zeros do not mean octal: "007" is 7. One sign is allowed, and
// blanks are refused rather than trimmed.
TEST(ParseInt, DecimalSignsZerosAndBlanks) {
  struct Case {
    std::string text;
    Want want;
  } cases[] = {
      {"0", ok(0)},
      {"42", ok(42)},
      {"+7", ok(7)},
      {"-3", ok(-3)},
      {"-0", ok(0)},
      {"007", ok(7)},
      {"-007", ok(-7)},
      {"", bad(kSyntax)},
      {"+", bad(kSyntax)},
      {"-", bad(kSyntax)},
      {"--5", bad(kSyntax)},
      {"+-5", bad(kSyntax)},
      {" 42", bad(kSyntax)},
      {"42 ", bad(kSyntax)},
      {"42\n", bad(kSyntax)},
      {"4 2", bad(kSyntax)},
      {"1_000", bad(kSyntax)},  // "_" only with base 0
      {"0x10", bad(kSyntax)},
      {"1.0", bad(kSyntax)},
      {"1e3", bad(kSyntax)},
      {"abc", bad(kSyntax)},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text);
    if (c.want.value) {
      // ASSERT leaves the test at once, so the value below is not read from a failed parse.
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().Is(c.want.kind)) << c.text << ": " << got.error().Message();
      // The error carries the input unchanged, so for "42\n" the payload still ends in the line
      // feed.
      EXPECT_EQ(got.error().Payload(c.want.kind), c.text);
    }
  }
}

// A signed width of b bits runs from -2^(b-1) to 2^(b-1)-1, so 8 bits hold -128 to 127 and 1 bit
// holds just -1 and 0. When the digits overflow before a bad character is reached, the failure is
// one of range: "5000000000x" at 32 bits is already past even the unsigned limit of 4294967295.
TEST(ParseInt, BoundsFollowTheBitSize) {
  struct Case {
    std::string text;
    int bits;
    Want want;
  } cases[] = {
      {"9223372036854775807", 64, ok(INT64_MAX)},
      {"-9223372036854775808", 64, ok(INT64_MIN)},
      {"9223372036854775808", 64, bad(kRange)},
      {"-9223372036854775809", 64, bad(kRange)},
      {"99999999999999999999", 64, bad(kRange)},
      {"99999999999999999999x", 64, bad(kRange)},  // digits are read from the left
      {"2147483647", 32, ok(INT32_MAX)},
      {"-2147483648", 32, ok(INT32_MIN)},
      {"2147483648", 32, bad(kRange)},
      {"-2147483649", 32, bad(kRange)},
      {"5000000000x", 32, bad(kRange)},
      {"127", 8, ok(127)},
      {"-128", 8, ok(-128)},
      {"128", 8, bad(kRange)},
      {"0", 1, ok(0)},
      {"-1", 1, ok(-1)},
      {"1", 1, bad(kRange)},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text, 10, c.bits);
    if (c.want.value) {
      ASSERT_TRUE(got) << c.text << "/" << c.bits << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want.value) << c.text << "/" << c.bits;
    } else {
      ASSERT_FALSE(got) << c.text << "/" << c.bits;
      EXPECT_TRUE(got.error().Is(c.want.kind)) << c.text << "/" << c.bits << ": " << got.error().Message();
    }
  }
}

// Base 0 reads the base from the text: 0x is 16, 0b is 2, 0o or a bare leading 0 is 8, and the
// rest is decimal. Hence "017" is 15, while "08" is bad syntax because 8 is no octal digit. A
// single underscore may stand between digits or right after a prefix, but not first, last or
// doubled.
TEST(ParseInt, BaseZeroTakesThePrefixAndUnderscores) {
  struct Case {
    std::string text;
    Want want;
  } cases[] = {
      {"0x1F", ok(31)},   {"0X1f", ok(31)},    {"0o17", ok(15)},    {"0O17", ok(15)},   {"017", ok(15)},
      {"0b101", ok(5)},   {"0B101", ok(5)},    {"1_000", ok(1000)}, {"0x_1F", ok(31)},  {"0b_1", ok(1)},
      {"-0x10", ok(-16)}, {"0", ok(0)},        {"08", bad(kSyntax)}, {"0x", bad(kSyntax)},
      {"0b", bad(kSyntax)}, {"0b2", bad(kSyntax)}, {"1__0", bad(kSyntax)}, {"_1", bad(kSyntax)},
      {"1_", bad(kSyntax)}, {"0x_", bad(kSyntax)}, {"0xffffffffffffffff", bad(kRange)},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text, 0);
    if (c.want.value) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().Is(c.want.kind)) << c.text << ": " << got.error().Message();
    }
  }
}

// A sign is a syntax error here, even the plus in "+5". An explicit base takes no prefix, so
// "0x10" fails in base 16, where "100" is 256 and just too large for 8 bits.
TEST(ParseUint, NoSignAndTheFullUnsignedRange) {
  struct Case {
    std::string text;
    int base;
    int bits;
    std::optional<uint64_t> want;
    // Defaulted so that rows expecting a value can leave it out.
    ErrorKind kind{};
  } cases[] = {
      {"18446744073709551615", 10, 64, UINT64_MAX},
      {"18446744073709551616", 10, 64, std::nullopt, kRange},
      {"4294967295", 10, 32, UINT32_MAX},
      {"4294967296", 10, 32, std::nullopt, kRange},
      {"+5", 10, 64, std::nullopt, kSyntax},
      {"-5", 10, 64, std::nullopt, kSyntax},
      {"ff", 16, 64, 255},
      {"FF", 16, 8, 255},
      {"100", 16, 8, std::nullopt, kRange},
      {"0x10", 16, 64, std::nullopt, kSyntax},
      {"0A", 16, 64, 10},
      {"z", 36, 64, 35},
      {"2", 2, 64, std::nullopt, kSyntax},
  };
  for (const auto& c : cases) {
    auto got = ParseUint(c.text, c.base, c.bits);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().Is(c.kind)) << c.text << ": " << got.error().Message();
    }
  }
}

TEST(ParseInt, ErrorTextsNameTheTextAsGiven) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"abc", "\"abc\" is not an integer"},
      {"", "\"\" is not an integer"},
      {"12\n", "\"12\\n\" is not an integer"},  // escaped: the text is often another party's
      {"2147483648", "\"2147483648\" is out of range"},
  };
  // The 32-bit type matters for the last row: 2147483648 is 2^31, one past the largest int32_t,
  // yet it would fit in 64 bits.
  for (const auto& c : cases) EXPECT_EQ(ParseInteger<int32_t>(c.text).error().Message(), c.message) << c.text;
  EXPECT_EQ(Error::Wrap("Space", ParseInt("99999999999999999999").error()).Message(),
            "Space: \"99999999999999999999\" is out of range");
  // An unusable base or bit size is reported as such although the text "1" is a valid number.
  EXPECT_EQ(ParseInt("1", 1).error().Message(), "parsing \"1\": invalid base 1");
  EXPECT_EQ(ParseInt("1", 10, 65).error().Message(), "parsing \"1\": invalid bit size 65");
}

// A minus sign is bad syntax for an unsigned type, not a range error. The optional second argument
// is the base.
TEST(ParseInteger, WidthAndSignednessComeFromTheType) {
  EXPECT_EQ(ParseInteger<uint8_t>("255"), uint8_t{255});
  EXPECT_TRUE(ParseInteger<uint8_t>("256").error().Is(kRange));
  EXPECT_EQ(ParseInteger<int16_t>("-32768"), int16_t{-32768});
  EXPECT_TRUE(ParseInteger<int16_t>("32768").error().Is(kRange));
  EXPECT_TRUE(ParseInteger<uint32_t>("-1").error().Is(kSyntax));
  EXPECT_EQ(ParseInteger<uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(ParseInteger<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInteger<uint16_t>("ffff", 16), uint16_t{0xffff});
}

}  // namespace
}  // namespace fg::commons
