#include "commons/utf8.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace fg::commons::utf8 {
namespace {

// Valid, one sequence at a time: what the eight-bytes-at-a-time ASCII skip must agree with.
bool validBySequence(std::string_view s) {
  while (!s.empty()) {
    const size_t n = ValidSequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// A sequence placed anywhere around the eight-byte steps, between ASCII runs, is judged the same.
TEST(Utf8, ValidAgreesWhereverTheSequenceFalls) {
  const std::string seqs[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",   // valid
                              "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",  // never valid
                              "\xE2\x82", "\x80"};                                      // cut, stray
  for (const auto& seq : seqs) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string s = std::string(before, 'a') + seq + std::string(after, 'b');
        EXPECT_EQ(Valid(s), validBySequence(s)) << before << "+" << seq.size() << "+" << after;
        EXPECT_TRUE(Valid(ToValid(s)));
      }
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 40, 'x');
    for (auto& c : s) c = static_cast<char>(rng() % 8 == 0 ? 0x80 + rng() % 128 : 0x20 + rng() % 95);
    EXPECT_EQ(Valid(s), validBySequence(s));
  }
}

}  // namespace
}  // namespace fg::commons::utf8
