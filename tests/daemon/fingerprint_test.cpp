#include "daemon/fingerprint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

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

TEST(LocationPath, StripsFileSchemeAndResolvesRelativePaths) {
  EXPECT_EQ(LocationPath("file:///a/b.pem", "/root"), "/a/b.pem");
  EXPECT_EQ(LocationPath("file://certs/b.pem", "/root"), "/root/certs/b.pem");
  EXPECT_EQ(LocationPath("/x.pem", "/root"), "/x.pem");
}

}  // namespace
}  // namespace fg::daemon
