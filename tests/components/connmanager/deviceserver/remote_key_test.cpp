// The server's key held by the daemon's key server, reached as Sysparts reaches it: every
// handshake signature (and, with an RSA key exchange, the premaster secret) goes through the
// remote-crypto routes.
#include <gtest/gtest.h>

#include <thread>

#include "components/connmanager/deviceserver/flood.h"
#include "components/connmanager/deviceserver/key_server_fixture.h"
#include "components/connmanager/deviceserver/server_fixture.h"
#include "support/child_program.h"
#include "support/log_capture.h"

namespace fg::components::connmanager::deviceserver {
namespace {

using namespace std::chrono_literals;
using components::connmanager::deviceserver::testing::KeyServer;
using components::connmanager::deviceserver::testing::ServerFixture;

// The server's certificate with the key server's key, as the server manager hands it over.
ServerCertificate keyServerCertificate(ServerFixture& f) {
  auto key = keyserver::GetMqttPrivateKey(*keyserver::remote::GetRemoteSecurityObjectLoader());
  if (!key) throw std::runtime_error(key.error().Message());
  ServerCertificate cert = f.Certificate();
  cert.PrivateKey = *key;
  cert.KeyMayWait = true;
  return cert;
}

TEST(DeviceServer, ServesWithItsKeyHeldByTheDaemonsKeyServer) {
  ServerFixture f(fakes::KeyAlg::Rsa);
  KeyServer ks(f.Dir() + "/server.key", f.Dir() + "/server.pem");
  auto& files = ks.files;
  f.Start({}, keyServerCertificate(f));

  // ECDHE (a remote signature) and plain RSA key exchange (a remote decryption).
  for (const char* suite : {"ECDHE-RSA-AES256-GCM-SHA384", "AES128-GCM-SHA256"}) {
    SCOPED_TRACE(suite);
    int before = files->keyLoads.load();
    auto r = ::fg::testing::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(f.Port()),
                                        "-cipher", suite, "-cert", f.Device("dev-a").cert, "-key",
                                        f.Device("dev-a").key},
                                       {}, 20s);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("Cipher is ") + suite), std::string::npos) << r.out;
    EXPECT_GT(files->keyLoads.load(), before);  // the key server did the private operation
  }
  auto c = f.Client("dev-a");
  EXPECT_EQ(c->Connect("dev-a").returnCode, 0);
  f.server.reset();
}

// All connections share one event loop; a handshake whose signature waits on a stalled key
// server must hold up only itself. Both key exchanges: a signature (ECDHE) and the premaster
// secret's decryption (RSA).
TEST(DeviceServer, DeliversBetweenDevicesWhileAHandshakeWaitsOnTheKeyServer) {
  ServerFixture f(fakes::KeyAlg::Rsa);
  KeyServer ks(f.Dir() + "/server.key", f.Dir() + "/server.pem");
  f.Start({}, keyServerCertificate(f));
  auto a = f.Client("dev-a");
  auto b = f.Client("dev-b");
  ASSERT_EQ(a->Connect("dev-a").returnCode, 0);
  ASSERT_EQ(b->Connect("dev-b").returnCode, 0);
  ASSERT_TRUE(f.WaitRegistered("dev-a") && f.WaitRegistered("dev-b"));

  for (const char* suite : {"ECDHE-RSA-AES256-GCM-SHA384", "AES128-GCM-SHA256"}) {
    SCOPED_TRACE(suite);
    ks.handler->Stall();
    // A third device's handshake, its client patient enough to outlast the stall.
    std::jthread newcomer([&] {
      auto r = ::fg::testing::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(f.Port()),
                                          "-tls1_2", "-cipher", suite, "-cert", f.Device("dev-a").cert, "-key",
                                          f.Device("dev-a").key},
                                         {}, 30s);
      EXPECT_EQ(r.status, 0) << r.out;
    });
    struct ReleaseAtEnd {
      keyserver::testing::StallingKeyHandler& h;
      ~ReleaseAtEnd() { h.Release(); }
    } release{*ks.handler};  // before the newcomer is waited for
    ASSERT_TRUE(ks.handler->WaitHeld(1)) << "the handshake never asked the key server";
    // While the key server holds the handshake's key operation, dev-a reaches dev-b.
    const std::string payload = std::string("during the stall, ") + suite;
    ASSERT_TRUE(a->Send(fg::mqtt::Publish{false, 0, false, "to/dev-b/stall", 0, payload}));
    auto p = b->Read();
    ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Publish>(*p)) << "nothing was delivered during the stall";
    EXPECT_EQ(std::get<fg::mqtt::Publish>(*p).payload, payload);
    EXPECT_EQ(ks.handler->Held(), 1) << "the stall ended before the delivery";
  }
  f.server.reset();
}

// A connection whose handshake waits for the key server still holds its TLS state and its job,
// closed or not: it keeps its place among the connections not yet connected until the key
// server answers. A flood then closes only connections whose closing frees something, and the
// handshakes waiting for the key never outnumber that room.
TEST(DeviceServer, HandshakesWaitingForTheKeyServerKeepTheirPlaceUntilItAnswers) {
  using testing::Flood;
  using testing::FloodKind;
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f(fakes::KeyAlg::Rsa);
  KeyServer ks(f.Dir() + "/server.key", f.Dir() + "/server.pem");
  ListenConfig l;
  l.MaxPendingConnections = 2;  // below the key client's threads, so each one started is held
  f.Start(l, keyServerCertificate(f));
  ks.handler->Stall();
  struct ReleaseAtEnd {
    keyserver::testing::StallingKeyHandler& h;
    ~ReleaseAtEnd() { h.Release(); }
  } release{*ks.handler};

  Flood waiting(f.Port(), FloodKind::StalledTls, 2, 1);
  ASSERT_TRUE(ks.handler->WaitHeld(2));
  // Room for none of these: each is closed at once, and those waiting stay.
  Flood more(f.Port(), FloodKind::StalledTls, 10, 1);
  ASSERT_TRUE(::fg::testing::WaitUntil([&] { return more.Ended() == 10; })) << more.Ended() << " ended";
  EXPECT_EQ(waiting.Ended(), 0u);
  EXPECT_EQ(ks.handler->Held(), 2);
  EXPECT_TRUE(logs.appender().WaitFor("MQTT connection refused: too many connections have not sent their CONNECT yet."));

  // Once the key server answers, those two wait for their peers like any other, and a device
  // takes the place of the older.
  ks.handler->Release();
  std::unique_ptr<testing::RawClient> a;
  EXPECT_TRUE(::fg::testing::WaitUntil([&] {
    a = f.Client("dev-a");
    return a->HandshakeOk() && a->Connect("dev-a").returnCode == 0;
  }));
  f.server.reset();
}

}  // namespace
}  // namespace fg::components::connmanager::deviceserver
