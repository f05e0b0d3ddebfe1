// Keys on a real SoftHSM2 token that the test initialises in its own directory: found by id
// and label, signing and decrypting on the token (checked with OpenSSL against the imported
// PEM keys), from several threads, and in TLS handshakes through the delegating key object.
#include "keyserver/pkcs11.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/tls1.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "keyserver/errors.h"
#include "keyserver/support/memory_key.h"
#include "keyserver/support/tls_peer.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::keyserver {
namespace {

using keyserver::testing::KeyFiles;

constexpr const char* kProvider = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kPin = "71829";

// Runs a command and waits up to 60 seconds for it. Anything but exit code 0 becomes an exception
// carrying the program's output, so the suite's setup stops at the step that failed instead of
// going on with a half-prepared token.
void run(const std::vector<std::string>& argv) {
  fg::testing::ChildProgram p(argv);
  auto rc = p.Wait(std::chrono::seconds(60));
  if (rc != 0) throw std::runtime_error(argv[0] + " failed: " + p.Output());
}

// Returns the raw digest bytes, not hex. The buffer has room for the largest digest OpenSSL knows
// and n receives the real length: 32 for SHA-256, 48 for SHA-384.
std::string digestOf(const std::string& msg, const EVP_MD* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), d, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// One token, its PEM key files and one Context are shared by the whole suite through static
// pointers, because initialising a token and importing keys takes several child processes. ctx_ is
// assigned last, so a null ctx_ means that the setup did not finish, and SetUp turns that into a
// skip.
class Pkcs11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves the static pointers null: SetUp then skips the tests, and the deletes
    // in TearDownTestSuite do nothing.
    if (access(kProvider, R_OK) != 0) return;
    dir_ = new fg::testing::TempDir("fg-pkcs11");
    // The token directory lies inside the temporary directory, so tokens that already exist on the
    // machine are neither seen nor changed.
    fg::testing::WriteFile(*dir_ / "softhsm2.conf",
                           "directories.tokendir = " + *dir_ / "tokens" + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // SoftHSM2 needs the token directory to exist before a token is initialised; this placeholder
    // file gives it something to exist for.
    fg::testing::WriteFile(*dir_ / "tokens/.keep", "");
    // Set before the first softhsm2-util run and before Configure loads the library into this
    // process, since SoftHSM2 finds its configuration through this variable. The last argument
    // replaces a value inherited from the environment.
    setenv("SOFTHSM2_CONF", (*dir_ / "softhsm2.conf").c_str(), 1);
    // fg-main receives the keys. fg-other stays empty and serves the failed login, so a wrong PIN
    // is not counted against the token the other tests use.
    for (const char* label : {"fg-main", "fg-other"})
      run({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", kPin, "--so-pin", "5550123"});
    // The PEM files stay on disk after the import: they are the reference against which the
    // token's answers are checked. The server key is not imported; it belongs to the peer in the
    // TLS test.
    rsa_ = new KeyFiles(keyserver::testing::MakeSelfSigned(dir_->path(), "rsa", "rsa"));
    ec_ = new KeyFiles(keyserver::testing::MakeSelfSigned(dir_->path(), "ec", "ec"));
    server_ = new KeyFiles(keyserver::testing::MakeSelfSigned(dir_->path(), "server", "rsa"));
    // softhsm2-util reads --id as hex, so "a1" is stored as the single byte 0xa1. The tests
    // therefore look the key up with "\xa1", not with the text "a1".
    run({"softhsm2-util", "--import", rsa_->key, "--token", "fg-main", "--label", "rsa-key", "--id", "a1", "--pin", kPin});
    run({"softhsm2-util", "--import", ec_->key, "--token", "fg-main", "--label", "ec-key", "--id", "b2", "--pin", kPin});
    auto c = Configure({kProvider, "fg-main", kPin});
    if (!c) throw std::runtime_error(c.error().Message());
    // The shared_ptr is itself held by pointer, which lets TearDownTestSuite drop the suite's
    // reference at a chosen moment rather than during static destruction.
    ctx_ = new std::shared_ptr<Context>(*c);
  }
  // The context goes first and the directory last, so the token's files are still there while the
  // context is released.
  static void TearDownTestSuite() {
    delete ctx_;
    delete rsa_;
    delete ec_;
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    if (!ctx_) GTEST_SKIP() << "softhsm2 is not installed (" << kProvider << ")";
  }

  // Looks a key up by id or by label; the caller passes std::nullopt for the other one. A failed
  // lookup is recorded as a test failure with its message and comes back as null, so the test goes
  // on and has to check the pointer itself.
  static std::shared_ptr<const PrivateKey> find(std::optional<std::string> id, std::optional<std::string> label) {
    auto k = (*ctx_)->FindKeyPair(std::move(id), std::move(label));
    EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().Message());
    return k ? *k : nullptr;
  }
  // Parses the file anew on each call and hands ownership to the caller, who releases the key with
  // EVP_PKEY_free. Threads that verify at the same time therefore share no key object.
  static EVP_PKEY* pemKey(const KeyFiles& f) {
    BIO* b = BIO_new_file(f.key.c_str(), "r");
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
  }
  // Verifies a signature over a digest with the PEM key.
  static bool verify(const KeyFiles& f, const std::string& sig, const std::string& digest, const EVP_MD* md, int padding) {
    // A padding of 0 stands for an EC key and skips the RSA padding call, which would fail on such
    // a key. The input is already hashed; md tells OpenSSL which hash made it, which PKCS#1
    // signatures encode and PSS needs for its own hashing. The chain stops at the first failing
    // call, and both a mismatch and an error from OpenSSL come out as false.
    EVP_PKEY* k = pemKey(f);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    bool ok = EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_CTX_set_signature_md(c, md) == 1 &&
              (padding == 0 || EVP_PKEY_CTX_set_rsa_padding(c, padding) == 1) &&
              EVP_PKEY_verify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
  }

  static fg::testing::TempDir* dir_;
  static KeyFiles *rsa_, *ec_, *server_;
  static std::shared_ptr<Context>* ctx_;
};
// Static storage starts out zeroed, so these pointers are null until SetUpTestSuite fills them.
fg::testing::TempDir* Pkcs11Test::dir_;
KeyFiles* Pkcs11Test::rsa_;
KeyFiles* Pkcs11Test::ec_;
KeyFiles* Pkcs11Test::server_;
std::shared_ptr<Context>* Pkcs11Test::ctx_;

TEST_F(Pkcs11Test, FindsKeysByIdAndByLabelWithTheirPublicHalves) {
  // Both keys are looked up twice, once by id and once by label, so that a lookup returning the
  // wrong one of the two shows up in the type and in the numbers.
  struct Case {
    std::optional<std::string> id, label;
    bool ec;
  } cases[] = {
      {std::string("\xa1"), std::nullopt, false},
      {std::nullopt, std::string("rsa-key"), false},
      {std::string("\xb2"), std::nullopt, true},
      {std::nullopt, std::string("ec-key"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label.value_or("by id"));
    auto k = find(c.id, c.label);
    ASSERT_TRUE(k);
    // The expected public half comes from the PEM file that was imported, read by an
    // implementation that does not touch the token.
    PublicKey want = keyserver::testing::NewMemoryKey(fg::testing::ReadFile((c.ec ? ec_ : rsa_)->key), false)->Public();
    const PublicKey& got = k->Public();
    EXPECT_EQ(got.type, want.type);
    // RSA and EC fields are compared for both kinds of key, so the fields that do not apply, such
    // as curve for an RSA key, must also match what the in-memory key holds there.
    EXPECT_EQ(got.n, want.n);
    EXPECT_EQ(got.e, want.e);
    EXPECT_EQ(got.curve, want.curve);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(k->HasRawRsa(), !c.ec);
  }
}

TEST_F(Pkcs11Test, SignaturesVerifyWithThePemKey) {
  // hash and md name the same algorithm for two sides: hash goes to the token with the signing
  // request, md to OpenSSL for hashing and verifying. They have to be changed together.
  struct Case {
    const char* name;
    bool ec;
    HashId hash;
    const EVP_MD* md;
    bool pss;
  } cases[] = {
      {"rsa pkcs1 sha256", false, kHashSHA256, EVP_sha256(), false},
      {"rsa pkcs1 sha384", false, kHashSHA384, EVP_sha384(), false},
      {"rsa pss sha256", false, kHashSHA256, EVP_sha256(), true},
      {"ecdsa sha256", true, kHashSHA256, EVP_sha256(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = find(std::nullopt, c.ec ? "ec-key" : "rsa-key");
    ASSERT_TRUE(k);
    // The token gets the digest and not the message, so its length has to fit c.hash.
    std::string digest = digestOf("the message", c.md);
    Result<std::string> sig = k->Sign(digest, {c.hash, c.pss, -1});
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    // The nested choice gives 0 for EC and otherwise the padding that matches c.pss.
    EXPECT_TRUE(verify(c.ec ? *ec_ : *rsa_, *sig, digest, c.md, c.ec ? 0 : c.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING));
    // A different digest does not verify: the check above is not vacuous.
    EXPECT_FALSE(verify(c.ec ? *ec_ : *rsa_, *sig, digestOf("other", c.md), c.md,
                        c.ec ? 0 : c.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING));
  }
}

TEST_F(Pkcs11Test, DecryptsPkcs1AndOaep) {
  auto k = find("\xa1", std::nullopt);
  ASSERT_TRUE(k);
  // SoftHSM2 2.6 takes OAEP with SHA-1 and no label only; other hashes fail on the token with
  // the call named.
  struct Case {
    const char* name;
    DecrypterOptions opts;
    int padding;
    const EVP_MD* md;
    // Defaults to true, so just the case the token refuses has to spell it out.
    bool tokenTakesIt = true;
  } cases[] = {
      {"pkcs1", {}, RSA_PKCS1_PADDING, nullptr},
      {"oaep sha1", {DecrypterOptions::Scheme::Oaep, 0, kHashSHA1, std::nullopt}, RSA_PKCS1_OAEP_PADDING, EVP_sha1()},
      {"oaep sha256 label", {DecrypterOptions::Scheme::Oaep, 0, kHashSHA256, std::string("lbl")}, RSA_PKCS1_OAEP_PADDING,
       EVP_sha256(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string secret = "a secret";
    EVP_PKEY* pk = pemKey(*rsa_);
    // Encryption happens in OpenSSL with the PEM key, so the token's decryption is tested against
    // another implementation.
    EVP_PKEY_CTX* ec = EVP_PKEY_CTX_new(pk, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ec), 1);
    EVP_PKEY_CTX_set_rsa_padding(ec, c.padding);
    // md is null for PKCS#1, where the OAEP settings do not apply. For OAEP the same hash is set
    // for the label and for MGF1.
    if (c.md) {
      EVP_PKEY_CTX_set_rsa_oaep_md(ec, c.md);
      EVP_PKEY_CTX_set_rsa_mgf1_md(ec, c.md);
    }
    // The set0 call takes ownership of the buffer and the context later frees it with
    // OPENSSL_free. That is why it gets a copy from OPENSSL_memdup; passing the string's own
    // memory would free it twice.
    if (c.opts.oaepLabel)
      EVP_PKEY_CTX_set0_rsa_oaep_label(ec, OPENSSL_memdup(c.opts.oaepLabel->data(), c.opts.oaepLabel->size()),
                                       static_cast<int>(c.opts.oaepLabel->size()));
    unsigned char ct[512];
    // Goes in as the capacity of ct and comes back as the ciphertext's length.
    size_t n = sizeof ct;
    ASSERT_EQ(EVP_PKEY_encrypt(ec, ct, &n, reinterpret_cast<const unsigned char*>(secret.data()), secret.size()), 1);
    EVP_PKEY_CTX_free(ec);
    EVP_PKEY_free(pk);
    Result<std::string> pt = k->Decrypt(std::string(reinterpret_cast<char*>(ct), n), c.opts);
    // OpenSSL could encrypt this case, so the refusal comes from the token, and the message must
    // begin with the PKCS#11 call that returned it.
    if (!c.tokenTakesIt) {
      ASSERT_FALSE(pt.has_value());
      EXPECT_TRUE(pt.error().Message().starts_with("C_Decrypt")) << pt.error().Message();
      continue;
    }
    ASSERT_TRUE(pt.has_value()) << pt.error().Message();
    EXPECT_EQ(*pt, secret);
  }
  DecrypterOptions session;
  // With a session key length set, a ciphertext of 256 bytes 0x01 must still give an error here,
  // not a made-up key of 48 bytes.
  session.sessionKeyLen = 48;
  EXPECT_FALSE(k->Decrypt(std::string(256, '\x01'), session).has_value());
}

TEST_F(Pkcs11Test, ErrorsNameWhatFailedAndNeverThePin) {
  // Uses the empty token, whose real PIN is kPin. The message has to name the PKCS#11 call and its
  // return code, yet must not contain the PIN that was tried.
  Result<std::shared_ptr<Context>> wrongPin = Configure({kProvider, "fg-other", "99999999"});
  ASSERT_FALSE(wrongPin.has_value());
  EXPECT_NE(wrongPin.error().Message().find("C_Login: CKR_PIN_INCORRECT"), std::string::npos) << wrongPin.error().Message();
  EXPECT_EQ(wrongPin.error().Message().find("99999999"), std::string::npos);

  // Here the PIN is right but no token has the label, so the label must appear in the message and
  // the PIN must not.
  Result<std::shared_ptr<Context>> noSlot = Configure({kProvider, "fg-missing", kPin});
  ASSERT_FALSE(noSlot.has_value());
  EXPECT_NE(noSlot.error().Message().find("fg-missing"), std::string::npos) << noSlot.error().Message();
  EXPECT_EQ(noSlot.error().Message().find(kPin), std::string::npos);

  Result<std::shared_ptr<Context>> noLib = Configure({"/nonexistent/libp11.so", "fg-main", kPin});
  ASSERT_FALSE(noLib.has_value());
  EXPECT_NE(noLib.error().Message().find("/nonexistent/libp11.so"), std::string::npos);

  // The first element spells out the pair type because the list's element type is deduced from it;
  // the second, a bare braced pair, is then converted to that type.
  for (auto [id, label] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"\x7f", std::nullopt},
                           {std::nullopt, "no-such-key"}}) {
    auto k = (*ctx_)->FindKeyPair(id, label);
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(k.error().Is(kErrObjectNotFound)) << k.error().Message();
  }
  // Giving an id and a label together is refused as a bad argument, even though both name the same
  // existing key.
  EXPECT_TRUE((*ctx_)->FindKeyPair("\xa1", "rsa-key").error().Is(kErrInvalidArguments));
}

TEST_F(Pkcs11Test, SignsFromSeveralThreadsAtOnce) {
  auto rsa = find(std::nullopt, "rsa-key");
  auto ec = find(std::nullopt, "ec-key");
  ASSERT_TRUE(rsa && ec);
  std::string digest = digestOf("concurrent", EVP_sha256());
  // The threads only count successes; the one assertion follows on the main thread. A failed
  // signature and one that does not verify both show as a missing count.
  std::atomic<int> good{0};
  std::vector<std::jthread> threads;
  // t is captured by copy because the loop changes it while earlier threads run. The rest is
  // captured by reference and outlives the threads, which are joined before the test returns.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Mixes the key kinds across threads: at i = 0 thread 0 signs with RSA and thread 1 with
        // EC, and at i = 1 they swap.
        bool isEc = (t + i) % 2;
        Result<std::string> s = (isEc ? ec : rsa)->Sign(digest, {kHashSHA256, false, -1});
        if (s && verify(isEc ? *ec_ : *rsa_, *s, digest, EVP_sha256(), isEc ? 0 : RSA_PKCS1_PADDING)) ++good;
      }
    });
  // Destroying the jthreads joins them. Without this the count could be read before the 8 x 10 =
  // 80 signatures are done.
  threads.clear();
  EXPECT_EQ(good.load(), 80);
}

