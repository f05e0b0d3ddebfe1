/*
 * Checks a string in one pass and reports the first bad byte offset, testing the length before any
 * content.
 */
#include "mqtt/utf8_string.h"

#include "commons/utf8.h"

namespace fg::mqtt {

Status CheckUtf8String(std::string_view s) {
  if (s.size() > kMaxStringLength) return Failf("too long ({} bytes, at most {})", s.size(), kMaxStringLength);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return Failf("U+0000 at byte {}", i);
    if (c < 0x80) {  // the common case: ASCII, one byte at a time
      ++i;
      continue;
    }
    // Returns 0 for a bad sequence, which must be caught here or i would never advance.
    size_t n = commons::utf8::ValidSequenceLength(s.substr(i));
    if (n == 0) return Failf("invalid UTF-8 at byte {}", i);
    i += n;
  }
  return Ok();
}

}  // namespace fg::mqtt
