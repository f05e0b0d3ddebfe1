#include "support/colliding_names.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace fg::testing {

namespace {

// The C++ library's hash of n bytes (n a multiple of 8): h = seed ^ n * mul; for each 8-byte
// block m (little-endian) h = (h ^ mix(m)) * mul with mix(m) = shiftMix(m * mul) * mul; the
// result is shiftMix(shiftMix(h) * mul). mul is odd, so it has an inverse modulo 2^64, and
// shiftMix undoes itself (its shift is more than half the width).
constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr uint64_t kSeed = 0xc70f6907ULL;

constexpr uint64_t inverse(uint64_t a) {
  uint64_t x = a;  // right in its low 3 bits; each Newton step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
constexpr uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

constexpr uint64_t shiftMix(uint64_t v) { return v ^ (v >> 47); }
constexpr uint64_t mix(uint64_t m) { return shiftMix(m * kMul) * kMul; }
constexpr uint64_t unmix(uint64_t d) { return shiftMix(d * kMulInverse) * kMulInverse; }

uint64_t load(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

bool usable(uint64_t block, std::string_view avoid) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(block >> (8 * i));
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    if (avoid.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> NamesOfOneStdHash(std::size_t count, std::string_view avoid) {
  // Every name is a first block counted up in 64 letters and a second block solved for so that
  // the state before the final mixing is always the same; about one solution in 3,300 is
  // printable.
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  constexpr uint64_t kState = 0x5eed5eed5eed5eedULL;
  const uint64_t start = kSeed ^ (16 * kMul);
  std::vector<std::string> names;
  names.reserve(count);
  char first[8];
  for (uint64_t n = 0; names.size() < count; ++n) {
    for (int i = 0; i < 8; ++i) first[i] = kLetters[(n >> (6 * i)) & 63];
    const uint64_t afterFirst = (start ^ mix(load(first))) * kMul;
    const uint64_t second = unmix((kState * kMulInverse) ^ afterFirst);
    if (!usable(second, avoid)) continue;
    std::string name(first, 8);
    for (int i = 0; i < 8; ++i) name += static_cast<char>(second >> (8 * i));
    names.push_back(std::move(name));
  }
  const std::size_t want = static_cast<std::size_t>(shiftMix(shiftMix(kState) * kMul));
  for (const auto& name : names) {
    if (std::hash<std::string_view>{}(name) != want) {
      throw std::runtime_error("this C++ library's std::hash is not the 64-bit MurmurHash2 undone here");
    }
  }
  return names;
}

}  // namespace fg::testing
