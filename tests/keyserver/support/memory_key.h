#pragma once
// A PrivateKey held in this process's memory, for tests of what sits on top of keys: OpenSSL
// does its private operations, and the key counts them so a test can tell they came through
// the key and not through OpenSSL's own copy. Its OpenSSL object is DelegatingEvpPkey's.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "keyserver/key.h"

namespace fg::keyserver::testing {

class MemoryKey : public PrivateKey {
 public:
  mutable std::atomic<int> signs{0}, decrypts{0}, raws{0};
};

// From unencrypted PEM. rawRsa: an RSA key that offers RawRsa and PSS signatures; without it,
// a key like the daemon's remote ones: neither raw RSA nor PSS (Pkcs1SignaturesOnly). Throws on
// a bad PEM.
std::shared_ptr<MemoryKey> NewMemoryKey(std::string_view pem, bool rawRsa);

}  // namespace fg::keyserver::testing
