/*
 * Seals secret values under a data key and keeps that key, itself wrapped, in a store of its own
 * kind. The data-key accessor turns a plain key into a JSON entry and back: the encryptor does the
 * RSA work and the EdkStore holds the row. The secrets accessor builds on it. A put unwraps the
 * stored key, seals the value together with its ZRN and stores the result as JSON; a get goes the
 * other way from one combined read. A data-key entry must therefore be written before the first
 * put.
 */
#include "secrets/vault/accessor.h"

#include <utility>

#include "commons/base64.h"
#include "commons/json_record.h"
#include "keyserver/principal.h"
#include "secrets/vault/errors.h"
#include "secrets/vault/stores.h"
#include "secrets/vault/sealing.h"

namespace fg::secrets::vault {
namespace {

namespace fgc = ::fg::commons;
namespace soft = secrets::vault;
using vault::Cleanse;
using vault::SecretBytes;
using vault::VaultError;
using vault::VaultErrorWithCause;

// Byte strings travel as standard base64 with padding.
Status readBase64(const fgc::JsonValue& v, std::string_view name, void* member) {
  // The member is assigned as the last step, so a value that is not a string or not base64 leaves
  // it as it was. A JSON null is no error and reads as empty bytes.
  auto& out = *static_cast<std::string*>(member);
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  auto text = v.As<std::string>();
  if (!text) return Fail(text.error());
  auto bytes = fgc::Base64Decode(*text);
  if (!bytes) return Fail(Error::Wrap(fmt::format("json: field {}", name), bytes.error()));
  out = std::move(*bytes);
  return Ok();
}
// Wrapped keys and ciphertext are arbitrary bytes and need not be valid UTF-8, so a JSON string
// cannot carry them as they are.
Status writeBase64(fgc::JsonWriter& w, const void* member) {
  w.String(fgc::Base64Encode(*static_cast<const std::string*>(member)));
  return Ok();
}
constexpr fgc::JsonCodec kBase64{readBase64, writeBase64};

// These names are the keys of the JSON in the database: after renaming one, entries already
// written would no longer match. Data alone holds raw bytes and needs the base64 codec.
constexpr fgc::JsonField kDataKeyEntryFields[] = {
    fgc::Field<&DataKeyEntry::Data>("Data", kBase64),
    fgc::Field<&DataKeyEntry::HashType>("HashType"),
    fgc::Field<&DataKeyEntry::Mechanism>("Mechanism"),
};
constexpr fgc::JsonRecord<DataKeyEntry> kDataKeyEntry{kDataKeyEntryFields};

// PutSecret writes this object as text into the row's SecretValue and GetSecret parses it from
// there, so these names are bound to stored rows too.
constexpr fgc::JsonField kEncryptedObjectFields[] = {
    fgc::Field<&soft::EncryptedObject::IV>("IV", kBase64),
    fgc::Field<&soft::EncryptedObject::CipherText>("CipherText", kBase64),
    fgc::Field<&soft::EncryptedObject::Nonce>("Nonce", kBase64),
};
constexpr fgc::JsonRecord<soft::EncryptedObject> kEncryptedObject{kEncryptedObjectFields};

class EncryptedDataKeyAccessor final : public IEncryptedDataKeyAccessor {
 public:
  EncryptedDataKeyAccessor(ks::KeyInfo info, std::unique_ptr<vault::EdkStore> store,
                           std::shared_ptr<const ks::IEncryptor> encryptor)
      : encryptInfo_(std::move(info)), persistence_(std::move(store)), encryptor_(std::move(encryptor)) {}

  Status Init() override { return persistence_->Init(); }
  Status Close() override { return persistence_->Close(); }

  // Makes 64 bytes and stores nothing: the key is lost unless the caller passes it to
  // EncryptAndWrite.
  Result<std::string> GenerateDataKey() override { return soft::generateNonce(kDataKeyLength); }

