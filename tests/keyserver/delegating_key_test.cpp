// The delegating key object: OpenSSL's own operations (EVP signing and decryption, CSR
// signing, TLS handshakes as server and client) reach the key's Sign and Decrypt and give what
// the key's OpenSSL copy would, while ordinary keys in the process stay with OpenSSL's default
// provider.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyserver/support/memory_key.h"
#include "keyserver/support/tls_peer.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::keyserver {
namespace {

using keyserver::testing::KeyFiles;
using keyserver::testing::MemoryKey;
using keyserver::testing::TlsSettings;

// Owns one reference to an EVP_PKEY. The move constructor leaves the source null and rules out
// copying, so a reference is freed once; EVP_PKEY_free accepts null, which covers moved-from
// objects and keys that could not be made.
struct Pkey {
  EVP_PKEY* p = nullptr;
  Pkey() = default;
  explicit Pkey(EVP_PKEY* k) : p(k) {}
  Pkey(Pkey&& o) noexcept : p(o.p) { o.p = nullptr; }
  Pkey& operator=(Pkey&&) = delete;
  ~Pkey() { EVP_PKEY_free(p); }
};

// The key files are made once for the whole suite, while the MemoryKey objects are made anew
// through key(). Their counters of signatures and decryptions therefore start afresh, and the
// tests rely on that when they expect exact counts.
class DelegatingKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist first, since the three key and certificate pairs are written
    // under its path. The server pair is a second RSA key, which the tests also use as the one
    // that must not match.
    dir_ = new fg::testing::TempDir("fg-delegating");
    rsa_ = new KeyFiles(keyserver::testing::MakeSelfSigned(dir_->path(), "rsa", "rsa"));
    ec_ = new KeyFiles(keyserver::testing::MakeSelfSigned(dir_->path(), "ec", "ec"));
    server_ = new KeyFiles(keyserver::testing::MakeSelfSigned(dir_->path(), "server", "rsa"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete server_;
    delete dir_;
  }
  // With raw false the key object still signs PKCS#1 and ECDSA and decrypts, but PSS requests are
  // refused; the tables below set raw wherever RSA-PSS is expected to work.
  static std::shared_ptr<MemoryKey> key(const KeyFiles& f, bool raw) {
    return keyserver::testing::NewMemoryKey(fg::testing::ReadFile(f.key), raw);
  }
  // The pointer in the result carries a reference that the returned Pkey takes over. On failure
  // the test is marked failed but goes on with a null key.
  static Pkey delegating(const std::shared_ptr<MemoryKey>& k) {
    Result<void*> p = DelegatingEvpPkey(k);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return Pkey(p ? static_cast<EVP_PKEY*>(*p) : nullptr);
  }
  // This loads the complete key from the PEM file, private half included, into an ordinary OpenSSL
  // key. The tests need that: it verifies and encrypts, and it also signs as the reference key.
  static Pkey publicOf(const KeyFiles& f) {
    BIO* b = BIO_new_file(f.key.c_str(), "r");
    Pkey k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    return k;
  }
  // The caller owns the certificate and must release it with X509_free.
  static X509* certOf(const KeyFiles& f) {
    BIO* b = BIO_new_file(f.cert.c_str(), "r");
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
  }

  static fg::testing::TempDir* dir_;
  static KeyFiles *rsa_, *ec_, *server_;
};
fg::testing::TempDir* DelegatingKeyTest::dir_;
KeyFiles* DelegatingKeyTest::rsa_;
KeyFiles* DelegatingKeyTest::ec_;
KeyFiles* DelegatingKeyTest::server_;

// ERR_get_error removes each entry as it returns it, so this empties the calling thread's queue.
// In an assertion message it runs only when the assertion fails, so tests that expect refusals
// clear the queue themselves.
std::string errorQueue() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    out += std::string(buf) + "\n";
  }
  return out;
}

// At most one of salt and saltInt is set in the tables, so that both ways of passing a PSS salt
// length are tried; with neither, the signer's default applies.
struct SigParams {
  int padding = 0;       // 0: the key type's default
  const char* salt = nullptr;  // PSS salt length as a string parameter ("digest", "max", "auto", "20")
  int saltInt = 0;       // ... or as EVP_PKEY_CTX_set_rsa_pss_saltlen's integer, when not 0
};

bool setSigParams(EVP_PKEY_CTX* pc, const SigParams& s) {
  // The padding goes first because OpenSSL accepts a PSS salt length only once the padding mode is
  // PSS. A refusal here and a refusal at signing both end as false in signVerify, so a case need
  // not say which of them occurs.
  if (s.padding && EVP_PKEY_CTX_set_rsa_padding(pc, s.padding) != 1) return false;
  if (s.saltInt && EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, s.saltInt) != 1) return false;
  if (s.salt) {
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, const_cast<char*>(s.salt), 0),
                      OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(pc, p) != 1) return false;
  }
  return true;
}

