/*
 * Gives keys that do not override RawRsa an error result, whatever the block.
 */
#include "keyserver/key.h"

namespace fg::keyserver {

Result<std::string> PrivateKey::RawRsa(std::string_view) const {
  return Fail("the key does not offer the raw RSA operation");
}

}  // namespace fg::keyserver
