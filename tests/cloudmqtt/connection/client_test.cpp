// The MQTT client library against real peers: the stand-in cloud's mosquitto broker with a TLS
// listener that demands our certificate and an ACL that lets us publish and subscribe under fg/#
// only, the broker's own clients beside us, tinyproxy and a SOCKS5 server in between, and
// "openssl s_server" to see what the handshake offers.
#include "cloudmqtt/connection/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commons/file.h"
#include "httpclient/httpclient.h"
#include "fakes/cloud.h"
#include "proxy/proxy.h"
#include "proxy/testpeers.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::cloudmqtt::connection {
namespace {

using namespace std::chrono_literals;
using fg::testing::WaitUntil;
using fakes::MosquittoBroker;
using testpeers::Process;

// The device may publish and subscribe under fg/# only.
constexpr const char* kAcl = "user fg-core-1\ntopic readwrite fg/#\n";

// The test CA, our certificate (CN fg-core-1) and the broker, one of each per test.
struct Cloud {
  fakes::StandInCloud cloud;
  MosquittoBroker& broker = cloud.StartBroker(kAcl);
  const fakes::CertFiles& me = cloud.Core();
};

std::shared_ptr<const httpclient::TlsConfig> tlsConfig(const fakes::StandInCloud& cloud,
                                                       std::optional<std::string> serverName = std::nullopt) {
  httpclient::TlsOptions o;
  o.caFile = cloud.Ca().CaFile();
  o.certFile = cloud.Core().cert;
  auto key = httpclient::PemPrivateKey(*commons::ReadFile(cloud.Core().key));
  EXPECT_TRUE(key);
  o.key = *key;
  o.alpn = {"x-zthn-mqtt-ca"};
  o.serverName = std::move(serverName);
  auto c = httpclient::NewTlsConfig(o);
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// What the handlers saw, in order: "connect", "lost: <error>", and the messages.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<Message> messages;

  void Event(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  size_t Count(std::string_view prefix) {
    std::lock_guard l(mu);
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.starts_with(prefix); });
  }
  size_t Messages() {
    std::lock_guard l(mu);
    return messages.size();
  }
  MessageHandler Handler() {
    return [this](const Message& m) {
      std::lock_guard l(mu);
      messages.push_back(m);
    };
  }
};

ClientOptions options(const fakes::StandInCloud& cloud, const std::string& address, Seen& seen,
                      std::string clientId = "fg-lib-test") {
  ClientOptions o;
  o.broker = "tcps://" + address;
  o.tls = tlsConfig(cloud);
  o.clientId = std::move(clientId);
  o.connectTimeout = 10s;
  o.maxReconnectInterval = 1s;
  o.keepAlive = 30s;
  o.onConnect = [&seen] { seen.Event("connect"); };
  o.onConnectionLost = [&seen](const Error& e) { seen.Event("lost: " + e.Message()); };
  o.dialer = proxy::Direct();
  return o;
}

std::shared_ptr<Client> connected(ClientOptions o) {
  auto c = NewClient(std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  auto t = (*c)->Connect();
  EXPECT_TRUE(t->WaitTimeout(15s));
  EXPECT_FALSE(t->Err()) << ErrorText(t->Err());
  EXPECT_EQ(t->ReturnCode(), 0);
  return *c;
}

void expectDone(const TokenPtr& t) {
  ASSERT_TRUE(t->WaitTimeout(10s));
  EXPECT_FALSE(t->Err()) << ErrorText(t->Err());
}

TEST(MqttClient, PublishesAndReceivesAtQos0And1BesideTheBrokersOwnClients) {
  Cloud peers;
  auto& broker = peers.broker;
  Seen seen;
  auto c = connected(options(peers.cloud, broker.Address(), seen));
  EXPECT_TRUE(c->IsConnected());
  EXPECT_TRUE(c->IsConnectionOpen());

  auto sub = c->Subscribe("fg/in/#", 1, seen.Handler());
  expectDone(sub);
  EXPECT_EQ(sub->Results(), (std::map<std::string, uint8_t>{{"fg/in/#", 1}}));
  broker.Publish(peers.me, "fg/in/one", "first at QoS 1", 1);
  broker.Publish(peers.me, "fg/in/two", "second at QoS 0", 0);
  ASSERT_TRUE(WaitUntil([&] { return seen.Messages() == 2; }, 10s));
  {
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.messages[0].topic, "fg/in/one");
    EXPECT_EQ(seen.messages[0].payload, "first at QoS 1");
    EXPECT_EQ(seen.messages[0].qos, 1);
    EXPECT_EQ(seen.messages[1].payload, "second at QoS 0");
    EXPECT_EQ(seen.messages[1].qos, 0);
  }

  auto sub2 = broker.Subscriber(peers.me, "fg/out", 2);
  expectDone(c->Publish("fg/out", 0, false, "zero"));
  expectDone(c->Publish("fg/out", 1, false, std::string("one\0bytes", 9)));
  ASSERT_EQ(sub2->Wait(10s), 0) << sub2->Output();
  EXPECT_NE(sub2->Output().find("zero"), std::string::npos) << sub2->Output();
  EXPECT_NE(sub2->Output().find("(9 bytes)"), std::string::npos) << sub2->Output();

  expectDone(c->Unsubscribe("fg/in/#"));
  EXPECT_TRUE(c->Disconnect(250).has_value());
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(seen.Count("lost"), 0u);  // a disconnect asked for is no lost connection
  auto late = c->Publish("fg/out", 1, false, "x");
  ASSERT_TRUE(late->WaitTimeout(5s));
  EXPECT_EQ(ErrorText(late->Err()), "publish: not connected");
}