// Signs "message" with SHA-256, either through EVP_DigestSign or over the finished digest with
// EVP_PKEY_sign, and verifies with the real key (PSS: with the salt length taken from the
// signature).
bool signVerify(EVP_PKEY* signer, EVP_PKEY* verifier, const SigParams& s, bool overDigest) {
  const std::string msg = "message";
  unsigned char sig[1024];
  // In and out: the buffer's capacity before signing, the signature's real length after it. The
  // verification uses the latter.
  size_t n = sizeof sig;
  bool ok;
  if (overDigest) {
    unsigned char d[32];
    EVP_Digest(msg.data(), msg.size(), d, nullptr, EVP_sha256(), nullptr);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(signer, nullptr);
    // EVP_PKEY_sign sees only 32 bytes and cannot know which hash made them. Naming SHA-256 lets
    // PKCS#1 put the right algorithm identifier in the signature and lets PSS hash with the same
    // function.
    ok = EVP_PKEY_sign_init(pc) == 1 && EVP_PKEY_CTX_set_signature_md(pc, EVP_sha256()) == 1 && setSigParams(pc, s) &&
         EVP_PKEY_sign(pc, sig, &n, d, sizeof d) == 1;
    EVP_PKEY_CTX_free(pc);
  } else {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = nullptr;
    // Here pc is lent by the digest context, which frees it along with itself; only the context
    // made by EVP_PKEY_CTX_new in the other branch is freed by hand.
    ok = EVP_DigestSignInit(m, &pc, EVP_sha256(), nullptr, signer) == 1 && setSigParams(pc, s) &&
         EVP_DigestSign(m, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(m);
  }
  if (!ok) return false;
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  // Verification hashes the message itself on both paths, so a signature over the digest must be
  // the same kind of signature as one made by EVP_DigestSign.
  ok = EVP_DigestVerifyInit(m, &pc, EVP_sha256(), nullptr, verifier) == 1 &&
       (s.padding == 0 || EVP_PKEY_CTX_set_rsa_padding(pc, s.padding) == 1) &&
       (s.padding != RSA_PKCS1_PSS_PADDING || EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_AUTO) == 1) &&
       EVP_DigestVerify(m, sig, n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(m);
  return ok;
}

TEST_F(DelegatingKeyTest, SignaturesThroughEvpComeFromTheKeyAndVerify) {
  struct Case {
    const char* name;
    bool ec, raw;
    SigParams params;
    bool works;
  } cases[] = {
      {"rsa pkcs1 without raw", false, false, {RSA_PKCS1_PADDING}, true},
      {"rsa pkcs1 with raw", false, true, {RSA_PKCS1_PADDING}, true},
      {"rsa pss with raw", false, true, {RSA_PKCS1_PSS_PADDING}, true},
      {"rsa pss, salt digest", false, true, {RSA_PKCS1_PSS_PADDING, "digest"}, true},
      {"rsa pss, salt max", false, true, {RSA_PKCS1_PSS_PADDING, "max"}, true},
      {"rsa pss, salt auto", false, true, {RSA_PKCS1_PSS_PADDING, "auto"}, true},
      {"rsa pss, salt 20", false, true, {RSA_PKCS1_PSS_PADDING, "20"}, true},
      {"rsa pss, salt -1", false, true, {RSA_PKCS1_PSS_PADDING, nullptr, RSA_PSS_SALTLEN_DIGEST}, true},
      {"rsa pss, salt -2", false, true, {RSA_PKCS1_PSS_PADDING, nullptr, RSA_PSS_SALTLEN_AUTO}, true},
      {"rsa pss, salt too long", false, true, {RSA_PKCS1_PSS_PADDING, nullptr, 300}, false},
      {"rsa pss without raw is refused", false, false, {RSA_PKCS1_PSS_PADDING}, false},
      {"ecdsa", true, false, {}, true},
  };
  // Every case runs on a fresh key. For the salt that is too long: with SHA-256 a 2048-bit key
  // leaves 256 - 32 - 2 = 222 bytes for the salt, so 300 cannot fit and signing has to fail.
  for (const Case& c : cases) {
    for (bool overDigest : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (overDigest ? ", over a digest" : ", digest-sign"));
      auto k = key(c.ec ? *ec_ : *rsa_, c.raw);
      Pkey d = delegating(k);
      Pkey real = publicOf(c.ec ? *ec_ : *rsa_);
      EXPECT_EQ(signVerify(d.p, real.p, c.params, overDigest), c.works) << errorQueue();
      // A refused PSS request does not reach the key; a bad salt reaches nothing either.
      EXPECT_EQ(k->signs.load(), c.works ? 1 : 0);
      // Stays 0 even for keys made with raw set: PSS too goes through the counted sign operation.
      EXPECT_EQ(k->raws.load(), 0);
      // The key object verifies too (by the default provider), and only its own signatures.
      if (c.works) {
        // Comes after the count was checked, because signing with d once more raises it to 2.
        EXPECT_TRUE(signVerify(d.p, d.p, c.params, overDigest)) << errorQueue();
        EXPECT_TRUE(signVerify(real.p, d.p, c.params, overDigest)) << errorQueue();
        if (!c.ec) {
          Pkey other = publicOf(*server_);
          // A signature from a different RSA key must fail, which shows that d really compares
          // with its own public half and does not just answer yes.
          EXPECT_FALSE(signVerify(other.p, d.p, c.params, overDigest));
        }
      }
      // Refused cases leave entries in the error queue; without this they would turn up in the
      // message of a later case.
      ERR_clear_error();
    }
  }
}

