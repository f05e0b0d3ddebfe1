/*
 * Builds errors whose text starts with the kind's name and which carry that kind as a tag, and
 * wipes secret strings.
 */
#include "secrets/vault/errors.h"

#include <openssl/crypto.h>

namespace fg::secrets::vault {

Error VaultError(ErrorKind kind, std::string_view message) {
  return Error(fmt::format("{}: {}", kind.name, message)).Tagged(kind);
}

Error VaultErrorWithCause(ErrorKind kind, std::string_view message, const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", kind.name, message), cause).Tagged(kind);
}

void Cleanse(std::string& bytes) {
  // The wipe must come before clear(), which resets the length.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace fg::secrets::vault
