/*
 * Exercises the keyserver's loading of keys and certificates from configuration through to a live
 * TLS handshake. JSON documents built by cryptoDoc pass through parse into SetConfiguration;
 * principals are then looked up by name, and their locations feed LoadKey, LoadCertificate, the
 * fingerprint and the TLS configuration builders. PKCS#11 behaviour is watched through a fake
 * shim, while the file tests let the openssl program make the inputs and check the results
 * independently. The installed shim and the MQTT endpoint variable live outside the loader, so a
 * test that changes them must reset them for the tests that follow.
 */
#include "keyserver/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commons/base64.h"
#include "keyserver/errors.h"
#include "keyserver/tls.h"
#include "keyserver/file_key.h"
#include "proxy/testpeers.h"

namespace fg::keyserver {
namespace {

using fg::testing::TempDir;
using fg::testpeers::Pki;
using fg::testpeers::TlsServer;

// EXPECT is used because ASSERT can only return from a void function. When the document does not
// parse, the empty std::any returned here is itself refused by SetConfiguration, so the caller's
// own assertion fails too.
std::any parse(std::string_view doc) {
  auto c = ConfigureFromNewSchema(doc);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : std::any();
}

// Builds a document where only the CA and IvrelCertificate locations vary. Secretkeep names a
// pkcs11 key even when no PKCS11 section is passed, and SetConfiguration accepts that, unlike the
// same situation for the other two principals. Arguments are pasted in without JSON escaping, so
// they must hold no stray quotes or backslashes.
std::string cryptoDoc(std::string_view caPath, std::string_view ivrelKey, std::string_view ivrelCert,
                      std::string_view extra = "") {
  // Doubled braces are fmt's escape for literal ones. The extra text lands between two members, so
  // it must end with its own comma; left empty, it still gives valid JSON.
  return fmt::format(R"({{"coreThing":{{}},"crypto":{{"caPath":"{}",{}"principals":{{"IvrelCertificate":{{"privateKeyPath":"{}","certificatePath":"{}"}},
      "MQTTServerCertificate":{{"privateKeyPath":"file://certs/m.key","certificatePath":"file://certs/m.crt"}},
      "Secretkeep":{{"privateKeyPath":"pkcs11:object=vault"}}}}}}}})",
                     caPath, extra, ivrelKey, ivrelCert);
}

TEST(KeyServerConfiguration, ResolvesEveryRelativeFileLocationAgainstTheRoot) {
  auto loader = NewSecurityObjectLoader();
  ASSERT_TRUE(loader->SetConfiguration(
      "/opt/edge", parse(cryptoDoc("file://certs/ca.pem", "certs/core.key", "file:///etc/core.crt",
                                   R"("PKCS11":{"P11Provider":"/p.so","SlotLabel":"t"},)"))));
  auto ivrel = loader->GetPrincipalByName("IvrelCertificate");
  ASSERT_TRUE(ivrel);
  EXPECT_EQ(ivrel->PrivateKeyPath, "certs/core.key");  // a bare path stays as it is
  EXPECT_EQ(ivrel->CertificatePath, "file:///etc/core.crt");
  // Lookup names differ from the schema's: MQTTServerCertificate is found as MqttCertificate, and
  // Secretkeep as SecretkeepKey.
  auto mqtt = loader->GetPrincipalByName("MqttCertificate");
  EXPECT_EQ(mqtt->PrivateKeyPath, "file:///opt/edge/certs/m.key");
  EXPECT_EQ(mqtt->CertificatePath, "file:///opt/edge/certs/m.crt");
  EXPECT_EQ(loader->GetPrincipalByName("SecretkeepKey")->PrivateKeyPath, "pkcs11:object=vault");
  // The root CA has no entry under principals; it is derived from caPath and so carries an empty
  // private key path.
  auto ca = loader->GetPrincipalByName("RootCACertificate");
  ASSERT_TRUE(ca);
  EXPECT_EQ(*ca, (SecurityPrincipal{"", "file:///opt/edge/certs/ca.pem"}));
  // Names match case-sensitively, and an unknown name gives an empty result instead of a default
  // principal.
  EXPECT_FALSE(loader->GetPrincipalByName("rootcacertificate"));
  EXPECT_FALSE(loader->GetPrincipalByName("Other"));

  // The key path is borrowed here only because it is a bare path. Configuration accepts such a
  // location, and the missing scheme surfaces only when something tries to load it.
  auto bare = loader->LoadCertificate(ivrel->PrivateKeyPath);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Is(kErrUnknownURIScheme));
  EXPECT_EQ(bare.error().Message(), "ErrUnknownURIScheme: no handlers matched for path: certs/core.key");
}

