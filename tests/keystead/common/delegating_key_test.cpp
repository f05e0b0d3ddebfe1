// RSA_private_decrypt with the TLS padding is only reachable through the legacy call.
#define OPENSSL_SUPPRESS_DEPRECATED 1
// The delegating key object: OpenSSL's own operations (EVP signing and decryption, TLS
// handshakes as server and client) reach the key's Sign, Decrypt and RawRsa, and give what the
// key's OpenSSL copy would.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <gtest/gtest.h>

#include "keystead/support/memory_key.h"
#include "keystead/support/tls_peer.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::keystead {
namespace {

using testing::KeyFiles;
using testing::MemoryKey;
using testing::TlsSettings;

// Holds one reference to the key and drops it at the end of the scope; null is allowed, since
// EVP_PKEY_free ignores it.
struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

class DelegatingKeyTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share these key files and must leave them unchanged. The
  // directory comes first because the others are written under its path.
  static void SetUpTestSuite() {
    dir_ = new fg::testing::TempDir("fg-delegating");
    rsa_ = new KeyFiles(testing::MakeSelfSigned(dir_->path(), "rsa", "rsa"));
    ec_ = new KeyFiles(testing::MakeSelfSigned(dir_->path(), "ec", "ec"));
    server_ = new KeyFiles(testing::MakeSelfSigned(dir_->path(), "server", "rsa"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete server_;
    // Goes last, after the objects that name files under it.
    delete dir_;
  }
  // Reads the file and makes a new key object on each call, so the counts a test checks come from
  // its own case alone.
  static std::shared_ptr<MemoryKey> key(const KeyFiles& f, bool raw) {
    return testing::NewMemoryKey(fg::testing::ReadFile(f.key), raw);
  }
  // Uses EXPECT because ASSERT can't leave a function that returns a value; on failure the test
  // goes on with a null key.
  static Pkey delegating(const std::shared_ptr<MemoryKey>& k) {
    Result<void*> p = DelegatingEvpPkey(k);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return Pkey{p ? static_cast<EVP_PKEY*>(*p) : nullptr};
  }
  // Despite the name, this loads the whole private key. It is a plain OpenSSL key with no
  // delegation, so verifying or encrypting with it leaves the MemoryKey counts alone.
  static Pkey publicOf(const KeyFiles& f) {
    BIO* b = BIO_new_file(f.key.c_str(), "r");
    Pkey k{PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr)};
    BIO_free(b);
    return k;
  }

  static fg::testing::TempDir* dir_;
  static KeyFiles *rsa_, *ec_, *server_;
};
fg::testing::TempDir* DelegatingKeyTest::dir_;
KeyFiles* DelegatingKeyTest::rsa_;
KeyFiles* DelegatingKeyTest::ec_;
KeyFiles* DelegatingKeyTest::server_;

// Signs "message" with SHA-256 through EVP with the padding, verifies with the real key.
bool signVerify(EVP_PKEY* signer, EVP_PKEY* verifier, int padding) {
  const std::string msg = "message";
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  unsigned char sig[1024];
  // Goes in as the buffer's capacity; EVP_DigestSign replaces it with the real signature length,
  // which the verification then needs.
  size_t n = sizeof sig;
  // Padding 0 leaves the padding unset, as EC keys have none and would reject the call. The
  // context pc belongs to m and is freed with it.
  bool ok = EVP_DigestSignInit(m, &pc, EVP_sha256(), nullptr, signer) == 1 &&
            (padding == 0 || EVP_PKEY_CTX_set_rsa_padding(pc, padding) == 1) &&
            EVP_DigestSign(m, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(m);
  // A refused signature and one that doesn't verify both come back as false; the key's counts tell
  // the caller which it was.
  if (!ok) return false;
  m = EVP_MD_CTX_new();
  ok = EVP_DigestVerifyInit(m, &pc, EVP_sha256(), nullptr, verifier) == 1 &&
       (padding == 0 || EVP_PKEY_CTX_set_rsa_padding(pc, padding) == 1) &&
       EVP_DigestVerify(m, sig, n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(m);
  return ok;
}

TEST_F(DelegatingKeyTest, SignaturesThroughEvpComeFromTheKeyAndVerify) {
  struct Case {
    const char* name;
    bool ec, raw;
    int padding;
    bool works;
  } cases[] = {
      {"rsa pkcs1 without raw", false, false, RSA_PKCS1_PADDING, true},
      {"rsa pkcs1 with raw", false, true, RSA_PKCS1_PADDING, true},
      {"rsa pss with raw", false, true, RSA_PKCS1_PSS_PADDING, true},
      {"rsa pss without raw is refused", false, false, RSA_PKCS1_PSS_PADDING, false},
      {"ecdsa", true, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = key(c.ec ? *ec_ : *rsa_, c.raw);
    Pkey d = delegating(k);
    Pkey real = publicOf(c.ec ? *ec_ : *rsa_);
    EXPECT_EQ(signVerify(d.p, real.p, c.padding), c.works);
    // Parsed as (works || raw) ? 1 : 0. Four cases expect exactly one key operation; PSS without
    // raw gives false || false, so 0: the refusal must come before the key is asked to sign.
    EXPECT_EQ(k->signs + k->raws, c.works || c.raw ? 1 : 0);
  }
}

TEST_F(DelegatingKeyTest, DecryptionThroughEvpComesFromTheKey) {
  for (bool raw : {false, true}) {
    for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
      SCOPED_TRACE(::testing::Message() << "raw " << raw << " padding " << padding);
      auto k = key(*rsa_, raw);
      Pkey d = delegating(k);
      Pkey real = publicOf(*rsa_);
      const std::string secret = "the secret";
      unsigned char ct[512], pt[512];
      size_t cn = sizeof ct, pn = sizeof pt;
      // Encrypts with the plain key, so any decryption counted or refused below is the delegating
      // key's doing.
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(real.p, nullptr);
      ASSERT_EQ(EVP_PKEY_encrypt_init(c), 1);
      EVP_PKEY_CTX_set_rsa_padding(c, padding);
      ASSERT_EQ(EVP_PKEY_encrypt(c, ct, &cn, reinterpret_cast<const unsigned char*>(secret.data()), secret.size()), 1);
      EVP_PKEY_CTX_free(c);
      c = EVP_PKEY_CTX_new(d.p, nullptr);
      ASSERT_EQ(EVP_PKEY_decrypt_init(c), 1);
      EVP_PKEY_CTX_set_rsa_padding(c, padding);
      int rc = EVP_PKEY_decrypt(c, pt, &pn, ct, cn);
      EVP_PKEY_CTX_free(c);
      // The legacy path removes OAEP padding itself after a raw operation.
      bool expected = padding == RSA_PKCS1_PADDING || raw;
      // Of the four combinations only OAEP without raw must fail: the padding isn't PKCS#1 and raw
      // is false.
      EXPECT_EQ(rc == 1, expected);
      if (rc == 1) {
        // Compared only on success, when pn has changed from the buffer's capacity to the
        // plaintext's length.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(pt), pn), secret);
      }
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
    EVP_PKEY_up_ref(p);  // d frees one reference at the end of the scope
  }
  // Both k and d are gone here, so only the reference still held through p can be keeping the
  // MemoryKey alive.
  EXPECT_FALSE(weak.expired());
  EVP_PKEY_free(p);
  // Freeing the last reference must also release the key object's share of the MemoryKey, or it
  // would leak.
  EXPECT_TRUE(weak.expired());
}

TEST_F(DelegatingKeyTest, TlsServerWithDelegatingRsaKeyServesSClient) {
  // Without raw the key can't make PSS signatures, so the first case limits the server to PKCS#1
  // ones. The second has the client accept only PSS, and TLS 1.3 requires PSS for RSA keys, so
  // both need raw.
  struct Case {
    const char* name;
    bool raw;
    TlsSettings server;
    std::vector<std::string> client;
    std::string version;
  } cases[] = {
      {"ECDHE-RSA, no raw", false, {TLS1_2_VERSION, "RSA+SHA256:RSA+SHA384", "ECDHE-RSA-AES128-GCM-SHA256"},
       {"-tls1_2"}, "TLSv1.2"},
      {"ECDHE-RSA with PSS, raw", true, {TLS1_2_VERSION, "", "ECDHE-RSA-AES128-GCM-SHA256"},
       {"-tls1_2", "-sigalgs", "rsa_pss_rsae_sha256"}, "TLSv1.2"},
      {"TLS 1.3, raw", true, {}, {"-tls1_3"}, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = key(*rsa_, c.raw);
    Pkey d = delegating(k);
    testing::TlsOutcome o = testing::ServeSClient(d.p, rsa_->cert, c.server, c.client);
    EXPECT_TRUE(o.ok) << o.detail;
    EXPECT_EQ(o.version, c.version);
    // Shows that the handshake really went through the key; which operation it used depends on the
    // case.
    EXPECT_GT(k->signs + k->decrypts + k->raws, 0);
  }
}

TEST_F(DelegatingKeyTest, PremasterDecryptionAnswersRandomBytesForBadPadding) {
  // RSA_PKCS1_WITH_TLS_PADDING: 48 bytes whatever the ciphertext holds.
  auto k = key(*rsa_, true);
  Pkey d = delegating(k);
  // Takes its own reference, given back by RSA_free below.
  RSA* rsa = EVP_PKEY_get1_RSA(d.p);
  // As long as the modulus, but not made by any encryption, so its padding is practically certain
  // to be bad.
  std::string junk(static_cast<std::size_t>(RSA_size(rsa)), '\x01');
  const auto* in = reinterpret_cast<const unsigned char*>(junk.data());
  unsigned char first[512], out[512];
  // The same ciphertext is decrypted twice: a length of 48 shows that bad padding isn't reported
  // as an error, and differing bytes show that the answer isn't fixed or derived from the
  // ciphertext.
  int a = RSA_private_decrypt(static_cast<int>(junk.size()), in, first, rsa, RSA_PKCS1_WITH_TLS_PADDING);
  int b = RSA_private_decrypt(static_cast<int>(junk.size()), in, out, rsa, RSA_PKCS1_WITH_TLS_PADDING);
  RSA_free(rsa);
  EXPECT_EQ(a, 48);
  EXPECT_EQ(b, 48);
  EXPECT_NE(std::string(reinterpret_cast<char*>(first), 48), std::string(reinterpret_cast<char*>(out), 48));
}

TEST_F(DelegatingKeyTest, TlsServerRefusesRsaKeyExchangeCleanly) {
  // OpenSSL 3.0's legacy route for foreign keys refuses the premaster padding libssl sets, so a
  // server with a delegating key must offer ECDHE suites; a peer offering only RSA key
  // exchange gets a failed handshake, not a wrong secret.
  auto k = key(*rsa_, true);
  Pkey d = delegating(k);
  // AES128-SHA256 is a TLS 1.2 suite with RSA key exchange, so the server has to decrypt the
  // client's premaster secret.
  testing::TlsOutcome o = testing::ServeSClient(d.p, rsa_->cert, {TLS1_2_VERSION, "", "AES128-SHA256"}, {"-tls1_2"});
  EXPECT_FALSE(o.ok);
  // Pins the reason, so that a handshake failing earlier, say for want of a shared cipher, doesn't
  // pass the test.
  EXPECT_NE(o.detail.find("decryption failed"), std::string::npos) << o.detail;
}

TEST_F(DelegatingKeyTest, TlsClientWithDelegatingKeyPassesSServerVerification) {
  // RSA without raw is held to TLS 1.2 with PKCS#1 signatures, and RSA under TLS 1.3 needs raw for
  // PSS. ECDSA uses no RSA padding, so EC works without raw in both versions.
  struct Case {
    const char* name;
    bool ec, raw;
    TlsSettings client;
    std::string version;
  } cases[] = {
      {"RSA, PKCS#1 only, TLS 1.2", false, false, {TLS1_2_VERSION, "RSA+SHA256:ECDSA+SHA256", ""}, "TLSv1.2"},
      {"RSA, raw, TLS 1.3", false, true, {}, "TLSv1.3"},
      {"EC, TLS 1.2", true, false, {TLS1_2_VERSION, "", ""}, "TLSv1.2"},
      {"EC, TLS 1.3", true, false, {}, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = key(c.ec ? *ec_ : *rsa_, c.raw);
    Pkey d = delegating(k);
    testing::TlsOutcome o = testing::ConnectToSServer(d.p, (c.ec ? *ec_ : *rsa_).cert, *server_, c.client);
    EXPECT_TRUE(o.ok) << o.detail;
    EXPECT_EQ(o.version, c.version);
    // The client proves it holds the key by signing the handshake, so decrypts are left out of the
    // sum.
    EXPECT_GT(k->signs + k->raws, 0);
  }
}

}  // namespace
}  // namespace fg::keystead
