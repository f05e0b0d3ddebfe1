// The device server against real clients: mosquitto_pub and mosquitto_sub with client
// certificates, openssl s_client, and a raw TLS client for the exact bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "components/connmanager/deviceserver/flood.h"
#include "components/connmanager/deviceserver/server_fixture.h"
#include "keyserver/pkcs11.h"
#include "support/child_program.h"
#include "support/log_capture.h"

namespace fg::components::connmanager::deviceserver {
namespace {

using namespace std::chrono_literals;
using components::connmanager::deviceserver::testing::RawClient;
using components::connmanager::deviceserver::testing::ServerFixture;

std::vector<std::string> mosquittoArgs(const std::string& prog, ServerFixture& f, const std::string& id,
                                       const std::string& version) {
  return {prog,        "-h",     "127.0.0.1",
          "-p",        std::to_string(f.Port()),
          "--cafile",  f.Ca().CaFile(),
          "--cert",    f.Device(id).cert,
          "--key",     f.Device(id).key,
          "--tls-alpn", "mqtt",
          "-i",        id,
          "-V",        version};
}

// mosquitto_sub as dev-b until one message; mosquitto_pub as dev-a sends it to dev-b.
std::string exchange(ServerFixture& f, const std::string& version, const std::string& payload) {
  auto subArgs = mosquittoArgs("mosquitto_sub", f, "dev-b", version);
  for (const char* a : {"-t", "#", "-C", "1", "-W", "20", "-F", "%r %q %t %p"}) subArgs.push_back(a);
  ::fg::testing::ChildProgram sub(subArgs);
  EXPECT_TRUE(f.WaitRegistered("dev-b")) << sub.Output();
  auto pubArgs = mosquittoArgs("mosquitto_pub", f, "dev-a", version);
  for (const std::string a : {"-t", "to/dev-b/greeting", "-m"}) pubArgs.push_back(a);
  pubArgs.push_back(payload);
  auto pub = ::fg::testing::RunProgram(pubArgs, {}, 20s);
  EXPECT_EQ(pub.status, 0) << pub.out;
  EXPECT_EQ(sub.Wait(25s), 0) << sub.Output();
  return sub.Output();
}

TEST(DeviceServer, DevicesExchangeMessagesThroughItWithMosquittoClientsOfBothProtocolVersions) {
  ServerFixture f;
  f.Start();
  for (const char* version : {"mqttv311", "mqttv31"}) {
    SCOPED_TRACE(version);
    // Delivered with RETAIN set and QoS 0.
    EXPECT_EQ(exchange(f, version, std::string("hello over ") + version),
              std::string("1 0 to/dev-b/greeting hello over ") + version + "\n");
    ASSERT_TRUE(::fg::testing::WaitUntil([&] { return f.registry->Size() == 0; }));
  }
  auto calls = f.translator->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].TargetDeviceId, "dev-a");  // the publishing client id
  EXPECT_EQ(calls[0].Subject, "to/dev-b/greeting");
}

