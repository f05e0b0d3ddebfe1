// The Sysparts side against the real handler served by the daemon's HTTP server on loopback.
#include "keyserver/remoteclient/client.h"


#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc/http_server.h"
#include "keyserver/errors.h"
#include "keyserver/remote/key_files.h"
#include "keyserver/remoteserver/server.h"

namespace fg::keyserver::remote {
namespace {

using keyserver::testing::Keys;
using keyserver::testing::Shell;

// The real handler, with what each request carried recorded and canned replies for targets
// that need answers the real handler never gives.
class recordingHandler final : public httproutes::HttpHandler {
 public:
  // One request as it arrived, copied into owned strings because the records are read after the
  // request is gone.
  struct Seen {
    std::string method, target, body;
    // Empty when the header is absent, which keeps "no header" apart from a header with an empty
    // value.
    std::optional<std::string> authorization;
    std::string connection;
    // The client's port identifies its connection: two requests with the same port came over the
    // same one.
    uint16_t peerPort = 0;
  };
  explicit recordingHandler(std::shared_ptr<httproutes::HttpHandler> real) : real_(std::move(real)) {}

  // Records the request first, so canned and real replies are logged alike. The lock covers the
  // log and the canned table and is released before the real handler runs, so a slow key operation
  // does not block Requests or Can.
  void ServeHTTP(httproutes::HttpRequest& request, httproutes::HttpResponse& response) override {
    {
      std::lock_guard lock(mu_);
      const std::string target = request.Target.Parse([](std::string_view t) { return std::string(t); });
      seen_.push_back({request.Method, target, request.Body,
                       request.Headers.Has("Authorization") ? std::optional(request.Headers.Get("Authorization"))
                                                            : std::nullopt,
                       request.Headers.Get("Connection"), request.PeerPort});
      // Matches the whole target, path and version prefix included; anything else falls through to
      // the real handler.
      if (auto it = canned_.find(target); it != canned_.end()) {
        response.Status = it->second.first;
        response.Body = it->second.second;
        return;
      }
    }
    real_->ServeHTTP(request, response);
  }

  // Registers a fixed reply for one exact target. A second call for the same target replaces the
  // first.
  void Can(std::string target, int status, std::string body) {
    std::lock_guard lock(mu_);
    canned_[std::move(target)] = {status, std::move(body)};
  }
  // Returns a copy, so a test can go through it without the lock while the server thread may still
  // be adding entries.
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<httproutes::HttpHandler> real_;
  // Mutable because Requests is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::pair<int, std::string>> canned_;
};

// Every test gets its own handler, server and port, so the recorded requests and canned replies of
// one test do not reach the next.
class RemoteCryptoClient : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<recordingHandler>(NewRemoteCryptoHandler(Keys().Loader()));
    server_ = std::make_unique<ipc::HttpServer>(handler_);
    // Port 0 lets the system choose a free port. Listening comes before the thread starts, so Port
    // is known and a client can already connect, even if Serve has not begun to accept.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).has_value());
    serving_ = std::jthread([this] { (void)server_->Serve(); });
    endpoint_ = fmt::format("127.0.0.1:{}", server_->Port());
  }
  // Shutdown makes Serve return, and without it the join would wait forever. After the transport
  // error test this is the second Shutdown on the same server, so it has to tolerate being
  // repeated.
  void TearDown() override {
    server_->Shutdown();
    serving_.join();
  }

  // Builds a client for this test's server. The token is the complete Authorization value, scheme
  // included, and an empty one leaves the header out.
  OpaqueKeyProviderOverHTTP Provider(std::string token = "Basic dG9rZW4=") const {
    return OpaqueKeyProviderOverHTTP(endpoint_, std::move(token));
  }

  std::shared_ptr<recordingHandler> handler_;
  std::unique_ptr<ipc::HttpServer> server_;
  // Declared after server_ and so destroyed before it, because the thread's function uses the
  // server.
  std::jthread serving_;
  std::string endpoint_;
};

