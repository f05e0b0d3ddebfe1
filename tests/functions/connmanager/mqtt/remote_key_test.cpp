// The server's key held by the daemon's key server, reached as Sysparts reaches it: every
// handshake signature (and, with an RSA key exchange, the premaster secret) goes through the
// remote-crypto routes.
#include <gtest/gtest.h>

#include <thread>

#include "functions/connmanager/mqtt/server_fixture.h"
#include "ipc/http_server.h"
#include "keystead/common/principal.h"
#include "keystead/core/loader.h"
#include "keystead/remote/client/client.h"
#include "keystead/remote/server/server.h"
#include "support/child_program.h"

namespace fg::functions::connmanager::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::ServerFixture;

// The daemon's file loader behind one principal, "MqttCertificate".
class ServerKeyLoader final : public keystead::SecurityObjectResolverLoader {
 public:
  // Both arguments are plain paths, key first, without a URI scheme.
  ServerKeyLoader(std::string key, std::string cert) : principal_{std::move(key), std::move(cert)} {}
  std::optional<keystead::SecurityPrincipal> GetPrincipalByName(std::string_view name) const override {
    if (name != keystead::kMqttCertificate) return std::nullopt;
    return principal_;
  }
  Result<keystead::CertificateChain> LoadCertificate(std::string_view uri) const override {
    return files_->LoadCertificate("file://" + std::string(uri));
  }
  Result<std::shared_ptr<const keystead::PrivateKey>> LoadKey(std::string_view uri) const override {
    // Counted before the file is read, so a load that fails counts as well.
    ++loads;
    return files_->LoadKey("file://" + std::string(uri));
  }
  // Mutable because LoadKey is const, and atomic because requests are served off the thread on
  // which the test reads it.
  mutable std::atomic<int> loads{0};

 private:
  keystead::SecurityPrincipal principal_;
  std::shared_ptr<keystead::KeysteadSecurityObjectLoader> files_ = keystead::NewSecurityObjectLoader();
};

TEST(DeviceServer, ServesWithItsKeyHeldByTheDaemonsKeyServer) {
  // Both suites tried below authenticate the server by RSA, so the key has to be an RSA key.
  ServerFixture f(fakes::KeyAlg::Rsa);
  auto files = std::make_shared<ServerKeyLoader>(f.Dir() + "/server.key", f.Dir() + "/server.pem");
  ipc::HttpServer http(keystead::remote::NewRemoteCryptoHandler(files));
  // Port 0 lets the system pick a free port, which is known only after Listen and is then handed
  // on through FG_DAEMON_PORT.
  ASSERT_TRUE(http.Listen("127.0.0.1", 0).has_value());
  // The jthread joins when it is destroyed, so Serve must have returned by then; http.Shutdown()
  // at the end of the test brings that about.
  std::jthread serving([&] { (void)http.Serve(); });
  ::setenv("FG_DAEMON_PORT", std::to_string(http.Port()).c_str(), 1);
  ::setenv(std::string(keystead::remote::kAuthTokenEnv).c_str(), "Basic dG9rZW4=", 1);
  auto remote = keystead::remote::GetRemoteSecurityObjectLoader();
  auto key = keystead::GetMqttPrivateKey(*remote);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  ServerCertificate cert = f.Certificate();
  // Only the private key is swapped for the remote one; the rest of the fixture's certificate
  // stays.
  cert.PrivateKey = *key;
  f.Start({}, cert);

  // ECDHE (a remote signature) and plain RSA key exchange (a remote decryption).
  for (const char* suite : {"ECDHE-RSA-AES256-GCM-SHA384", "AES128-GCM-SHA256"}) {
    SCOPED_TRACE(suite);
    // The counter is never reset, so each suite compares against its own starting value.
    int before = files->loads.load();
    auto r = ::fg::testing::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(f.Port()),
                                        "-cipher", suite, "-cert", f.Device("dev-a").cert, "-key",
                                        f.Device("dev-a").key},
                                       {}, 20s);
    EXPECT_EQ(r.status, 0) << r.out;
    // The -cipher option governs TLS 1.2 and below, so a TLS 1.3 session would name another suite
    // and fail here.
    EXPECT_NE(r.out.find(std::string("Cipher is ") + suite), std::string::npos) << r.out;
    EXPECT_GT(files->loads.load(), before);  // the key server did the private operation
  }
  auto c = f.Client("dev-a");
  EXPECT_EQ(c->Connect("dev-a").returnCode, 0);

  // The MQTT server goes first, while the key server its handshakes depend on is still up.
  f.server.reset();
  http.Shutdown();
  ::unsetenv("FG_DAEMON_PORT");
  ::unsetenv(std::string(keystead::remote::kAuthTokenEnv).c_str());
}

}  // namespace
}  // namespace fg::functions::connmanager::mqtt
