#include "commons/quote.h"

#include <fmt/format.h>

#include "commons/utf8.h"

namespace fg::commons {

namespace {

// The code point of a valid sequence of width w.
char32_t codePoint(std::string_view s, size_t w) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (w == 1) return b(0);
  char32_t r = b(0) & (w == 2 ? 0x1F : w == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < w; k++) r = (r << 6) | (b(k) & 0x3F);
  return r;
}

bool printableNonASCII(char32_t r) {
  return !(r <= 0x9F || r == 0xA0 || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t w = utf8::ValidSequenceLength(s.substr(i));
    if (w == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    const char32_t r = codePoint(s.substr(i), w);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
      }
    } else if (printableNonASCII(r)) {
      out.append(s.substr(i, w));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string CutText(std::string_view text, std::size_t max, std::string_view what) {
  if (text.size() <= max) return std::string(text);
  return fmt::format("{}\n[{} cut at {} bytes]", text.substr(0, max), what, max);
}

}  // namespace fg::commons