TEST(MqttClient, ReportsTheBrokersRefusalOfASubscriptionPerTopic) {
  Cloud peers;
  auto& broker = peers.broker;
  Seen seen;
  auto c = connected(options(peers.cloud, broker.Address(), seen));
  auto t = c->Subscribe("forbidden/x", 1, seen.Handler());
  expectDone(t);
  EXPECT_EQ(t->Results(), (std::map<std::string, uint8_t>{{"forbidden/x", 0x80}}));
  EXPECT_EQ(ErrorText(c->Publish("fg/x", 2, false, "")->Err()), "publish: QoS 2 is not supported");
}

TEST(MqttClient, ConnectFailsOnABrokerThatRefusesOurCertificateAuthority) {
  Cloud peers;
  Seen seen;
  auto o = options(peers.cloud, peers.broker.Address(), seen);
  fg::testing::TempDir elsewhere("fg-other-ca");
  fakes::TestCa otherCa(elsewhere.path());
  httpclient::TlsOptions other;
  other.caFile = otherCa.CaFile();
  o.tls = *httpclient::NewTlsConfig(other);
  auto c = NewClient(std::move(o));
  ASSERT_TRUE(c);
  auto t = (*c)->Connect();
  ASSERT_TRUE(t->WaitTimeout(15s));
  ASSERT_TRUE(t->Err());
  EXPECT_NE(t->Err()->Message().find("certificate verify failed"), std::string::npos) << t->Err()->Message();
  EXPECT_FALSE((*c)->IsConnected());
  EXPECT_EQ(seen.Count(""), 0u);
}

// A forced loss is a network failure: the lost handler runs, the client reconnects by itself
// and runs the connect handler again; meanwhile a disconnect is refused.
TEST(MqttClient, ForcedConnectionLossRunsTheLostHandlerAndReconnects) {
  Cloud peers;
  auto& broker = peers.broker;
  Seen seen;
  auto c = connected(options(peers.cloud, broker.Address(), seen));
  ASSERT_TRUE(WaitUntil([&] { return seen.Count("connect") == 1; }));
  c->ForceConnectionLost();
  ASSERT_TRUE(WaitUntil([&] { return seen.Count("connect") == 2; }, 10s)) << broker.Output();
  ASSERT_EQ(seen.Count("lost"), 1u);
  {
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.events[1], "lost: connection lost: forced by the client");
  }
  EXPECT_TRUE(c->IsConnectionOpen());
  // No resubscription: the user subscribes again after a connection.
  expectDone(c->Subscribe("fg/again", 0, seen.Handler()));

  broker.Kill();
  ASSERT_TRUE(WaitUntil([&] { return seen.Count("lost") == 2; }, 10s));
  EXPECT_TRUE(c->IsConnected());  // reconnecting
  EXPECT_FALSE(c->IsConnectionOpen());
  auto d = c->Disconnect(0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "disconnect: a connection change is under way");
  broker.Restart();
  ASSERT_TRUE(WaitUntil([&] { return seen.Count("connect") == 3; }, 15s));
}

// The broker stops answering: the PINGREQ goes unanswered and the ping time-out drops the
// connection.
TEST(MqttClient, UnansweredPingDropsTheConnection) {
  Cloud peers;
  auto& broker = peers.broker;
  Seen seen;
  auto o = options(peers.cloud, broker.Address(), seen);
  o.keepAlive = 1s;
  o.pingTimeout = 1s;
  o.autoReconnect = false;
  auto c = connected(std::move(o));
  broker.Pause();
  ASSERT_TRUE(WaitUntil([&] { return seen.Count("lost") == 1; }, 10s));
  broker.Resume();
  std::lock_guard l(seen.mu);
  EXPECT_EQ(seen.events.back(), "lost: pingresp not received, disconnecting");
  EXPECT_FALSE(c->IsConnected());
}

