#pragma once
// Hashes for tables that callers fill with names of their own choosing (an object's members).
// std::hash's seed is fixed and known: names that share one slot can be computed offline in any
// number, and a table of them becomes a list searched on every insert. NameHash is SipHash-2-4
// keyed by a secret drawn from the kernel once per process, so its slots cannot be foretold
// without the key, which never leaves the process.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fg::commons {

using SipHashKey = std::array<uint8_t, 16>;

// SipHash-2-4 of data under key, as its authors define it: k0 and k1 are the key's two halves
// read little-endian, and the result is the 64-bit value (its bytes little-endian are the MAC).
uint64_t SipHash24(const SipHashKey& key, std::string_view data);

// SipHash-2-4 of name under this process's secret key, drawn (KernelRandom) at the first call.
// A child forked without exec keeps its parent's key, as it keeps the tables built with it.
uint64_t NameHash(std::string_view name);

// NameHash for std::unordered_map and std::unordered_set keyed by such names; with
// std::equal_to<> a std::string_view finds without a copy.
struct NameHasher {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return static_cast<std::size_t>(NameHash(name)); }
};

}  // namespace fg::commons
