#pragma once
// The pieces of the OpenSSL provider behind DelegatingEvpPkey, shared by its units: the key
// object its key management hands to OpenSSL, and the dispatch tables of the key management
// (key_provider_keymgmt.cpp), the signatures (key_provider_signature.cpp) and the RSA
// decryption (key_provider_cipher.cpp). key_provider.cpp registers them as one provider.
//
// Algorithm names: the key managements answer to the key type names ("RSA", "EC" and their
// aliases) so that libssl and X509_check_private_key see ordinary RSA and EC keys; the
// signature and cipher implementations carry names of their own, which only our key
// managements name for their operations, so no ordinary key can ever reach them.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/types.h>

#include <memory>
#include <string>

#include "keyserver/key.h"

namespace fg::keyserver::provider {

inline constexpr const char* kProviderName = "fgkeystead";
inline constexpr const char* kPropertyQuery = "provider=fgkeystead";
inline constexpr const char* kRsaSignatureName = "FGKEYSTEAD-RSA-SIG";
inline constexpr const char* kEcSignatureName = "FGKEYSTEAD-ECDSA-SIG";
inline constexpr const char* kRsaCipherName = "FGKEYSTEAD-RSA-CIPHER";
// The import parameter that carries the address of a std::shared_ptr<const PrivateKey>.
inline constexpr const char* kKeyRefParam = "fgkeystead-key-ref";

// What OpenSSL holds as the key: the public half and, for our keys, the key itself. Objects
// imported from other providers' keys (EVP_PKEY_eq against a certificate) have no key.
struct KeyObject {
  std::shared_ptr<const PrivateKey> key;
  PublicKey pub;
  // EC: the OpenSSL short name of the curve ("prime256v1") and the uncompressed point.
  std::string group;
  std::string point;
  int bits = 0;
  int securityBits = 0;
  int maxSize = 0;
};

extern const OSSL_DISPATCH kRsaKeymgmtFunctions[];
extern const OSSL_DISPATCH kEcKeymgmtFunctions[];
extern const OSSL_DISPATCH kRsaSignatureFunctions[];
extern const OSSL_DISPATCH kEcSignatureFunctions[];
extern const OSSL_DISPATCH kRsaCipherFunctions[];

// The key's public half as a key of OpenSSL's default provider (one reference for the
// caller), for verifying signatures; null when it cannot be made.
EVP_PKEY* DefaultProviderPublicKey(const KeyObject& k);

// One dispatch table entry.
template <typename F>
OSSL_DISPATCH Fn(int id, F* f) {
  return {id, reinterpret_cast<void (*)()>(f)};
}

// Puts an OpenSSL error on the queue for a refused operation (never with key material).
void RaiseError(const char* what);

}  // namespace fg::keyserver::provider