TEST(KeyServerConfiguration, RefusesBadConfigurationsAndKeepsThePreviousOne) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // Each document breaks one rule, and the message must name that rule. The last one spells its
  // fields PrivateKeyPath and CertificatePath with capitals; it gets past the IvrelCertificate
  // checks to the MQTT one, which shows that both spellings are read.
  const Case cases[] = {
      {cryptoDoc("", "file:///k", "file:///c"), "CaPath cannot remain empty"},
      {cryptoDoc("file:///ca", "file:///k", "file:///c", R"("PKCS11":{"P11Provider":"/p.so"},)"),
       "SlotLabel cannot remain empty if PKCS provider is configured"},
      {cryptoDoc("file:///ca", "", "file:///c"), "IvrelCertificate.PrivateKeyPath must be set"},
      {cryptoDoc("file:///ca", "file:///k", ""), "IvrelCertificate.CertificatePath must be set"},
      {cryptoDoc("file:///ca", "pkcs11:object=k", "file:///c"),
       "IvrelCertificate key configured with PKCS11, but PKCS11 keystore is not configured"},
      {R"({"crypto":{"caPath":"file:///ca","principals":{"IvrelCertificate":{"PrivateKeyPath":"file:///k","CertificatePath":"file:///c"},"MQTTServerCertificate":{"PrivateKeyPath":"pkcs11:id=%01"}}}})",
       "MqttCertificate key configured with PKCS11, but PKCS11 keystore is not configured"},
  };
  auto loader = NewSecurityObjectLoader();
  // A valid configuration goes in first, so there is something for the refused ones to leave in
  // place.
  ASSERT_TRUE(loader->SetConfiguration("/r", parse(cryptoDoc("file:///ca", "file:///k", "file:///c"))));
  for (const Case& c : cases) {
    auto st = loader->SetConfiguration("/r", parse(c.doc));
    ASSERT_FALSE(st) << c.message;
    EXPECT_TRUE(st.error().Is(kErrInvalidConfiguration));
    EXPECT_EQ(st.error().Message(), "ErrInvalidConfiguration: " + c.message);
  }
  EXPECT_EQ(loader->GetPrincipalByName("IvrelCertificate")->PrivateKeyPath, "file:///k");
  // An empty std::any and one holding the wrong type are told apart, so a caller can distinguish a
  // missing configuration from a mistaken one.
  EXPECT_EQ(loader->SetConfiguration("/r", std::any()).error().Message(),
            "ErrInvalidConfiguration: configuration must not be nil");
  EXPECT_EQ(loader->SetConfiguration("/r", std::any(1)).error().Message(),
            "ErrInvalidConfiguration: invalid configuration type");
  // Malformed JSON is refused at parsing, before SetConfiguration is involved.
  EXPECT_FALSE(ConfigureFromNewSchema("{not json"));
}

