#include "commons/base64.h"

#include <array>
#include <cstdint>

namespace fg::commons {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = i;
  return m;
}
constexpr auto kDecode = makeDecodeMap();

Error corrupt(size_t at) { return Error::Format("malformed base64 at byte {}", at); }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += kAlphabet[v >> 6 & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  while (si < text.size()) {
    // One group of four characters; padding may only end the last group.
    uint8_t q[4] = {0, 0, 0, 0};
    size_t len = 4;  // characters of data in this group
    for (size_t j = 0; j < 4; ++j) {
      if (si == text.size()) return Fail(corrupt(si - j));
      unsigned char in = static_cast<unsigned char>(text[si++]);
      uint8_t v = kDecode[in];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (in != '=' || j < 2) return Fail(corrupt(si - 1));
      if (j == 2) {
        // "==" is due: the first "=" has been read.
        if (si == text.size()) return Fail(corrupt(text.size()));
        if (text[si] != '=') return Fail(corrupt(si - 1));
        ++si;
      }
      if (si < text.size()) return Fail(corrupt(si));
      len = j;
      break;
    }
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    out += static_cast<char>(v >> 16 & 0xFF);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (len == 4) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace fg::commons