  Status EncryptAndWrite(const DataKeyEntry& entry, const std::string& name) override {
    // Data starts empty and the plain key stays in entry, so the object that gets marshaled below
    // never contains the unwrapped key.
    DataKeyEntry stored{{}, entry.HashType, entry.Mechanism};
    auto wrapped = wrapChecked(entry.Data, stored.HashType, stored.Mechanism);
    // A second try is made where another hash can help. PKCS#1 v1.5 padding does not use the hash,
    // an entry already on SHA-1 would repeat the same attempt, and ErrInvalidObjectType means the
    // key itself is unfit. Example: an OAEP entry with SHA-256 that does not unwrap is wrapped
    // again and stored with HashType SHA-1.
    if (!wrapped && stored.Mechanism == ks::kMechanismRSAESOAEP && stored.HashType != keyserver::kHashSHA1 &&
        !wrapped.error().Is(vault::kErrInvalidObjectType)) {
      // The entry must name the hash really used, because DecryptEntry later unwraps with whatever
      // the entry says.
      stored.HashType = keyserver::kHashSHA1;
      wrapped = wrapChecked(entry.Data, stored.HashType, stored.Mechanism);
    }
    if (!wrapped)
      return Fail(VaultErrorWithCause(vault::kErrDataEncryptionFailure,
                                      fmt::format("Fail to encrypt data key: {}", wrapped.error()), wrapped.error()));
    // Reached only with a wrapped key that passed the check; a failure before this point leaves
    // the stored row untouched.
    stored.Data = std::move(*wrapped);
    auto json = MarshalDataKeyEntry(stored);
    if (!json)
      return Fail(VaultError(vault::kErrDataEncryptionFailure,
                             fmt::format("Fail to marshal encrypted data key entry: {}", json.error())));
    return persistence_->PutEDKWithName(name, *json);
  }

  Result<std::string> ReadAndDecrypt(const std::string& name) override {
    auto raw = persistence_->GetEDKByName(name);
    if (!raw) return Fail(raw.error());
    return DecryptEntry(*raw);
  }

  // Hash and mechanism come from the entry, not from the defaults of DataKeyEntry, so keys wrapped
  // with the SHA-1 fallback or with PKCS#1 v1.5 open by the same path.
  Result<std::string> DecryptEntry(const std::string& stored) override {
    auto entry = ParseDataKeyEntry(stored);
    if (!entry)
      return Fail(VaultError(vault::kErrDataDecryptionFailure,
                             fmt::format("Fail to unmarshal the marshaled encrypted data key entry: {}", entry.error())));
    auto key = encryptor_->Decrypt(entry->Data, entry->HashType, entry->Mechanism, encryptInfo_);
    if (!key)
      return Fail(VaultErrorWithCause(vault::kErrDataDecryptionFailure,
                                      fmt::format("Fail to decrypt data key entry: {}", key.error()), key.error()));
    return std::move(*key);
  }

 private:
  // The wrapped key, once it is known to unwrap to the same bytes: a vault whose data key
  // cannot be unwrapped must not replace a working one.
  Result<std::string> wrapChecked(const std::string& data, keyserver::HashId hash, ks::EncryptionMechanism m) const {
    auto wrapped = encryptor_->Encrypt(data, hash, m, encryptInfo_);
    if (!wrapped) return wrapped;
    // Unwrapping uses the same principal, hash and mechanism that a later read will use, so a
    // token that cannot handle the combination shows up before anything is stored.
    auto back = encryptor_->Decrypt(*wrapped, hash, m, encryptInfo_);
    if (!back) return Fail(Error::Wrap("the wrapped data key does not unwrap", back.error()));
    // The unwrapped copy goes into SecretBytes so that it is cleansed on both returns below.
    SecretBytes check(std::move(*back));
    if (check.bytes() != data) return Fail("the wrapped data key unwraps to other bytes");
    return wrapped;
  }

  // Names the principal for wrapping and unwrapping alike; entries do not record it, so a key
  // wrapped under another principal needs an accessor made with that name.
  ks::KeyInfo encryptInfo_;
  std::unique_ptr<vault::EdkStore> persistence_;
  std::shared_ptr<const ks::IEncryptor> encryptor_;
};

class EncryptedSecretsAccessor final : public ISecretsAccessor {
 public:
  EncryptedSecretsAccessor(std::shared_ptr<IEncryptedDataKeyAccessor> edk, std::unique_ptr<vault::SecretStore> store)
      : edkAccessor_(std::move(edk)), secretStore_(std::move(store)), secretEncryptor_(soft::NewSecretEncryptor()) {}

  Status Init() override {
    if (auto st = secretStore_->Init(); !st) return st;
    return edkAccessor_->Init();
  }

  // Both closes run before either result is looked at, so a failing secret store does not leave
  // the data-key store open. When both fail, the secret store's error is returned.
  Status Close() override {
    Status a = secretStore_->Close();
    Status b = edkAccessor_->Close();
    return a ? b : a;
  }

  Result<std::vector<vault::SecretMetadata>> ListSecretsMetadata() override {
    return secretStore_->ListSecretsMetadata();
  }