TEST_F(DelegatingKeyTest, KeyObjectAnswersForThePublicHalf) {
  for (const KeyFiles* f : {rsa_, ec_}) {
    SCOPED_TRACE(f->key);
    Pkey d = delegating(key(*f, false));
    Pkey real = publicOf(*f);
    // Callers size their buffers and choose algorithms by these values, so they must agree with
    // the real key although the object holds no private half.
    EXPECT_EQ(EVP_PKEY_get_bits(d.p), EVP_PKEY_get_bits(real.p));
    EXPECT_EQ(EVP_PKEY_get_security_bits(d.p), EVP_PKEY_get_security_bits(real.p));
    EXPECT_EQ(EVP_PKEY_get_size(d.p), EVP_PKEY_get_size(real.p));
    EXPECT_EQ(EVP_PKEY_get_id(d.p), EVP_PKEY_get_id(real.p));
    EXPECT_EQ(EVP_PKEY_eq(d.p, real.p), 1);
    EXPECT_EQ(EVP_PKEY_eq(real.p, d.p), 1);
    X509* cert = certOf(*f);
    // This is the check OpenSSL makes when a certificate and key are loaded together, so a TLS
    // context would turn the object down if it failed.
    EXPECT_EQ(X509_check_private_key(cert, d.p), 1);
    X509_free(cert);
    // The public key's encoding (through an export of the public half) is the real key's.
    unsigned char *a = nullptr, *b = nullptr;
    // With a null output pointer i2d_PUBKEY allocates the buffer itself, which is why both are
    // released with OPENSSL_free.
    int na = i2d_PUBKEY(d.p, &a), nb = i2d_PUBKEY(real.p, &b);
    ASSERT_GT(na, 0) << errorQueue();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a), na), std::string(reinterpret_cast<char*>(b), nb));
    OPENSSL_free(a);
    OPENSSL_free(b);
    // And never a private half.
    BIGNUM* priv = nullptr;
    // Both private parameter names are asked of both key types: the first is the RSA private
    // exponent, the second the name EC keys use. Whichever fits the type must be refused too.
    EXPECT_NE(EVP_PKEY_get_bn_param(d.p, OSSL_PKEY_PARAM_RSA_D, &priv), 1);
    EXPECT_NE(EVP_PKEY_get_bn_param(d.p, OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
    EXPECT_EQ(EVP_PKEY_todata(d.p, EVP_PKEY_KEYPAIR, nullptr), 0);
    ERR_clear_error();
  }
  // Another key's certificate does not match.
  Pkey d = delegating(key(*rsa_, false));
  // The other certificate is also for an RSA key, so the mismatch has to be found in the key's
  // values and not in its type.
  X509* other = certOf(*server_);
  EXPECT_NE(X509_check_private_key(other, d.p), 1);
  X509_free(other);
  ERR_clear_error();
}

// The provider whose key management a fetch by name with no property query gives.
std::string providerByName(const char* keyType) {
  EVP_KEYMGMT* km = EVP_KEYMGMT_fetch(nullptr, keyType, nullptr);
  // The name belongs to the provider and is only borrowed, so it is copied into the string before
  // the fetched method is released.
  std::string name = km ? OSSL_PROVIDER_get0_name(EVP_KEYMGMT_get0_provider(km)) : "none";
  EVP_KEYMGMT_free(km);
  return name;
}

TEST_F(DelegatingKeyTest, OrdinaryKeysStayWithTheDefaultProvider) {
  auto k = key(*rsa_, true);
  Pkey d = delegating(k);  // the provider is loaded by now
  Pkey real = publicOf(*rsa_);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(d.p)), "fgkeystead");
  // Our provider lives in a library context of its own, not in the default one.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "fgkeystead"), 0);
  // Loading a provider empties OpenSSL's method cache; the next operation on our key is the
  // first to fetch "RSA" then, from our provider.
  OSSL_PROVIDER_unload(OSSL_PROVIDER_try_load(nullptr, "base", 1));
  // The order matters: our key refills the empty cache first, and only then do the fetches by name
  // run. If our RSA methods were cached where a plain fetch finds them, the next check would not
  // read "default".
  EXPECT_TRUE(signVerify(d.p, real.p, {}, false));
  EXPECT_EQ(providerByName("RSA"), "default");
  EXPECT_EQ(providerByName("EC"), "default");
  Pkey fresh(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  ASSERT_NE(fresh.p, nullptr) << errorQueue();
  Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_NE(ec.p, nullptr) << errorQueue();
  // Three origins of ordinary keys are covered: generated RSA, RSA read from PEM, and generated
  // EC. Each must belong to the default provider and still sign by both routes.
  for (EVP_PKEY* p : {fresh.p, real.p, ec.p}) {
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(p)), "default");
    EXPECT_TRUE(signVerify(p, p, {}, false)) << errorQueue();
    EXPECT_TRUE(signVerify(p, p, {}, true)) << errorQueue();
  }
  EXPECT_TRUE(signVerify(real.p, real.p, {RSA_PKCS1_PSS_PADDING}, false));
  // The single signature is the one made through d above; the ordinary RSA key holds the same key
  // material, yet its signatures must not be counted here.
  EXPECT_EQ(k->signs.load(), 1);
}

