#pragma once
// Keys for the vault tests: an RSA and an EC key in PEM files, and the RSA key imported into a
// SoftHSM2 token that lives in the test's directory. Loaders resolve "SecretkeepKey" to
// whichever of them a test names.
#include <memory>
#include <string>

#include "keyserver/principal.h"

namespace fg::secrets::testing {

inline constexpr const char* kTokenKeyLocation = "pkcs11:object=vault-key;type=private";

class VaultKeys {
 public:
  // Makes the keys (and the token, when SoftHSM2 is installed) under dir.
  explicit VaultKeys(std::string dir);
  ~VaultKeys();
  bool HasToken() const { return hasToken_; }
  const std::string& Dir() const { return dir_; }
  // A new loader whose "SecretkeepKey" private key is at location ("file://rsa.key",
  // "file://ec.key" or kTokenKeyLocation).
  std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> Loader(const std::string& location) const;

 private:
  std::string configFor(const std::string& location) const;
  std::string dir_;
  bool hasToken_ = false;
};

}  // namespace fg::secrets::testing
