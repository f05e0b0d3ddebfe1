// The remote-crypto handler over a PEM-file loader, driven as the HTTP server drives it
// (httproutes::ServeRequest) and checked against the openssl CLI.
#include "keyserver/remoteserver/server.h"

#include <algorithm>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commons/base64.h"
#include "keyserver/errors.h"
#include "keyserver/remote/key_files.h"
#include "support/log_capture.h"

namespace fg::keyserver::remote {
namespace {

using keyserver::testing::CaptureKsLog;
using keyserver::testing::Keys;
using keyserver::testing::Shell;

// Each test gets its own loader, log and handler, so load counts and log lines start empty, while
// the key files from Keys() are shared by the whole program. No authorizer stands in front of the
// handler here, so requests carry no token.
class RemoteCryptoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_ = Keys().Loader();
    log_ = std::make_shared<CaptureKsLog>();
    handler_ = NewRemoteCryptoHandler(loader_, log_);
  }

  // The request is built in memory and passed through ServeRequest, so the checks made before the
  // handler, such as the body limit, apply here too.
  httproutes::HttpResponse Serve(std::string method, std::string target, std::string body = {}) {
    httproutes::HttpRequest req;
    req.Method = std::move(method);
    req.Target = std::move(target);
    req.Body = std::move(body);
    httproutes::HttpResponse resp;
    httproutes::ServeRequest(*handler_, req, resp);
    return resp;
  }

  // The digest goes in as base64 and the signature comes back decoded to raw bytes. The default
  // hash 5 is the number written for kHashSHA256. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value; a reply without a signature gives an empty string.
  std::string Sign(std::string_view principal, std::string_view digest, int hash = 5) {
    auto r = Serve("POST", fmt::format("/2016-11-01/remoteCrypto/sign/{}", principal),
                   fmt::format(R"({{"Digest":"{}","HashType":{}}})", commons::Base64Encode(digest), hash));
    EXPECT_EQ(r.Status, 200) << r.Body;
    SignUsingResponse out;
    EXPECT_TRUE(Decode(r.Body, out).has_value()) << r.Body;
    return out.Signature.value_or("");
  }

  std::shared_ptr<fg::testing::FakeKeyLoader> loader_;
  std::shared_ptr<httproutes::HttpHandler> handler_;
  std::shared_ptr<CaptureKsLog> log_;
};

TEST_F(RemoteCryptoServer, RsaPublicKeyIsWrittenWithTheModulusInDecimal) {
  // openssl prints Modulus= and then hex digits, so the number starts at offset 8 and ends at the
  // line feed. Python turns it into decimal as an independent check on the handler's own
  // conversion.
  const std::string hex = Shell("openssl rsa -pubin -in " + Keys().rsaPub + " -noout -modulus 2>/dev/null");
  ASSERT_TRUE(hex.starts_with("Modulus=")) << hex;
  const std::string n = Shell(fmt::format("{} -c 'print(int(\"{}\", 16))'", keyserver::testing::kPython, hex.substr(8, hex.find('\n') - 8)));
  const std::string dec = n.substr(0, n.find('\n'));
  // A 2048-bit modulus lies between 2^2047, about 1.6e616, and 2^2048, about 3.2e616, so it has
  // 617 decimal digits.
  ASSERT_EQ(dec.size(), 617u);

  auto r = Serve("GET", "/2016-11-01/remoteCrypto/publickey/rsa");
  EXPECT_EQ(r.Status, 200);
  // Both key sections are written for either kind of key; the one that does not apply has null
  // numbers, an empty curve name or exponent 0. Doubled braces are fmt's escape for a single one.
  EXPECT_EQ(r.Body, fmt::format(R"({{"Type":"public_rsa","RSAPublicKey":{{"N":{},"E":65537}},)"
                                R"("ECCPublicKey":{{"CurveName":"","X":null,"Y":null}}}})",
                                dec));
  EXPECT_FALSE(r.Headers.Has("Content-Type"));
}

