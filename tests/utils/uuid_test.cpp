/*
 * Checks UUID generation and the conversions between text and bytes. Generated values are tested
 * for form, version, variant and repetition, and another one goes through both conversions as a
 * round trip. Rejected input must give an error with an exact message, so rewording that message
 * breaks a test.
 */
#include "utils/uuid.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace fg::utils {
namespace {

// 8-4-4-4-12 lower-case hexadecimal digits.
bool canonicalForm(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(UUID, RandomVersionFourInCanonicalForm) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string u = UUID();
    ASSERT_TRUE(canonicalForm(u)) << u;
    // The form check above has already proved 36 characters, so the indexes 14 and 19 stay in
    // range.
    ASSERT_EQ(u[14], '4') << u;                                      // version
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // RFC 4122 variant
    ASSERT_TRUE(seen.insert(u).second) << "repeated: " << u;
  }
}

TEST(BytesToUUID, TakesExactlySixteenBytesAsTheyAre) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;  // empty: fails
  };
  std::vector<uint8_t> counting(16);
  // Byte i becomes two equal digits: 1 * 0x11 is 0x11 and 15 * 0x11 is 0xff, the largest value
  // that still fits a byte.
  for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i * 0x11);
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(16, 0), "00000000-0000-0000-0000-000000000000"},
      {counting, "00112233-4455-6677-8899-aabbccddeeff"},
      {std::vector<uint8_t>(16, 0xff), "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {std::vector<uint8_t>(15, 0), ""},
      {std::vector<uint8_t>(17, 0), ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    auto r = BytesToUUID(c.bytes);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "Given slice is not valid UUID sequence");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(UUIDToBytes, IsTheInverseOfBytesToUUID) {
  const std::string u = UUID();
  auto bytes = UUIDToBytes(u);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(BytesToUUID(*bytes), u);
  // Dashes are optional and upper case is accepted: both spellings must decode to the same 16
  // bytes.
  EXPECT_EQ(UUIDToBytes("0123456789ABCDEF0123456789abcdef").value(),
            UUIDToBytes("01234567-89ab-cdef-0123-456789abcdef").value());
  // Empty, far too short, a last digit outside 0-f, one digit too many and one too few.
  for (const char* bad : {"", "0123", "01234567-89ab-cdef-0123-456789abcdeg", "01234567-89ab-cdef-0123-456789abcdef0",
                          "01234567-89ab-cdef-0123-456789abcde"}) {
    auto r = UUIDToBytes(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid UUID text");
  }
}

}  // namespace
}  // namespace fg::utils
