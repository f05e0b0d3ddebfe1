#pragma once
// Keys on a PKCS#11 token. Configure loads the provider library from its path, finds the slot
// whose token has the configured label, logs in with the PIN and keeps a pool of sessions;
// FindKeyPair hands out a key whose private operations run on the token. The key server's loader
// configures once per process and holds the context; keys keep it alive. Every call is safe
// from several threads: each operation borrows its own session.
#include <memory>
#include <optional>
#include <string>

#include "commons/error.h"
#include "keyserver/key.h"

namespace fg::keyserver {

// A key the token does not have (by the id or label asked for).
inline constexpr ErrorKind kErrObjectNotFound{"ErrPKCS11ObjectNotFound"};

struct Settings {
  std::string P11Provider;  // path of the provider library
  std::string SlotLabel;    // the token's label
  std::string SlotPin;      // the user PIN; never logged, never in an error
};

class Context {
 public:
  virtual ~Context() = default;
  // The private key whose CKA_ID (exactly one of id and label given) or CKA_LABEL matches,
  // with its public half from the matching public key object.
  virtual Result<std::shared_ptr<const PrivateKey>> FindKeyPair(std::optional<std::string> id,
                                                                std::optional<std::string> label) const = 0;
};

Result<std::shared_ptr<Context>> Configure(const Settings& settings);

}  // namespace fg::keyserver
