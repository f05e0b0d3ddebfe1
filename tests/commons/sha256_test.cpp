#include "commons/sha256.h"

#include <openssl/evp.h>

#include <string>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

// The library the rest of the system uses for digests is the oracle.
std::string oracle(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += "0123456789abcdef"[md[i] >> 4], hex += "0123456789abcdef"[md[i] & 0xf];
  return hex;
}

TEST(Sha256, MatchesTheStandardVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every length around the block and padding boundaries, and one of several blocks.
TEST(Sha256, AgreesWithTheOracleAtEveryLengthAroundTheBlockBoundaries) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(Sha256Hex(data), oracle(data)) << "length " << data.size();
    data += static_cast<char>(i * 131 + 7);
  }
  const std::string big(1 << 20, '\xa5');
  EXPECT_EQ(Sha256Hex(big), oracle(big));
  const auto d = Sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

}  // namespace
}  // namespace fg::commons
