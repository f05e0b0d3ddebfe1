/*
 * Maps HashId numbers to digest lengths, OpenSSL names, NIDs and DER object identifiers, and wraps
 * a finished digest for PKCS#1 v1.5 signing. Lookups by id go through find, which indexes one
 * constant table, so the order of its rows matters; HashFromNid scans the same table the other
 * way. Nothing here hashes data: DigestInfo takes a digest that is already computed.
 */
#include "keyserver/hash.h"

#include <openssl/obj_mac.h>

#include <array>

namespace fg::keyserver {

namespace {

struct hashInfo {
  HashId id;
  std::size_t size;
  std::string_view opensslName;
  int nid;
  // The DER of the AlgorithmIdentifier's OID (tag and length included); empty: no DigestInfo.
  std::string_view oid;
};

using namespace std::string_view_literals;

// OIDs: MD4/MD5 under rsadsi digestAlgorithm, SHA-1 and RIPEMD-160 under their own arcs, the
// SHA-2 and SHA-3 families under nistAlgorithms hashAlgs.
constexpr std::array<hashInfo, 19> kHashes{{
    {kHashMD4, 16, "MD4", NID_md4, "\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x04"sv},
    {kHashMD5, 16, "MD5", NID_md5, "\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05"sv},
    {kHashSHA1, 20, "SHA1", NID_sha1, "\x06\x05\x2b\x0e\x03\x02\x1a"sv},
    {kHashSHA224, 28, "SHA224", NID_sha224, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x04"sv},
    {kHashSHA256, 32, "SHA256", NID_sha256, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01"sv},
    {kHashSHA384, 48, "SHA384", NID_sha384, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02"sv},
    {kHashSHA512, 64, "SHA512", NID_sha512, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03"sv},
    {kHashMD5SHA1, 36, "", NID_md5_sha1, ""sv},
    {kHashRIPEMD160, 20, "RIPEMD160", NID_ripemd160, "\x06\x05\x2b\x24\x03\x02\x01"sv},
    {kHashSHA3_224, 28, "SHA3-224", NID_sha3_224, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x07"sv},
    {kHashSHA3_256, 32, "SHA3-256", NID_sha3_256, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x08"sv},
    {kHashSHA3_384, 48, "SHA3-384", NID_sha3_384, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x09"sv},
    {kHashSHA3_512, 64, "SHA3-512", NID_sha3_512, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x0a"sv},
    {kHashSHA512_224, 28, "SHA512-224", NID_sha512_224, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x05"sv},
    {kHashSHA512_256, 32, "SHA512-256", NID_sha512_256, "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x06"sv},
    {kHashBLAKE2s_256, 32, "BLAKE2S-256", NID_blake2s256, ""sv},
    {kHashBLAKE2b_256, 32, "", NID_undef, ""sv},
    {kHashBLAKE2b_384, 48, "", NID_undef, ""sv},
    {kHashBLAKE2b_512, 64, "BLAKE2B-512", NID_blake2b512, ""sv},
}};

// Row h - 1 describes id h, so SHA-256 (5) is kHashes[4], and a new row must sit at the position
// of its id. Null for 0 and for ids past the last row.
const hashInfo* find(HashId h) {
  if (h < 1 || h > kHashes.size()) return nullptr;
  return &kHashes[h - 1];
}

}  // namespace

std::size_t HashSize(HashId h) {
  const hashInfo* i = find(h);
  return i ? i->size : 0;
}

std::string_view HashOpenSslName(HashId h) {
  const hashInfo* i = find(h);
  return i ? i->opensslName : std::string_view{};
}

HashId HashFromNid(int nid) {
  // Two BLAKE2b rows hold NID_undef themselves, so without this check an undefined NID would come
  // back as id 17.
  if (nid == NID_undef) return kHashNone;
  for (const hashInfo& i : kHashes)
    if (i.nid == nid) return i.id;
  return kHashNone;
}

Result<std::string> DigestInfo(HashId h, std::string_view digest) {
  const hashInfo* i = find(h);
  if (!i) return Failf("unknown hash function {}", h);
  if (digest.size() != i->size) return Failf("digest of {} bytes for a hash of {} bytes", digest.size(), i->size);
  // Must come before the OID check, which would refuse this row for its empty OID.
  if (h == kHashMD5SHA1) return std::string(digest);
  if (i->oid.empty()) return Failf("hash function {} has no DigestInfo encoding", h);
  // SEQUENCE { SEQUENCE { oid, NULL }, OCTET STRING digest }; every part is short-form sized.
  const std::size_t algLen = i->oid.size() + 2;
  std::string out;
  out.reserve(4 + algLen + 2 + digest.size());
  out.push_back('\x30');
  // For SHA-256 the 11-byte OID gives algLen 13, so the content is 2 + 13 + 2 + 32 = 49 bytes and
  // the whole 51. SHA-512 reaches 81, still under the 128 where a single length byte no longer
  // suffices.
  out.push_back(static_cast<char>(2 + algLen + 2 + digest.size()));
  out.push_back('\x30');
  out.push_back(static_cast<char>(algLen));
  out.append(i->oid);
  // The explicit length keeps the zero byte of the NULL element, where a C-string append would
  // stop.
  out.append("\x05\x00", 2);
  out.push_back('\x04');
  out.push_back(static_cast<char>(digest.size()));
  out.append(digest);
  return out;
}

}  // namespace fg::keyserver
