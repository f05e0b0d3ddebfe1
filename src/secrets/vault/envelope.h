#pragma once
// The envelope of the secret vault: the data key wrapped with RSA under the public half of a
// key-server principal's key ("SecretkeepKey"), and unwrapped by that key's decryption, which
// in Sysparts happens in the daemon (the remote-crypto routes). New data keys are wrapped with
// RSAES-OAEP; a stored entry keeps its mechanism, so entries wrapped with PKCS#1 v1.5 still
// unwrap.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "keyserver/hash.h"
#include "keyserver/key.h"
#include "keyserver/principal.h"

namespace fg::secrets::vault {

using EncryptionMechanism = uint32_t;
inline constexpr EncryptionMechanism kMechanismRSAESOAEP = 1;
inline constexpr EncryptionMechanism kMechanismRSAESPKCS1v15 = 2;

struct KeyInfo {
  std::string KeyName;  // the principal whose key wraps the data key
};

// The read side of a key server: the daemon's loader, or in Sysparts the remote one.
using IKeyLoader = keyserver::SecurityObjectResolverLoader;

struct KeyLoaderInitParams {
  std::string Endpoint;
  std::string AuthToken;  // never logged
};

class IKeyLoaderFactory {
 public:
  virtual ~IKeyLoaderFactory() = default;
  virtual std::shared_ptr<const IKeyLoader> CreateKeyLoader(const KeyLoaderInitParams& params) const = 0;
};

class IEncryptor {
 public:
  virtual ~IEncryptor() = default;
  virtual Result<std::string> Decrypt(std::string_view data, keyserver::HashId hash, EncryptionMechanism mechanism,
                                      const KeyInfo& info) const = 0;
  virtual Result<std::string> Encrypt(std::string_view data, keyserver::HashId hash, EncryptionMechanism mechanism,
                                      const KeyInfo& info) const = 0;
};

// The encryptor over a loader's principals.
std::shared_ptr<const IEncryptor> NewKeysteadEncryptor(std::shared_ptr<const IKeyLoader> loader);

// Encrypts data under the RSA public key with the mechanism (the hash serves OAEP's digest and
// MGF1, empty label), encrypting again while the ciphertext equals the input. The hash must be
// one OpenSSL offers, whatever the mechanism. An unknown mechanism is ErrMechanismNotSupported.
Result<std::string> EncryptUntilDifferent(std::string_view data, keyserver::HashId hash,
                                          const keyserver::PublicKey& key, EncryptionMechanism mechanism);

}  // namespace fg::secrets::vault
