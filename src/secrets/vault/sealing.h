#pragma once
// The sealing of each secret value: AES-256-GCM under a key of its own, derived with
// HKDF-SHA256 from the data key and a fresh 32-byte salt, with the secret's ZRN as the
// additional authenticated data. Two seals of one value differ (new salt, new nonce).
// Derived keys are cleansed as soon as they are used.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::secrets::vault {

inline constexpr size_t kDerivedKeyLength = 32;
inline constexpr size_t kSaltLength = 32;
inline constexpr size_t kGcmNonceLength = 12;
inline constexpr size_t kGcmTagLength = 16;

// A sealed value as stored (JSON {"IV","CipherText","Nonce"}, each standard base64).
struct EncryptedObject {
  std::string IV;          // the 12-byte GCM nonce
  std::string CipherText;  // ciphertext followed by the 16-byte tag
  std::string Nonce;       // the 32-byte HKDF salt
};

// n bytes from the system's cryptographic random source.
Result<std::string> generateNonce(size_t n);

// HKDF-SHA256 (no info), 32 bytes; ErrKeyDerivationFailed when fewer come out.
Result<std::string> DeriveKey(std::string_view secret, std::string_view salt);

class ISecretEncryptor {
 public:
  virtual ~ISecretEncryptor() = default;
  virtual Result<std::string> DecryptSecret(std::string_view dataKey, std::string_view additionalData,
                                            const EncryptedObject& object) const = 0;
  virtual Result<EncryptedObject> EncryptSecret(std::string_view dataKey, std::string_view additionalData,
                                                std::string_view plaintext) const = 0;
};

std::shared_ptr<const ISecretEncryptor> NewSecretEncryptor();

}  // namespace fg::secrets::vault