TEST(DeviceServer, ServesWithItsKeyOnASoftHsm2Token) {
  constexpr const char* kProvider = "/usr/lib/softhsm/libsofthsm2.so";
  if (access(kProvider, R_OK) != 0) GTEST_SKIP() << "softhsm2 is not installed";
  ServerFixture f(fakes::KeyAlg::Rsa);
  ::fg::testing::WriteFile(f.Dir() + "/softhsm2.conf",
                           "directories.tokendir = " + f.Dir() + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
  ::fg::testing::WriteFile(f.Dir() + "/tokens/.keep", "");
  setenv("SOFTHSM2_CONF", (f.Dir() + "/softhsm2.conf").c_str(), 1);
  auto run = [](const std::vector<std::string>& argv) {
    auto r = ::fg::testing::RunProgram(argv, {}, 60s);
    ASSERT_EQ(r.status, 0) << r.out;
  };
  run({"softhsm2-util", "--init-token", "--free", "--label", "fg-devserver", "--pin", "71829", "--so-pin", "5550123"});
  run({"softhsm2-util", "--import", f.Dir() + "/server.key", "--token", "fg-devserver", "--label", "mqtt-server",
       "--id", "c3", "--pin", "71829"});
  auto ctx = keyserver::Configure({kProvider, "fg-devserver", "71829"});
  ASSERT_TRUE(ctx) << ctx.error().Message();
  auto key = (*ctx)->FindKeyPair(std::string("\xc3", 1), std::nullopt);
  ASSERT_TRUE(key) << key.error().Message();
  ServerCertificate cert = f.Certificate();
  cert.PrivateKey = *key;
  f.Start({}, cert);

  EXPECT_EQ(exchange(f, "mqttv311", "signed on the token"), "1 0 to/dev-b/greeting signed on the token\n");
}

// Every CONNECT with dev-a's certificate; the map lists dev-a's fingerprint under several ids.
TEST(DeviceServer, AnswersEachConnectWithTheReturnCodeOfItsProtocolIdAndFingerprint) {
  ServerFixture f;
  const std::string fp = f.Certs()["dev-a"][0];
  const std::string id128(128, 'x'), id129(129, 'y');
  f.Certs()[id128] = {fp};
  f.Certs()[id129] = {fp};
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  f.Certs()["upper"] = {upper};
  f.Certs()["two"] = {std::string(64, '0'), fp};
  f.Start();
  struct Case {
    const char* name;
    std::string clientId;
    std::string protocol;
    uint8_t level;
    uint8_t code;
  };
  const Case cases[] = {
      {"128-byte id, listed", id128, "MQTT", 4, 0},
      {"129-byte id, listed", id129, "MQTT", 4, 2},
      {"empty id", "", "MQTT", 4, 5},
      {"MQIsdp with level 4", "dev-a", "MQIsdp", 4, 0},
      {"MQTT with level 3", "dev-a", "MQTT", 3, 0},
      {"second of two fingerprints", "two", "MQTT", 4, 0},
      {"level 5, listed", "dev-a", "MQTT", 5, 1},
      {"level 5, not listed", "stranger", "MQTT", 5, 5},
      {"unknown protocol name", "dev-a", "MQXX", 4, 1},
      {"fingerprint listed in upper case", "upper", "MQTT", 4, 5},
      {"id of another thing", "dev-b", "MQTT", 4, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(f.Port(), f.Device("dev-a").cert, f.Device("dev-a").key);
    ASSERT_TRUE(cl.HandshakeOk());
    auto ack = cl.Connect(c.clientId, c.protocol, c.level);
    EXPECT_EQ(ack.returnCode, c.code);
    EXPECT_FALSE(ack.sessionPresent);
    if (c.code != 0) {
      EXPECT_TRUE(cl.Closed());
    }
  }
}

TEST(DeviceServer, AnswersSubscribeUnsubscribeAndPingAndClosesOnProtocolBreaches) {
  ServerFixture f;
  f.Start();
  auto c = f.Client("dev-a");
  ASSERT_EQ(c->Connect("dev-a").returnCode, 0);
  c->Send(fg::mqtt::Subscribe{7, {{"a/#", 1}, {"b", 1}, {"c/+", 2}}});
  auto p = c->Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Suback>(*p));
  EXPECT_EQ(std::get<fg::mqtt::Suback>(*p), (fg::mqtt::Suback{7, {0, 0, 0}}));
  c->Send(fg::mqtt::Unsubscribe{8, {"a/#"}});
  p = c->Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<fg::mqtt::Unsuback>(*p).packetId, 8);
  c->Send(fg::mqtt::Pingreq{});
  p = c->Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Pingresp>(*p));

  struct Breach {
    const char* name;
    bool connectFirst;
    fg::mqtt::Packet packet;
  };
  fg::mqtt::Publish qos1;
  qos1.qos = 1;
  qos1.packetId = 3;
  qos1.topic = "t";
  fg::mqtt::Connect again;
  again.clientId = "dev-a";
  const Breach breaches[] = {
      {"PUBLISH with QoS 1, never acknowledged", true, qos1},
      {"a second CONNECT", true, again},
      {"PINGREQ before CONNECT", false, fg::mqtt::Pingreq{}},
      {"PUBACK, which a server never takes", true, fg::mqtt::Puback{4}},
  };
  for (const auto& b : breaches) {
    SCOPED_TRACE(b.name);
    auto cl = f.Client("dev-a");
    if (b.connectFirst) {
      ASSERT_EQ(cl->Connect("dev-a").returnCode, 0);
    }
    cl->Send(b.packet);
    EXPECT_FALSE(cl->Read().has_value());
    EXPECT_TRUE(cl->Closed());
  }
  // The QoS 1 message is counted as not delivered.
  EXPECT_EQ(f.server->Drops().QosRefused, 1u);
  EXPECT_EQ(f.server->Drops().Total(), 1u);
}

