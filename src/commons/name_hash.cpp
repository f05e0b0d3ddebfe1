/*
 * Computes a keyed 64-bit hash of a byte string. The two halves of the key seed four state words,
 * the data is mixed in as 8-byte blocks, and closing rounds fold the state into one value. The
 * per-process variant runs the same function under a key drawn once.
 */
#include "commons/name_hash.h"

#include "commons/random.h"

namespace fg::commons {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// n bytes (at most 8) read little-endian.
uint64_t load(const unsigned char* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t SipHash24(const SipHashKey& key, std::string_view data) {
  const uint64_t k0 = load(key.data(), 8);
  const uint64_t k1 = load(key.data() + 8, 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // Length rounded down to a multiple of 8: 13 bytes give 8, leaving 5 for the last block. At most
  // 7 are ever left, so the top byte stays free for the length.
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load(p + i, 8));
  // The last block: the bytes left over and, in its top byte, the length modulo 256.
  s.absorb(load(p + whole, data.size() - whole) | (uint64_t{data.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t NameHash(std::string_view name) {
  // Initialised once, even when threads race on the first call; a key that changed later would
  // strand entries in existing tables.
  static const SipHashKey key = [] {
    SipHashKey k;
    KernelRandom(k);
    return k;
  }();
  return SipHash24(key, name);
}

}  // namespace fg::commons
