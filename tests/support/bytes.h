#pragma once
// Deterministic bytes of every value (xorshift32), for payloads and files whose content must be
// reproducible and not compress away. Header only, in fg_testing_base.
#include <cstddef>
#include <cstdint>
#include <string>

namespace fg::testing {

inline std::string PatternBytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace fg::testing