TEST(DeviceServer, SkipsAnOversizePublishAndKeepsTheConnection) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  f.Start();
  auto c = f.Client("dev-a");
  ASSERT_EQ(c->Connect("dev-a").returnCode, 0);
  // A QoS 0 PUBLISH of 300000 bytes: header, topic "big", payload.
  const uint32_t len = 300000;
  std::string pkt(1, '\x30');
  for (uint32_t v = len;;) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    pkt.push_back(static_cast<char>(v ? b | 0x80 : b));
    if (!v) break;
  }
  pkt += std::string("\x00\x03" "big", 5);
  pkt += std::string(len - 5, 'z');
  ASSERT_TRUE(c->Write(pkt));
  c->Send(fg::mqtt::Pingreq{});
  auto p = c->Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Pingresp>(*p));
  EXPECT_TRUE(logs.Contains("MQTT message too large: the PUBLISH is discarded."));
  EXPECT_EQ(f.server->Drops().TooLarge, 1u);
  // The stream goes on: the next PUBLISH arrives.
  c->Send(fg::mqtt::Publish{false, 0, false, "small", 0, "after"});
  ASSERT_TRUE(::fg::testing::WaitUntil([&] { return f.translator->Calls().size() == 1; }));
  EXPECT_EQ(f.translator->Calls()[0].Subject, "small");
}

// MQTT lets no published topic hold a wildcard or U+0000, and a topic is UTF-8: a device that
// publishes on such a topic (bytes a real client library would refuse to send) breaks the
// protocol, so its connection is closed at that packet, the error line says why, and neither that
// message nor one behind it in the same write is routed. Another device is served all the while.
TEST(DeviceServer, ClosesTheConnectionOfADeviceThatPublishesOnATopicMqttForbids) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  f.Start();
  // A QoS 0 PUBLISH as the wire carries it, whatever its topic holds.
  const auto publish = [](std::string_view topic, std::string_view payload) {
    std::string body;
    body.push_back(static_cast<char>(topic.size() >> 8));
    body.push_back(static_cast<char>(topic.size() & 0xff));
    body.append(topic);
    body.append(payload);
    return std::string(1, '\x30') + testing::RemainingLength(static_cast<uint32_t>(body.size())) + body;
  };
  struct Case {
    const char* name;
    std::string topic;
    const char* reason;
  };
  const Case cases[] = {
      {"'+'", "+", "topic name contains wildcard '+'"},
      {"'#'", "#", "topic name contains wildcard '#'"},
      {"a '+' level", "a/+/b", "topic name contains wildcard '+'"},
      {"a '#' level", "a/#", "topic name contains wildcard '#'"},
      {"a '+' inside a level", "to/dev-b/x+y", "topic name contains wildcard '+'"},
      {"a NUL", std::string("to/dev-b/\0", 10), "topic name: U+0000 at byte 9"},
      {"invalid UTF-8", "to/dev-b/\xc3", "topic name: invalid UTF-8 at byte 9"},
  };
  auto other = f.Client("dev-b");
  ASSERT_EQ(other->Connect("dev-b").returnCode, 0);
  size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = f.Client("dev-a");
    ASSERT_EQ(cl->Connect("dev-a").returnCode, 0);
    ASSERT_TRUE(cl->Write(publish(c.topic, "forbidden") + publish("to/dev-b/after", "behind it")));
    EXPECT_FALSE(cl->Read().has_value());
    EXPECT_TRUE(cl->Closed());
    EXPECT_TRUE(logs.appender().WaitFor(c.reason)) << c.reason;
    // The other device publishes after the breach; once its message is in, nothing of the
    // closed connection came before it.
    ASSERT_TRUE(other->Send(fg::mqtt::Publish{false, 0, false, "from/dev-b", 0, "still here"}));
    ++served;
    ASSERT_TRUE(::fg::testing::WaitUntil([&] { return f.translator->Calls().size() == served; }));
    ASSERT_TRUE(::fg::testing::WaitUntil([&] { return !f.registry->Has("dev-a"); }));
  }
  for (const auto& call : f.translator->Calls()) {
    EXPECT_EQ(call.TargetDeviceId, "dev-b");
    EXPECT_EQ(call.Subject, "from/dev-b");
  }
  EXPECT_GE(logs.Count("MQTT message decoding error: unable to decode received MQTT message."), 1u);
  // The other device's connection stays.
  other->Send(fg::mqtt::Pingreq{});
  auto p = other->Read();
  EXPECT_TRUE(p && std::holds_alternative<fg::mqtt::Pingresp>(*p));
}

