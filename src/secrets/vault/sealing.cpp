/*
 * Seals and opens secret values through OpenSSL's EVP interface. EncryptSecret draws a salt,
 * derives a key from it and the data key, draws a GCM nonce and returns nonce, ciphertext and salt
 * together. DecryptSecret repeats the derivation from the stored salt, so opening needs the same
 * data key and the same additional data as sealing. No state is kept between calls.
 */
#include "secrets/vault/sealing.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "secrets/vault/errors.h"

namespace fg::secrets::vault {
namespace {

using vault::SecretBytes;

// Frees the context on each return path, failed steps included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// EVP takes the key as a bare pointer and reads 32 bytes for AES-256, so a shorter key would be
// read past its end.
Status checkKey(std::string_view key) {
  if (key.size() != 32) return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  return Ok();
}

Result<std::string> encryptWithIV(std::string_view key, std::string_view iv, std::string_view plaintext,
                                  std::string_view ad) {
  if (auto st = checkKey(key); !st) return Fail(st.error());
  if (iv.size() != kGcmNonceLength) return Fail("cipher: incorrect nonce length given to GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // One buffer holds ciphertext and tag: 5 bytes of plaintext give 21, with the ciphertext at 0 to
  // 4 and the tag at 5 to 20.
  std::string out(plaintext.size() + kGcmTagLength, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order is fixed: key and nonce, then the additional data (a null output marks it as such),
  // then the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(iv)) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(ad), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
    return Fail("cipher: AES-GCM sealing failed");
  int tail = 0;
  // The tag exists only after the final step, so it is fetched last.
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagLength, o + plaintext.size()) != 1)
    return Fail("cipher: AES-GCM sealing failed");
  return out;
}

Result<std::string> decrypt(std::string_view key, std::string_view iv, std::string_view sealed, std::string_view ad) {
  if (auto st = checkKey(key); !st) return Fail(st.error());
  if (iv.size() != kGcmNonceLength) return Fail("cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kGcmTagLength) return Fail("cipher: message authentication failed");
  // Undoes the sealing layout: 21 sealed bytes give n = 5 and a tag starting at offset 5.
  const size_t n = sealed.size() - kGcmTagLength;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(n));
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(iv)) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(ad), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(ctx.get(), o, &len, bytes(sealed), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagLength, tag.data()) == 1;
  int tail = 0;
  // The tag is compared here, after the plaintext has already been written to out.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), o + len, &tail) == 1;
  if (!ok) {
    // Unauthenticated plaintext must not outlive the failure, so it is wiped. The message does not
    // tell a wrong key from altered data.
    vault::Cleanse(out);
    return Fail("cipher: message authentication failed");
  }
  return out;
}

class secretEncryptor final : public ISecretEncryptor {
 public:
  Result<EncryptedObject> EncryptSecret(std::string_view dataKey, std::string_view ad,
                                        std::string_view plaintext) const override {
    auto salt = generateNonce(kSaltLength);
    if (!salt) return Fail(salt.error());
    auto derived = DeriveKey(dataKey, *salt);
    if (!derived) return Fail(derived.error());
    SecretBytes key(std::move(*derived));
    auto iv = generateNonce(kGcmNonceLength);
    if (!iv) return Fail(iv.error());
    auto sealed = encryptWithIV(key.bytes(), *iv, plaintext, ad);
    if (!sealed) return Fail(sealed.error());
    return EncryptedObject{std::move(*iv), std::move(*sealed), std::move(*salt)};
  }

  Result<std::string> DecryptSecret(std::string_view dataKey, std::string_view ad,
                                    const EncryptedObject& object) const override {
    // Nonce is the HKDF salt, not the GCM nonce, which is IV; mixing them up derives a different
    // key.
    auto derived = DeriveKey(dataKey, object.Nonce);
    if (!derived) return Fail(derived.error());
    SecretBytes key(std::move(*derived));
    return decrypt(key.bytes(), object.IV, object.CipherText, ad);
  }
};

}  // namespace

Result<std::string> generateNonce(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Fail("the random source gave too few bytes");
  return out;
}

Result<std::string> DeriveKey(std::string_view secret, std::string_view salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, and freeing null does nothing, so this
  // holds whether or not the fetch worked.
  EVP_KDF_free(kdf);
  if (!ctx) return Fail("HKDF is not available");
  // A mutable string because the parameter constructor takes a char pointer; the length 0 passed
  // with it makes OpenSSL measure the text itself.
  std::string digest = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(kDerivedKeyLength, '\0');
  const int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) {
    vault::Cleanse(out);
    return Fail(vault::VaultError(vault::kErrKeyDerivationFailed,
                                   fmt::format("HKDF was not able to derive a masterKey of length {}", kDerivedKeyLength)));
  }
  return out;
}

std::shared_ptr<const ISecretEncryptor> NewSecretEncryptor() { return std::make_shared<secretEncryptor>(); }

}  // namespace fg::secrets::vault