// A handler that holds the dispatcher: the connection keeps pinging the broker meanwhile. When
// the queue of 100 fills up, reading waits (and the ping time-out with it) instead of the loop;
// nothing is lost: every message arrives, in order, once the handler lets go.
TEST(MqttClient, SlowHandlerDelaysNoPingAndLosesNoMessage) {
  Cloud peers;
  auto& broker = peers.broker;
  Seen seen;
  auto o = options(peers.cloud, broker.Address(), seen, "fg-slow");
  // A ping a second; its answer may take a few on a loaded machine.
  o.keepAlive = 1s;
  o.pingTimeout = 5s;
  std::atomic<bool> release{false};
  std::vector<std::string> got;
  std::mutex mu;
  auto c = connected(std::move(o));
  struct Release {
    std::atomic<bool>& r;
    ~Release() { r = true; }  // before the client goes, so its dispatcher can end
  } releaseAtEnd{release};
  expectDone(c->Subscribe("fg/flood", 1, [&](const Message& m) {
    while (!release) std::this_thread::sleep_for(5ms);
    std::lock_guard l(mu);
    got.push_back(m.payload);
  }));
  fg::testing::TempDir tmp("fg-flood");
  auto flood = [&](int from, int to) {
    std::string lines;
    for (int i = from; i < to; ++i) lines += std::to_string(i) + "\n";
    testpeers::WriteFile(tmp / "lines", lines);
    testpeers::Run({"sh", "-c",
                    fmt::format("{} < {}", fmt::join(broker.Tool("mosquitto_pub", peers.me, {"-q", "1", "-t", "fg/flood", "-l"}), " "),
                                tmp / "lines")});
  };
  auto pings = [&] {
    const std::string out = broker.Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("Received PINGREQ from fg-slow", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  flood(0, 50);
  size_t before = pings();
  ASSERT_TRUE(WaitUntil([&] { return pings() >= before + 3; }, 60s)) << broker.Output();

  constexpr int kMessages = 300;
  flood(50, kMessages);  // beyond the queue: reading waits
  // Pings go on while reading waits, a second or more apart: eight of them span more than the
  // ping time-out, which a wait for reading must not run out.
  before = pings();
  ASSERT_TRUE(WaitUntil([&] { return pings() >= before + 8 || seen.Count("lost") > 0; }, 120s)) << broker.Output();
  EXPECT_EQ(seen.Count("lost"), 0u);
  release = true;
  // A bound for a loaded machine (the instrumented build at its slowest), not a figure.
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(mu); return got.size() == kMessages; }, 90s));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(seen.Count("lost"), 0u);
  expectDone(c->Publish("fg/after", 1, false, "still connected"));
}

// Messages come seldom: the thread that hands them to the handlers runs only while one waits or
// is being handled, and the next message gets one again.
TEST(MqttClient, TheDispatcherRunsOnlyWhileAMessageWaits) {
  Cloud peers;
  auto& broker = peers.broker;
  Seen seen;
  auto c = connected(options(peers.cloud, broker.Address(), seen, "fg-dispatch"));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> got;
  expectDone(c->Subscribe("fg/seldom", 1, [&](const Message& m) {
    std::unique_lock l(mu);
    got.push_back(m.payload);
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  }));
  EXPECT_EQ(fg::testing::ThreadCount("mqtt dispatcher"), 0u);

  broker.Publish(peers.me, "fg/seldom", "first", 1);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return got.size() == 1; }));
  }
  EXPECT_EQ(fg::testing::ThreadCount("mqtt dispatcher"), 1u);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitUntil([] { return fg::testing::ThreadCount("mqtt dispatcher") == 0; }));

  broker.Publish(peers.me, "fg/seldom", "second", 1);
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(mu); return got.size() == 2; }, 10s));
  EXPECT_EQ(got[1], "second");
  EXPECT_TRUE(WaitUntil([] { return fg::testing::ThreadCount("mqtt dispatcher") == 0; }));
}

