// The cloud MQTT client against the stand-in cloud's mosquitto broker over TLS with the core's
// certificate, its key in a PEM file, on a SoftHSM2 token the test initialises, or behind the
// daemon's remote-crypto routes; the broker's own clients cross-check what goes through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "fakes/cloud.h"
#include "ipc/http_server.h"
#include "cloudmqtt/client.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "keyserver/remoteclient/client.h"
#include "keyserver/remoteserver/server.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::cloudmqtt {
namespace {

using namespace std::chrono_literals;
using fg::testing::WaitUntil;
using fakes::MosquittoBroker;

void run(const std::vector<std::string>& argv) {
  auto r = fg::testing::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.out);
}

// The core (CN fg-core-1) may publish and subscribe under fg/# only.
constexpr const char* kAcl = "user fg-core-1\ntopic readwrite fg/#\n";

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kPin = "40213";

class IvrelBroker : public ::testing::Test {
 protected:
  std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> fileLoader(const std::string& key,
                                                                           const std::string& cert,
                                                                           const std::string& pkcs11 = "") {
    auto c = keyserver::ConfigureFromNewSchema(fmt::format(
        R"({{"crypto":{{"caPath":"file://ca.pem",{}"principals":{{"IvrelCertificate":)"
        R"({{"privateKeyPath":"{}","certificatePath":"file://{}"}}}}}}}})",
        pkcs11, key, cert));
    EXPECT_TRUE(c) << c.error().Message();
    auto loader = keyserver::NewSecurityObjectLoader();
    auto st = loader->SetConfiguration(cloud.Dir(), *c);
    EXPECT_TRUE(st) << st.error().Message();
    return loader;
  }

  struct Handlers {
    std::mutex mu;
    std::string seq;
    void Add(char c) {
      std::lock_guard l(mu);
      seq.push_back(c);
    }
    std::string Get() {
      std::lock_guard l(mu);
      return seq;
    }
  };

  std::shared_ptr<IDevice> client(std::shared_ptr<const httpclient::TlsConfig> tls, const std::string& id,
                                  Handlers& h, uint32_t operationTimeout = 0) {
    auto in = std::make_shared<ConnectionInput>();
    in->TlsConfig = std::move(tls);
    in->ClientId = id;
    in->Endpoint = broker.Address();
    in->AutoReconnect = true;
    in->MaxReconnectInterval = 1;
    in->MQTTOperationTimeout = operationTimeout;
    in->OnConnect = [&h] { h.Add('C'); };
    in->OnDisconnect = [&h](const Error&) { h.Add('D'); };
    auto c = NewDeviceClient(in);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  fakes::StandInCloud cloud;
  MosquittoBroker& broker = cloud.StartBroker(kAcl);
};

// One round through the broker: subscribe at QoS 1, a message from mosquitto_pub arrives;
// publishes at QoS 0 and 1 reach mosquitto_sub.
void roundTrip(IDevice& c, const fakes::StandInCloud& cloud, const MosquittoBroker& broker, const std::string& tag) {
  std::mutex mu;
  std::vector<std::string> got;
  auto st = c.Subscribe("fg/in/" + tag, 1, [&](std::string_view topic, std::string_view payload) -> Status {
    std::lock_guard l(mu);
    got.push_back(std::string(topic) + " " + std::string(payload));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  broker.Publish(cloud.Core(), "fg/in/" + tag, "hello " + tag, 1);
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(mu); return !got.empty(); }, 10s));
  EXPECT_EQ(got[0], "fg/in/" + tag + " hello " + tag);

  auto sub = broker.Subscriber(cloud.Core(), "fg/out/" + tag, 2);
  ASSERT_TRUE(c.Publish("fg/out/" + tag, "q0 " + tag, 0));
  ASSERT_TRUE(c.Publish("fg/out/" + tag, "q1 " + tag, 1));
  ASSERT_EQ(sub->Wait(10s), 0) << sub->Output();
  EXPECT_NE(sub->Output().find("q0 " + tag), std::string::npos) << sub->Output();
  EXPECT_NE(sub->Output().find("q1 " + tag), std::string::npos) << sub->Output();
  ASSERT_TRUE(c.Unsubscribe("fg/in/" + tag));
}

TEST_F(IvrelBroker, ConnectsWithAKeyInAPemFile) {
  auto tls = keyserver::GenerateIvrelMqttTLSConfig(*fileLoader("file://core.key", "core.pem"));
  ASSERT_TRUE(tls) << tls.error().Message();
  Handlers h;
  auto c = client(*tls, "fg-pem", h);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(WaitUntil([&] { return h.Get() == "C"; }));
  EXPECT_EQ(ConnectStatusOf(*c), kStatusConnected);
  ASSERT_TRUE(c->Connect());  // already connected: nothing happens
  roundTrip(*c, cloud, broker, "pem");

  auto st = c->Subscribe("forbidden/x", 1, [](std::string_view, std::string_view) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "subscription acknowledgement contains MQTT failure code");
}

