/*
 * Wraps and unwraps small byte strings with the RSA key of a named principal. Wrapping runs here:
 * the public modulus and exponent are turned into an OpenSSL key and the padding is chosen by
 * mechanism. Unwrapping is handed to the loaded private key object, which gets the matching scheme
 * and hash. The encryptor keeps just its loader and looks the key up again for each call, so hash,
 * mechanism and principal name must be the same on both sides.
 */
#include "secrets/vault/envelope.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "secrets/vault/errors.h"

namespace fg::secrets::vault {
namespace {

using vault::VaultError;

Error mechanismNotSupported(EncryptionMechanism m) {
  return VaultError(vault::kErrMechanismNotSupported, fmt::format("Encryption mechanism: {} not supported", m));
}

// The data-key accessor tests for this error code to skip its second try with SHA-1, since no hash
// makes such a key usable.
Error cannotDecrypt() {
  return VaultError(vault::kErrInvalidObjectType, "the private key of the principal cannot decrypt");
}

Error opensslError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, "OpenSSL refused the operation"));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Builds a key from modulus and exponent alone, enough for encryption. The modulus bytes are read
// as a big-endian number.
Result<PkeyPtr> rsaPublicKey(const keyserver::PublicKey& key) {
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(key.n.data()), static_cast<int>(key.n.size()), nullptr);
  BIGNUM* e = BN_new();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  // The chain stops at the first failing step and leaves the later pointers null. The builder
  // refers to n and e until OSSL_PARAM_BLD_to_param has run, so neither may be freed earlier.
  bool ok = n && e && bld && BN_set_word(e, key.e) == 1 && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Success and failure share this release. The OpenSSL free functions accept null, so it does not
  // matter how far the chain got, and the finished key does not depend on these objects.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(e);
  BN_free(n);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return Fail(opensslError("build the RSA public key"));
  }
  return PkeyPtr(pkey);
}

using RsaEncryptionFunction = Result<std::string> (*)(std::string_view msg, const EVP_MD* md, EVP_PKEY* pub);

Result<std::string> encryptWith(std::string_view msg, EVP_PKEY* pub, int padding, const EVP_MD* md) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
    return Fail(opensslError("set up RSA encryption"));
  // OpenSSL takes the OAEP digests only once the padding mode is set, hence the order. The same
  // digest serves the label hash and MGF1, and the unwrapping side has to agree with it.
  if (padding == RSA_PKCS1_OAEP_PADDING &&
      (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1))
    return Fail(opensslError("set up RSA-OAEP"));
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(msg.data());
  // With a null output this call only reports the space needed, for example 256 bytes for a
  // 2048-bit key. The second call writes the ciphertext and sets len to its real length.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, msg.size()) != 1) return Fail(opensslError("RSA encryption"));
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, msg.size()) != 1)
    return Fail(opensslError("RSA encryption"));
  out.resize(len);
  return out;
}

// OAEP has room for the modulus size less twice the digest size less 2. With a 2048-bit key and
// SHA-256 that is 256 - 64 - 2 = 190 bytes, so a 64-byte data key fits; a longer message makes the
// encryption fail.
Result<std::string> EncryptOAEP(std::string_view msg, const EVP_MD* md, EVP_PKEY* pub) {
  return encryptWith(msg, pub, RSA_PKCS1_OAEP_PADDING, md);
}

// The digest parameter is there to match RsaEncryptionFunction; this padding has no use for it.
Result<std::string> EncryptPKCS1v15(std::string_view msg, const EVP_MD*, EVP_PKEY* pub) {
  return encryptWith(msg, pub, RSA_PKCS1_PADDING, nullptr);
}

// Null stands for an unknown mechanism, and the caller must test for it before calling.
RsaEncryptionFunction mechanismFunction(EncryptionMechanism m) {
  switch (m) {
    case kMechanismRSAESOAEP: return EncryptOAEP;
    case kMechanismRSAESPKCS1v15: return EncryptPKCS1v15;
    default: return nullptr;
  }
}

class KeysteadEncryptor final : public IEncryptor {
 public:
  explicit KeysteadEncryptor(std::shared_ptr<const IKeyLoader> loader) : loader_(std::move(loader)) {}