TEST_F(DelegatingKeyTest, DecryptionThroughEvpComesFromTheKey) {
  struct Case {
    const char* name;
    int padding;
    const EVP_MD* md;
    std::string label;
  } cases[] = {
      {"pkcs1", RSA_PKCS1_PADDING, nullptr, ""},
      {"oaep sha1", RSA_PKCS1_OAEP_PADDING, EVP_sha1(), ""},
      {"oaep sha256 with a label", RSA_PKCS1_OAEP_PADDING, EVP_sha256(), "lbl"},
  };
  // Unlike PSS signing, decryption has to work whether or not the key offers raw, and without
  // using it.
  for (bool raw : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", raw " << raw);
      auto k = key(*rsa_, raw);
      Pkey d = delegating(k);
      Pkey real = publicOf(*rsa_);
      const std::string secret = "the secret";
      unsigned char ct[512], pt[512];
      size_t cn = sizeof ct, pn = sizeof pt;
      // Used for both directions, since decryption succeeds only with the padding, hash, MGF1 hash
      // and label that encryption used.
      auto setUp = [&](EVP_PKEY_CTX* x) {
        EVP_PKEY_CTX_set_rsa_padding(x, c.padding);
        if (c.md) {
          EVP_PKEY_CTX_set_rsa_oaep_md(x, c.md);
          EVP_PKEY_CTX_set_rsa_mgf1_md(x, c.md);
        }
        // The set0 call takes ownership of the buffer and later frees it with OpenSSL's allocator,
        // so each context gets a copy of its own. An empty label is the default and is not set.
        if (!c.label.empty())
          EVP_PKEY_CTX_set0_rsa_oaep_label(x, OPENSSL_memdup(c.label.data(), c.label.size()),
                                           static_cast<int>(c.label.size()));
      };
      // Encryption needs only the public half and runs on the ordinary key, so the one decryption
      // counted below is the one made through d.
      EVP_PKEY_CTX* x = EVP_PKEY_CTX_new(real.p, nullptr);
      ASSERT_EQ(EVP_PKEY_encrypt_init(x), 1);
      setUp(x);
      ASSERT_EQ(EVP_PKEY_encrypt(x, ct, &cn, reinterpret_cast<const unsigned char*>(secret.data()), secret.size()), 1);
      EVP_PKEY_CTX_free(x);
      x = EVP_PKEY_CTX_new(d.p, nullptr);
      ASSERT_EQ(EVP_PKEY_decrypt_init(x), 1);
      setUp(x);
      int rc = EVP_PKEY_decrypt(x, pt, &pn, ct, cn);
      // The context is released before the result is asserted, so that a failed assertion, which
      // returns at once, does not leak it.
      EVP_PKEY_CTX_free(x);
      ASSERT_EQ(rc, 1) << errorQueue();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(pt), pn), secret);
      EXPECT_EQ(k->decrypts.load(), 1);
      EXPECT_EQ(k->raws.load(), 0);
    }
  }
}

TEST_F(DelegatingKeyTest, KeyObjectOutlivesTheCallersReference) {
  std::weak_ptr<MemoryKey> weak;
  EVP_PKEY* p = nullptr;
  {
    auto k = key(*ec_, false);
    weak = k;
    Pkey d = delegating(k);
    p = d.p;
    // The extra reference keeps p valid after d is gone, when the caller's own shared pointer k
    // has gone as well.
    EVP_PKEY_up_ref(p);  // d frees one reference at the end of the scope
  }
  // The EVP_PKEY must itself hold a share of the key. The free below drops the last reference, and
  // the key has to go with it at once, not at process exit.
  EXPECT_FALSE(weak.expired());
  EVP_PKEY_free(p);
  EXPECT_TRUE(weak.expired());
}