TEST_F(IvrelBroker, ConnectsWithAKeyOnAPkcs11Token) {
  if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "softhsm2 is not installed";
  fg::testing::TempDir dir("fg-ivrel-hsm");
  fg::testing::WriteFile(dir / "softhsm2.conf",
                         "directories.tokendir = " + dir / "tokens" + "\nobjectstore.backend = file\nlog.level = ERROR\n");
  fg::testing::WriteFile(dir / "tokens/.keep", "");
  setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
  // The process-wide token session must close while the provider library is still there: at
  // the end of this test, not among the destructors at exit.
  struct CloseToken {
    ~CloseToken() { keyserver::SetPkcs11Shim(nullptr); }
  } closeToken;
  run({"softhsm2-util", "--init-token", "--free", "--label", "fg-ivrel", "--pin", kPin, "--so-pin", "2093847"});
  run({"softhsm2-util", "--import", cloud.Core().key, "--token", "fg-ivrel", "--label", "core-key", "--id", "c1",
       "--pin", kPin});
  auto loader = fileLoader("pkcs11:object=core-key;type=private", "core.pem",
                           fmt::format(R"("PKCS11":{{"P11Provider":"{}","SlotLabel":"fg-ivrel","SlotUserPin":"{}"}},)",
                                       kSoftHsm, kPin));
  auto tls = keyserver::GenerateIvrelMqttTLSConfig(*loader);
  ASSERT_TRUE(tls) << tls.error().Message();
  Handlers h;
  auto c = client(*tls, "fg-token", h);
  auto st = c->Connect();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return h.Get() == "C"; }));
  roundTrip(*c, cloud, broker, "token");
}

TEST_F(IvrelBroker, ConnectsWithAKeyBehindTheRemoteCryptoRoutes) {
  // The core's RSA certificate for the remote key (its CN is the broker's user name).
  cloud.Ca().Client("core-rsa", "fg-core-1", fakes::KeyAlg::Rsa);
  auto daemonLoader = fileLoader("file://core-rsa.key", "core-rsa.pem");
  ipc::HttpServer server(keyserver::remote::NewRemoteCryptoHandler(daemonLoader));
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  std::jthread serving([&] { (void)server.Serve(); });
  struct Shutdown {
    ipc::HttpServer& s;
    ~Shutdown() {
      s.Shutdown();
      ::unsetenv("FG_DAEMON_PORT");
    }
  } shutdown{server};
  ::setenv("FG_DAEMON_PORT", std::to_string(server.Port()).c_str(), 1);
  auto tls = keyserver::GenerateIvrelMqttTLSConfig(*keyserver::remote::GetRemoteSecurityObjectLoader());
  ASSERT_TRUE(tls) << tls.error().Message();
  Handlers h;
  {
    auto c = client(*tls, "fg-remote", h);
    auto st = c->Connect();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(WaitUntil([&] { return h.Get() == "C"; }));
    roundTrip(*c, cloud, broker, "remote");
  }
}

// The broker goes away and comes back on the same port: the handlers see the loss and the new
// connection strictly alternating, and the client works again afterwards. A forced loss
// (Reconnect) behaves the same.
TEST_F(IvrelBroker, ReconnectsAfterABrokerRestartWithAlternatingHandlers) {
  auto tls = keyserver::GenerateIvrelMqttTLSConfig(*fileLoader("file://core.key", "core.pem"));
  ASSERT_TRUE(tls);
  Handlers h;
  auto c = client(*tls, "fg-restart", h);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(WaitUntil([&] { return h.Get() == "C"; }));

  broker.Kill();
  ASSERT_TRUE(WaitUntil([&] { return h.Get() == "CD"; }, 10s));
  EXPECT_EQ(ConnectStatusOf(*c), kStatusDisconnected);
  broker.Restart();
  ASSERT_TRUE(WaitUntil([&] { return h.Get() == "CDC"; }, 15s)) << h.Get();
  EXPECT_EQ(ConnectStatusOf(*c), kStatusConnected);
  ASSERT_TRUE(c->Publish("fg/after-restart", "x", 1));

  c->Reconnect();
  ASSERT_TRUE(WaitUntil([&] { return h.Get() == "CDCDC"; }, 10s)) << h.Get();
  ASSERT_TRUE(c->Publish("fg/after-reconnect", "x", 1));
}

// A broker that stops answering: the publish gives up after the operation time-out.
TEST_F(IvrelBroker, PublishToAStoppedBrokerTimesOut) {
  auto tls = keyserver::GenerateIvrelMqttTLSConfig(*fileLoader("file://core.key", "core.pem"));
  ASSERT_TRUE(tls);
  Handlers h;
  auto c = client(*tls, "fg-stopped", h, 1);
  ASSERT_TRUE(c->Connect());
  broker.Pause();
  struct Resume {
    MosquittoBroker& b;
    ~Resume() { b.Resume(); }
  } resume{broker};
  auto start = std::chrono::steady_clock::now();
  auto st = c->Publish("fg/stopped", "x", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "operation timed out");
  EXPECT_TRUE(st.error().SameAs(ErrTimeout()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

}  // namespace
}  // namespace fg::cloudmqtt
