#pragma once
// The secret vault's records and the two stores of its database file: the wrapped data key
// (table edk) and the sealed secret versions (table secrets). The stores keep both as opaque
// bytes; what the bytes are is the accessors' business (secrets/vault).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commons/error.h"

namespace fg::secrets::vault {

// 0: the value was text, 1: binary.
using SecretValueType = int;
inline constexpr SecretValueType kSecretValueString = 0;
inline constexpr SecretValueType kSecretValueBinary = 1;

// The stage a request without one asks for.
inline constexpr std::string_view kDefaultVersionStage = "ZANTHCURRENT";

struct BaseSecretRequest {
  std::string Name;
  std::string VersionId;
  std::string Zrn;
};

struct GetSecretRequest : BaseSecretRequest {
  std::string VersionStage;
};

struct PutSecretRequest : BaseSecretRequest {
  std::vector<std::string> VersionStages;
  std::string SecretValue;  // bytes
  SecretValueType ValueType = kSecretValueString;
  int64_t CreatedDate = 0;
};

struct GetSecretResponse {
  std::string Zrn;
  std::string Name;
  std::string VersionId;
  std::string SecretValue;  // bytes
  SecretValueType ValueType = kSecretValueString;
  std::vector<std::string> VersionStages;
  int64_t CreatedDate = 0;
};

struct SecretMetadata {
  std::string Name;
  std::string Zrn;
  bool operator==(const SecretMetadata&) const = default;
};

// Init first; after Close a store may be opened again with Init.
class EdkStore {
 public:
  virtual ~EdkStore() = default;
  virtual Status Close() = 0;
  virtual Result<std::string> GetEDK() = 0;  // the row "default"
  virtual Result<std::string> GetEDKByName(const std::string& name) = 0;
  virtual Status Init() = 0;
  virtual Status PutEDK(const std::string& value) = 0;  // the row "default"
  // Never replaces: a name already stored fails.
  virtual Status PutEDKWithName(const std::string& name, const std::string& value) = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Status Close() = 0;
  // The version whose name or ZRN is the request's and one of whose stages equals the
  // request's stage (ZANTHCURRENT when empty) without regard to ASCII case; the request's
  // version id takes no part. Of several, the newest by creation date (then the smallest
  // version id).
  virtual Result<GetSecretResponse> GetSecret(const GetSecretRequest& request) = 0;
  // GetSecret and the data-key row of that name (as EdkStore::GetEDKByName) read in one
  // transaction on one connection, so that both come from the same file even while the file
  // at the path is being replaced.
  virtual Result<std::pair<GetSecretResponse, std::string>> GetSecretAndEDK(const GetSecretRequest& request,
                                                                            const std::string& edkName) = 0;
  virtual Status Init() = 0;
  // One entry per distinct (name, ZRN), ordered by name and ZRN.
  virtual Result<std::vector<SecretMetadata>> ListSecretsMetadata() = 0;
  // A version (name, version id) already stored keeps its first row.
  virtual Status PutSecret(const PutSecretRequest& request) = 0;
};

}  // namespace fg::secrets::vault
