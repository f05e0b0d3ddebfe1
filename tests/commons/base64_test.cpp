/*
 * Checks the Base64 codec in both directions: known vectors, a round trip over binary data, and
 * the exact error text for input the decoder refuses. Decoding returns either the bytes or an
 * error, so tests on good input call value() while the refusal test reads the message.
 */
#include "commons/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Base64Encode(raw), text);
    EXPECT_EQ(Base64Decode(text).value(), raw) << text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves 1 when divided by 3, so successive lengths cycle through no padding, two pad
  // characters and one.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string part = all.substr(0, len);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value(), part);
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  // Offsets count from zero over the whole text. An unpadded short group is named by its start, so
  // "Zm9vY" gives 4 and "Zg" gives 0.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "malformed base64 at byte 0"},          // padding left out
      {"Zm9vY", "malformed base64 at byte 4"},
      {"Zg=", "malformed base64 at byte 3"},         // half the padding
      {"Zg=A", "malformed base64 at byte 2"},
      {"Z===", "malformed base64 at byte 1"},
      {"====", "malformed base64 at byte 0"},
      {"Zg==Zg==", "malformed base64 at byte 4"},    // data after the padding
      {"Zm8==", "malformed base64 at byte 4"},
      {"Zm9v\n", "malformed base64 at byte 4"},      // white space of any kind
      {"Zm9v\r\nYmFy", "malformed base64 at byte 4"},
      {" Zm9v", "malformed base64 at byte 0"},
      {"Zm9v YmFy", "malformed base64 at byte 4"},
      {"Zm-v", "malformed base64 at byte 2"},        // the URL-safe alphabet
      {"Zm_v", "malformed base64 at byte 2"},
      {"Zm9v\x80", "malformed base64 at byte 4"},
  };
  for (const auto& [text, want] : cases) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
}

// 'h' is 33, binary 100001, where 'g' is 100000. One output byte uses only the top two of those
// bits, so "Zh==" also yields "f": different texts may decode alike.
TEST(Base64, UnusedTrailingBitsAreNotChecked) {
  EXPECT_EQ(Base64Decode("Zh==").value(), "f");
  EXPECT_EQ(Base64Decode("Zm9=").value(), "fo");
}

}  // namespace
}  // namespace fg::commons
