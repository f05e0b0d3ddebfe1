/*
 * Turns PEM and DER input into a TlsConfig and puts that on an SSL_CTX. NewTlsConfig gathers
 * authorities, client chain, key and ALPN names, and stops at the first input it cannot accept;
 * Apply later installs them on a context, certificate before key. The config keeps its own
 * references to the OpenSSL objects, so one config can be applied to many contexts. Failure texts
 * come from OpenSSL's per-thread error queue, which is why the code clears it at several points.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "commons/file.h"
#include "httpclient/tls_internal.h"

namespace fg::httpclient {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Owns the one key reference handed to the constructor and drops it in the destructor. EvpPkey
// adds a reference for each caller, so a key handed out stays valid after this object is gone.
class PemKey final : public PrivateKey {
 public:
  explicit PemKey(EVP_PKEY* k) : key_(k) {}
  ~PemKey() override { EVP_PKEY_free(key_); }
  Result<void*> EvpPkey() const override {
    if (EVP_PKEY_up_ref(key_) != 1) return Fail(OpenSslErrorText("EVP_PKEY_up_ref failed"));
    return static_cast<void*>(key_);
  }

 private:
  EVP_PKEY* key_;
};


// Every certificate of a PEM text, in order.
Result<std::vector<X509*>> parseCertificates(std::string_view pem, std::string_view what) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509*> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.push_back(x);
  // Peeks rather than pops, so that OpenSslErrorText can still read the error for the message
  // below.
  unsigned long err = ERR_peek_last_error();
  // Running out of PEM blocks is how the loop ends; anything else is a broken block.
  if (err && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    // The certificates are raw pointers that the caller owns on success; on this path nobody else
    // would free those already parsed.
    for (X509* x : certs) X509_free(x);
    return Fail(Error::Format("{}: {}", what, OpenSslErrorText("bad certificate")));
  }
  ERR_clear_error();
  if (certs.empty()) return Failf("{}: no certificates found", what);
  return certs;
}

// Joins the two sources, text first and file after it. The line feed in between keeps the END line
// of the text from running into the BEGIN line of the file. With neither given the result is
// empty, which NewTlsConfig takes as "not configured".
Result<std::string> pemSource(const std::string& file, const std::string& text) {
  std::string out = text;
  if (!file.empty()) {
    auto f = commons::ReadFile(file);
    if (!f) return Fail(f.error());
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += *f;
  }
  return out;
}

// RSA+ entries mean PKCS#1 v1.5 here; the list names no PSS algorithm, so the handshake cannot
// pick one the key is unable to make.
constexpr const char* kPkcs1AndEcdsaSigalgs =
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA+SHA224:RSA+SHA1:ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ECDSA+SHA224:ECDSA+SHA1";

}  // namespace

Status ApplyTlsConfig(const TlsConfig& config, void* sslCtx) { return config.Apply(static_cast<SSL_CTX*>(sslCtx)); }

const std::optional<std::string>& TlsServerName(const TlsConfig& config) { return config.ServerName(); }

void LoadTlsLibraryConfig() {
  // What the library does by itself when it loads the first key or certificate of the process.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

std::string OpenSslErrorText(std::string_view fallback) {
  unsigned long err = ERR_get_error();
  // Draining the queue also keeps old errors from being reported for a later failure on this
  // thread.
  unsigned long next;
  while ((next = ERR_get_error()) != 0) err = next;  // the last queued error is the most specific
  if (!err) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(err, buf, sizeof buf);
  return buf;
}

Result<std::shared_ptr<const PrivateKey>> PemPrivateKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!k) return Fail(Error::Format("parse private key: {}", OpenSslErrorText("no key found")));
  return std::make_shared<const PemKey>(k);
}

// Contexts the config was applied to hold references of their own, so they outlive it unharmed. A
// null store is fine for X509_STORE_free.
TlsConfig::~TlsConfig() {
  X509_STORE_free(store_);
  for (X509* x : chain_) X509_free(x);
}

Result<std::shared_ptr<const TlsConfig>> NewTlsConfig(const TlsOptions& o) {
  // Every early return below drops this object, and its destructor frees whatever was collected so
  // far.
  auto cfg = std::make_shared<TlsConfig>();

  auto caPem = pemSource(o.caFile, o.caPem);
  if (!caPem) return Fail(Error::Wrap("read CA certificates", caPem.error()));
  if (!caPem->empty()) {
    auto certs = parseCertificates(*caPem, "CA certificates");
    if (!certs) return Fail(certs.error());
    cfg->store_ = X509_STORE_new();
    for (X509* x : *certs) {
      X509_STORE_add_cert(cfg->store_, x);  // takes its own reference
      X509_free(x);
    }
  }

  // The store exists even if no DER authority parses. It is then empty and trusts nobody, instead
  // of leaving the context with its default store.
  if (!o.caDer.empty() && !cfg->store_) cfg->store_ = X509_STORE_new();
  for (const std::string& der : o.caDer) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) continue;  // an authority that does not parse is left out
    X509_STORE_add_cert(cfg->store_, x);
    X509_free(x);
  }
  // Skipped authorities leave parse errors queued; they must not be taken for the failure of a
  // later call.
  ERR_clear_error();

  auto certPem = pemSource(o.certFile, o.certPem);
  if (!certPem) return Fail(Error::Wrap("read client certificate", certPem.error()));
  if (!certPem->empty()) {
    auto certs = parseCertificates(*certPem, "client certificate");
    if (!certs) return Fail(certs.error());
    cfg->chain_ = std::move(*certs);
  }
  for (const std::string& der : o.certDer) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return Fail(Error::Format("client certificate: {}", OpenSslErrorText("bad certificate")));
    cfg->chain_.push_back(x);
  }
  cfg->serverName_ = o.serverName;
  // Chain and key go together: both or neither. Checking after the PEM and DER parts are merged
  // lets either form supply the chain.
  if (!cfg->chain_.empty() && !o.key) return Fail("client certificate given without its private key");
  if (cfg->chain_.empty() && o.key) return Fail("private key given without a client certificate");
  cfg->key_ = o.key;

  for (const auto& p : o.alpn) {
    // The length goes out as a single byte, which limits a name to 1 to 255 bytes. For "h2" and
    // "http/1.1" the wire form is 02 "h2" 08 "http/1.1", 12 bytes in all.
    if (p.empty() || p.size() > 255) return Failf("invalid ALPN protocol name {:?}", p);
    cfg->alpnWire_.push_back(static_cast<char>(p.size()));
    cfg->alpnWire_ += p;
  }
  return std::shared_ptr<const TlsConfig>(std::move(cfg));
}

Status TlsConfig::Apply(SSL_CTX* ctx) const {
  ERR_clear_error();
  if (store_) SSL_CTX_set1_cert_store(ctx, store_);  // shared, reference counted
  if (!chain_.empty()) {
    if (SSL_CTX_use_certificate(ctx, chain_[0]) != 1)
      return Fail(Error::Format("use client certificate: {}", OpenSslErrorText("failed")));
    // Starts at 1 because the leaf, at 0, was installed above. The add1 call takes its own
    // reference, leaving chain_ intact for the next Apply.
    for (size_t i = 1; i < chain_.size(); ++i)
      if (SSL_CTX_add1_chain_cert(ctx, chain_[i]) != 1)
        return Fail(Error::Format("add certificate chain: {}", OpenSslErrorText("failed")));
  }
  if (key_) {
    auto k = key_->EvpPkey();
    if (!k) return Fail(Error::Wrap("get client key", k.error()));
    EVP_PKEY* pkey = static_cast<EVP_PKEY*>(*k);
    int ok = SSL_CTX_use_PrivateKey(ctx, pkey);  // checks it against the certificate
    // The context took its own reference if it accepted the key, so ours is released on success
    // and failure alike.
    EVP_PKEY_free(pkey);
    if (ok != 1) return Fail(Error::Format("use client key: {}", OpenSslErrorText("failed")));
  }
  if (key_ && key_->Pkcs1SignaturesOnly()) {
    // The key cannot make PSS signatures, which TLS 1.3 requires of RSA keys.
    if (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx, kPkcs1AndEcdsaSigalgs) != 1)
      return Fail(Error::Format("limit signature algorithms: {}", OpenSslErrorText("failed")));
  }
  // Unlike the other calls here, SSL_CTX_set_alpn_protos returns 0 on success.
  if (!alpnWire_.empty() &&
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpnWire_.data()),
                              static_cast<unsigned>(alpnWire_.size())) != 0)
    return Fail(Error::Format("set ALPN protocols: {}", OpenSslErrorText("failed")));
  return Ok();
}

}  // namespace fg::httpclient