TEST_F(DelegatingKeyTest, TlsServerWithDelegatingRsaKeyServesSClient) {
  // RSA cases with PSS signatures need raw. TLS 1.3 uses PSS for RSA handshake signatures, so that
  // case sets it; the ECDHE case without raw limits the server to PKCS#1 algorithms.
  struct Case {
    const char* name;
    bool raw;
    TlsSettings server;
    std::vector<std::string> client;
    std::string version;
    bool keyExchange;  // RSA key exchange: the premaster secret is decrypted by the key
  } cases[] = {
      {"RSA key exchange, AES128-GCM-SHA256, no raw", false, {TLS1_2_VERSION, "", "AES128-GCM-SHA256"},
       {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, "TLSv1.2", true},
      {"RSA key exchange, AES128-SHA256, no raw", false, {TLS1_2_VERSION, "", "AES128-SHA256"},
       {"-tls1_2", "-cipher", "AES128-SHA256"}, "TLSv1.2", true},
      {"ECDHE-RSA, no raw", false, {TLS1_2_VERSION, "RSA+SHA256:RSA+SHA384", "ECDHE-RSA-AES128-GCM-SHA256"},
       {"-tls1_2"}, "TLSv1.2", false},
      {"ECDHE-RSA with PSS, raw", true, {TLS1_2_VERSION, "", "ECDHE-RSA-AES128-GCM-SHA256"},
       {"-tls1_2", "-sigalgs", "rsa_pss_rsae_sha256"}, "TLSv1.2", false},
      {"TLS 1.3, raw", true, {}, {"-tls1_3"}, "TLSv1.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = key(*rsa_, c.raw);
    Pkey d = delegating(k);
    keyserver::testing::TlsOutcome o = keyserver::testing::ServeSClient(d.p, rsa_->cert, c.server, c.client);
    EXPECT_TRUE(o.ok) << o.detail;
    EXPECT_EQ(o.version, c.version);
    // With RSA key exchange the server shows it has the key by decrypting the premaster secret,
    // once per handshake. With the other suites it signs instead.
    if (c.keyExchange) {
      EXPECT_EQ(k->decrypts.load(), 1);
      EXPECT_EQ(o.cipher, c.server.cipherList);
    } else {
      EXPECT_GT(k->signs.load(), 0);
    }
    EXPECT_EQ(k->raws.load(), 0);
  }
}

// Decrypts a premaster ciphertext with RSA_PKCS1_WITH_TLS_PADDING as libssl does; 48 bytes.
// With altVersion, the negotiated version is accepted too (libssl's SSL_OP_TLS_ROLLBACK_BUG).
std::string premaster(EVP_PKEY* key, const std::string& ct, unsigned clientVersion, int* rc, unsigned altVersion = 0) {
  // On return rc tells how it went, not the length of the string: -1 means that the set-up was
  // refused, anything else is the answer of EVP_PKEY_decrypt. Callers check both.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  unsigned char out[48];
  size_t n = sizeof out;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_TLS_CLIENT_VERSION, &clientVersion),
                         OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  // The second slot starts as a terminator, so without altVersion the list ends after the client
  // version; with it, the third element ends the list.
  if (altVersion) params[1] = OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_TLS_NEGOTIATED_VERSION, &altVersion);
  *rc = EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_WITH_TLS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_params(c, params) == 1
            ? EVP_PKEY_decrypt(c, out, &n, reinterpret_cast<const unsigned char*>(ct.data()), ct.size())
            : -1;
  EVP_PKEY_CTX_free(c);
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST_F(DelegatingKeyTest, PremasterDecryptionAnswersRandomBytesWhenAnythingIsWrong) {
  auto k = key(*rsa_, false);
  Pkey d = delegating(k);
  Pkey real = publicOf(*rsa_);
  // Makes ordinary PKCS#1 ciphertexts with the public half, so plaintexts of the wrong length or
  // version can be sent that no proper TLS client would produce.
  auto encrypt = [&](const std::string& pt) {
    unsigned char ct[512];
    size_t n = sizeof ct;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(real.p, nullptr);
    EXPECT_EQ(EVP_PKEY_encrypt_init(c), 1);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EXPECT_EQ(EVP_PKEY_encrypt(c, ct, &n, reinterpret_cast<const unsigned char*>(pt.data()), pt.size()), 1);
    EVP_PKEY_CTX_free(c);
    return std::string(reinterpret_cast<char*>(ct), n);
  };
  std::string secret(48, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), 48);
  // A premaster secret begins with the version the client offered, 03 03 for TLS 1.2. The older
  // variant differs only in those bytes, 03 01 for TLS 1.0, so the version alone decides its
  // cases.
  secret[0] = '\x03';
  secret[1] = '\x03';
  const std::string older = "\x03\x01" + secret.substr(2);
  struct Case {
    const char* name;
    std::string ct;
    bool real;
    unsigned altVersion = 0;
  } cases[] = {
      {"good", encrypt(secret), true},
      {"bad padding", std::string(256, '\x01'), false},
      {"wrong version", encrypt(older), false},
      {"the negotiated version where it is accepted", encrypt(older), true, TLS1_VERSION},
      {"neither version", encrypt(older), false, TLS1_1_VERSION},
      {"47 bytes", encrypt(secret.substr(0, 47)), false},
      {"49 bytes", encrypt(secret + "x"), false},
  };
  // The client version is 0x0303 throughout. The older secret starts with 0x0301: refused by
  // itself, accepted when TLS1_VERSION (0x0301) is given as the negotiated one, refused again with
  // TLS1_1_VERSION (0x0302).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& expected = c.altVersion == TLS1_VERSION ? older : secret;
    int rc1 = 0, rc2 = 0;
    // Each ciphertext is decrypted twice: a true secret must come out the same both times, a
    // substitute must not.
    std::string a = premaster(d.p, c.ct, TLS1_2_VERSION, &rc1, c.altVersion);
    std::string b = premaster(d.p, c.ct, TLS1_2_VERSION, &rc2, c.altVersion);
    // Success is reported for bad ciphertexts too, with nothing in the error queue, so the caller
    // cannot tell them apart at this point. The handshake goes on with the random secret and fails
    // later, when the two sides' keys do not agree.
    EXPECT_EQ(rc1, 1);
    EXPECT_EQ(rc2, 1);
    EXPECT_EQ(ERR_peek_error(), 0u) << errorQueue();
    ASSERT_EQ(a.size(), 48u);
    ASSERT_EQ(b.size(), 48u);
    if (c.real) {
      EXPECT_EQ(a, expected);
      EXPECT_EQ(b, expected);
    } else {
      EXPECT_NE(a, secret);
      EXPECT_NE(a, older);
      // The substitute has to be drawn anew for each call; a constant, or a value computed from
      // the ciphertext alone, would be equal here.
      EXPECT_NE(a, b);
    }
  }
}

