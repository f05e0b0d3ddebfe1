#include "componentruntime/env.h"

#include <string.h>

#include <cstdlib>

#include <fmt/format.h>

#include "commons/base64.h"

namespace fg::componentruntime {

Result<std::string> GetOSEnv(std::string_view name) {
  const std::string n(name);
  const char* v = std::getenv(n.c_str());
  if (v == nullptr) return Failf("OS env var {} doesn't exist", name);
  return std::string(v);
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The shape check lets every lower-case letter through as a digit; the decoder below is the one
// that knows only 0-9 and a-f.
bool shapeDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Result<std::array<uint8_t, 16>> ParseTokenUUID(std::string_view text) {
  const Error invalid("Invalid UUID string");
  std::string_view s = text;
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return Fail(invalid);
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !shapeDigit(s[i])) return Fail(invalid);
  }
  if (s[14] < '1' || s[14] > '5') return Fail(invalid);

  std::array<uint8_t, 16> out{};
  size_t n = 0;
  int high = -1;
  for (char c : s) {
    if (c == '-') continue;
    const int v = hexValue(c);
    // The offending digit stays out of the text: it is part of a token.
    if (v < 0) return Fail("encoding: invalid hexadecimal digit in UUID string");
    if (high < 0) {
      high = v;
    } else {
      out[n++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

Result<std::array<uint8_t, 16>> GetTokenFromOSEnv() {
  auto value = GetOSEnv(kTokenEnv);
  if (!value) return Fail(value.error());
  std::string_view v = *value;
  if (v.size() >= 5 && v.starts_with("Basic")) v.remove_prefix(5);
  auto decoded = commons::Base64Decode(trim(v));
  // The token's texts are wiped once the bytes are out; only the caller's copy stays.
  ::explicit_bzero(value->data(), value->size());
  if (!decoded) return Fail(decoded.error());
  auto bytes = ParseTokenUUID(*decoded);
  ::explicit_bzero(decoded->data(), decoded->size());
  return bytes;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace fg::componentruntime