// Through a proxy from all_proxy: tinyproxy with basic authentication, or a SOCKS5 server with
// user and password. The password shows in no log line and no error text, also when the
// proxy refuses it.
TEST(MqttClient, ReachesTheBrokerThroughProxiesWithoutShowingThePassword) {
  Cloud peers;
  auto& broker = peers.broker;
  testpeers::Tinyproxy tinyproxy("fg-user", "pw-7QxL2");
  testpeers::Socks5Server socks(std::pair<std::string, std::string>("fg-user", "pw-7QxL2"));
  struct Case {
    std::string name, proxyUrl;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"http", fmt::format("http://fg-user:pw-7QxL2@127.0.0.1:{}", tinyproxy.Port()), true},
      {"http, wrong password", fmt::format("http://fg-user:pw-7QxL2-wrong@127.0.0.1:{}", tinyproxy.Port()), false},
      {"socks5", fmt::format("socks5://fg-user:pw-7QxL2@127.0.0.1:{}", socks.Port()), true},
  };
  fg::testing::LogCapture logs("fg-mqtt-proxy-test");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testpeers::EnvGuard env({{"all_proxy", tc.proxyUrl.c_str()}});
    Seen seen;
    auto o = options(peers.cloud, broker.Address(testpeers::kProxiedHost), seen);
    o.tls = tlsConfig(peers.cloud, fakes::kCloudMqttHost);  // the broker's certificate is the cloud's
    o.dialer = nullptr;  // from the environment
    o.logger = &fg::logging::GetLogger("fg-mqtt-proxy-test");
    auto c = NewClient(std::move(o));
    ASSERT_TRUE(c);
    auto t = (*c)->Connect();
    ASSERT_TRUE(t->WaitTimeout(15s));
    if (!tc.reaches) {
      ASSERT_TRUE(t->Err());
      EXPECT_EQ(t->Err()->Message().find("pw-7QxL2"), std::string::npos) << t->Err()->Message();
      continue;
    }
    ASSERT_FALSE(t->Err()) << ErrorText(t->Err());
    expectDone((*c)->Publish("fg/proxied", 1, false, "through"));
    (*c)->ForceConnectionLost();
    ASSERT_TRUE(WaitUntil([&] { return seen.Count("connect") == 2; }, 10s));
  }
  EXPECT_TRUE(logs.Contains("MQTT connection lost"));
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("pw-7QxL2"), std::string::npos) << line;
  EXPECT_GE(socks.SeenList().size(), 2u);
  EXPECT_EQ(socks.SeenList()[0].target, broker.Address(testpeers::kProxiedHost));
}

