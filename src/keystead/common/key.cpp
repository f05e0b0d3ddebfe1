/*
 * Default for keys without raw RSA: callers check HasRawRsa() first.
 */
#include "keystead/common/key.h"

namespace fg::keystead {

Result<std::string> PrivateKey::RawRsa(std::string_view) const {
  return Fail("the key does not offer the raw RSA operation");
}

}  // namespace fg::keystead