TEST_F(RemoteCryptoServer, EcPublicKeyIsWrittenWithTheCurveAndPointInDecimal) {
  // The last 64 bytes of the DER public key are the point's X and Y.
  const std::string xy = Shell(fmt::format(
      "openssl pkey -pubin -in {} -outform DER 2>/dev/null | tail -c 64 | {} -c "
      "'import sys; b = sys.stdin.buffer.read(); print(int.from_bytes(b[:32], \"big\"), int.from_bytes(b[32:], \"big\"))'",
      Keys().ecPub, keyserver::testing::kPython));
  const size_t sp = xy.find(' ');
  ASSERT_NE(sp, std::string::npos) << xy;
  auto r = Serve("GET", "/2016-11-01/remoteCrypto/publickey/ec");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, fmt::format(R"({{"Type":"public_ec","RSAPublicKey":{{"N":null,"E":0}},)"
                                R"("ECCPublicKey":{{"CurveName":"P-256","X":{},"Y":{}}}}})",
                                xy.substr(0, sp), xy.substr(sp + 1, xy.find('\n') - sp - 1)));
}

// chain.pem holds leaf.crt followed by ec.crt, and chainDer was filled in the same order. Both
// certificates are self-signed, so their order here comes from the file and not from who issued
// whom.
TEST_F(RemoteCryptoServer, CertificateChainIsWrittenAsDerInFileOrder) {
  auto r = Serve("GET", "/2016-11-01/remoteCrypto/certificate/rsa");
  EXPECT_EQ(r.Status, 200);
  ASSERT_EQ(Keys().chainDer.size(), 2u);
  EXPECT_EQ(r.Body, fmt::format(R"({{"Certificate":{{"Certificate":["{}","{}"],"PrivateKey":null,)"
                                R"("SupportedSignatureAlgorithms":null,"OCSPStaple":null,)"
                                R"("SignedCertificateTimestamps":null,"Leaf":null}}}})",
                                commons::Base64Encode(Keys().chainDer[0]), commons::Base64Encode(Keys().chainDer[1])));
}

// ECDSA signatures normally differ from run to run, so there are no fixed bytes to compare with;
// openssl checks them against the public key instead.
TEST_F(RemoteCryptoServer, SignaturesVerifyWithOpenssl) {
  const std::string digest = keyserver::testing::Sha256("message to sign");
  fg::testing::WriteFile(Keys().dir / "digest.bin", digest);
  // pkeyutl works on the digest itself. For RSA it has to be told which hash made it, as PKCS#1
  // v1.5 padding carries the hash's identifier; for EC the digest alone is enough.
  for (const auto& [principal, pub, opts] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"rsa", Keys().rsaPub, "-pkeyopt digest:sha256"}, {"ec", Keys().ecPub, ""}}) {
    const std::string sig = Sign(principal, digest);
    fg::testing::WriteFile(Keys().dir / "sig.bin", sig);
    EXPECT_EQ(Shell(fmt::format("openssl pkeyutl -verify -pubin -inkey {} -in {} -sigfile {} {} 2>&1", pub,
                              Keys().dir / "digest.bin", Keys().dir / "sig.bin", opts)),
              "Signature Verified Successfully\n")
        << principal;
  }
}

