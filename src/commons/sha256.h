#pragma once
// SHA-256 (FIPS 180-4) of a byte string. The daemon's digests (token tags in logs, extract
// names, the certificate fingerprint) are all it needs of a crypto library; having it here keeps
// libcrypto out of the daemon, which would otherwise be loaded and relocated at every start
// and every function init run from the daemon's copy, and would hold a few MB of memory.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fg::commons {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

}  // namespace fg::commons
