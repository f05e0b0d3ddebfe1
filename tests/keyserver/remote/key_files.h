#pragma once
// Key material for the remote-crypto tests, made once per test program with the openssl CLI:
// a 2048-bit RSA key and a P-256 key with self-signed certificates, and a test loader over
// them whose principals cover every way a lookup can go.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commons/sha256.h"
#include "keyserver/remote/pem_loader.h"
#include "support/fake_key_loader.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::keyserver::testing {

// /usr/bin/python3, since another python3 may come first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";

struct KeyFiles {
  fg::testing::TempDir dir{"fg-ks-remote"};
  std::string rsaKey, rsaPub, ecKey, ecPub, chain, ecCert;
  std::vector<std::string> chainDer;  // of chain, leaf first

  KeyFiles() {
    rsaKey = dir / "rsa.pem";
    rsaPub = dir / "rsa.pub.pem";
    ecKey = dir / "ec.pem";
    ecPub = dir / "ec.pub.pem";
    chain = dir / "chain.pem";
    ecCert = dir / "ec.crt";
    const std::string q = " 2>/dev/null";
    Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + rsaKey + q);
    Shell("openssl pkey -in " + rsaKey + " -pubout -out " + rsaPub + q);
    Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ecKey + q);
    Shell("openssl pkey -in " + ecKey + " -pubout -out " + ecPub + q);
    Shell("openssl req -x509 -key " + rsaKey + " -subj /CN=leaf -days 1 -out " + (dir / "leaf.crt") + q);
    Shell("openssl req -x509 -key " + ecKey + " -subj /CN=second -days 1 -out " + ecCert + q);
    fg::testing::WriteFile(chain, fg::testing::ReadFile(dir / "leaf.crt") + fg::testing::ReadFile(ecCert));
    for (const char* c : {"leaf.crt", "ec.crt"})
      chainDer.push_back(Shell("openssl x509 -in " + (dir / c) + " -outform DER" + q));
  }

  // A loader with principals "rsa" and "ec" (key and certificate), "nokey" and "nocert"
  // (one location not set) and "broken" (files that are not there).
  std::shared_ptr<fg::testing::FakeKeyLoader> Loader() const {
    auto l = std::make_shared<fg::testing::FakeKeyLoader>();
    l->principals = {
        {"rsa", {rsaKey, chain}},
        {"ec", {ecKey, ecCert}},
        {"nokey", {"", chain}},
        {"nocert", {rsaKey, ""}},
        {"broken", {dir / "missing.pem", dir / "missing.crt"}},
    };
    return l;
  }
};

// The SHA-256 digest of data, as the bytes a signature is made over.
inline std::string Sha256(std::string_view data) {
  const auto d = commons::Sha256(data);
  return std::string(d.begin(), d.end());
}

inline const KeyFiles& Keys() {
  static KeyFiles k;
  return k;
}

// The captured key-server log: (level, message).
class CaptureKsLog : public KSLogger {
 public:
  void Log(int level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(message));
  }
  std::vector<std::pair<int, std::string>> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace fg::keyserver::testing
