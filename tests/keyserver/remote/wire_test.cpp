// The remote-crypto bodies: number conversions and the reading rules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keyserver/remote/key_files.h"
#include "keyserver/remote/remote.h"

namespace fg::keyserver::remote {
namespace {

TEST(RemoteWire, BigIntegersConvertBothWays) {
  // The bytes are big-endian and zero is the empty string. 0x0100 is 256, and the last row is
  // 2^64, the first value that 64 bits cannot hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "0"},
      {std::string("\x01", 1), "1"},
      {std::string("\x01\x00", 2), "256"},
      {std::string("\x3b\x9a\xca\x00", 4), "1000000000"},
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9), "18446744073709551616"},
  };
  for (const auto& [bytes, dec] : cases) {
    EXPECT_EQ(BytesToDecimal(bytes), dec);
    auto back = DecimalToBytes(dec);
    ASSERT_TRUE(back.has_value()) << dec;
    EXPECT_EQ(*back, bytes) << dec;
  }
  // Leading zero bytes are dropped, so this value is left out of the round trip: 5 converts back
  // to one byte, not three.
  EXPECT_EQ(BytesToDecimal(std::string("\0\0\x05", 3)), "5");
  const std::string tooLong(kMaxDecimalDigits + 1, '9');
  for (std::string_view bad : std::vector<std::string_view>{"", "-1", "1.5", "1e3", "12a", tooLong})
    EXPECT_FALSE(DecimalToBytes(bad).has_value()) << bad.substr(0, 10);

  // Random values of many sizes against python's big integers.
  std::mt19937 rng(11);
  std::string script = "import sys\nfor line in sys.stdin: print(int(line, 16))\n";
  std::string in;
  std::vector<std::string> values;
  for (size_t len : {1, 3, 8, 9, 31, 32, 66, 129, 256, 512}) {
    std::string v(len, '\0');
    for (char& c : v) c = static_cast<char>(rng());
    // Setting the lowest bit keeps the first byte from being zero, which the way back from decimal
    // could not restore.
    v[0] = static_cast<char>(v[0] | 1);
    values.push_back(v);
    for (unsigned char c : v) in += fmt::format("{:02x}", c);
    in += "\n";
  }
  const std::string dir = keyserver::testing::Keys().dir.path();
  fg::testing::WriteFile(dir + "/hex.txt", in);
  fg::testing::WriteFile(dir + "/dec.py", script);
  const std::string out = keyserver::testing::Shell(fmt::format("{} {}/dec.py < {}/hex.txt", keyserver::testing::kPython, dir, dir));
  size_t at = 0;
  // The script prints one line for each input line in the same order, so the nth line belongs to
  // the nth value.
  for (const auto& v : values) {
    const size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const std::string dec = out.substr(at, nl - at);
    at = nl + 1;
    EXPECT_EQ(BytesToDecimal(v), dec);
    EXPECT_EQ(DecimalToBytes(dec).value_or(""), v);
  }
}

TEST(RemoteWire, RequestsAreWrittenWithEveryFieldInOrder) {
  SignUsingRequest sign{std::string("\x01\x02\x03", 3), kHashSHA256};
  EXPECT_EQ(Encode(sign), R"({"Digest":"AQID","HashType":5})");
  DecryptUsingRequest dec;
  dec.Type = "rsa_oaep";
  dec.RSAOAEPOptions.Hash = kHashSHA256;
  dec.Ciphertext = "abc";
  EXPECT_EQ(Encode(dec),
            R"({"Type":"rsa_oaep","RSAOAEPOptions":{"Hash":5,"Label":null},"RSAPKCS1v15Options":{"SessionKeyLen":0},"Ciphertext":"YWJj"})");
  // A field that is not set is written as null, and one set to an empty string as "", so the
  // reader can tell them apart.
  EXPECT_EQ(Encode(SignUsingResponse{}), R"({"Signature":null})");
  EXPECT_EQ(Encode(DecryptUsingResponse{std::string()}), R"({"Plaintext":""})");
  EXPECT_EQ(Encode(GetCertificateResponse{}),
            R"({"Certificate":{"Certificate":null,"PrivateKey":null,"SupportedSignatureAlgorithms":null,)"
            R"("OCSPStaple":null,"SignedCertificateTimestamps":null,"Leaf":null}})");
}

TEST(RemoteWire, ReadingMatchesNamesWithoutCaseAndTakesTheLast) {
  SignUsingRequest r;
  // HASHTYPE gives 3 and hashType then gives 5 for the same field, so 5 stays. The unknown field
  // is skipped along with everything nested in it.
  ASSERT_TRUE(Decode(R"({"digest":"AQID","HASHTYPE":3,"hashType":5,"other":[1,{"x":null}]})", r).has_value());
  EXPECT_EQ(r.Digest, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(r.HashType, 5u);

  // null clears a byte string and leaves a number as it was.
  SignUsingRequest n;
  ASSERT_TRUE(Decode(R"({"Digest":"AQID","HashType":5,"Digest":null,"HashType":null})", n).has_value());
  EXPECT_FALSE(n.Digest.has_value());
  EXPECT_EQ(n.HashType, 5u);

  GetPublicKeyResponse pk;
  // 600 digits are far beyond a built-in integer, and a double would lose most of them, so the
  // comparison below needs an exact reading.
  const std::string big = std::string(600, '7');
  ASSERT_TRUE(Decode(fmt::format(R"( {{"Type":"public_rsa","RSAPublicKey":{{"N":{},"E":65537}},"ECCPublicKey":null}} )", big), pk)
                  .has_value());
  EXPECT_EQ(BytesToDecimal(pk.RSAPublicKey.N.value_or("")), big);
  EXPECT_EQ(pk.RSAPublicKey.E, 65537);

  // 1e3 equals 1000 but is refused, since the value is judged by how it is written.
  for (std::string_view bad : {R"({"RSAPublicKey":{"N":-5}})", R"({"RSAPublicKey":{"N":1.5}})",
                               R"({"RSAPublicKey":{"N":"5"}})", R"({"RSAPublicKey":{"E":1e3}})", R"({"Type":5})"}) {
    GetPublicKeyResponse p;
    EXPECT_FALSE(Decode(bad, p).has_value()) << bad;
  }

  GetCertificateResponse c;
  // The base64 of OCSPStaple is invalid and Leaf is an object, yet the reading succeeds: of these
  // fields only the certificate list is decoded.
  ASSERT_TRUE(Decode(R"({"Certificate":{"Certificate":["AQ==","Ag=="],"Leaf":{"x":1},"OCSPStaple":"!"}})", c).has_value());
  EXPECT_EQ(c.Certificate.Certificate, (std::vector<std::string>{"\x01", "\x02"}));
}

TEST(RemoteWire, EndpointIsLocalhostAndTheDaemonPort) {
  ::setenv("FG_DAEMON_PORT", "8123", 1);
  EXPECT_EQ(HTTPEndpoint(), "localhost:8123");
  ::unsetenv("FG_DAEMON_PORT");
  // The variable is read on each call, so unsetting it takes effect at once; the port is then
  // empty and the colon stays.
  EXPECT_EQ(HTTPEndpoint(), "localhost:");
}

}  // namespace
}  // namespace fg::keyserver::remote
