/*
 * Checks a keyed 64-bit hash against known answers, then checks that the key behind NameHash
 * differs between processes. SipHash24 is held to a fixed table for one key, then to the crypto
 * library's result for eight more keys and messages of up to 299 bytes. For the process key, one
 * test runs this same binary twice with a single other test selected and cuts the printed hashes
 * out of its output. Parent and child format the same list of names in the same order, so hashes
 * can be compared by position.
 */
#include "commons/name_hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_program.h"

namespace fg::commons {
namespace {

SipHashKey countingKey() {
  SipHashKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// The algorithm's reference vectors: key 00 01 .. 0f, messages 00 01 .. (n-1) for n = 0 .. 63.
TEST(SipHash24, MatchesTheReferenceVectors) {
  static constexpr uint64_t kWant[64] = {
      0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
      0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
      0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
      0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
      0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
      0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
      0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
      0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
      0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
      0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
      0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
      0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
      0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
      0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
      0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
      0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
  };
  std::string message;
  // The byte is appended after the check, so pass n hashes exactly n bytes and the first pass
  // covers the empty message.
  for (size_t n = 0; n < 64; ++n) {
    EXPECT_EQ(SipHash24(countingKey(), message), kWant[n]) << "length " << n;
    message += static_cast<char>(n);
  }
}

// The crypto library's SipHash (8-byte output, two compression and four finalisation rounds by
// default) is the oracle for other keys and for messages of many blocks.
uint64_t oracle(const SipHashKey& key, std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  size_t size = 8;
  // The size must be set because the library's SipHash gives 16 bytes by default. The parameter
  // holds a pointer to size, so size has to live until the init call has read it.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  unsigned char out[8] = {};
  size_t outLen = 0;
  // The chain stops at the first failure, and a null ctx never reaches the library's init. Both
  // free calls below accept null, so one exit path serves every outcome.
  const bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) &&
                  EVP_MAC_final(ctx, out, &outLen, sizeof out) && outLen == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok) << "the oracle failed";
  uint64_t v = 0;
  // The output is read with its lowest byte first: 31 0e 0e dd 47 db 6f 72 becomes
  // 0x726fdb47dd0e0e31. Each byte is widened before the shift, since an int cannot be shifted by
  // up to 56 bits.
  for (int i = 0; i < 8; ++i) v |= uint64_t{out[i]} << (8 * i);
  return v;
}

TEST(SipHash24, AgreesWithTheOracleForOtherKeysAndLongMessages) {
  for (int k = 0; k < 8; ++k) {
    SipHashKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(k * 37 + i * 101 + 0x80);
    std::string data;
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(SipHash24(key, data), oracle(key, data)) << "key " << k << ", length " << data.size();
      // 131 is odd, so the low byte takes all 256 values before the pattern repeats.
      data += static_cast<char>(i * 131 + k);
    }
  }
}

constexpr std::string_view kSomeNames[] = {"", "a", "state", "m00001", "a name longer than one block"};

// The secret key is the process's own: the same names hash otherwise in another process (this
// program run again, a fresh process rather than a fork, which would keep the key).
TEST(NameHash, EachProcessDrawsItsOwnKey) {
  std::string mine;
  for (auto name : kSomeNames) mine += fmt::format("{:016x}\n", NameHash(name));
  EXPECT_NE(NameHash("a"), SipHash24(SipHashKey{}, "a"));
  EXPECT_NE(NameHash("a"), SipHash24(countingKey(), "a"));
  fg::testing::ChildOptions opts;
  opts.env = {{"FG_NAME_HASH_CHILD", "1"}};
  opts.mergeErr = false;
  // Starts with this process's hashes and gains each run's, so the second run is also compared
  // with the first.
  std::set<std::string> seen{mine};
  for (int run = 0; run < 2; ++run) {
    const auto child = fg::testing::RunProgram(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=NameHashChild.PrintsItsHashes"},
        opts);
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    const size_t begin = child.out.find("hashes:\n");
    ASSERT_NE(begin, std::string::npos) << child.out;
    // The marker line is 8 bytes long. Five names at 17 bytes each (16 hex digits and a line feed)
    // make 85 bytes; substr returns fewer if the output ends early, which the next check catches.
    const std::string theirs = child.out.substr(begin + 8, mine.size());
    ASSERT_EQ(theirs.size(), mine.size()) << child.out;
    // Each name's hash differs from this process's and from the other run's.
    for (size_t i = 0; i < mine.size(); i += 17) {
      for (const auto& other : seen) EXPECT_NE(theirs.substr(i, 16), other.substr(i, 16)) << "name " << i / 17;
    }
    seen.insert(theirs);
  }
}

TEST(NameHashChild, PrintsItsHashes) {
  // Without the variable, which the parent test sets for its child, an ordinary run of the whole
  // program skips this test.
  if (std::getenv("FG_NAME_HASH_CHILD") == nullptr) GTEST_SKIP() << "run by EachProcessDrawsItsOwnKey";
  std::string out = "hashes:\n";
  for (auto name : kSomeNames) out += fmt::format("{:016x}\n", NameHash(name));
  fputs(out.c_str(), stdout);
  fflush(stdout);
}

}  // namespace
}  // namespace fg::commons