// openssl encrypts the same plaintext under each padding, and the handler must give it back. Both
// OAEP and PKCS#1 v1.5 encryption are randomised, so the plaintext is compared and not the
// ciphertext.
TEST_F(RemoteCryptoServer, DecryptsWhatOpensslEncrypted) {
  const std::string secret = "session key 0123456789";
  fg::testing::WriteFile(Keys().dir / "plain.bin", secret);
  struct Case {
    std::string name, encryptOpts, body;  // body: the request's JSON, {} for the ciphertext
  };
  // Each request has to name the same padding, hash and label that openssl used. A null label and
  // an absent one both stand for no label. With no digest option openssl's OAEP uses SHA-1, which
  // pairs with Hash 3. The label case gives one label twice, to openssl in hex and to the handler
  // in base64.
  const std::vector<Case> cases = {
      {"oaep, null label", "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256",
       R"({{"Type":"rsa_oaep","RSAOAEPOptions":{{"Hash":5,"Label":null}},"RSAPKCS1v15Options":{{"SessionKeyLen":0}},"Ciphertext":"{}"}})"},
      {"oaep, label absent, sha1", "-pkeyopt rsa_padding_mode:oaep",
       R"({{"Type":"rsa_oaep","RSAOAEPOptions":{{"Hash":3}},"Ciphertext":"{}"}})"},
      {"oaep with a label",
       "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 "
       "-pkeyopt rsa_oaep_label:6c6162656c",
       R"({{"Type":"rsa_oaep","RSAOAEPOptions":{{"Hash":5,"Label":"bGFiZWw="}},"Ciphertext":"{}"}})"},
      {"pkcs1 v1.5", "-pkeyopt rsa_padding_mode:pkcs1",
       R"({{"Type":"rsa_pkcs1v15","RSAOAEPOptions":{{"Hash":0,"Label":null}},"RSAPKCS1v15Options":{{"SessionKeyLen":0}},"Ciphertext":"{}"}})"},
  };
  for (const auto& c : cases) {
    const std::string ct = Shell(fmt::format("openssl pkeyutl -encrypt -pubin -inkey {} -in {} {} 2>/dev/null",
                                           Keys().rsaPub, Keys().dir / "plain.bin", c.encryptOpts));
    // RSA ciphertext is as long as the modulus, 256 bytes; any other size means that openssl
    // failed, and its error output is thrown away.
    ASSERT_EQ(ct.size(), 256u) << c.name;
    auto r = Serve("POST", "/2016-11-01/remoteCrypto/decrypt/rsa", fmt::format(fmt::runtime(c.body), commons::Base64Encode(ct)));
    EXPECT_EQ(r.Status, 200) << c.name << ": " << r.Body;
    EXPECT_EQ(r.Body, fmt::format(R"({{"Plaintext":"{}"}})", commons::Base64Encode(secret))) << c.name;
  }
}

TEST_F(RemoteCryptoServer, KeysAreLoadedAfreshForEveryRequest) {
  const int before = loader_->keyLoads;
  (void)Serve("GET", "/2016-11-01/remoteCrypto/publickey/rsa");
  (void)Sign("rsa", keyserver::testing::Sha256("a"));
  (void)Sign("rsa", keyserver::testing::Sha256("b"));
  // Fetching the public key counts as one load and each signature as another, 1 + 2 = 3, although
  // all three name the same principal; a cached key would give less.
  EXPECT_EQ(loader_->keyLoads - before, 3);
}

// A provider whose key is of a kind the handler does not know.
class oddKindProvider final : public FullCryptoProvider {
 public:
  Result<std::string> DecryptUsing(std::string_view, std::string_view, const DecrypterOptions&) const override {
    return Fail("no");
  }
  Result<CertificateChain> GetCertificate(std::string_view) const override { return Fail("no"); }
  // The one operation that succeeds, so the request gets past the lookup and fails only when the
  // handler has to write the key's type.
  Result<PublicKey> GetPublicKey(std::string_view) const override {
    PublicKey p;
    p.type = static_cast<KeyType>(7);
    return p;
  }
  Result<std::string> SignUsing(std::string_view, std::string_view, const SignerOptions&) const override {
    return Fail("no");
  }
};

TEST_F(RemoteCryptoServer, UnknownKeyKindIsUnimplemented) {
  RemoteCryptoHandler h(std::make_shared<oddKindProvider>(), log_);
  httproutes::HttpRequest req;
  req.Method = "GET";
  req.Target = "/2016-11-01/remoteCrypto/publickey/x";
  httproutes::HttpResponse resp;
  httproutes::ServeRequest(h, req, resp);
  EXPECT_EQ(resp.Status, 501);
  EXPECT_EQ(resp.Body, "Unimplemented key type\n");
  EXPECT_EQ(log_->Lines().back(), (std::pair<int, std::string>{6, "KS Remote: Unimplemented key type: 7"}));
}

