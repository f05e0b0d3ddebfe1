#include "keystead/remote/pem_loader.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "keystead/common/errors.h"

namespace fg::keystead::testing {

namespace {

std::string bnBytes(const EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &bn) != 1) return {};
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

Result<std::string> readFile(std::string_view path) {
  std::ifstream f{std::string(path), std::ios::binary};
  if (!f) return Failf("open {}: cannot read", path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class memKey final : public PrivateKey {
 public:
  explicit memKey(EVP_PKEY* k) : k_(k) {
    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
      pub_.type = KeyType::Rsa;
      pub_.n = bnBytes(k, OSSL_PKEY_PARAM_RSA_N);
      for (unsigned char c : bnBytes(k, OSSL_PKEY_PARAM_RSA_E)) pub_.e = pub_.e * 256 + c;
    } else {
      pub_.type = KeyType::Ec;
      std::array<char, 64> group{};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &len);
      const std::string g(group.data(), len);
      pub_.curve = g == "prime256v1" ? "P-256" : g == "secp384r1" ? "P-384" : g == "secp521r1" ? "P-521" : "P-224";
      pub_.x = bnBytes(k, OSSL_PKEY_PARAM_EC_PUB_X);
      pub_.y = bnBytes(k, OSSL_PKEY_PARAM_EC_PUB_Y);
    }
  }
  ~memKey() override { EVP_PKEY_free(k_); }

  KeyType Type() const override { return pub_.type; }
  const PublicKey& Public() const override { return pub_; }

  Result<std::string> Sign(std::string_view digest, const SignerOptions& options) const override {
    auto ctx = newCtx();
    if (EVP_PKEY_sign_init(ctx.get()) != 1) return Fail("sign init");
    if (pub_.type == KeyType::Rsa) {
      const EVP_MD* md = EVP_get_digestbyname(std::string(HashOpenSslName(options.hash)).c_str());
      if (!md) return Failf("unknown hash function {}", options.hash);
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), options.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
        return Fail("sign options");
    }
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, in, digest.size()) != 1) return Fail("sign size");
    std::string out(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, digest.size()) != 1)
      return Fail("sign failed");
    out.resize(len);
    return out;
  }

  bool CanDecrypt() const override { return pub_.type == KeyType::Rsa; }

  Result<std::string> Decrypt(std::string_view ciphertext, const DecrypterOptions& options) const override {
    if (!CanDecrypt()) return Fail("EC keys do not decrypt");
    auto ctx = newCtx();
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1) return Fail("decrypt init");
    if (options.scheme == DecrypterOptions::Scheme::Oaep) {
      const EVP_MD* md = EVP_get_digestbyname(std::string(HashOpenSslName(options.oaepHash)).c_str());
      if (!md) return Failf("unknown hash function {}", options.oaepHash);
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)
        return Fail("decrypt options");
      if (options.oaepLabel && !options.oaepLabel->empty()) {
        auto* label = static_cast<unsigned char*>(OPENSSL_memdup(options.oaepLabel->data(), options.oaepLabel->size()));
        if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(options.oaepLabel->size())) != 1) {
          OPENSSL_free(label);
          return Fail("decrypt label");
        }
      }
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
      return Fail("decrypt options");
    }
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, ciphertext.size()) != 1) return Fail("decrypt size");
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, ciphertext.size()) != 1)
      return Fail("decryption error");
    out.resize(len);
    return out;
  }

  Result<void*> EvpPkey() const override {
    EVP_PKEY_up_ref(k_);
    return static_cast<void*>(k_);
  }

 private:
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> newCtx() const {
    return {EVP_PKEY_CTX_new(k_, nullptr), &EVP_PKEY_CTX_free};
  }

  EVP_PKEY* k_;
  PublicKey pub_;
};

}  // namespace

Result<std::shared_ptr<const PrivateKey>> PemKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!k) return Fail("no private key in the PEM text");
  return std::shared_ptr<const PrivateKey>(std::make_shared<memKey>(k));
}

std::optional<SecurityPrincipal> PemFileLoader::GetPrincipalByName(std::string_view name) const {
  auto it = principals.find(name);
  if (it == principals.end()) return std::nullopt;
  return it->second;
}

Result<CertificateChain> PemFileLoader::LoadCertificate(std::string_view uri) const {
  auto pem = readFile(uri);
  if (!pem) return Fail(pem.error());
  CertificateChain chain;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    chain.Certificate.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  if (chain.Certificate.empty()) return Failf("no certificate in {}", uri);
  return chain;
}

Result<std::shared_ptr<const PrivateKey>> PemFileLoader::LoadKey(std::string_view uri) const {
  ++keyLoads;
  auto pem = readFile(uri);
  if (!pem) return Fail(pem.error());
  return PemKey(*pem);
}

std::string Shell(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while (p && (n = std::fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

}  // namespace fg::keystead::testing
