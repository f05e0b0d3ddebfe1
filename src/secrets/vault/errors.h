#pragma once
// The secret vault's error family. Each reads as its kind's name, ": " and its message, and
// callers tell them apart by kind (Error::Is). Texts never hold key material or secret values.
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::secrets::vault {

inline constexpr ErrorKind kErrInvalidObjectType{"ErrInvalidObjectType"};
inline constexpr ErrorKind kErrMechanismNotSupported{"ErrMechanismNotSupported"};
inline constexpr ErrorKind kErrKeyDerivationFailed{"ErrKeyDerivationFailed"};
inline constexpr ErrorKind kErrPersistenceSetupFailure{"ErrPersistenceSetupFailure"};
inline constexpr ErrorKind kErrPersistenceOperationFailure{"ErrPersistenceOperationFailure"};
inline constexpr ErrorKind kErrDataEncryptionFailure{"ErrDataEncryptionFailure"};
inline constexpr ErrorKind kErrDataDecryptionFailure{"ErrDataDecryptionFailure"};
inline constexpr ErrorKind kErrEDKResourceNotFound{"ErrEDKResourceNotFound"};
inline constexpr ErrorKind kErrSecretResourceNotFound{"ErrSecretResourceNotFound"};

// "<kind name>: <message>", tagged with the kind.
Error VaultError(ErrorKind kind, std::string_view message);

// The same, keeping the error it reports as its cause (so its kinds stay visible).
Error VaultErrorWithCause(ErrorKind kind, std::string_view message, const Error& cause);

// Overwrites the bytes (OPENSSL_cleanse) and empties the string: for data keys, derived keys
// and plaintexts once they are no longer needed.
void Cleanse(std::string& bytes);

// Key material that is cleansed when it goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes() { Cleanse(bytes_); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { Cleanse(o.bytes_); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Cleanse(bytes_);
      bytes_ = std::move(o.bytes_);
      Cleanse(o.bytes_);
    }
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace fg::secrets::vault