TEST(Pkcs11Uri, SplitsOnSemicolonsIntoExactAttributeNames) {
  struct Case {
    std::string uri;
    // An absent attribute is nullopt, while one present without a value is an empty string; the
    // comparisons below depend on that difference.
    std::optional<std::string> id, label, type;
  };
  // Percent escapes are decoded but a plus sign stays a plus, as this is not form encoding. A
  // malformed escape empties the whole value instead of keeping the readable part, so x%zz gives
  // an empty label, not x. Text inside another attribute's value does not count: model=object=k
  // sets no label.
  const Case cases[] = {
      {"pkcs11:object=core%20key;type=private", std::nullopt, "core key", "private"},
      {"pkcs11:id=%01;type=private", std::string("\x01"), std::nullopt, "private"},
      {"pkcs11:object=a+b", std::nullopt, "a+b", std::nullopt},
      {"pkcs11:slot-id=1;object=k", std::nullopt, "k", std::nullopt},  // slot-id is not id
      {"pkcs11:object=x%zz", std::nullopt, "", std::nullopt},             // malformed escape
      {"pkcs11:id=", std::string(), std::nullopt, std::nullopt},
      {"pkcs11:model=object=k", std::nullopt, std::nullopt, std::nullopt},
      {"file:///k", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Pkcs11Uri u = ParsePkcsUri(c.uri);
    EXPECT_EQ(u.id, c.id) << c.uri;
    EXPECT_EQ(u.label, c.label) << c.uri;
    EXPECT_EQ(u.type, c.type) << c.uri;
  }
}

// Stands in for a token by recording what the loader passes to it. The tests keep their own
// shared_ptr so they can read the counters after the loads.
class countingShim final : public Pkcs11Shim {
 public:
  explicit countingShim(bool fail) : fail_(fail) {}
  Status Configure(const Pkcs11Config& s) override {
    // Counted before the failure branch, so failed attempts are included in the total.
    ++configures;
    seenLabel = s.SlotLabel;
    if (fail_) return Fail("C_Login: CKR_PIN_INCORRECT");
    return Ok();
  }
  // Fails on every call: the tests need only the id and label that arrive here, not a usable key.
  Result<std::shared_ptr<const PrivateKey>> FindKeyPair(const std::optional<std::string>& id,
                                                        const std::optional<std::string>& label) override {
    lastId = id, lastLabel = label;
    return Fail("no such key");
  }
  int configures = 0;
  std::string seenLabel;
  std::optional<std::string> lastId, lastLabel;

 private:
  bool fail_;
};

TEST(Pkcs11Keys, ChecksWhichObjectALocationNamesAndConfiguresTheTokenOnce) {
  auto loader = NewSecurityObjectLoader();
  // Without a configuration even a well-formed URI is refused, since there is no provider or slot
  // to open.
  auto none = loader->LoadKey("pkcs11:object=k");
  EXPECT_EQ(none.error().Message(), "ErrInvalidConfiguration: PKCS11 loader requires configuration");

  ASSERT_TRUE(loader->SetConfiguration("/r", parse(cryptoDoc("file:///ca", "pkcs11:object=k", "file:///c",
                                                             R"("PKCS11":{"P11Provider":"/p.so","SlotLabel":"tok","SlotUserPin":"1234"},)"))));
  auto shim = std::make_shared<countingShim>(false);
  // Installed after SetConfiguration yet still used by the loader, so the shim is picked up when a
  // key is loaded, not when the configuration is set.
  SetPkcs11Shim(shim);
  struct Case {
    std::string uri, message;
  };
  // Exactly one of id and object must be given. The type may be left out, but if present it has to
  // be private.
  const Case refused[] = {
      {"pkcs11:object=k;id=%01", "either PKCS object id or label must be defined, but not both or none: "},
      {"pkcs11:type=private", "either PKCS object id or label must be defined, but not both or none: "},
      {"pkcs11:object=k;type=cert", "PKCS object type must be private: "},
  };
  for (const Case& c : refused) {
    auto r = loader->LoadKey(c.uri);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrPKCS11InvalidObject));
    EXPECT_EQ(r.error().Message(), std::string(kErrPKCS11InvalidObject.name) + ": " + c.message + c.uri);
  }
  // A PIN written into the URI never shows in an error.
  auto withPin = loader->LoadKey("pkcs11:object=k;id=%01;pin-value=4321?pin-value=8765");
  // Both places a PIN can stand are masked, the attribute before the question mark and the one
  // after it; the rest of the URI stays readable for diagnosis.
  EXPECT_EQ(withPin.error().Message(),
            std::string(kErrPKCS11InvalidObject.name) + ": either PKCS object id or label must be defined, but not both or "
            "none: pkcs11:object=k;id=%01;pin-value=***?pin-value=***");
  (void)loader->LoadKey("pkcs11:id=%01%02;type=private");
  // The id reaches the shim as two decoded bytes, not as the text %01%02, and the absent label
  // stays nullopt instead of becoming an empty string.
  EXPECT_EQ(shim->lastId, std::string("\x01\x02"));
  EXPECT_FALSE(shim->lastLabel);
  // Several PKCS#11 loads have run since the shim was installed, yet the token was configured a
  // single time.
  EXPECT_EQ(shim->configures, 1);
  EXPECT_EQ(shim->seenLabel, "tok");
  // The pkcs11 scheme is recognised but serves keys only, hence an unsupported object type and not
  // the unknown-scheme error a bare path gets.
  auto cert = loader->LoadCertificate("pkcs11:object=k");
  EXPECT_EQ(cert.error().Message(),
            "ErrUnsupportedObjectType: security object loader for pkcs11:object=k does not support loading certificates");

  // A failed configuration is remembered: later loads get it without touching the token.
  auto failing = std::make_shared<countingShim>(true);
  // Replacing the shim also drops the remembered outcome of the earlier one; otherwise this shim
  // would never be configured and its error never seen.
  SetPkcs11Shim(failing);
  for (int i = 0; i < 3; ++i) {
    auto r = loader->LoadKey("pkcs11:object=k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "C_Login: CKR_PIN_INCORRECT");
  }
  EXPECT_EQ(failing->configures, 1);
  // Removes the failing shim so that it does not outlive this test.
  SetPkcs11Shim(nullptr);
}

