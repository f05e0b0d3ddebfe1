#pragma once
// The accessors join the envelope and the sealing to the stores. The data-key accessor makes,
// wraps, stores, reads and unwraps the data key of one database file (row "SecretsEDK"); the
// secrets accessor puts and gets secret values, unwrapping the data key afresh for every call
// and cleansing it afterwards: no key material is held between calls.
//
// Calling order: Init; gets and puts; Close. The secrets accessor's Init opens its own store
// and then the data-key accessor's; its Close closes both.
#include <memory>
#include <string>
#include <vector>

#include "commons/error.h"
#include "keyserver/hash.h"
#include "logging/logging.h"
#include "secrets/vault/records.h"
#include "secrets/vault/envelope.h"

namespace fg::secrets::vault {

namespace ks = secrets::vault;

inline constexpr std::string_view kSecretsEDK = "SecretsEDK";
inline constexpr size_t kDataKeyLength = 64;

// The edk row's value (JSON {"Data","HashType","Mechanism"}, Data in standard base64).
struct DataKeyEntry {
  std::string Data;  // plain on the way in, wrapped as stored
  keyserver::HashId HashType = keyserver::kHashSHA256;
  ks::EncryptionMechanism Mechanism = ks::kMechanismRSAESOAEP;
};

class IEncryptedDataKeyAccessor {
 public:
  virtual ~IEncryptedDataKeyAccessor() = default;
  virtual Status Close() = 0;
  // Wraps entry.Data with its hash and mechanism, checks that the wrapped key unwraps to the
  // same bytes, and stores it under the name. Some tokens unwrap OAEP with SHA-1 only: when an
  // OAEP key with another hash does not come back, it is wrapped again with SHA-1, and the
  // entry records the hash used.
  virtual Status EncryptAndWrite(const DataKeyEntry& entry, const std::string& name) = 0;
  virtual Result<std::string> GenerateDataKey() = 0;
  virtual Status Init() = 0;
  // The plain data key; the caller cleanses it after use.
  virtual Result<std::string> ReadAndDecrypt(const std::string& name) = 0;
  // The same for a stored entry already read (JSON bytes of a DataKeyEntry).
  virtual Result<std::string> DecryptEntry(const std::string& stored) = 0;
};

class ISecretsAccessor {
 public:
  virtual ~ISecretsAccessor() = default;
  virtual Status Close() = 0;
  virtual Result<vault::GetSecretResponse> GetSecret(const vault::GetSecretRequest& request) = 0;
  virtual Status Init() = 0;
  virtual Result<std::vector<vault::SecretMetadata>> ListSecretsMetadata() = 0;
  virtual Status PutSecret(const vault::PutSecretRequest& request) = 0;
};

// A data-key accessor on the database at path, wrapping under info's principal of loader.
std::shared_ptr<IEncryptedDataKeyAccessor> NewEncryptedDataKeyAccessor(std::string path, ks::KeyInfo info,
                                                                       std::shared_ptr<const ks::IKeyLoader> loader);
// The same with the principal "SecretkeepKey" (the daemon's own loader in the daemon).
std::shared_ptr<IEncryptedDataKeyAccessor> NewLocalEdkAccessorWithPath(std::string path,
                                                                       std::shared_ptr<const ks::IKeyLoader> loader);

std::unique_ptr<ISecretsAccessor> NewEncryptedSecretsAccessor(std::string path,
                                                              std::shared_ptr<IEncryptedDataKeyAccessor> edkAccessor,
                                                              logging::Logger& log);

// The stored forms, for tests and tools that look at a file.
Result<DataKeyEntry> ParseDataKeyEntry(std::string_view json);
Result<std::string> MarshalDataKeyEntry(const DataKeyEntry& entry);

}  // namespace fg::secrets::vault