  Status PutSecret(const vault::PutSecretRequest& request) override {
    auto key = edkAccessor_->ReadAndDecrypt(std::string(kSecretsEDK));
    if (!key) return Fail(key.error());
    SecretBytes dataKey(std::move(*key));
    // The ZRN is an input of the sealing, so the value opens later only for a get that passes the
    // same ZRN.
    auto sealed = secretEncryptor_->EncryptSecret(dataKey.bytes(), request.Zrn, request.SecretValue);
    if (!sealed)
      return Fail(VaultError(vault::kErrDataEncryptionFailure,
                             fmt::format("failed to encrypt the secret with id {}: {}", request.Zrn, sealed.error())));
    auto json = fgc::ToJson(kEncryptedObject, *sealed);
    if (!json)
      return Fail(VaultError(vault::kErrDataEncryptionFailure,
                             fmt::format("Fail to marshal the encrypted secret entry: {}", json.error())));
    // The request is const and its metadata has to reach the store unchanged, so a copy carries
    // the sealed value.
    vault::PutSecretRequest stored = request;
    // The copy holds the plain value as well. It is wiped before the assignment, which could
    // otherwise release that buffer with the secret still in it.
    Cleanse(stored.SecretValue);
    stored.SecretValue = std::move(*json);
    return secretStore_->PutSecret(stored);
  }

  Result<vault::GetSecretResponse> GetSecret(const vault::GetSecretRequest& request) override {
    // The value and the data key come from one read of one file: the file at the path may be
    // replaced between two reads.
    auto read = secretStore_->GetSecretAndEDK(request, std::string(kSecretsEDK));
    if (!read) return Fail(read.error());
    // A reference into read, which must stay alive until the return; the response keeps the row's
    // other fields and only SecretValue is replaced.
    auto& row = read->first;
    auto object = fgc::ParseJson(row.SecretValue, kEncryptedObject);
    if (!object)
      return Fail(VaultError(vault::kErrDataDecryptionFailure,
                             fmt::format("Fail to unmarshal the marshaled encrypted secret entry: {}", object.error())));
    auto key = edkAccessor_->DecryptEntry(read->second);
    if (!key) return Fail(key.error());
    SecretBytes dataKey(std::move(*key));
    // The ZRN the caller asked with authenticates the value: a row moved under another
    // secret's name does not open.
    auto plain = secretEncryptor_->DecryptSecret(dataKey.bytes(), request.Zrn, *object);
    if (!plain)
      return Fail(VaultError(vault::kErrDataDecryptionFailure,
                             fmt::format("failed to decrypt the secret with name {}: {}", request.Name, plain.error())));
    row.SecretValue = std::move(*plain);
    return std::move(row);
  }

 private:
  // Shared with whoever passed it in: Init and Close of this accessor also open and close it for
  // that holder.
  std::shared_ptr<IEncryptedDataKeyAccessor> edkAccessor_;
  std::unique_ptr<vault::SecretStore> secretStore_;
  std::shared_ptr<const soft::ISecretEncryptor> secretEncryptor_;
};

}  // namespace

Result<DataKeyEntry> ParseDataKeyEntry(std::string_view json) { return fgc::ParseJson(json, kDataKeyEntry); }

Result<std::string> MarshalDataKeyEntry(const DataKeyEntry& entry) { return fgc::ToJson(kDataKeyEntry, entry); }

std::shared_ptr<IEncryptedDataKeyAccessor> NewEncryptedDataKeyAccessor(std::string path, ks::KeyInfo info,
                                                                       std::shared_ptr<const ks::IKeyLoader> loader) {
  return std::make_shared<EncryptedDataKeyAccessor>(std::move(info), vault::NewEdkStore(std::move(path)),
                                                    ks::NewKeysteadEncryptor(std::move(loader)));
}

std::shared_ptr<IEncryptedDataKeyAccessor> NewLocalEdkAccessorWithPath(std::string path,
                                                                       std::shared_ptr<const ks::IKeyLoader> loader) {
  return NewEncryptedDataKeyAccessor(std::move(path), ks::KeyInfo{std::string(keyserver::kSecretkeepKey)},
                                     std::move(loader));
}

// The path and edkAccessor must refer to the same database. PutSecret takes the data key through
// edkAccessor, while GetSecret reads the key entry from the file at path; with two different
// files, a value could be sealed under one key and opened with another.
std::unique_ptr<ISecretsAccessor> NewEncryptedSecretsAccessor(std::string path,
                                                              std::shared_ptr<IEncryptedDataKeyAccessor> edkAccessor,
                                                              logging::Logger& log) {
  return std::make_unique<EncryptedSecretsAccessor>(std::move(edkAccessor), vault::NewSecretStore(std::move(path), log));
}

}  // namespace fg::secrets::vault
