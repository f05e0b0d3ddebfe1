// TLS with the core's RSA key kept behind the daemon's remote-crypto routes: the daemon side is
// the real key server over PEM files, the Sysparts side the remote loader; every handshake
// signature is one request to the route.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/tls1.h>

#include <cstdlib>
#include <thread>

#include "ipc/http_server.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "keyserver/remoteclient/client.h"
#include "keyserver/remoteserver/server.h"
#include "keyserver/support/tls_peer.h"
#include "proxy/testpeers.h"

namespace fg::keyserver::remote {
namespace {

class RemoteKeyTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core: an RSA key and a certificate from the PKI's authority.
    fg::testpeers::Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=fg-remote-core", "-keyout",
                        "core.key", "-out", "core.csr"},
                       pki.dir.path());
    fg::testpeers::Run({"openssl", "x509", "-req", "-in", "core.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                        "-CAcreateserial", "-out", "core.pem", "-days", "2"},
                       pki.dir.path());
    auto c = ConfigureFromNewSchema(R"({"crypto":{"caPath":"file://ca.pem","principals":{"IvrelCertificate":)"
                                    R"({"privateKeyPath":"file://core.key","certificatePath":"file://core.pem"}}}})");
    ASSERT_TRUE(c);
    ASSERT_TRUE(daemonLoader->SetConfiguration(pki.dir.path(), *c));
    server_ = std::make_unique<ipc::HttpServer>(NewRemoteCryptoHandler(daemonLoader));
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).has_value());
    serving_ = std::jthread([this] { (void)server_->Serve(); });
    ::setenv("FG_DAEMON_PORT", std::to_string(server_->Port()).c_str(), 1);
    remoteLoader = GetRemoteSecurityObjectLoader();
  }
  void TearDown() override {
    ::unsetenv("FG_DAEMON_PORT");
    server_->Shutdown();
    serving_.join();
  }

  fg::testpeers::Pki pki;
  std::shared_ptr<KeysteadSecurityObjectLoader> daemonLoader = NewSecurityObjectLoader();
  std::shared_ptr<const SecurityObjectResolverLoader> remoteLoader;
  std::unique_ptr<ipc::HttpServer> server_;
  std::jthread serving_;
};

// The HTTPS configuration that Sysparts builds, against a server that demands a client
// certificate: the handshake stays at TLS 1.2 with a PKCS#1 v1.5 signature made by the daemon.
TEST_F(RemoteKeyTls, ClientHandshakesWithTheKeyBehindTheRoutes) {
  auto tls = GenerateIvrelHttpTLSConfig(*remoteLoader);
  ASSERT_TRUE(tls) << tls.error().Message();
  fg::testpeers::TlsServer peer(pki, true, "x-zthn-http-ca");
  auto client = httpclient::GenerateHttpClient(*tls, std::chrono::seconds(30));
  auto r = client->Get(fmt::format("https://localhost:{}/", peer.Port()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Subject: CN=fg-remote-core"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("New, TLSv1.2,"), std::string::npos) << r->body;
}

// A TLS 1.2 server presenting the remote RSA key serves openssl s_client: ECDHE with RSA
// PKCS#1 v1.5 signatures made by the daemon, and RSA key exchange (for old devices) with the
// premaster secret decrypted by the daemon.
TEST_F(RemoteKeyTls, ServerWithTheRemoteKeyServesSClient) {
  auto key = remoteLoader->LoadKey("IvrelCertificate");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE((*key)->Pkcs1SignaturesOnly());
  struct Case {
    const char* name;
    std::string cipher;
  } cases[] = {
      {"ECDHE-RSA", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"RSA key exchange, GCM", "AES128-GCM-SHA256"},
      {"RSA key exchange, CBC", "AES128-SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkey = (*key)->EvpPkey();
    ASSERT_TRUE(pkey) << pkey.error().Message();
    keyserver::testing::TlsSettings s;
    s.maxVersion = TLS1_2_VERSION;
    s.sigalgs = "RSA+SHA256:RSA+SHA384:RSA+SHA512";
    s.cipherList = c.cipher;
    auto out = keyserver::testing::ServeSClient(*pkey, pki.dir / "core.pem", s,
                                     {"-tls1_2", "-cipher", c.cipher, "-CAfile", pki.caCert});
    EVP_PKEY_free(static_cast<EVP_PKEY*>(*pkey));
    EXPECT_TRUE(out.ok) << out.detail;
    EXPECT_EQ(out.version, "TLSv1.2");
    EXPECT_EQ(out.cipher, c.cipher);
  }
}

// RSASSA-PSS is refused by the remote key before any request: a TLS 1.3 handshake, which needs
// it, fails cleanly, and the TLS configuration of Sysparts keeps such keys at TLS 1.2.
TEST_F(RemoteKeyTls, ServerWithTheRemoteKeyCannotDoTls13) {
  auto key = remoteLoader->LoadKey("IvrelCertificate");
  ASSERT_TRUE(key) << key.error().Message();
  auto pkey = (*key)->EvpPkey();
  ASSERT_TRUE(pkey) << pkey.error().Message();
  auto out = keyserver::testing::ServeSClient(*pkey, pki.dir / "core.pem", {}, {"-tls1_3", "-CAfile", pki.caCert});
  EVP_PKEY_free(static_cast<EVP_PKEY*>(*pkey));
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.detail.find("RSASSA-PSS"), std::string::npos) << out.detail;
}

}  // namespace
}  // namespace fg::keyserver::remote