// Keys, certificates and TLS over real files made with the openssl program.
class FileObjects : public ::testing::Test {
 protected:
  // Runs the command through a shell so that chains and redirections work. Standard error is kept
  // apart because callers compare the returned output exactly. A non-zero exit throws, which turns
  // a failed setup step or a rejected signature into a test failure. Paths are inserted unquoted,
  // so the directory name must not contain spaces.
  static std::string sh(const std::string& cmd) {
    auto r = fg::testing::RunProgram({"sh", "-c", cmd}, {.mergeErr = false});
    if (r.status != 0) throw std::runtime_error(cmd + ": " + r.err);
    return r.out;
  }
  std::string at(std::string_view n) const { return dir / n; }
  std::string uri(std::string_view n) const { return "file://" + at(n); }
  TempDir dir{"fg-keystead"};
};

TEST_F(FileObjects, ReadsTheKeyFormsInOrderAndRefusesOthers) {
  // rsa1 and ec1 hold the traditional key forms, rsa8 and ec8 the same keys as PKCS#8. With
  // -noout, ecparam leaves out the separate parameters block, so the key is the only block in the
  // file.
  sh("cd " + dir.path() +
     " && openssl genrsa -traditional -out rsa1.pem 2048 2>/dev/null"
     " && openssl pkcs8 -topk8 -nocrypt -in rsa1.pem -out rsa8.pem"
     " && openssl ecparam -genkey -name prime256v1 -noout -out ec1.pem"
     " && openssl pkcs8 -topk8 -nocrypt -in ec1.pem -out ec8.pem"
     " && openssl ecparam -genkey -name secp384r1 -noout -out ec384.pem"
     " && openssl pkcs8 -topk8 -passout pass:pw -in rsa1.pem -out enc.pem"
     " && openssl genpkey -algorithm ed25519 -out ed.pem"
     " && openssl ecparam -genkey -name secp256k1 -noout -out k1.pem"
     " && openssl req -x509 -key ec1.pem -subj /CN=x -days 1 -out cert.pem"
     " && printf 'junk\\n' > nothing.pem");
  auto loader = NewSecurityObjectLoader();
  struct Case {
    const char* file;
    // No type means the load must fail with the given error.
    std::optional<KeyType> type;
    std::string error;
  };
  // Refusals fall into two groups. An encrypted key, an Ed25519 key and a secp256k1 key are found
  // as key blocks but no parser takes them; a certificate or plain text holds no private key block
  // at all, so decoding itself fails.
  const Case cases[] = {
      {"rsa1.pem", KeyType::Rsa, ""},
      {"rsa8.pem", KeyType::Rsa, ""},
      {"ec1.pem", KeyType::Ec, ""},
      {"ec8.pem", KeyType::Ec, ""},
      {"ec384.pem", KeyType::Ec, ""},
      {"enc.pem", std::nullopt, "ErrUnsupportedObjectType: no valid parsers found for key type"},
      {"ed.pem", std::nullopt, "ErrUnsupportedObjectType: no valid parsers found for key type"},
      {"k1.pem", std::nullopt, "ErrUnsupportedObjectType: no valid parsers found for key type"},
      {"cert.pem", std::nullopt, "unable to decode private key"},
      {"nothing.pem", std::nullopt, "unable to decode private key"},
  };
  for (const Case& c : cases) {
    auto k = loader->LoadKey(uri(c.file));
    if (c.type) {
      ASSERT_TRUE(k) << c.file << ": " << k.error().Message();
      EXPECT_EQ((*k)->Type(), *c.type) << c.file;
      EXPECT_EQ((*k)->CanDecrypt(), *c.type == KeyType::Rsa);
    } else {
      ASSERT_FALSE(k) << c.file;
      EXPECT_EQ(k.error().Message(), c.error) << c.file;
    }
  }
  // Empty and pathless locations are argument errors, whereas a missing file keeps its errno, so
  // callers can test for ENOENT.
  EXPECT_EQ(loader->LoadKey("").error().Message(), "ErrInvalidArguments: empty key path");
  EXPECT_EQ(loader->LoadKey("file://").error().Message(), "ErrInvalidArguments: invalid file path: file://");
  EXPECT_EQ(loader->LoadCertificate("").error().Message(), "ErrInvalidArguments: invalid arguments");
  auto missing = loader->LoadKey(uri("none.pem"));
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  auto ec384 = loader->LoadKey(uri("ec384.pem"));
  EXPECT_EQ((*ec384)->Public().curve, "P-384");
}

