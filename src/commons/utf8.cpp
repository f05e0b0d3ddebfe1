#include "commons/utf8.h"

#include <cstdint>
#include <cstring>

namespace fg::commons::utf8 {

size_t ValidSequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // The allowed range of the second byte depends on the first (this rules out overlong forms,
  // surrogates and code points above U+10FFFF); later bytes are plain continuation bytes.
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

namespace {

// The length of the ASCII run s starts with, eight bytes at a time: log text and JSON are mostly
// ASCII, and a call per byte would cost more than the rest of their handling.
size_t asciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool Valid(std::string_view s) {
  while (!s.empty()) {
    s.remove_prefix(asciiPrefix(s));
    if (s.empty()) break;
    const size_t n = ValidSequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValid(std::string s) {
  if (Valid(s)) return s;
  std::string out;
  out.reserve(s.size() + 16);
  std::string_view rest(s);
  while (!rest.empty()) {
    const size_t n = ValidSequenceLength(rest);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace fg::commons::utf8
