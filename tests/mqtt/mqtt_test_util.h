#pragma once
// Bytes written as hex in tests, and a decoder run over a whole byte string in chosen pieces.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "mqtt/decoder.h"

namespace fg::mqtt::testing {

// "30 03 00 01 61" -> the bytes; spaces are ignored.
inline std::string Hex(std::string_view hex) {
  std::string out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
    i += 2;
  }
  return out;
}

struct Decoded {
  std::vector<Packet> packets;
  std::optional<Error> error;
};

// Feeds bytes in pieces of `step` bytes (0: all at once) until the end or the first error.
inline Decoded DecodeAll(Decoder& d, std::string_view bytes, size_t step = 0) {
  Decoded out;
  while (!bytes.empty()) {
    size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size());
    std::string_view piece = bytes.substr(0, n);
    bytes.remove_prefix(n);
    while (!piece.empty()) {
      auto r = d.Feed(piece);
      if (!r) {
        out.error = r.error();
        return out;
      }
      if (*r) out.packets.push_back(std::move(**r));
    }
  }
  return out;
}

inline Decoded DecodeAll(std::string_view bytes, size_t step = 0, uint32_t limit = kMaxRemainingLength) {
  Decoder d(limit);
  return DecodeAll(d, bytes, step);
}

}  // namespace fg::mqtt::testing
