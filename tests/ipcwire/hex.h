/*
 * Converts between byte strings and hex text for the tests, and builds varints for expected
 * encodings.
 */
#pragma once
// Byte strings written as hexadecimal in tests: "0A 01 66" (spaces ignored).
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fg::ipcwire::testing {

inline std::string Hex(std::string_view text) {
  std::string out;
  // The first digit of a pair, or -1 when none is waiting. A space does not clear it, so "0 A"
  // still gives one byte.
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex text");
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex text");
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The base-128 varint of v.
inline std::string Varint(uint64_t v) {
  std::string out;
  // Low seven bits first, with the top bit set while more follow: 300 gives AC 02. Zero skips the
  // loop and gives one 00 byte.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

}  // namespace fg::ipcwire::testing