TEST_F(DelegatingKeyTest, TlsClientWithDelegatingKeyPassesSServerVerification) {
  // The PKCS#1 case restricts the client's signature algorithms because its key has no raw and so
  // cannot sign PSS. The RSA case for TLS 1.3 needs raw, as handshake signatures with RSA are PSS
  // there.
  struct Case {
    const char* name;
    bool ec, raw;
    TlsSettings client;
    std::string version;
  } cases[] = {
      {"RSA, PKCS#1 only, TLS 1.2", false, false, {TLS1_2_VERSION, "RSA+SHA256:ECDSA+SHA256", ""}, "TLSv1.2"},
      {"RSA, PSS, TLS 1.2", false, true, {TLS1_2_VERSION, "rsa_pss_rsae_sha256", ""}, "TLSv1.2"},
      {"RSA, PSS, TLS 1.3", false, true, {}, "TLSv1.3"},
      {"EC, TLS 1.2", true, false, {TLS1_2_VERSION, "", ""}, "TLSv1.2"},
      {"EC, TLS 1.3", true, false, {}, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = key(c.ec ? *ec_ : *rsa_, c.raw);
    Pkey d = delegating(k);
    keyserver::testing::TlsOutcome o = keyserver::testing::ConnectToSServer(d.p, (c.ec ? *ec_ : *rsa_).cert, *server_, c.client);
    EXPECT_TRUE(o.ok) << o.detail;
    EXPECT_EQ(o.version, c.version);
    // A client signs only when it authenticates with its certificate. Without this check, a
    // handshake in which the server asked for no certificate would pass as well.
    EXPECT_GT(k->signs.load(), 0);
  }
}

TEST_F(DelegatingKeyTest, CsrSignedThroughTheKeyVerifiesWithOpenssl) {
  struct Case {
    const char* name;
    bool ec, raw;
    int padding;  // 0: X509_REQ_sign; else X509_REQ_sign_ctx with this padding
    const EVP_MD* md;
    std::string algorithm;  // as `openssl req -text` names it
  } cases[] = {
      {"RSA, X509_REQ_sign", false, false, 0, EVP_sha256(), "sha256WithRSAEncryption"},
      {"RSA PKCS#1, sign_ctx, SHA-384", false, false, RSA_PKCS1_PADDING, EVP_sha384(), "sha384WithRSAEncryption"},
      {"RSA PSS, sign_ctx", false, true, RSA_PKCS1_PSS_PADDING, EVP_sha256(), "rsassaPss"},
      {"EC, X509_REQ_sign", true, false, 0, EVP_sha256(), "ecdsa-with-SHA256"},
      {"EC, sign_ctx, SHA-384", true, false, RSA_PKCS1_PADDING, EVP_sha384(), "ecdsa-with-SHA384"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = key(c.ec ? *ec_ : *rsa_, c.raw);
    Pkey d = delegating(k);
    X509_REQ* req = X509_REQ_new();
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fg-csr"), -1, -1, 0);
    X509_REQ_set_subject_name(req, name);
    X509_NAME_free(name);
    // Encodes the public half of the delegating key into the request, so it must be done before
    // signing: the signature covers the public key.
    ASSERT_EQ(X509_REQ_set_pubkey(req, d.p), 1) << errorQueue();
    int signedLen;
    // X509_REQ_sign sets up the digest context itself and leaves no room for a padding, so PSS
    // needs the sign_ctx route with a context prepared here.
    if (c.padding == 0) {
      signedLen = X509_REQ_sign(req, d.p, c.md);
    } else {
      EVP_MD_CTX* m = EVP_MD_CTX_new();
      EVP_PKEY_CTX* pc = nullptr;
      // For EC the padding is not applied. Its nonzero value in the last table row merely selects
      // this branch.
      signedLen = EVP_DigestSignInit(m, &pc, c.md, nullptr, d.p) == 1 &&
                          (c.ec || EVP_PKEY_CTX_set_rsa_padding(pc, c.padding) == 1)
                      ? X509_REQ_sign_ctx(req, m)
                      : 0;
      EVP_MD_CTX_free(m);
    }
    EXPECT_GT(signedLen, 0) << errorQueue();
    // Verifying through the same object uses only its public half, so it does not add to the
    // signature count checked below.
    EXPECT_EQ(X509_REQ_verify(req, d.p), 1) << errorQueue();
    std::string path = *dir_ / ("csr" + std::to_string(i++) + ".pem");
    BIO* b = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_X509_REQ(b, req);
    BIO_free(b);
    X509_REQ_free(req);
    // The command reads the file back and checks it without our key object, so the encoding and
    // the algorithm identifier must be right as well as the signature.
    std::string out = keyserver::testing::Openssl({"req", "-in", path, "-verify", "-noout", "-text"});
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Signature Algorithm: " + c.algorithm), std::string::npos) << out;
    EXPECT_EQ(k->signs.load(), 1);
  }
}

TEST_F(DelegatingKeyTest, SeveralThreadsSignAndDecryptThroughOneKeyObject) {
  auto rk = key(*rsa_, true);
  auto ek = key(*ec_, false);
  Pkey rsa = delegating(rk);
  Pkey ec = delegating(ek);
  Pkey rsaReal = publicOf(*rsa_);
  Pkey ecReal = publicOf(*ec_);
  std::atomic<int> good{0};
  {
    // The inner block ends by joining the threads, so the totals below are read when all work is
    // done. The key objects are declared outside it and outlive the threads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // For a given i, the eight values of t hit each remainder twice, so ten passes give 20
          // operations of each kind: 40 RSA signatures, 20 EC signatures and 20 decryptions, 80 in
          // all.
          switch ((t + i) % 4) {
            case 0: good += signVerify(rsa.p, rsaReal.p, {RSA_PKCS1_PSS_PADDING}, false); break;
            case 1: good += signVerify(rsa.p, rsaReal.p, {RSA_PKCS1_PADDING}, true); break;
            case 2: good += signVerify(ec.p, ecReal.p, {}, false); break;
            default: {
              int rc = 0;
              // The ciphertext is filler, and the call must still report success with 48 bytes.
              // The && makes sure that rc is read only after the call has set it.
              good += premaster(rsa.p, std::string(256, '\x02'), TLS1_2_VERSION, &rc).size() == 48 && rc == 1;
            }
          }
        }
      });
  }
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(rk->signs.load() + ek->signs.load() + rk->decrypts.load(), 80);
}