  Result<std::string> Encrypt(std::string_view data, keyserver::HashId hash, EncryptionMechanism mechanism,
                              const KeyInfo& info) const override {
    auto key = load(info);
    if (!key) return Fail(Error::Wrap("Unable to load Secretkeep private key", key.error()));
    // Wrapping needs just the public half, but a key that cannot decrypt would give a data key
    // nobody can unwrap, so it is refused first.
    if (!(*key)->CanDecrypt()) return Fail(cannotDecrypt());
    if ((*key)->Public().type != keyserver::KeyType::Rsa)
      return Fail(VaultError(vault::kErrInvalidObjectType, "the public key of the principal is not an RSA key"));
    return EncryptUntilDifferent(data, hash, (*key)->Public(), mechanism);
  }

  Result<std::string> Decrypt(std::string_view data, keyserver::HashId hash, EncryptionMechanism mechanism,
                              const KeyInfo& info) const override {
    auto key = load(info);
    if (!key) return Fail(Error::WithCause(fmt::format("Error loading key {}. {}", path(info), key.error()), key.error()));
    if (!(*key)->CanDecrypt()) return Fail(cannotDecrypt());
    keyserver::DecrypterOptions opts;
    switch (mechanism) {
      case kMechanismRSAESOAEP:
        opts.scheme = keyserver::DecrypterOptions::Scheme::Oaep;
        // The hash matters for OAEP alone: with another hash than the one used for wrapping, the
        // padding check fails. The PKCS#1 v1.5 case leaves it unset.
        opts.oaepHash = hash;
        break;
      case kMechanismRSAESPKCS1v15:
        opts.scheme = keyserver::DecrypterOptions::Scheme::Pkcs1v15;
        break;
      default: return Fail(mechanismNotSupported(mechanism));
    }
    return (*key)->Decrypt(data, opts);
  }

 private:
  // Serves the error text in Decrypt. A failed lookup gives an empty path, so the message can
  // still be built when the principal itself is what is missing.
  std::string path(const KeyInfo& info) const {
    auto p = loader_->GetPrincipalByName(info.KeyName);
    return p ? p->PrivateKeyPath : std::string();
  }

  Result<std::shared_ptr<const keyserver::PrivateKey>> load(const KeyInfo& info) const {
    auto p = loader_->GetPrincipalByName(info.KeyName);
    if (!p) return Fail(fmt::format("no principal named {}", info.KeyName));
    return loader_->LoadKey(p->PrivateKeyPath);
  }

  std::shared_ptr<const IKeyLoader> loader_;
};

}  // namespace

std::shared_ptr<const IEncryptor> NewKeysteadEncryptor(std::shared_ptr<const IKeyLoader> loader) {
  return std::make_shared<KeysteadEncryptor>(std::move(loader));
}

Result<std::string> EncryptUntilDifferent(std::string_view data, keyserver::HashId hash,
                                          const keyserver::PublicKey& key, EncryptionMechanism mechanism) {
  const std::string_view mdName = keyserver::HashOpenSslName(hash);
  // The name is copied into a string because OpenSSL expects a terminating zero, which a
  // string_view does not promise.
  const EVP_MD* md = mdName.empty() ? nullptr : EVP_get_digestbyname(std::string(mdName).c_str());
  if (!md) return Fail(fmt::format("hash {} is not available", hash));
  RsaEncryptionFunction fn = mechanismFunction(mechanism);
  if (!fn) return Fail(mechanismNotSupported(mechanism));
  // Encrypt has checked this already, but the function can also be called directly with any public
  // key.
  if (key.type != keyserver::KeyType::Rsa)
    return Fail(VaultError(vault::kErrInvalidObjectType, "the public key of the principal is not an RSA key"));
  auto pub = rsaPublicKey(key);
  if (!pub) return Fail(pub.error());
  // Both paddings are random, so another round gives another ciphertext. An error ends the loop as
  // well. A 64-byte key under a 2048-bit modulus gives 256 bytes, which cannot equal the input, so
  // one round is enough there.
  for (;;) {
    auto out = fn(data, md, pub->get());
    if (!out || *out != data) return out;
  }
}

}  // namespace fg::secrets::vault