TEST_F(RemoteCryptoClient, RoundTripsEveryOperation) {
  // One provider makes all the calls, which is what lets the end of the test expect a single
  // connection. The order of the calls matters too: the checks on the recorded requests go by
  // index.
  const auto p = Provider();
  // Loads the same keys directly from their files, as the reference for what comes back over HTTP.
  auto loader = Keys().Loader();
  auto rsaLocal = loader->LoadKey(Keys().rsaKey);
  auto ecLocal = loader->LoadKey(Keys().ecKey);
  ASSERT_TRUE(rsaLocal.has_value() && ecLocal.has_value());

  auto rsa = p.GetPublicKey("rsa");
  ASSERT_TRUE(rsa.has_value()) << rsa.error().Message();
  EXPECT_EQ(rsa->type, KeyType::Rsa);
  EXPECT_EQ(rsa->n, (*rsaLocal)->Public().n);
  EXPECT_EQ(rsa->e, 65537u);
  auto ec = p.GetPublicKey("ec");
  ASSERT_TRUE(ec.has_value()) << ec.error().Message();
  EXPECT_EQ(ec->type, KeyType::Ec);
  EXPECT_EQ(ec->curve, "P-256");
  EXPECT_EQ(ec->x, (*ecLocal)->Public().x);
  EXPECT_EQ(ec->y, (*ecLocal)->Public().y);

  auto chain = p.GetCertificate("rsa");
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();
  EXPECT_EQ(chain->Certificate, Keys().chainDer);

  const std::string digest = keyserver::testing::Sha256("hello");
  fg::testing::WriteFile(Keys().dir / "c-digest.bin", digest);
  // RSA runs before EC, which makes them requests 3 and 4 below. For RSA, pkeyutl has to be told
  // the hash, since a PKCS#1 signature encodes it; ECDSA signs the bare digest.
  for (const auto& [name, pub, opts] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"rsa", Keys().rsaPub, "-pkeyopt digest:sha256"}, {"ec", Keys().ecPub, ""}}) {
    auto sig = p.SignUsing(name, digest, SignerOptions{kHashSHA256});
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    fg::testing::WriteFile(Keys().dir / "c-sig.bin", *sig);
    // pkeyutl reads the digest and signature from files, and 2>&1 brings its error text into the
    // comparison, so a failure shows why.
    EXPECT_EQ(Shell(fmt::format("openssl pkeyutl -verify -pubin -inkey {} -in {} -sigfile {} {} 2>&1", pub,
                                Keys().dir / "c-digest.bin", Keys().dir / "c-sig.bin", opts)),
              "Signature Verified Successfully\n");
  }

  fg::testing::WriteFile(Keys().dir / "c-plain.bin", "the secret");
  // The ciphertext is taken from the command's standard output, so error text is discarded here
  // rather than mixed into the binary data.
  const std::string oaep = Shell(fmt::format(
      "openssl pkeyutl -encrypt -pubin -inkey {} -in {} -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
      "-pkeyopt rsa_mgf1_md:sha256 2>/dev/null",
      Keys().rsaPub, Keys().dir / "c-plain.bin"));
  DecrypterOptions o;
  o.scheme = DecrypterOptions::Scheme::Oaep;
  o.oaepHash = kHashSHA256;
  auto plain = p.DecryptUsing("rsa", oaep, o);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, "the secret");
  // Without a padding option pkeyutl encrypts with PKCS#1 v1.5, which is also what default
  // DecrypterOptions ask for.
  const std::string v15 = Shell(fmt::format("openssl pkeyutl -encrypt -pubin -inkey {} -in {} 2>/dev/null",
                                            Keys().rsaPub, Keys().dir / "c-plain.bin"));
  auto plain2 = p.DecryptUsing("rsa", v15, DecrypterOptions{});
  ASSERT_TRUE(plain2.has_value()) << plain2.error().Message();
  EXPECT_EQ(*plain2, "the secret");

  // What went over the wire.
  const auto seen = handler_->Requests();
  // Two public keys, one certificate, two signatures and two decryptions: 2 + 1 + 2 + 2 = 7,
  // numbered 0 to 6 in that order. A retry or an extra lookup by the client would change the
  // count.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/2016-11-01/remoteCrypto/publickey/rsa");
  EXPECT_EQ(seen[2].target, "/2016-11-01/remoteCrypto/certificate/rsa");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].target, "/2016-11-01/remoteCrypto/sign/rsa");
  EXPECT_EQ(seen[3].body, Encode(SignUsingRequest{digest, kHashSHA256}));
  EXPECT_EQ(seen[5].target, "/2016-11-01/remoteCrypto/decrypt/rsa");
  // Ciphertext differs from run to run, so only the JSON before it is compared. That prefix fixes
  // the field order, a null for the absent label, and the numeric value under which kHashSHA256
  // travels.
  EXPECT_TRUE(seen[5].body.starts_with(R"({"Type":"rsa_oaep","RSAOAEPOptions":{"Hash":5,"Label":null},)"
                                       R"("RSAPKCS1v15Options":{"SessionKeyLen":0},"Ciphertext":")"))
      << seen[5].body;
  // The OAEP options are sent for PKCS#1 too, with zero and null in them, rather than left out.
  EXPECT_TRUE(seen[6].body.starts_with(R"({"Type":"rsa_pkcs1v15","RSAOAEPOptions":{"Hash":0,"Label":null},)"
                                       R"("RSAPKCS1v15Options":{"SessionKeyLen":0},"Ciphertext":")"))
      << seen[6].body;
  // One after the other on one kept-alive connection.
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Basic dG9rZW4=") << s.target;
    EXPECT_NE(s.connection, "close") << s.target;
    EXPECT_EQ(s.peerPort, seen[0].peerPort) << s.target;
  }
}

