/*
 * Turns a PEM private key into an in-memory OpenSSL key that signs and, for RSA, decrypts.
 * ParsePrivateKeyPem takes one PEM block, parseDer tries the known encodings on its bytes, and
 * wrap extracts the public half and puts both into a memoryKey. Each signing or decrypting call
 * makes its own context from the held key, sets the padding and finishes in run. OpenSSL's
 * per-thread error queue is shared by all of this, so opensslError and the parser empty it after
 * use.
 */
#include "keyserver/file_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "keyserver/errors.h"
#include "keyserver/pem.h"

namespace fg::keyserver {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Reports the oldest queued error, usually the cause, and drops the rest so that a later failure
// is not explained by a stale entry.
std::string opensslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Gives the number big-endian without leading zero bytes, so a P-256 coordinate can come out as 31
// bytes rather than 32. Empty when the key lacks the parameter; OpenSSL allocates bn, which is
// freed here.
std::string bnBytes(const EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &bn) != 1) return {};
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// The standard name of the key's curve; empty for a curve other than the four NIST ones.
std::string curveName(const EVP_PKEY* k) {
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return {};
  const std::string_view g(group, len);
  if (g == "secp224r1") return "P-224";
  if (g == "prime256v1" || g == "P-256") return "P-256";
  if (g == "secp384r1" || g == "P-384") return "P-384";
  if (g == "secp521r1" || g == "P-521") return "P-521";
  return {};
}

// Null for a hash without an OpenSSL name; callers must check. The digest belongs to OpenSSL and
// is not freed.
const EVP_MD* digestOf(HashId h) {
  if (h == kHashMD5SHA1) return EVP_md5_sha1();
  const std::string_view name = HashOpenSslName(h);
  if (name.empty()) return nullptr;
  return EVP_get_digestbyname(std::string(name).c_str());
}

class memoryKey final : public PrivateKey {
 public:
  memoryKey(PkeyPtr k, PublicKey pub) : key_(std::move(k)), pub_(std::move(pub)) {}

  Result<void*> EvpPkey() const override {
    // The caller gets a reference of its own, to be released with EVP_PKEY_free; the pointer then
    // stays valid even after this object is gone.
    if (EVP_PKEY_up_ref(key_.get()) != 1) return Fail("EVP_PKEY_up_ref failed");
    return static_cast<void*>(key_.get());
  }
  KeyType Type() const override { return pub_.type; }
  const PublicKey& Public() const override { return pub_; }
  bool CanDecrypt() const override { return pub_.type == KeyType::Rsa; }
  bool HasRawRsa() const override { return pub_.type == KeyType::Rsa; }

  // Expects the finished hash, not the message. The options matter only for RSA; an EC key signs
  // the digest as given. With PKCS#1 padding and kHashNone the input is signed without a hash
  // identifier around it.
  Result<std::string> Sign(std::string_view digest, const SignerOptions& o) const override {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return Fail(opensslError("sign init"));
    if (pub_.type == KeyType::Rsa) {
      const EVP_MD* md = nullptr;
      if (o.hash != kHashNone) {
        md = digestOf(o.hash);
        if (!md) return Failf("crypto/rsa: unsupported hash function {}", o.hash);
      }
      if (o.pss) {
        if (!md) return Fail("crypto/rsa: PSS needs a hash function");
        // The padding mode goes first because OpenSSL accepts the MGF1 hash and the salt length
        // only once PSS is set. A negative salt length means the digest's own length, 32 bytes for
        // SHA-256.
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), o.pssSaltLength < 0 ? RSA_PSS_SALTLEN_DIGEST
                                                                              : o.pssSaltLength) != 1)
          return Fail(opensslError("set PSS parameters"));
      } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return Fail(opensslError("set PKCS#1 padding"));
      }
      if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return Fail(opensslError("set hash function"));
      if (md && digest.size() != static_cast<size_t>(EVP_MD_get_size(md)))
        return Fail("crypto/rsa: input must be hashed message");
    }
    return run(ctx.get(), digest, EVP_PKEY_sign, "sign");
  }

  Result<std::string> Decrypt(std::string_view ct, const DecrypterOptions& o) const override {
    if (pub_.type != KeyType::Rsa) return Fail("the key cannot decrypt");
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return Fail(opensslError("decrypt init"));
    if (o.scheme == DecrypterOptions::Scheme::Oaep) {
      const EVP_MD* md = digestOf(o.oaepHash);
      // digestOf knows the MD5-SHA1 pair, which serves PKCS#1 signatures, so OAEP has to exclude
      // it by itself.
      if (!md || o.oaepHash == kHashMD5SHA1) return Failf("crypto/rsa: unsupported OAEP hash function {}", o.oaepHash);
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)
        return Fail(opensslError("set OAEP parameters"));
      if (o.oaepLabel && !o.oaepLabel->empty()) {
        // OpenSSL takes ownership of the label it is given.
        auto* label = static_cast<unsigned char*>(OPENSSL_memdup(o.oaepLabel->data(), o.oaepLabel->size()));
        // Ownership passes only on success, so a failed call frees the label here; OPENSSL_free
        // accepts null.
        if (!label || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(o.oaepLabel->size())) != 1) {
          OPENSSL_free(label);
          return Fail(opensslError("set OAEP label"));
        }
      }
      return run(ctx.get(), ct, EVP_PKEY_decrypt, "decrypt");
    }
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return Fail(opensslError("set padding"));
    auto plain = run(ctx.get(), ct, EVP_PKEY_decrypt, "decrypt");
    if (o.sessionKeyLen <= 0) return plain;
    // A session key: always the asked length, random bytes in place of any failure, so that a
    // caller cannot tell a bad padding from a good one.
    std::string key(static_cast<size_t>(o.sessionKeyLen), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), o.sessionKeyLen) != 1)
      return Fail(opensslError("random bytes"));
    // A plaintext of another length counts as a failure too: with 48 bytes asked for, one of 47
    // leaves the random key in place.
    if (plain && plain->size() == key.size()) key = *plain;
    if (plain) OPENSSL_cleanse(plain->data(), plain->size());
    return key;
  }

  // The bare private-key operation, for callers that do their own padding. The block is read as a
  // number that must be below the modulus, and the result is as long as the modulus, leading zeros
  // included: 256 bytes for a 2048-bit key.
  Result<std::string> RawRsa(std::string_view block) const override {
    if (pub_.type != KeyType::Rsa) return PrivateKey::RawRsa(block);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
      return Fail(opensslError("raw RSA init"));
    return run(ctx.get(), block, EVP_PKEY_decrypt, "raw RSA");
  }

 private:
  using op = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
  // Calls f twice: with no output buffer it gives an upper bound for the length, then it does the
  // work and sets len to the true count. Decrypting a 48-byte secret with a 2048-bit key allocates
  // 256 bytes and shrinks to 48. DER-encoded EC signatures vary in length as well. On failure the
  // buffer is wiped, as it may hold part of a plaintext.
  static Result<std::string> run(EVP_PKEY_CTX* ctx, std::string_view in, op f, std::string_view what) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t len = 0;
    if (f(ctx, nullptr, &len, p, in.size()) != 1) return Fail(opensslError(what));
    std::string out(len, '\0');
    if (f(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, p, in.size()) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return Fail(opensslError(what));
    }
    out.resize(len);
    return out;
  }

  PkeyPtr key_;
  PublicKey pub_;
};

