/*
 * Wraps an OpenSSL key parsed from PEM as a PrivateKey. The constructor copies the public half
 * into pub_, from which the type and capability queries answer. Sign, Decrypt and RawRsa each
 * raise their counter, prepare an EVP_PKEY_CTX and pass it to run, which performs the operation
 * and frees the context. The raw_ flag decides whether an RSA key offers raw operations and PSS or
 * only PKCS#1 v1.5 signatures.
 */
#include "keyserver/support/memory_key.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace fg::keyserver::testing {

namespace {

// Gives the number as big-endian bytes without leading zeros, since BN_num_bytes counts only the
// bytes needed. OpenSSL allocates the BIGNUM because b starts as null, so it is freed here.
std::string bnBytes(EVP_PKEY* p, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(p, name, &b) != 1) throw std::runtime_error(std::string("no parameter ") + name);
  std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(b);
  return out;
}

// Null means the hash has no OpenSSL name; Sign then sets no signature digest. The name is copied
// into a string because the lookup needs a terminating zero.
const EVP_MD* mdOf(HashId h) {
  std::string_view name = HashOpenSslName(h);
  return name.empty() ? nullptr : EVP_get_digestbyname(std::string(name).c_str());
}

class memKey final : public MemoryKey {
 public:
  // Takes ownership of p, which the destructor frees.
  memKey(EVP_PKEY* p, bool raw) : pkey_(p), raw_(raw) {
    if (EVP_PKEY_is_a(p, "RSA")) {
      pub_.type = KeyType::Rsa;
      pub_.n = bnBytes(p, OSSL_PKEY_PARAM_RSA_N);
      // Folds the big-endian bytes into an integer: 01 00 01 gives 1, then 256, then 65537.
      for (unsigned char c : bnBytes(p, OSSL_PKEY_PARAM_RSA_E)) pub_.e = (pub_.e << 8) | c;
    } else {
      pub_.type = KeyType::Ec;
      char group[64] = {};
      EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr);
      std::string g = group;
      // OpenSSL reports its own group names, while PublicKey carries the NIST ones. A group other
      // than the three compared here ends up as P-224.
      pub_.curve = g == "prime256v1" ? "P-256" : g == "secp384r1" ? "P-384" : g == "secp521r1" ? "P-521" : "P-224";
      pub_.x = bnBytes(p, OSSL_PKEY_PARAM_EC_PUB_X);
      pub_.y = bnBytes(p, OSSL_PKEY_PARAM_EC_PUB_Y);
    }
  }
  ~memKey() override { EVP_PKEY_free(pkey_); }

  KeyType Type() const override { return pub_.type; }
  const PublicKey& Public() const override { return pub_; }
  bool CanDecrypt() const override { return pub_.type == KeyType::Rsa; }
  bool HasRawRsa() const override { return raw_ && pub_.type == KeyType::Rsa; }
  // For RSA this is the exact opposite of HasRawRsa; for EC both are false.
  bool Pkcs1SignaturesOnly() const override { return !raw_ && pub_.type == KeyType::Rsa; }

  // shared_from_this needs an object already owned by a shared_ptr, which NewMemoryKey provides.
  Result<void*> EvpPkey() const override { return DelegatingEvpPkey(shared_from_this()); }

  Result<std::string> Sign(std::string_view digest, const SignerOptions& o) const override {
    // Counted before the checks, so refused and failed calls count as well.
    ++signs;
    if (o.pss && Pkcs1SignaturesOnly()) return Fail("no PSS");
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey_, nullptr);
    bool ok = c && EVP_PKEY_sign_init(c) == 1;
    if (ok && pub_.type == KeyType::Rsa) {
      // The padding mode goes first because OpenSSL accepts a salt length only in PSS mode. With a
      // digest set, PKCS#1 v1.5 wraps the input in a DigestInfo and requires its length to match
      // that digest.
      ok = EVP_PKEY_CTX_set_rsa_padding(c, o.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1;
      const EVP_MD* md = mdOf(o.hash);
      if (ok && md) ok = EVP_PKEY_CTX_set_signature_md(c, md) == 1;
      if (ok && o.pss) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(c, o.pssSaltLength) == 1;
    }
    return run(c, ok, digest, EVP_PKEY_sign);
  }

  Result<std::string> Decrypt(std::string_view ct, const DecrypterOptions& o) const override {
    ++decrypts;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey_, nullptr);
    bool ok = c && EVP_PKEY_decrypt_init(c) == 1;
    if (ok && o.scheme == DecrypterOptions::Scheme::Oaep) {
      ok = EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(c, mdOf(o.oaepHash)) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, mdOf(o.oaepHash)) == 1;
      if (ok && o.oaepLabel && !o.oaepLabel->empty()) {
        // The set0 call takes over the buffer and OpenSSL frees it later, so it gets its own
        // OPENSSL_memdup copy and not the caller's string.
        auto* l = static_cast<unsigned char*>(OPENSSL_memdup(o.oaepLabel->data(), o.oaepLabel->size()));
        ok = EVP_PKEY_CTX_set0_rsa_oaep_label(c, l, static_cast<int>(o.oaepLabel->size())) == 1;
      }
    } else if (ok) {
      ok = EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1;
    }
    Result<std::string> r = run(c, ok, ct, EVP_PKEY_decrypt);
    // With a session key length set, a failed decryption or a wrong length yields random bytes
    // instead of an error, so bad padding does not show in the result. With 48 expected, a 47-byte
    // plaintext is replaced by 48 random bytes.
    if (o.sessionKeyLen > 0 && (!r || r->size() != static_cast<std::size_t>(o.sessionKeyLen))) {
      std::string rnd(static_cast<std::size_t>(o.sessionKeyLen), '\0');
      RAND_bytes(reinterpret_cast<unsigned char*>(rnd.data()), o.sessionKeyLen);
      return rnd;
    }
    return r;
  }

  Result<std::string> RawRsa(std::string_view block) const override {
    ++raws;
    if (!HasRawRsa()) return Fail("no raw RSA");
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey_, nullptr);
    // Decrypting without padding is the bare private-key operation; the block's padding is left to
    // the caller.
    bool ok = c && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) == 1;
    return run(c, ok, block, EVP_PKEY_decrypt);
  }

 private:
  using op = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
  // Owns c from here on and frees it on both paths. A null c arrives with ok false, so f is not
  // called and the free does nothing.
  static Result<std::string> run(EVP_PKEY_CTX* c, bool ok, std::string_view in, op f) {
    std::string out;
    size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    if (ok && f(c, nullptr, &n, p, in.size()) == 1) {
      // The first call gives only an upper bound, the second the real length, hence two resizes.
      // With a 2048-bit RSA key and a 13-byte plaintext, out goes from 256 bytes to 13.
      out.resize(n);
      ok = f(c, reinterpret_cast<unsigned char*>(out.data()), &n, p, in.size()) == 1;
      out.resize(n);
    } else {
      ok = false;
    }
    EVP_PKEY_CTX_free(c);
    if (!ok) return Fail("in-memory key operation failed");
    return out;
  }

  EVP_PKEY* pkey_;
  bool raw_;
  PublicKey pub_;
};

}  // namespace

// The BIO reads pem in place, so the text must last until parsing ends. The length is passed
// along, so no terminating zero is needed.
std::shared_ptr<MemoryKey> NewMemoryKey(std::string_view pem, bool rawRsa) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* p = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!p) throw std::runtime_error("bad key PEM");
  return std::make_shared<memKey>(p, rawRsa);
}

}  // namespace fg::keyserver::testing