// An idle server holds its loop and its outbound task only: the workers for calls off the loop
// start with the first connection, which is then served as always.
TEST(DeviceServer, HoldsNoWorkerThreadsUntilTheFirstConnection) {
  ServerFixture f;
  const size_t before = ::fg::testing::ThreadCount();
  f.Start();
  EXPECT_LE(::fg::testing::ThreadCount(), before + 2);
  auto c = f.Client("dev-a");
  ASSERT_EQ(c->Connect("dev-a").returnCode, 0);
  ASSERT_TRUE(f.WaitRegistered("dev-a"));
  EXPECT_GT(::fg::testing::ThreadCount(), before + 2);
  c->Send(fg::mqtt::Publish{false, 0, false, "to/dev-b/x", 0, "hello"});
  ASSERT_TRUE(::fg::testing::WaitUntil([&] { return f.translator->Calls().size() == 1; }));
  EXPECT_EQ(f.translator->Calls()[0].Subject, "to/dev-b/x");
}

TEST(DeviceServer, ANewerConnectionReplacesTheOlderAndGetsTheDevicesMessages) {
  ServerFixture f;
  f.Start();
  auto first = f.Client("dev-a");
  ASSERT_EQ(first->Connect("dev-a").returnCode, 0);
  auto second = f.Client("dev-a");
  ASSERT_EQ(second->Connect("dev-a").returnCode, 0);
  EXPECT_FALSE(first->Read().has_value());  // closed without a packet
  EXPECT_TRUE(first->Closed());
  ASSERT_TRUE(f.WaitRegistered("dev-a"));
  ASSERT_TRUE(f.queue->Send({"dev-a", "to/dev-a/x", "payload"}));
  auto p = second->Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Publish>(*p));
  EXPECT_EQ(std::get<fg::mqtt::Publish>(*p), (fg::mqtt::Publish{false, 0, true, "to/dev-a/x", 0, "payload"}));
}

