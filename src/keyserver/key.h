#pragma once
// Private keys as the key server hands them out. Whether the key sits in memory (read from a
// PEM file), on a PKCS#11 token or behind the daemon's remote-crypto routes, callers see the
// same object: its public half, signing over a finished digest, decryption for RSA keys, and an
// OpenSSL key object for TLS handshakes and CSR signing whose private operations come back here.
// OpenSSL stays out of this header.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "httpclient/httpclient.h"
#include "keyserver/hash.h"

namespace fg::keyserver {

enum class KeyType { Rsa, Ec };

// The public half. Big integers are unsigned big-endian bytes without leading zeros.
struct PublicKey {
  KeyType type = KeyType::Rsa;
  // RSA
  std::string n;
  uint64_t e = 0;
  // EC: "P-224", "P-256", "P-384" or "P-521", and the point.
  std::string curve;
  std::string x;
  std::string y;
};

struct SignerOptions {
  HashId hash = kHashNone;
  // RSA only: RSASSA-PSS with MGF1 over the same hash instead of PKCS#1 v1.5.
  bool pss = false;
  // PSS salt length in bytes; -1: the digest's length.
  int pssSaltLength = -1;
};

struct DecrypterOptions {
  enum class Scheme { Pkcs1v15, Oaep };
  Scheme scheme = Scheme::Pkcs1v15;
  // PKCS#1 v1.5: above 0 asks for session-key decryption, whose answer always has this many
  // bytes (random bytes when the padding check fails, so the failure cannot be observed).
  int sessionKeyLen = 0;
  // OAEP: the hash of both the digest and MGF1, and the label (none: empty).
  HashId oaepHash = kHashNone;
  std::optional<std::string> oaepLabel;
};

class PrivateKey : public httpclient::PrivateKey, public std::enable_shared_from_this<PrivateKey> {
 public:
  virtual KeyType Type() const = 0;
  virtual const PublicKey& Public() const = 0;
  // Signs a finished digest: RSA keys with RSASSA-PKCS1-v1_5 over the hash's DigestInfo (or PSS
  // when asked), EC keys with ECDSA, the signature a DER SEQUENCE of r and s.
  virtual Result<std::string> Sign(std::string_view digest, const SignerOptions& options) const = 0;
  // RSA keys decrypt; EC keys do not.
  virtual bool CanDecrypt() const = 0;
  virtual Result<std::string> Decrypt(std::string_view ciphertext, const DecrypterOptions& options) const = 0;
  // RSA only: the raw private operation on one modulus-sized block, for keys that can offer
  // it. OpenSSL does not need it: signatures (PSS included) and decryption (OAEP and the TLS
  // premaster secret included) reach the key through Sign and Decrypt.
  virtual bool HasRawRsa() const { return false; }
  virtual Result<std::string> RawRsa(std::string_view block) const;
  // An RSA key whose Sign refuses PSS says so with Pkcs1SignaturesOnly (httpclient's).
};

// An OpenSSL key object (EVP_PKEY*, one reference for the caller) with the key's public half,
// whose private operations (signing, decryption) call the key: it belongs to a small OpenSSL
// provider of ours, loaded on first use into a library context of its own, which ordinary keys
// never reach. It serves SSL_CTXs and CSRs of the default library context. The object keeps the
// key alive. For keys whose private half is not in this process's memory.
Result<void*> DelegatingEvpPkey(std::shared_ptr<const PrivateKey> key);

}  // namespace fg::keyserver