// Checks both directions against openssl: signatures made here are verified there, and ciphertexts
// made there are decrypted here. A mistake shared by this code's own two halves could not hide.
TEST_F(FileObjects, SignaturesAndDecryptionsAgreeWithOpenSsl) {
  sh("cd " + dir.path() +
     " && openssl genrsa -out rsa.pem 2048 2>/dev/null && openssl pkey -in rsa.pem -pubout -out rsa.pub"
     " && openssl ecparam -genkey -name prime256v1 -noout -out ec.pem && openssl pkey -in ec.pem -pubout -out ec.pub"
     " && printf 'message' | openssl dgst -sha256 -binary > digest"
     " && printf 'secret-session-key-0123456789abc' > plain"
     " && openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in plain -out ct.pkcs1"
     " && openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in plain -out ct.oaep -pkeyopt rsa_padding_mode:oaep"
     "    -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"
     " && openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in plain -out ct.label -pkeyopt rsa_padding_mode:oaep"
     "    -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -pkeyopt rsa_oaep_label:6c6162656c");
  auto loader = NewSecurityObjectLoader();
  // These are the raw digest bytes, not hex. Sign takes the digest and not the message, and
  // openssl verifies against the same file.
  const std::string digest = fg::testing::ReadFile(at("digest"));
  struct SignCase {
    const char* key;
    const char* pub;
    SignerOptions options;
    const char* verifyOpts;
  };
  // The second option selects PSS. Verification with saltlen:digest then requires a salt as long
  // as the digest, 32 bytes for SHA-256.
  const SignCase signs[] = {
      {"rsa.pem", "rsa.pub", {kHashSHA256}, "-pkeyopt digest:sha256"},
      {"rsa.pem", "rsa.pub", {kHashSHA256, true}, "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest"},
      {"ec.pem", "ec.pub", {kHashSHA256}, ""},
  };
  for (const SignCase& c : signs) {
    auto k = loader->LoadKey(uri(c.key));
    ASSERT_TRUE(k);
    auto sig = (*k)->Sign(digest, c.options);
    ASSERT_TRUE(sig) << sig.error().Message();
    fg::testing::WriteFile(at("sig"), *sig);
    // A signature that does not verify makes openssl exit non-zero, and sh turns that into the
    // exception tested for here.
    EXPECT_NO_THROW(sh("cd " + dir.path() + " && openssl pkeyutl -verify -pubin -inkey " + c.pub +
                       " -in digest -sigfile sig " + c.verifyOpts))
        << c.key;
  }
  auto rsa = *loader->LoadKey(uri("rsa.pem"));
  EXPECT_FALSE(rsa->Sign("", {kHashSHA256}));  // not a SHA-256 digest
  EXPECT_FALSE(rsa->Sign(digest, {99}));

  const std::string plain = fg::testing::ReadFile(at("plain"));
  // Default options mean PKCS#1 v1.5 with no session key length, where bad padding is reported as
  // an error.
  auto p1 = rsa->Decrypt(fg::testing::ReadFile(at("ct.pkcs1")), {});
  ASSERT_TRUE(p1) << p1.error().Message();
  EXPECT_EQ(*p1, plain);
  DecrypterOptions oaep{DecrypterOptions::Scheme::Oaep, 0, kHashSHA256, std::nullopt};
  EXPECT_EQ(rsa->Decrypt(fg::testing::ReadFile(at("ct.oaep")), oaep).value_or(""), plain);
  // Must match the bytes given to openssl as hex: 6c6162656c spells label.
  oaep.oaepLabel = "label";
  EXPECT_EQ(rsa->Decrypt(fg::testing::ReadFile(at("ct.label")), oaep).value_or(""), plain);
  EXPECT_FALSE(rsa->Decrypt(fg::testing::ReadFile(at("ct.oaep")), {}));  // OAEP text under PKCS#1

  // A session key comes back at the asked length whether or not the padding held.
  DecrypterOptions session{DecrypterOptions::Scheme::Pkcs1v15, static_cast<int>(plain.size())};
  EXPECT_EQ(rsa->Decrypt(fg::testing::ReadFile(at("ct.pkcs1")), session).value_or(""), plain);
  // The same ciphertext under the same padding scheme failed above with default options. With a
  // length of 32 asked for, it yields 32 unrelated bytes instead, so the result does not tell the
  // sender whether the padding was valid; the mismatch shows up only when the key is used.
  auto bad = rsa->Decrypt(fg::testing::ReadFile(at("ct.oaep")), session);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->size(), plain.size());
  EXPECT_NE(*bad, plain);

  auto ec = *loader->LoadKey(uri("ec.pem"));
  // EC keys sign but do not decrypt, in line with CanDecrypt being true for RSA alone.
  EXPECT_FALSE(ec->Decrypt(fg::testing::ReadFile(at("ct.pkcs1")), {}));
}