TEST(DeviceServer, DropsClientsThatDoNotConnectInTime) {
  ServerFixture f;
  ListenConfig l;
  l.ConnectTimeout = 300ms;
  f.Start(l);
  // Plain TCP without a handshake, and TLS without a CONNECT.
  auto tcp = ::fg::testing::DialLoopback(f.Port());
  ::fg::testing::SetSocketTimeouts(tcp.Get(), 5s);
  char b;
  EXPECT_EQ(::recv(tcp.Get(), &b, 1, 0), 0);
  auto c = f.Client("dev-a");
  ASSERT_TRUE(c->HandshakeOk());
  EXPECT_TRUE(c->Closed());
  // A handshake stalled after its ClientHello.
  auto stalled = ::fg::testing::DialLoopback(f.Port());
  const std::string hello = testing::ClientHello();
  ASSERT_EQ(::send(stalled.Get(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  ::fg::testing::SetSocketTimeouts(stalled.Get(), 5s);
  EXPECT_TRUE(testing::WaitEnded(stalled.Get()));
  // A device that connected stays, silent beyond one and a half times its keep-alive too.
  auto d = f.Client("dev-b");
  ASSERT_EQ(d->Connect("dev-b", "MQTT", 4, 1).returnCode, 0);
  ::fg::testing::SetSocketTimeouts(d->Fd(), 2s);
  EXPECT_FALSE(d->Closed());
}

TEST(DeviceServer, DropsWhatADeviceThatDoesNotReadCannotTakeAndLogsIt) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  f.Start();
  auto c = f.Client("dev-b");
  ASSERT_EQ(c->Connect("dev-b").returnCode, 0);
  ASSERT_TRUE(f.WaitRegistered("dev-b"));
  const std::string big(128 * 1024, 'q');
  for (int i = 0; i < 300 && !logs.Contains("the client failed to submit message"); ++i)
    ASSERT_TRUE(f.queue->Send({"dev-b", "to/dev-b/bulk", big}));
  EXPECT_TRUE(logs.appender().WaitFor("MQTT client error: the client failed to submit message."));
}

TEST(DeviceServer, ReloadClosesEveryConnectionAndServesAgain) {
  ServerFixture f;
  f.Start();
  auto c = f.Client("dev-a");
  ASSERT_EQ(c->Connect("dev-a").returnCode, 0);
  ASSERT_TRUE(f.WaitRegistered("dev-a"));
  f.server->Reload(f.Certificate());
  EXPECT_TRUE(c->Closed());
  EXPECT_FALSE(f.registry->Has("dev-a"));
  auto again = f.Client("dev-a");
  ASSERT_EQ(again->Connect("dev-a").returnCode, 0);
  ASSERT_TRUE(f.WaitRegistered("dev-a"));
}

// openssl s_client against the listener.
TEST(DeviceServer, OffersTls12WithAlpnMqttAndRequiresAClientCertificate) {
  ServerFixture f;
  f.Start();
  auto sclient = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(f.Port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return ::fg::testing::RunProgram(argv, {}, 20s);
  };
  auto ok = sclient({"-cert", f.Device("dev-a").cert, "-key", f.Device("dev-a").key, "-alpn", "mqtt"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("ALPN protocol: mqtt"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("Protocol  : TLSv1.2"), std::string::npos) << ok.out;

  auto tls13 = sclient({"-tls1_3", "-cert", f.Device("dev-a").cert, "-key", f.Device("dev-a").key});
  EXPECT_NE(tls13.status, 0) << tls13.out;
  auto noCert = sclient({"-tls1_2"});
  EXPECT_NE(noCert.status, 0) << noCert.out;
  // A raw client without a certificate cannot complete the handshake either.
  RawClient anon(f.Port(), "", "");
  EXPECT_FALSE(anon.HandshakeOk());
}

// The nine suites and the PKCS#1 and SHA-1 signature schemes, with an RSA server key; what is
// not among them is refused. SHA-1 needs security level 0 on both sides.
TEST(DeviceServer, NegotiatesOnlyItsCipherSuitesAndSignatureSchemes) {
  ServerFixture f(fakes::KeyAlg::Rsa);
  f.Start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {"0x009C", {"-cipher", "AES128-GCM-SHA256"}, true},
      {"0x009D", {"-cipher", "AES256-GCM-SHA384"}, true},
      {"0x002F", {"-cipher", "AES128-SHA"}, true},
      {"0x0035", {"-cipher", "AES256-SHA"}, true},
      {"0xC013", {"-cipher", "ECDHE-RSA-AES128-SHA"}, true},
      {"0xC030", {"-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
      {"ECDHE-RSA-AES128-GCM-SHA256 is not offered", {"-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, false},
      {"ChaCha20 is not offered", {"-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, false},
      {"finite-field DHE is not offered", {"-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false},
      // The server signs its key exchange with the one RSA scheme the client allows (ECDSA is
      // for the client's own certificate).
      {"rsa_pkcs1_sha1", {"-cipher", "ECDHE-RSA-AES128-SHA@SECLEVEL=0", "-sigalgs", "RSA+SHA1:ECDSA+SHA256"}, true},
      {"rsa_pkcs1_sha512", {"-cipher", "ECDHE-RSA-AES128-SHA", "-sigalgs", "RSA+SHA512:ECDSA+SHA256"}, true},
      {"RSA-PSS only", {"-cipher", "ECDHE-RSA-AES128-SHA", "-sigalgs", "rsa_pss_rsae_sha256:ECDSA+SHA256"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(f.Port()),
                                     "-tls1_2", "-cert", f.Device("dev-a").cert, "-key", f.Device("dev-a").key};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = ::fg::testing::RunProgram(argv, {}, 20s);
    EXPECT_EQ(r.status == 0, c.ok) << r.out;
  }
}

}  // namespace
}  // namespace fg::components::connmanager::deviceserver