// The same lookup failure gets a different status by route. On publickey and certificate, a
// location that is not set gives 204, an unknown principal 404 and files that are not there 500;
// on sign and decrypt, a key that cannot be had is a 500.
TEST_F(RemoteCryptoServer, FailuresAnswerWithTheirStatusAndText) {
  const std::string pk = "/2016-11-01/remoteCrypto/publickey/";
  const std::string cert = "/2016-11-01/remoteCrypto/certificate/";
  const std::string sign = "/2016-11-01/remoteCrypto/sign/";
  const std::string dec = "/2016-11-01/remoteCrypto/decrypt/";
  const std::string goodSign = fmt::format(R"({{"Digest":"{}","HashType":5}})", commons::Base64Encode(keyserver::testing::Sha256("x")));
  // AAAA is valid base64 for 3 bytes, so this body parses and passes the request check, but an
  // RSA-2048 ciphertext has 256 bytes and decryption fails with 500.
  const std::string goodDecrypt = R"({"Type":"rsa_oaep","RSAOAEPOptions":{"Hash":5,"Label":null},"Ciphertext":"AAAA"})";
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;  // the reply body without its line feed; none for 204
    std::pair<int, std::string> log;  // the last log line; level 0: none beyond the request's
  };
  // Malformed request means the JSON or a field's form could not be read: 5.0 and "5" are not
  // taken as the integer 5. Invalid request means it was read but says too little: null leaves the
  // request empty, and a missing digest or hash type 0 is refused. An empty digest counts as
  // present and 99 as a given hash, so these two fail later, in signing, with 500. Methods are
  // compared with case, so post is refused, and a query string stays part of the principal's name:
  // rsa?x=1 is unknown.
  const std::vector<Case> cases = {
      {"GET", pk + "nokey", "", 204, "", {}},
      {"GET", pk + "unknown", "", 404, "Error retrieving key data", {}},
      {"GET", pk + "broken", "", 500, "Error retrieving key data", {}},
      {"GET", pk + "rsa?x=1", "", 404, "Error retrieving key data", {}},
      {"GET", "/2016-11-01/remoteCrypto/publickeyrsa", "", 404, "Error retrieving key data", {}},
      {"GET", cert + "nocert", "", 204, "",
       {5, "Error retrieving certificate data: ErrPrincipalNotConfigured: certificate for nocert is not set"}},
      {"GET", cert + "unknown", "", 404, "Error retrieving certificate data",
       {5, "Error retrieving certificate data: ErrPrincipalNotFound: unknown security principal: unknown"}},
      {"GET", cert + "broken", "", 500, "Error retrieving certificate data", {}},
      {"POST", pk + "rsa", "", 400, "unexpected URI or method: POST /2016-11-01/remoteCrypto/publickey/rsa",
       {4, "KS Remote: HTTP handler received invalid request: unexpected URI or method: POST "
           "/2016-11-01/remoteCrypto/publickey/rsa"}},
      {"GET", sign + "rsa", "", 400, "unexpected URI or method: GET /2016-11-01/remoteCrypto/sign/rsa", {}},
      {"post", sign + "rsa", goodSign, 400, "unexpected URI or method: post /2016-11-01/remoteCrypto/sign/rsa", {}},
      {"PUT", dec + "rsa", goodDecrypt, 400, "unexpected URI or method: PUT /2016-11-01/remoteCrypto/decrypt/rsa", {}},
      {"GET", "/2016-11-01/remoteCrypto/", "", 400, "unexpected URI or method: GET /2016-11-01/remoteCrypto/", {}},
      {"POST", sign + "rsa", "", 400, "Malformed request", {}},
      {"POST", sign + "rsa", R"({"Digest":"!!!!","HashType":5})", 400, "Malformed request",
       {4, "KS Remote: Malformed request: Digest: malformed base64 at byte 0"}},
      {"POST", sign + "rsa", R"({"Digest":5,"HashType":5})", 400, "Malformed request", {}},
      {"POST", sign + "rsa", R"({"Digest":"AAAA","HashType":"5"})", 400, "Malformed request", {}},
      {"POST", sign + "rsa", R"({"Digest":"AAAA","HashType":-1})", 400, "Malformed request", {}},
      {"POST", sign + "rsa", R"({"Digest":"AAAA","HashType":5.0})", 400, "Malformed request", {}},
      {"POST", sign + "rsa", R"([])", 400, "Malformed request", {}},
      {"POST", sign + "rsa", R"({} {})", 400, "Malformed request", {}},
      {"POST", sign + "rsa", "null", 400, "Invalid request", {4, "KS Remote: Invalid request; bad digest or hash type"}},
      {"POST", sign + "rsa", R"({"HashType":5})", 400, "Invalid request", {}},
      {"POST", sign + "rsa", R"({"Digest":null,"HashType":5})", 400, "Invalid request", {}},
      {"POST", sign + "rsa", R"({"Digest":"AAAA","HashType":0})", 400, "Invalid request", {}},
      {"POST", sign + "rsa", R"({"Digest":"AAAA"})", 400, "Invalid request", {}},
      {"POST", sign + "rsa", R"({"Digest":"","HashType":5})", 500, "Error while processing signature", {}},
      {"POST", sign + "rsa", R"({"Digest":"AAAA","HashType":99})", 500, "Error while processing signature", {}},
      {"POST", sign + "nokey", goodSign, 500, "Error while processing signature",
       {5, "KS Remote: Error while processing signature request: ErrPrincipalNotConfigured: private key for nokey is "
           "not set"}},
      {"POST", sign + "unknown", goodSign, 500, "Error while processing signature", {}},
      {"POST", sign + "rsa?x", goodSign, 500, "Error while processing signature", {}},
      {"POST", dec + "rsa", R"({"Type":"rsa_other","Ciphertext":"AAAA"})", 400, "Invalid request",
       {4, "KS Remote: Invalid request: bad decrypter operations type: rsa_other"}},
      {"POST", dec + "rsa", R"({"Type":"RSA_OAEP","Ciphertext":"AAAA"})", 400, "Invalid request", {}},
      {"POST", dec + "rsa", R"({"Ciphertext":"AAAA"})", 400, "Invalid request", {}},
      {"POST", dec + "rsa", R"({"Type":"rsa_oaep","Ciphertext":"AA=A"})", 400, "Malformed request", {}},
      {"POST", dec + "rsa", goodDecrypt, 500, "Error while processing decryption request", {}},
      {"POST", dec + "ec", goodDecrypt, 500, "Error while processing decryption request",
       {5, "KS Remote: Error while processing decrypt request: ErrUnsupportedObjectType: unknown private key type"}},
      {"POST", dec + "unknown", goodDecrypt, 500, "Error while processing decryption request", {}},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.target + " " + c.body;
    // The log is shared by the cases, so it is cleared to make front() and back() below belong to
    // this request.
    log_->Clear();
    auto r = Serve(c.method, c.target, c.body);
    EXPECT_EQ(r.Status, c.status) << what;
    if (c.status == 204) {
      EXPECT_EQ(r.Body, "") << what;
    } else {
      EXPECT_EQ(r.Body, c.text + "\n") << what;
      EXPECT_EQ(r.Headers.Get("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(r.Headers.Get("X-Content-Type-Options"), "nosniff") << what;
    }
    const auto lines = log_->Lines();
    ASSERT_FALSE(lines.empty()) << what;
    EXPECT_EQ(lines.front(), (std::pair<int, std::string>{3, "KS Remote: Got request: " + c.target})) << what;
    if (c.log.first != 0) {
      EXPECT_EQ(lines.back(), c.log) << what;
    }
    // pk ends in a slash, so the publickeyrsa case is left out of this check. The one line that
    // remains is the request line compared above.
    if (c.method == "GET" && c.target.starts_with(pk)) {
      // The loader logs its own loads; the handler says nothing about a key lookup.
      const auto own = std::count_if(lines.begin(), lines.end(),
                                     [](const auto& l) { return !l.second.starts_with("Requested key load"); });
      EXPECT_EQ(own, 1) << what << ": key lookups log nothing";
    }
  }
}

// The principal's name comes from the caller's target: an unknown one shows in the error and its
// line as a target does, escaped and cut, however long it is.
TEST_F(RemoteCryptoServer, AnUnknownPrincipalShowsEscapedAndCut) {
  // The name opens with a terminal escape sequence that would clear the screen if printed raw, and
  // its 30000 letters would swamp the log if written in full.
  const std::string principal = "\x1b[2J" + std::string(30000, 'p');
  const std::string goodSign =
      fmt::format(R"({{"Digest":"{}","HashType":5}})", commons::Base64Encode(keyserver::testing::Sha256("x")));
  struct Case {
    std::string method, target, body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/2016-11-01/remoteCrypto/certificate/" + principal, "", 404},
      {"POST", "/2016-11-01/remoteCrypto/sign/" + principal, goodSign, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    log_->Clear();
    EXPECT_EQ(Serve(c.method, c.target, c.body).Status, c.status);
    bool named = false;
    for (const auto& [level, line] : log_->Lines()) {
      EXPECT_LT(line.size(), 1024u) << line.substr(0, 256);
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line.substr(0, 256);
      // Looks for the backslash, x, 1 and b as four visible characters. Not every line carries the
      // error, so one match among them is enough.
      named |= line.find("unknown security principal: \\x1b[2Jppp") != std::string::npos;
    }
    EXPECT_TRUE(named);
  }
}

TEST_F(RemoteCryptoServer, NothingSecretIsLogged) {
  const std::string digest = keyserver::testing::Sha256("secret digest");
  (void)Sign("rsa", digest);
  (void)Serve("POST", "/2016-11-01/remoteCrypto/sign/nokey",
              fmt::format(R"({{"Digest":"{}","HashType":5}})", commons::Base64Encode(digest)));
  // Covers a signature that succeeds and one that fails on a missing key, as the failure writes an
  // error line that might quote the request. Neither the digest in the base64 form it was sent in
  // nor its field name may appear.
  for (const auto& [level, line] : log_->Lines()) {
    EXPECT_EQ(line.find(commons::Base64Encode(digest)), std::string::npos) << line;
    EXPECT_EQ(line.find("Digest"), std::string::npos) << line;
  }
}

TEST_F(RemoteCryptoServer, UnreadableBodiesAreRefused) {
  httproutes::HttpRequest req;
  req.Method = "POST";
  req.Target = "/2016-11-01/remoteCrypto/sign/rsa";
  // Stands for a body that broke off while being read. The handler logs the cause and gives the
  // client a general text.
  req.BodyError = Error("unexpected EOF");
  httproutes::HttpResponse resp;
  httproutes::ServeRequest(*handler_, req, resp);
  EXPECT_EQ(resp.Status, 400);
  EXPECT_EQ(resp.Body, "Error reading request\n");
  EXPECT_EQ(log_->Lines().back(), (std::pair<int, std::string>{4, "KS Remote: Error reading request: unexpected EOF"}));

  // The body limit is the default one: a body just over it is refused before serving.
  httproutes::HttpRequest big;
  big.Method = "POST";
  big.Target = "/2016-11-01/remoteCrypto/decrypt/rsa";
  big.Body.assign(httproutes::kDefaultBodyLimit + 1, ' ');
  httproutes::HttpResponse bigResp;
  const int loads = loader_->keyLoads;
  httproutes::ServeRequest(*handler_, big, bigResp);
  EXPECT_EQ(bigResp.Status, 413);
  EXPECT_EQ(loader_->keyLoads, loads);
}

// Every body goes to both routes and must come back as 400: not 200, and not 500, which would mean
// that it got as far as a key operation.
TEST_F(RemoteCryptoServer, HostileBodiesAreAnswered400) {
  std::vector<std::string> bodies;
  // A fixed seed gives the same 200 bodies on each run, of 0 to 299 bytes, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string b(rng() % 300, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    bodies.push_back(std::move(b));
  }
  const std::string good = R"({"Type":"rsa_oaep","RSAOAEPOptions":{"Hash":5,"Label":"bGFiZWw="},"RSAPKCS1v15Options":{"SessionKeyLen":0},"Ciphertext":"AAAA"})";
  // Each proper prefix, from the empty body up to all but the last brace. The complete text is
  // left out, since it parses and would get past the 400 on decrypt.
  for (size_t n = 0; n < good.size(); ++n) bodies.push_back(good.substr(0, n));
  // Numbers past common limits follow: 1e400 is beyond a double's range of about 1.8e308, then
  // come a run of 100000 digits, a negative number below the 64-bit range, and 2147483648, which
  // is 2^31, one more than a signed 32-bit integer can hold.
  bodies.push_back(R"({"Type":"rsa_oaep","RSAOAEPOptions":{"Hash":1e400},"Ciphertext":"AAAA"})");
  bodies.push_back(R"({"Type":"rsa_oaep","RSAOAEPOptions":{"Hash":)" + std::string(100000, '9') + "}}");
  bodies.push_back(R"({"Type":"rsa_pkcs1v15","RSAPKCS1v15Options":{"SessionKeyLen":-99999999999999999999}})");
  bodies.push_back(R"({"Type":"rsa_pkcs1v15","RSAPKCS1v15Options":{"SessionKeyLen":2147483648}})");
  // The brackets match, 200000 deep; a parser that calls itself for each level without a bound
  // could run out of stack.
  bodies.push_back(std::string(200000, '[') + std::string(200000, ']'));
  bodies.push_back(R"({"Ciphertext":)" + std::string(100000, '{'));
  bodies.push_back(R"({"Type":"\ud800\u12"})");
  // The explicit length of 14 keeps the zero byte, where a plain literal would end at it. JSON
  // does not allow a raw control character inside a string.
  bodies.push_back(std::string("{\"Type\":\"a\0b\"}", 14));
  for (const auto& b : bodies) {
    auto r = Serve("POST", "/2016-11-01/remoteCrypto/decrypt/rsa", b);
    EXPECT_EQ(r.Status, 400) << b.substr(0, 80);
    auto s = Serve("POST", "/2016-11-01/remoteCrypto/sign/rsa", b);
    EXPECT_EQ(s.Status, 400) << b.substr(0, 80);
  }
}

// Any caller of the routes may repeat a refused request at will: the key server's warnings and
// errors about them reach the process's log a few of each kind, not one each.
TEST_F(RemoteCryptoServer, RefusalsRepeatedAtWillAreHeldBackInTheProcessLog) {
  fg::testing::LogCapture capture("remote crypto routes");
  // Replaces the fixture's handler so that its lines go through the limiter to the capture; log_
  // sees nothing in this test.
  handler_ = NewRemoteCryptoHandler(loader_, NewLimitedKsLogger(capture.logger()));
  const std::string goodSign =
      fmt::format(R"({{"Digest":"{}","HashType":5}})", commons::Base64Encode(keyserver::testing::Sha256("x")));
  const struct {
    std::string method, target, body, line;
  } cases[] = {
      {"GET", "/2016-11-01/remoteCrypto/certificate/unknown", "",
       "[5]Error retrieving certificate data: ErrPrincipalNotFound: unknown security principal: unknown"},
      {"POST", "/2016-11-01/remoteCrypto/sign/nokey", goodSign,
       "[5]KS Remote: Error while processing signature request: ErrPrincipalNotConfigured"},
  };
  for (const auto& c : cases) {
    fg::testing::ExpectRepeatsHeldBack(capture, c.line, 3000, [&] {
      // Checks that each repeat is really refused, as a served request would log no refusal and
      // pass for a held-back one.
      EXPECT_GE(Serve(c.method, c.target, c.body).Status, 400);
    });
  }
  // Information is not held back.
  for (int i = 0; i < 100; ++i) (void)Serve("GET", "/2016-11-01/remoteCrypto/");
  EXPECT_EQ(capture.Count("[4]KS Remote: HTTP handler received invalid request"), 100u);
}

}  // namespace
}  // namespace fg::keyserver::remote
