#include "daemon/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/base64.h"
#include "commons/file.h"

namespace fg::daemon {
namespace {

std::string run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  std::array<char, 256> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  return out;
}

TEST(CertificateFingerprint, MatchesTheDigestOfTheFirstCertificate) {
  const auto dir = std::filesystem::temp_directory_path() / ("fg-fp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pem = (dir / "cert.pem").string();
  run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=core -days 1 -keyout " + (dir / "k.pem").string() +
      " -out " + pem + " 2>/dev/null");
  // openssl prints "sha256 Fingerprint=AB:CD:..."; ours is the same digest, lower case, no colons.
  std::string want = run("openssl x509 -noout -fingerprint -sha256 -in " + pem);
  want = want.substr(want.find('=') + 1);
  std::erase(want, ':');
  std::erase(want, '\n');
  std::transform(want.begin(), want.end(), want.begin(), ::tolower);
  auto got = CertificateFingerprint(pem);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);

  auto missing = CertificateFingerprint((dir / "none.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("Unable to load certificate, cannot compute hash: ")) << missing.error().Message();
  std::filesystem::remove_all(dir);
}

// What OpenSSL makes of a PEM file: the SHA-256 of the first certificate's DER, or nothing.
std::optional<std::string> oracle(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) return std::nullopt;
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned i = 0; i < mdLen; ++i) hex += "0123456789abcdef"[md[i] >> 4], hex += "0123456789abcdef"[md[i] & 0xf];
  return hex;
}

std::string pemBlock(const std::string& label, const std::string& der) {
  const std::string b64 = commons::Base64Encode(der);
  std::string out = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// Well-formed certificates of either key kind, other blocks around them, line endings, and
// damaged ones: the fingerprint agrees with OpenSSL's reading of the same file every time.
TEST(CertificateFingerprint, AgreesWithOpenSslOnEveryFileForm) {
  const auto dir = std::filesystem::temp_directory_path() / ("fg-fpt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=core -days 1 -keyout " + d + "/rk.pem -out " + d +
      "/rsa.pem 2>/dev/null");
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=core -days 1 -keyout " + d +
      "/ek.pem -out " + d + "/ec.pem 2>/dev/null");
  const std::string rsa = commons::ReadFile(d + "/rsa.pem").value();
  const std::string ec = commons::ReadFile(d + "/ec.pem").value();
  const std::string key = commons::ReadFile(d + "/ek.pem").value();
  ASSERT_FALSE(rsa.empty());
  ASSERT_FALSE(ec.empty());
  // The DER of the EC certificate, to damage.
  std::string body;
  for (std::string_view rest = ec; !rest.empty();) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (!line.starts_with("-----")) body += line;
  }
  const std::string der = commons::Base64Decode(body).value();
  auto withByte = [&](size_t at, char value) {
    std::string copy = der;
    copy[at] = value;
    return pemBlock("CERTIFICATE", copy);
  };
  std::string crlf;
  for (char c : ec) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"rsa", rsa, true},
      {"ec", ec, true},
      {"two certificates: the first counts", ec + rsa, true},
      {"a key before the certificate", key + rsa, true},
      {"text around the blocks", "subject=CN=core\n" + ec + "trailer\n", true},
      {"the older label", pemBlock("X509 CERTIFICATE", der), true},
      {"CR LF line ends", crlf, true},
      {"bytes after the certificate", pemBlock("CERTIFICATE", der + std::string("\x05\x00", 2)), true},
      {"empty", "", false},
      {"a key alone", key, false},
      {"a certificate request label", pemBlock("CERTIFICATE REQUEST", der), false},
      {"headers", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + pemBlock("CERTIFICATE", der).substr(28), false},
      {"an end line of another kind", pemBlock("CERTIFICATE", der).replace(pemBlock("CERTIFICATE", der).rfind("CERTIFICATE"), 11, "PUBLIC KEY"), false},
      {"no end line", ec.substr(0, ec.rfind("-----END")), false},
      {"not base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", false},
      {"truncated", pemBlock("CERTIFICATE", der.substr(0, der.size() - 10)), false},
      {"only the outer header", pemBlock("CERTIFICATE", der.substr(0, 4)), false},
      {"outer value not a sequence", withByte(0, '\x31'), false},
      {"first field not a sequence", withByte(4, '\x04'), false},
      {"a signature that is not a bit string", pemBlock("CERTIFICATE", der.substr(0, der.size() - 1)), false},
  };
  for (const auto& c : cases) {
    const std::string path = d + "/case.pem";
    std::filesystem::remove(path);
    {
      std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "we"), &std::fclose);
      std::fwrite(c.text.data(), 1, c.text.size(), f.get());
    }
    const auto want = oracle(path);
    ASSERT_EQ(want.has_value(), c.valid) << c.name << ": the oracle's reading differs from the table's";
    auto got = CertificateFingerprint(path);
    if (c.valid) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), "Unable to load certificate, cannot compute hash") << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

// Damaged certificates as a hostile file would hold them: every truncation and a few thousand
// seeded byte changes. The reader never fails on them other than with its refusal, and where
// OpenSSL also reads the damaged file, the two agree.
TEST(CertificateFingerprint, SurvivesDamagedCertificates) {
  const auto dir = std::filesystem::temp_directory_path() / ("fg-fpd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=core -days 1 -keyout " + d +
      "/k.pem -outform DER -out " + d + "/c.der 2>/dev/null");
  const std::string der = commons::ReadFile(d + "/c.der").value();
  ASSERT_GT(der.size(), 100u);
  const std::string path = d + "/case.pem";
  auto check = [&](const std::string& damaged) {
    {
      std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "we"), &std::fclose);
      const std::string text = pemBlock("CERTIFICATE", damaged);
      std::fwrite(text.data(), 1, text.size(), f.get());
    }
    auto got = CertificateFingerprint(path);
    if (!got) {
      EXPECT_EQ(got.error().Message(), "Unable to load certificate, cannot compute hash");
      return;
    }
    if (auto want = oracle(path)) EXPECT_EQ(*got, *want);
  };
  for (size_t n = 0; n < der.size(); ++n) check(der.substr(0, n));
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 2000; ++i) {
    std::string damaged = der;
    for (int k = 0; k <= i % 3; ++k) damaged[(next() >> 8) % damaged.size()] = static_cast<char>(next() >> 16);
    check(damaged);
  }
  std::filesystem::remove_all(dir);
}

TEST(LocationPath, StripsFileSchemeAndResolvesRelativePaths) {
  EXPECT_EQ(LocationPath("file:///a/b.pem", "/root"), "/a/b.pem");
  EXPECT_EQ(LocationPath("file://certs/b.pem", "/root"), "/root/certs/b.pem");
  EXPECT_EQ(LocationPath("/x.pem", "/root"), "/x.pem");
}

}  // namespace
}  // namespace fg::daemon