// A TLS server context with the certificate and key (borrowed), and ECDHE over P-256 only, so
// that each handshake makes ordinary ephemeral EC keys by name.
SSL_CTX* serverCtx(EVP_PKEY* key, const std::string& certFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The certificate is loaded before the key so that OpenSSL compares the two when the key is set.
  // The context takes its own reference to the key, and on any failure it is freed, null included.
  if (ctx && SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_set1_groups_list(ctx, "P-256") == 1)
    return ctx;
  SSL_CTX_free(ctx);
  return nullptr;
}

// One handshake in memory between the server context and a client with the given highest
// version; true when both ends finish.
bool handshake(SSL_CTX* server, int maxVersion) {
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  if (!client || SSL_CTX_set_max_proto_version(client, maxVersion) != 1 ||
      SSL_CTX_set1_groups_list(client, "P-256") != 1) {
    SSL_CTX_free(client);
    return false;
  }
  // The client verifies nothing, as is the default for a client context, so the self-signed
  // certificates are accepted.
  SSL* s = SSL_new(server);
  SSL* c = SSL_new(client);
  BIO *bs = nullptr, *bc = nullptr;
  BIO_new_bio_pair(&bs, 0, &bc, 0);
  // One BIO serves for both reading and writing, and the SSL object takes it over; SSL_free
  // releases the pair at the end.
  SSL_set_bio(s, bs, bs);
  SSL_set_bio(c, bc, bc);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  bool sDone = false, cDone = false, failed = false;
  // Moves one end as far as it can go. WANT_READ is normal and means it waits for the other end;
  // any other error stops the loop. An end that has finished is not called again.
  auto step = [&](SSL* ssl, bool& done) {
    if (done || failed) return;
    int rc = SSL_do_handshake(ssl);
    if (rc == 1)
      done = true;
    else if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ)
      failed = true;
  };
  // The client goes first because it sends the first message. The ends need not finish in the same
  // step, so both flags are required, and the bound of 20 rounds keeps a stalled handshake from
  // looping forever.
  for (int round = 0; round < 20 && !failed && !(sDone && cDone); ++round) {
    step(c, cDone);
    step(s, sDone);
  }
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(client);
  return sDone && cDone;
}