// Takes over the key and gives null, freeing it, for one it cannot describe: another algorithm, or
// a curve that curveName does not know.
std::shared_ptr<const PrivateKey> wrap(PkeyPtr k) {
  PublicKey pub;
  if (EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_RSA) {
    pub.type = KeyType::Rsa;
    pub.n = bnBytes(k.get(), OSSL_PKEY_PARAM_RSA_N);
    const std::string e = bnBytes(k.get(), OSSL_PKEY_PARAM_RSA_E);
    if (pub.n.empty() || e.empty() || e.size() > 8) return nullptr;
    // The limit of 8 bytes above keeps the exponent within 64 bits. The bytes 01 00 01 build up as
    // 1, 256, 65537.
    for (unsigned char c : e) pub.e = pub.e << 8 | c;
  } else if (EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_EC) {
    pub.type = KeyType::Ec;
    pub.curve = curveName(k.get());
    pub.x = bnBytes(k.get(), OSSL_PKEY_PARAM_EC_PUB_X);
    pub.y = bnBytes(k.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    if (pub.curve.empty()) return nullptr;
  } else {
    return nullptr;
  }
  return std::make_shared<const memoryKey>(std::move(k), std::move(pub));
}

// One of the three forms, or none.
std::shared_ptr<const PrivateKey> parseDer(const std::string& der) {
  // Each attempt starts from its own copy of begin, because the d2i functions advance the pointer
  // they are given. The first form that yields a supported key type decides: if wrap then refuses
  // it, the later forms are not tried.
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  // PKCS#1 RSA.
  {
    const unsigned char* p = begin;
    PkeyPtr k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    // The type is checked because d2i_PrivateKey can fall back to reading PKCS#8, where the key
    // may be of another type than the one asked for.
    if (k && EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_RSA) return wrap(std::move(k));
  }
  // PKCS#8, RSA or ECDSA only.
  {
    const unsigned char* p = begin;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info) {
      PkeyPtr k(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
      if (k && (EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_EC))
        return wrap(std::move(k));
    }
  }
  // SEC 1 EC.
  {
    const unsigned char* p = begin;
    PkeyPtr k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (k && EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_EC) return wrap(std::move(k));
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const PrivateKey>> ParsePrivateKeyPem(std::string_view pem) {
  auto block = NextPemBlock(pem);
  // The substring match admits "RSA PRIVATE KEY" and "EC PRIVATE KEY" as well as the plain label.
  // The label does not choose the parser, and blocks after this one are not looked at.
  if (!block || block->Type.find("PRIVATE KEY") == std::string::npos) return Fail("unable to decode private key");
  auto key = parseDer(block->Bytes);
  // Wiped before the result is checked, so the plain key bytes do not linger in this buffer after
  // a failed parse either.
  OPENSSL_cleanse(block->Bytes.data(), block->Bytes.size());
  // Attempts that failed leave entries in the queue even when a later form succeeded; without
  // this, opensslError could report one of them for an unrelated failure on the same thread.
  ERR_clear_error();
  if (!key) return Fail(KsError(kErrUnsupportedObjectType, "no valid parsers found for key type"));
  return key;
}

}  // namespace fg::keyserver