// The connection takes the proxy of all_proxy, also when ALL_PROXY names another; a proxy URL
// that cannot be used fails every attempt with an error that says so (without the password)
// and nothing goes around it, even to a broker the proxy would have left alone.
TEST(MqttClient, TakesAllProxyAndNeverGoesAroundAnUnusableProxy) {
  Cloud peers;
  auto& broker = peers.broker;
  testpeers::Tinyproxy tinyproxy("fg-user", "pw-7QxL2");
  const std::string refused = fmt::format("http://127.0.0.1:{}", testpeers::FreePort());
  struct Case {
    std::string name, lower, upper, address;
    std::string error;  // empty: reaches the broker
  };
  const std::vector<Case> cases = {
      {"all_proxy before ALL_PROXY", fmt::format("http://fg-user:pw-7QxL2@127.0.0.1:{}", tinyproxy.Port()), refused,
       broker.Address(testpeers::kProxiedHost), ""},
      {"a scheme without a dialer", "ftp://fg-user:pw-7QxL2@127.0.0.1:21", "", broker.Address(),
       "proxy URL in all_proxy cannot be used: proxy: unknown scheme: ftp"},
      {"no host", "http://fg-user:pw-7QxL2@:3128", "", broker.Address(),
       "proxy URL in all_proxy cannot be used: URL \"http://xxxxx@:3128\": No host part in the URL"},
      {"unparsable", "http://fg-user:pw-7QxL2@[::1", "", broker.Address(), "proxy URL in all_proxy cannot be used: "},
      {"unusable in ALL_PROXY", "", "http://fg-user:pw-7QxL2@127.0.0.1:0", broker.Address(),
       "proxy URL in ALL_PROXY cannot be used: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testpeers::EnvGuard env({{"all_proxy", tc.lower.c_str()}, {"ALL_PROXY", tc.upper.c_str()}});
    Seen seen;
    auto o = options(peers.cloud, tc.address, seen);
    o.tls = tlsConfig(peers.cloud, fakes::kCloudMqttHost);
    o.dialer = nullptr;  // from the environment
    auto c = NewClient(std::move(o));
    ASSERT_TRUE(c);
    auto t = (*c)->Connect();
    ASSERT_TRUE(t->WaitTimeout(15s));
    if (tc.error.empty()) {
      ASSERT_FALSE(t->Err()) << ErrorText(t->Err());
      EXPECT_TRUE(tinyproxy.Proc().WaitForOutput("CONNECT " + tc.address));
      continue;
    }
    ASSERT_TRUE(t->Err()) << "connected around the proxy";
    EXPECT_NE(t->Err()->Message().find(tc.error), std::string::npos) << t->Err()->Message();
    EXPECT_EQ(t->Err()->Message().find("pw-7QxL2"), std::string::npos) << t->Err()->Message();
    EXPECT_EQ(seen.Count("connect"), 0u);
  }
}

// What the handshake offers: our ALPN name, and as server name the configured one, else the
// broker's host.
TEST(MqttClient, OffersTheAlpnNameAndTheServerName) {
  struct Case {
    std::optional<std::string> serverName;
    std::string host, expected;
  };
  fakes::StandInCloud cloud;
  const auto serverCert = cloud.Ca().Server("s-server", {"fg-target.test"});
  for (const auto& tc : std::vector<Case>{{"fg-target.test", "127.0.0.1", "fg-target.test"},
                                          {std::nullopt, "localhost", "localhost"}}) {
    SCOPED_TRACE(tc.expected);
    Process server({"stdbuf", "-o0", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", serverCert.cert,
                    "-key", serverCert.key, "-cert2", serverCert.cert, "-key2", serverCert.key, "-servername",
                    "unused.invalid", "-tlsextdebug", "-www", "-alpn", "x-zthn-mqtt-ca", "-CAfile",
                    cloud.Ca().CaFile(), "-Verify", "1"});
    auto at = server.WaitForOutput("ACCEPT 127.0.0.1:");
    ASSERT_TRUE(at) << server.Output();
    ASSERT_TRUE(server.WaitForOutput("\n", 5s, *at));
    int port = std::atoi(server.Output().c_str() + *at + std::strlen("ACCEPT 127.0.0.1:"));
    Seen seen;
    auto o = options(cloud, tc.host + ":" + std::to_string(port), seen);
    o.tls = tlsConfig(cloud, tc.serverName);
    o.connectTimeout = 3s;
    auto c = NewClient(std::move(o));
    ASSERT_TRUE(c);
    auto t = (*c)->Connect();
    ASSERT_TRUE(t->WaitTimeout(10s));
    EXPECT_TRUE(t->Err());  // no MQTT broker there
    EXPECT_TRUE(server.WaitForOutput("Hostname in TLS extension: \"" + tc.expected + "\"")) << server.Output();
    EXPECT_TRUE(server.WaitForOutput("ALPN protocols advertised by the client: x-zthn-mqtt-ca")) << server.Output();
  }
}

// A dialer that refuses every address without a word of it.
class RefusingDialer final : public proxy::Dialer {
 public:
  Result<commons::UniqueFd> Dial(std::string_view, std::chrono::nanoseconds) const override {
    return Fail(Error("refused here"));
  }
};

// The broker's address is a setting, of any bytes and length: the errors that name it show it
// escaped and cut.
TEST(MqttClient, TheBrokerAddressShowsEscapedAndCut) {
  fakes::StandInCloud cloud;
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    Seen seen;
    auto o = options(cloud, h.text + ":8883", seen);
    o.dialer = std::make_shared<RefusingDialer>();
    auto c = NewClient(std::move(o));
    ASSERT_TRUE(c) << c.error().Message().substr(0, 300);
    auto t = (*c)->Connect();
    ASSERT_TRUE(t->WaitTimeout(10s));
    ASSERT_TRUE(t->Err());
    EXPECT_EQ(fg::testing::ErrorTextFault(*t->Err(), 2 * commons::kMaxShownUrl, h.text), "");
    EXPECT_NE(t->Err()->Message().find("refused here"), std::string::npos);
  }
}

TEST(MqttClient, RefusesBrokerUrlsItCannotUse) {
  fakes::StandInCloud cloud;
  Seen seen;
  for (const char* url : {"tcp://127.0.0.1:1883", "127.0.0.1:8883", "tcps://:8883", "tcps://host:port"}) {
    auto o = options(cloud, "x", seen);
    o.broker = url;
    EXPECT_FALSE(NewClient(std::move(o))) << url;
  }
  auto o = options(cloud, "127.0.0.1:1", seen);
  o.tls = nullptr;
  EXPECT_FALSE(NewClient(std::move(o)));
}

}  // namespace
}  // namespace fg::cloudmqtt::connection