TEST_F(FileObjects, CertificateFilesLoadInOrderOrNameTheirFault) {
  sh("cd " + dir.path() +
     " && for n in a b; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=$n"
     "    -days 1 -keyout $n.key -out $n.pem 2>/dev/null; done"
     " && cat a.pem b.pem > chain.pem && printf 'trailing text\\n' >> chain.pem"
     " && cat a.pem a.key > withkey.pem");
  auto loader = NewSecurityObjectLoader();
  // Text after the last PEM block is ignored, so the two certificates still load.
  auto chain = loader->LoadCertificate(uri("chain.pem"));
  ASSERT_TRUE(chain) << chain.error().Message();
  ASSERT_EQ(chain->Certificate.size(), 2u);
  // Comparing the second entry with b.pem proves that file order is kept. The -w0 flag stops
  // base64 from wrapping or ending the line, so the strings can be compared directly.
  auto der = sh("openssl x509 -in " + at("b.pem") + " -outform DER | base64 -w0");
  EXPECT_EQ(commons::Base64Encode(chain->Certificate[1]), der);

  // One foreign block refuses the whole file, even after a good certificate; the message gives the
  // path and the type of block found.
  auto withKey = loader->LoadCertificate(uri("withkey.pem"));
  EXPECT_EQ(withKey.error().Message(), "ErrUnsupportedObjectType: " + at("withkey.pem") + ": unexpected type: PRIVATE KEY");
  auto none = loader->LoadCertificate(uri("a.key"));
  EXPECT_EQ(none.error().Message(), "ErrUnsupportedObjectType: " + at("a.key") + ": unexpected type: PRIVATE KEY");
  fg::testing::WriteFile(at("empty.pem"), "nothing here\n");
  EXPECT_EQ(loader->LoadCertificate(uri("empty.pem")).error().Message(),
            "ErrUnsupportedObjectType: no certificates in " + at("empty.pem"));
}

TEST_F(FileObjects, FingerprintIsTheDigestOfTheFirstCertificate) {
  sh("cd " + dir.path() +
     " && for n in a b; do openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=$n -days 1 -keyout $n.key -out $n.pem"
     " 2>/dev/null; done && cat a.pem b.pem > chain.pem");
  auto loader = NewSecurityObjectLoader();
  // The certificate location is a chain of a then b, so a digest taken over the last certificate
  // or the whole file would not match a.pem.
  ASSERT_TRUE(loader->SetConfiguration(dir.path(), parse(cryptoDoc("file://a.pem", "file://a.key", "file://chain.pem"))));
  std::string want = sh("openssl x509 -noout -fingerprint -sha256 -in " + at("a.pem"));
  // openssl prints a label, an equals sign and colon-separated uppercase pairs. Cutting after the
  // equals sign, dropping colons and newline and lowering the case turns AB:CD into abcd, the form
  // the fingerprint uses.
  want = want.substr(want.find('=') + 1);
  std::erase(want, ':');
  std::erase(want, '\n');
  std::transform(want.begin(), want.end(), want.begin(), ::tolower);
  EXPECT_EQ(GetIvrelCertFingerprint(*loader).value_or(""), want);

  // SetConfiguration accepts a location whose file does not exist; the failure appears only when
  // the fingerprint needs the certificate.
  ASSERT_TRUE(loader->SetConfiguration(dir.path(), parse(cryptoDoc("file://a.pem", "file://a.key", "file://none.pem"))));
  auto missing = GetIvrelCertFingerprint(*loader);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("Unable to load certificate, cannot compute hash: open ")) << missing.error().Message();
}