// Loading and unloading a provider empties OpenSSL's method cache. One with nothing in it, so
// that unloading it cannot pull methods from under another thread's fetch.
void emptyMethodCache() {
  // A static local is initialised once even when several threads arrive together, which matters
  // because registering the same provider name a second time fails.
  static const bool added = OSSL_PROVIDER_add_builtin(
      nullptr, "fg-test-empty", [](const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** ctx) {
        static const OSSL_DISPATCH none[] = {{0, nullptr}};
        *out = none;
        *ctx = nullptr;
        return 1;
      }) == 1;
  ASSERT_TRUE(added);
  // The last argument keeps OpenSSL's fallback providers enabled. With 0, loading a provider by
  // name could stop the default provider from being activated implicitly.
  OSSL_PROVIDER_unload(OSSL_PROVIDER_try_load(nullptr, "fg-test-empty", 1));
}

TEST_F(DelegatingKeyTest, OrdinaryKeysStayOrdinaryWhileOtherThreadsUseOurKeys) {
  auto rk = key(*rsa_, true);
  auto ek = key(*ec_, false);
  Pkey rsa = delegating(rk);
  Pkey ec = delegating(ek);
  Pkey rsaReal = publicOf(*rsa_);
  Pkey ecReal = publicOf(*ec_);
  Pkey serverReal = publicOf(*server_);
  // The contexts are built before any thread starts and shared by those that serve handshakes;
  // each handshake makes its own SSL objects from them.
  SSL_CTX* ours[] = {serverCtx(rsa.p, rsa_->cert), serverCtx(ec.p, ec_->cert)};
  SSL_CTX* ordinary = serverCtx(serverReal.p, server_->cert);
  ASSERT_TRUE(ours[0] && ours[1] && ordinary) << errorQueue();
  std::atomic<int> failures{0};
  std::atomic<int> strays{0};  // ordinary keys (or fetches by name) that went to our provider
  // A null key counts as a stray too, so a failed key generation shows up in both counters.
  auto isDefault = [](EVP_PKEY* p) {
    return p && std::string(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(p))) == "default";
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // Eight threads and four roles give two threads per role, six passes each. Even passes use
        // TLS 1.2 and odd ones TLS 1.3.
        for (int i = 0; i < 6; ++i) {
          const int version = i % 2 ? TLS1_3_VERSION : TLS1_2_VERSION;
          switch (t % 4) {
            case 0:  // our keys: signatures, decryption and handshakes as a TLS server
              failures += !signVerify(rsa.p, rsaReal.p, {RSA_PKCS1_PSS_PADDING}, false);
              failures += !signVerify(ec.p, ecReal.p, {}, true);
              // The index i / 2 changes every second pass while the version changes on each, so
              // both keys serve both versions: RSA in passes 0, 1, 4 and 5, EC in 2 and 3.
              failures += !handshake(ours[(i / 2) % 2], version);  // RSA, RSA, EC, EC, RSA, RSA
              break;
            case 1: {  // ordinary key generation by name
              Pkey r(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
              Pkey e(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
              strays += !isDefault(r.p) + !isDefault(e.p);
              // Adds at most 1 per pass, however many of the four conditions hold; the null tests
              // come first so that signVerify gets a real key.
              failures += !r.p || !e.p || !signVerify(r.p, r.p, {}, false) || !signVerify(e.p, e.p, {}, false);
              break;
            }
            case 2: {  // ordinary handshakes, ordinary keys read from PEM
              failures += !handshake(ordinary, version);
              Pkey r = publicOf(*rsa_);
              Pkey e = publicOf(*ec_);
              strays += !isDefault(r.p) + !isDefault(e.p);
              break;
            }
            default:  // emptying the method cache, then our keys first
              emptyMethodCache();
              // Our key is used right after the cache was emptied, so its fetch can be the one
              // that refills it, and the lookups by name below must still find the default
              // provider. Even passes take RSA, odd ones EC.
              failures += !signVerify(i % 2 ? ec.p : rsa.p, i % 2 ? ecReal.p : rsaReal.p, {}, false);
              strays += (providerByName("RSA") != "default") + (providerByName("EC") != "default");
          }
        }
      });
  }
  EXPECT_EQ(failures.load(), 0) << errorQueue();
  EXPECT_EQ(strays.load(), 0);
  EXPECT_EQ(providerByName("RSA"), "default");
  EXPECT_EQ(providerByName("EC"), "default");
  // One signature per signVerify and per handshake with our key: two threads of each kind.
  EXPECT_EQ(rk->signs.load(), 2 * (6 + 4 + 3));
  // For each EC signer pair: six signatures over a digest, two handshakes in passes 2 and 3, and
  // three signatures in the odd passes of the cache-emptying thread, so 2 * 11 = 22. The same sum
  // for RSA, with four handshakes, is 26.
  EXPECT_EQ(ek->signs.load(), 2 * (6 + 2 + 3));
  for (SSL_CTX* c : ours) SSL_CTX_free(c);
  SSL_CTX_free(ordinary);
}

}  // namespace
}  // namespace fg::keyserver