// RSA_PKCS1_WITH_TLS_PADDING through the token key: the premaster secret when padding and
// version are right, 48 random bytes and no error otherwise.
TEST_F(Pkcs11Test, PremasterSecretThroughTheKeyObject) {
  auto k = find("\xa1", std::nullopt);
  ASSERT_TRUE(k);
  // The pointer is an EVP_PKEY behind void*, owned by the test and freed at the end.
  Result<void*> pkey = k->EvpPkey();
  ASSERT_TRUE(pkey.has_value());
  // Fills all 48 bytes with 3 and then randomises the 46 after the first two. What is left in
  // front is 03 03, the version number of TLS 1.2, which the decryption compares with the client
  // version set below.
  std::string secret(48, '\x03');
  RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()) + 2, 46);
  EVP_PKEY* pk = pemKey(*rsa_);
  EVP_PKEY_CTX* ec = EVP_PKEY_CTX_new(pk, nullptr);
  unsigned char ct[512];
  size_t n = sizeof ct;
  // No padding is set, so OpenSSL uses its default for RSA, PKCS#1 v1.5, which is what the TLS RSA
  // key exchange uses.
  ASSERT_EQ(EVP_PKEY_encrypt_init(ec), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(ec, ct, &n, reinterpret_cast<const unsigned char*>(secret.data()), secret.size()), 1);
  EVP_PKEY_CTX_free(ec);
  EVP_PKEY_free(pk);
  // The real ciphertext, then bytes that decrypt to no valid block (a random secret comes back).
  const std::string real(reinterpret_cast<char*>(ct), n);
  for (const std::string& in : {real, std::string(256, '\x01')}) {
    // Only what the decryption leaves counts: the key's loading may have queued errors it got past.
    ERR_clear_error();
    unsigned version = TLS1_2_VERSION;
    // The parameter holds a pointer to version, not its value, so version has to stay alive until
    // the parameters are set.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_TLS_CLIENT_VERSION, &version),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(*pkey), nullptr);
    unsigned char out[48];
    size_t outLen = sizeof out;
    ASSERT_EQ(EVP_PKEY_decrypt_init(c), 1);
    // Padding and version can be set only after EVP_PKEY_decrypt_init has chosen the operation.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_WITH_TLS_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_params(c, params), 1);
    // Must report success for the bad ciphertext as well: a different return value would tell a
    // TLS client whether its padding was right.
    EXPECT_EQ(EVP_PKEY_decrypt(c, out, &outLen, reinterpret_cast<const unsigned char*>(in.data()), in.size()), 1);
    EVP_PKEY_CTX_free(c);
    // An entry in the error queue would give away the same difference, so it has to be empty in
    // both rounds.
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_EQ(outLen, 48u);
    // Told apart by content, not by a first byte the real ciphertext may share (1 in 256).
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 48) == secret, in == real);
  }
  EVP_PKEY_free(static_cast<EVP_PKEY*>(*pkey));
}