TEST_F(RemoteCryptoClient, EmptyTokenSendsNoAuthorization) {
  // The provider is a temporary; the request is finished by the time GetPublicKey returns.
  ASSERT_TRUE(Provider("").GetPublicKey("rsa").has_value());
  const auto seen = handler_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].authorization.has_value());
}

TEST_F(RemoteCryptoClient, RepliesOtherThan200AreTypedErrors) {
  // A status the real handler does not give, to reach the client's fallback for codes it has no
  // kind for.
  handler_->Can("/2016-11-01/remoteCrypto/publickey/teapot", 418, "short and stout");
  const auto p = Provider();
  DecrypterOptions oaep;
  oaep.scheme = DecrypterOptions::Scheme::Oaep;
  oaep.oaepHash = kHashSHA256;
  struct Case {
    std::string what;
    // The operations return different types, so the table keeps just the text or the error; the
    // lambdas below convert the key and certificate results.
    Result<std::string> got;
    ErrorKind kind;
    std::string message;
  };
  // Passes an error on unchanged and replaces a key by an empty string, as these cases care about
  // the failure alone.
  auto pk = [&](std::string_view name) -> Result<std::string> {
    auto r = p.GetPublicKey(name);
    if (!r) return Fail(r.error());
    return std::string();
  };
  auto cert = [&](std::string_view name) -> Result<std::string> {
    auto r = p.GetCertificate(name);
    if (!r) return Fail(r.error());
    return std::string();
  };
  // The calls run while this table is built; the loop merely compares. Status 204 maps to "not
  // configured", 404 to "not found", and the 418 and 500 replies to the general error. The
  // server's body is appended as received, which is why several messages end in a newline. Signing
  // with an unset key gives 500, whereas fetching that key gives 204.
  const std::vector<Case> cases = {
      {"key not set", pk("nokey"), kErrPrincipalNotConfigured,
       "ErrPrincipalNotConfigured: HTTP returned code: 204 Msg: "},
      {"unknown principal", pk("unknown"), kErrPrincipalNotFound,
       "ErrPrincipalNotFound: HTTP returned code: 404 Msg: Error retrieving key data\n"},
      {"key file missing", pk("broken"), kErrGeneralError,
       "ErrGeneralError: HTTP returned code: 500 Msg: Error retrieving key data\n"},
      {"other status", pk("teapot"), kErrGeneralError, "ErrGeneralError: HTTP returned code: 418 Msg: short and stout"},
      {"certificate not set", cert("nocert"), kErrPrincipalNotConfigured,
       "ErrPrincipalNotConfigured: HTTP returned code: 204 Msg: "},
      {"sign without a key", p.SignUsing("nokey", keyserver::testing::Sha256("x"), SignerOptions{kHashSHA256}), kErrGeneralError,
       "ErrGeneralError: HTTP returned code: 500 Msg: Error while processing signature\n"},
      {"EC decrypt", p.DecryptUsing("ec", "abc", oaep), kErrGeneralError,
       "ErrGeneralError: HTTP returned code: 500 Msg: Error while processing decryption request\n"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    // Kind and text are checked separately, because callers branch on the kind while the text is
    // for people.
    EXPECT_TRUE(c.got.error().Is(c.kind)) << c.what;
    EXPECT_EQ(c.got.error().Message(), c.message) << c.what;
  }
}

TEST_F(RemoteCryptoClient, UnknownKeyKindsAndBadBodiesFail) {
  // These replies all have status 200, so the failures must come from decoding the body and not
  // from the status mapping.
  const std::string pk = "/2016-11-01/remoteCrypto/publickey/";
  handler_->Can(pk + "dsa", 200, R"({"Type":"public_dsa"})");
  handler_->Can(pk + "p192", 200, R"({"Type":"public_ec","ECCPublicKey":{"CurveName":"P-192","X":1,"Y":2}})");
  // N is a JSON string where a number is expected. The decoder must reject it and name the field,
  // not read the digits inside the quotes.
  handler_->Can(pk + "garbled", 200, R"({"Type":"public_rsa","RSAPublicKey":{"N":"12"}})");
  const auto p = Provider();
  auto dsa = p.GetPublicKey("dsa");
  ASSERT_FALSE(dsa.has_value());
  EXPECT_TRUE(dsa.error().Is(kErrUnsupportedObjectType));
  EXPECT_EQ(dsa.error().Message(), "ErrUnsupportedObjectType: Unknown key type received: public_dsa");
  auto p192 = p.GetPublicKey("p192");
  ASSERT_FALSE(p192.has_value());
  EXPECT_TRUE(p192.error().Is(kErrUnsupportedObjectType));
  EXPECT_EQ(p192.error().Message(), "ErrUnsupportedObjectType: unknown / unsupported EC type: P-192");
  auto garbled = p.GetPublicKey("garbled");
  ASSERT_FALSE(garbled.has_value());
  // Only the text is checked here: the decoder's message has no error kind's name in front, unlike
  // the two above.
  EXPECT_EQ(garbled.error().Message(), "json: field RSAPublicKey.N of type big integer cannot hold a JSON string");
}

TEST_F(RemoteCryptoClient, PssIsRefusedWithoutAsking) {
  // The second field asks for PSS.
  SignerOptions pss{kHashSHA256, true};
  auto r = Provider().SignUsing("rsa", keyserver::testing::Sha256("x"), pss);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrUnsupportedObjectType));
  // An empty log shows that the client refused by itself. The error alone would not prove it,
  // since a server could have caused one.
  EXPECT_TRUE(handler_->Requests().empty());
}

TEST_F(RemoteCryptoClient, TransportErrorsComeBackUnchanged) {
  // Read while the server still listens; after Shutdown nothing accepts on this port, so
  // connecting to it fails.
  const uint16_t port = server_->Port();
  server_->Shutdown();
  auto r = OpaqueKeyProviderOverHTTP(fmt::format("127.0.0.1:{}", port), "").GetCertificate("rsa");
  ASSERT_FALSE(r.has_value());
  // No HTTP status was received, so the failure must not be dressed up as one of the errors made
  // from replies.
  EXPECT_FALSE(r.error().Is(kErrGeneralError));
  // Only the start is compared, with method and full URL. The rest is the system's reason, which
  // can differ between machines.
  EXPECT_TRUE(r.error().Message().starts_with(
      fmt::format("Get \"http://127.0.0.1:{}/2016-11-01/remoteCrypto/certificate/rsa\": ", port)))
      << r.error().Message();
}

}  // namespace
}  // namespace fg::keyserver::remote