// The HTTPS configuration against a real server that demands a client certificate: the damaged
// authority next to the real one is left out, the real one trusted; the ALPN is the product's.
TEST_F(FileObjects, HttpsConfigurationHandshakesWithTheCoreCertificate) {
  Pki pki;
  // The core's certificate is the PKI's client certificate; the authority file has a damaged
  // certificate before the real one.
  const std::string damaged = "-----BEGIN CERTIFICATE-----\n" + commons::Base64Encode("not a certificate") +
                              "\n-----END CERTIFICATE-----\n";
  // The damaged entry is sound PEM around bytes that are no certificate. Placed first, it would
  // leave the real authority untrusted if reading stopped at the first bad block.
  fg::testing::WriteFile(at("ca.pem"), damaged + fg::testing::ReadFile(pki.caCert));
  auto loader = NewSecurityObjectLoader();
  ASSERT_TRUE(loader->SetConfiguration(
      "/", parse(cryptoDoc(uri("ca.pem"), "file://" + pki.clientKey, "file://" + pki.clientCert))));
  auto tls = GenerateIvrelHttpTLSConfig(*loader);
  ASSERT_TRUE(tls) << tls.error().Message();
  EXPECT_FALSE(httpclient::TlsServerName(**tls));

  TlsServer server(pki, true, "x-zthn-http-ca");
  auto client = httpclient::GenerateHttpClient(*tls, std::chrono::seconds(20));
  auto r = client->Get(fmt::format("https://localhost:{}/", server.Port()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Subject: CN=fg-client"), std::string::npos) << r->body;  // s_server saw our certificate
}

// The variable is read each time a configuration is generated, so one loader gives different
// server names as the environment changes.
TEST_F(FileObjects, MqttConfigurationTakesItsServerNameFromTheEnvironment) {
  sh("cd " + dir.path() + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=c"
                          " -days 1 -keyout c.key -out c.pem 2>/dev/null");
  auto loader = NewSecurityObjectLoader();
  ASSERT_TRUE(loader->SetConfiguration(dir.path(), parse(cryptoDoc("file://c.pem", "file://c.key", "file://c.pem"))));
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> name;
  };
  // A port is cut off: broker.example:8883 gives broker.example. A variable set to nothing gives
  // an empty name, while an unset one gives no name at all.
  const Case cases[] = {{"broker.example:8883", "broker.example"}, {"broker.example", "broker.example"},
                        {"", ""}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    if (c.env) ::setenv("ZANTH_IVREL_MQTT_ENDPOINT", c.env->c_str(), 1);
    else ::unsetenv("ZANTH_IVREL_MQTT_ENDPOINT");
    auto mqtt = GenerateIvrelMqttTLSConfig(*loader);
    ASSERT_TRUE(mqtt) << mqtt.error().Message();
    EXPECT_EQ(httpclient::TlsServerName(**mqtt), c.name);
    // The HTTPS configuration must ignore the MQTT variable, whatever its current value.
    auto http = GenerateIvrelHttpTLSConfig(*loader);
    EXPECT_FALSE(httpclient::TlsServerName(**http));
  }
  ::unsetenv("ZANTH_IVREL_MQTT_ENDPOINT");

  ASSERT_TRUE(loader->SetConfiguration(dir.path(), parse(cryptoDoc("file://c.pem", "file://c.key", "file://c.pem"))));
  // Both names are known, but SecretkeepKey has a private key location and no certificate, so the
  // pair cannot make a TLS identity. An unknown name gets the separate not-found error below.
  auto other = GenerateTLSConfig(*loader, "RootCACertificate", "SecretkeepKey");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kErrPrincipalNotConfigured));
  EXPECT_EQ(other.error().Message(),
            "ErrPrincipalNotConfigured: one or more security objects are not configured for the principal combination "
            "(RootCACertificate, SecretkeepKey)");
  EXPECT_EQ(GenerateTLSConfig(*loader, "RootCACertificate", "Nobody").error().Message(),
            "ErrPrincipalNotFound: unable to load the principals by name");
}

}  // namespace
}  // namespace fg::keyserver