TEST_F(Pkcs11Test, TlsWithTheKeyOnTheToken) {
  // An empty tls leaves the settings at their defaults, which must end in TLS 1.3. The TLS 1.2
  // case limits the signature algorithms to the PKCS#1 ones, as PSS could be negotiated there too.
  struct Case {
    const char* name;
    bool ec;
    keyserver::testing::TlsSettings tls;
    std::string version;
  } cases[] = {
      {"RSA TLS 1.3 (PSS on the token)", false, {}, "TLSv1.3"},
      {"RSA TLS 1.2, PKCS#1 signatures", false, {TLS1_2_VERSION, "RSA+SHA256:RSA+SHA384", ""}, "TLSv1.2"},
      {"EC TLS 1.3", true, {}, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = find(std::nullopt, c.ec ? "ec-key" : "rsa-key");
    ASSERT_TRUE(k);
    Result<void*> pkey = k->EvpPkey();
    ASSERT_TRUE(pkey.has_value()) << pkey.error().Message();
    // The token holds just the key, so the certificate comes from the PEM files of the same pair.
    // server_ is the other side's identity.
    keyserver::testing::TlsOutcome o = keyserver::testing::ConnectToSServer(*pkey, (c.ec ? ec_ : rsa_)->cert, *server_, c.tls);
    EXPECT_TRUE(o.ok) << o.detail;
    EXPECT_EQ(o.version, c.version);
    // EvpPkey gives a reference that the test owns, so it is released once per round.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(*pkey));
  }
  // And as a server: signing the key exchange on the token (ECDHE-RSA, TLS 1.3 with PSS), or
  // decrypting the premaster secret there (RSA key exchange).
  struct ServerCase {
    const char* name;
    keyserver::testing::TlsSettings tls;
    // Arguments for the client program. For the RSA key exchange the client also names the cipher,
    // so that both sides settle on the suite that makes the server decrypt.
    std::vector<std::string> client;
    std::string version;
  } servers[] = {
      {"ECDHE-RSA", {TLS1_2_VERSION, "", "ECDHE-RSA-AES128-GCM-SHA256"}, {"-tls1_2"}, "TLSv1.2"},
      {"RSA key exchange", {TLS1_2_VERSION, "", "AES128-GCM-SHA256"}, {"-tls1_2", "-cipher", "AES128-GCM-SHA256"},
       "TLSv1.2"},
      {"TLS 1.3", {}, {"-tls1_3"}, "TLSv1.3"},
  };
  for (const ServerCase& c : servers) {
    SCOPED_TRACE(c.name);
    auto k = find(std::nullopt, "rsa-key");
    Result<void*> pkey = k->EvpPkey();
    ASSERT_TRUE(pkey.has_value());
    keyserver::testing::TlsOutcome o = keyserver::testing::ServeSClient(*pkey, rsa_->cert, c.tls, c.client);
    EXPECT_TRUE(o.ok) << o.detail;
    // A handshake that succeeds with another version would exercise a different key operation, so
    // the version is checked as well.
    EXPECT_EQ(o.version, c.version);
    EVP_PKEY_free(static_cast<EVP_PKEY*>(*pkey));
  }
}

}  // namespace
}  // namespace fg::keyserver
