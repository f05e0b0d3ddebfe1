#pragma once
// The one numbering of hash functions that the remote-crypto bodies and the secret vault's
// stored data-key entry use (0 means none).
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::keyserver {

using HashId = uint32_t;

inline constexpr HashId kHashNone = 0;
inline constexpr HashId kHashMD4 = 1;
inline constexpr HashId kHashMD5 = 2;
inline constexpr HashId kHashSHA1 = 3;
inline constexpr HashId kHashSHA224 = 4;
inline constexpr HashId kHashSHA256 = 5;
inline constexpr HashId kHashSHA384 = 6;
inline constexpr HashId kHashSHA512 = 7;
inline constexpr HashId kHashMD5SHA1 = 8;
inline constexpr HashId kHashRIPEMD160 = 9;
inline constexpr HashId kHashSHA3_224 = 10;
inline constexpr HashId kHashSHA3_256 = 11;
inline constexpr HashId kHashSHA3_384 = 12;
inline constexpr HashId kHashSHA3_512 = 13;
inline constexpr HashId kHashSHA512_224 = 14;
inline constexpr HashId kHashSHA512_256 = 15;
inline constexpr HashId kHashBLAKE2s_256 = 16;
inline constexpr HashId kHashBLAKE2b_256 = 17;
inline constexpr HashId kHashBLAKE2b_384 = 18;
inline constexpr HashId kHashBLAKE2b_512 = 19;

// The digest length in bytes; 0 for an identifier outside the table.
std::size_t HashSize(HashId h);

// The OpenSSL digest name ("SHA256", ...); empty for none or an identifier outside the table
// (and for MD5+SHA1, which only signs raw).
std::string_view HashOpenSslName(HashId h);

// The identifier of an OpenSSL digest NID (NID_sha256 -> 5), 0 when the table has none.
HashId HashFromNid(int nid);

// The DER DigestInfo of a finished digest, as RSASSA-PKCS1-v1_5 signs it. MD5+SHA1 has no
// DigestInfo: its 36 bytes are signed as they are. Fails for a hash without a DigestInfo
// prefix and for a digest of the wrong length.
Result<std::string> DigestInfo(HashId h, std::string_view digest);

}  // namespace fg::keyserver
