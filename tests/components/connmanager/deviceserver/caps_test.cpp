// What a peer not yet known can make the device server spend: connections beyond its caps make
// room by closing the oldest that have not connected (per address and in all), so that devices
// still get in, nothing but a CONNECT of bounded size is read before one is accepted, the log
// lines such peers can repeat at will are limited, and what a burst of them took goes back to
// the system once they have gone. Devices already connected are served throughout.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "components/connmanager/deviceserver/flood.h"
#include "components/connmanager/deviceserver/server_fixture.h"
#include "support/log_capture.h"

namespace fg::components::connmanager::deviceserver {
namespace {

using namespace std::chrono_literals;
using components::connmanager::deviceserver::testing::DialFrom;
using components::connmanager::deviceserver::testing::EndedByServer;
using components::connmanager::deviceserver::testing::Flood;
using components::connmanager::deviceserver::testing::FloodAddress;
using components::connmanager::deviceserver::testing::FloodKind;
using components::connmanager::deviceserver::testing::FloodName;
using components::connmanager::deviceserver::testing::RawClient;
using components::connmanager::deviceserver::testing::RemainingLength;
using components::connmanager::deviceserver::testing::RssKiB;
using components::connmanager::deviceserver::testing::ServerFixture;

// True when the server ended the plain TCP connection (end of stream or reset); false when it
// is still open at the socket's time-out.
bool closedByServer(const commons::UniqueFd& fd) {
  ::fg::testing::SetSocketTimeouts(fd.Get(), 5s);
  char b;
  const ssize_t n = ::recv(fd.Get(), &b, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// dev-a reaches dev-b.
void expectDelivered(RawClient& from, RawClient& to, const std::string& payload) {
  ASSERT_TRUE(from.Send(fg::mqtt::Publish{false, 0, false, "to/dev-b/caps", 0, payload}));
  auto p = to.Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Publish>(*p)) << "dev-b got nothing";
  EXPECT_EQ(std::get<fg::mqtt::Publish>(*p).payload, payload);
}

// True while the server keeps the connection open, looked at without waiting: a connection it
// closed to make room for a later one was closed before that one was served.
bool stillOpen(int fd) { return !EndedByServer(fd); }

// Connections that never connect, a few more than there is room for: the oldest go, the rest
// and a device after them are served. Each kind of peer, from addresses of their own.
TEST(DeviceServerCaps, ClosesTheOldestConnectionNotYetConnectedToLetANewOneIn) {
  for (FloodKind kind : {FloodKind::PlainTcp, FloodKind::StalledTls}) {
    SCOPED_TRACE(FloodName(kind));
    ::fg::testing::LogCapture logs("conn_manager");
    ServerFixture f;
    ListenConfig l;
    l.MaxPendingConnections = 4;
    f.Start(l);
    auto a = f.Client("dev-a");
    ASSERT_EQ(a->Connect("dev-a").returnCode, 0);

    // Six from six addresses: the first two make room for the last two.
    Flood flood(f.Port(), kind, 6, 1);
    // A device on an address of its own closes the third.
    auto b = f.Client("dev-b");
    ASSERT_EQ(b->Connect("dev-b").returnCode, 0);
    ASSERT_TRUE(f.WaitRegistered("dev-b"));
    for (size_t i = 0; i < flood.Size(); ++i) EXPECT_EQ(stillOpen(flood.Fd(i)), i >= 3) << "connection " << i;
    expectDelivered(*a, *b, "served beside a full table");
    EXPECT_TRUE(logs.appender().WaitFor(
        "MQTT connection closed to make room: too many connections have not sent their CONNECT yet."));
  }
}

// One address fills only its share of the room for connections not yet connected: beyond it
// its own oldest go, and connections from other addresses stay.
TEST(DeviceServerCaps, OneAddressHoldsOnlyItsShareOfConnectionsNotYetConnected) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  ListenConfig l;
  l.MaxPendingConnections = 8;
  l.MaxPendingPerAddress = 3;
  f.Start(l);
  const auto other = DialFrom(FloodAddress(1), f.Port());
  Flood flood(f.Port(), FloodKind::PlainTcp, 5, 5);  // all five from FloodAddress(0)
  // Served after them all: every one of them has been accepted by then.
  auto a = f.Client("dev-a");
  ASSERT_EQ(a->Connect("dev-a").returnCode, 0);
  for (size_t i = 0; i < flood.Size(); ++i) EXPECT_EQ(stillOpen(flood.Fd(i)), i >= 2) << "connection " << i;
  EXPECT_TRUE(stillOpen(other.Get()));
  EXPECT_TRUE(logs.appender().WaitFor("MQTT connection closed to make room: too many connections from one address "
                                      "have not sent their CONNECT yet."));
}

// At its limit of connections the server closes the oldest one not yet connected for a new one;
// only when every connection is a device's is the new one refused.
TEST(DeviceServerCaps, AtItsLimitOfConnectionsRefusesANewOneOnlyWhenEveryOneIsADevice) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  ListenConfig l;
  l.MaxConnections = 2;
  f.Start(l);
  auto a = f.Client("dev-a");
  ASSERT_EQ(a->Connect("dev-a").returnCode, 0);
  Flood flood(f.Port(), FloodKind::PlainTcp, 2, 1);  // the second closes the first
  auto b = f.Client("dev-b");                        // and is closed for the device
  ASSERT_EQ(b->Connect("dev-b").returnCode, 0);
  EXPECT_FALSE(stillOpen(flood.Fd(0)));
  EXPECT_FALSE(stillOpen(flood.Fd(1)));
  EXPECT_TRUE(logs.appender().WaitFor("MQTT connection closed to make room: the server is at its limit of connections."));

  // Two devices: a third connection is closed at once.
  auto third = ::fg::testing::DialLoopback(f.Port());
  EXPECT_TRUE(closedByServer(third));
  EXPECT_TRUE(logs.appender().WaitFor("MQTT connection refused: the server is at its limit of connections."));
  ASSERT_TRUE(f.WaitRegistered("dev-b"));
  expectDelivered(*a, *b, "served at the limit");
}

// Descriptors for both ends of n connections and the server's own, or false.
bool roomForConnections(int n) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= static_cast<rlim_t>(n) + kDefaultMaxConnections + 256;
}

// Thousands of connections that never connect, opened at once and held: the server keeps room
// for only so many of them, and a device that comes during the flood is served, as are the
// devices connected before it.
TEST(DeviceServerCaps, ServesANewDeviceDuringAFloodOfConnectionsThatNeverConnect) {
  constexpr int kFlood = 3000;
  if (!roomForConnections(kFlood)) GTEST_SKIP() << "too few descriptors for the flood";
  for (FloodKind kind : {FloodKind::PlainTcp, FloodKind::StalledTls}) {
    SCOPED_TRACE(FloodName(kind));
    ServerFixture f;
    f.Certs()["dev-new"] = f.Certs()["dev-a"];
    // Only the caps close the flood's connections, however long the flood takes to open: none
    // reaches its time-out first, nor does the newcomer beside it.
    ListenConfig l;
    l.ConnectTimeout = std::chrono::minutes(10);
    f.Start(l);
    auto a = f.Client("dev-a");
    auto b = f.Client("dev-b");
    ASSERT_EQ(a->Connect("dev-a").returnCode, 0);
    ASSERT_EQ(b->Connect("dev-b").returnCode, 0);
    ASSERT_TRUE(f.WaitRegistered("dev-b"));

    Flood flood(f.Port(), kind, kFlood);
    // Beside the flood's thousands of handshakes on a loaded machine the newcomer may wait long;
    // only whether it is served counts.
    constexpr std::chrono::seconds kNewcomerWait(120);
    RawClient newcomer(f.Port(), f.Device("dev-a").cert, f.Device("dev-a").key, TLS1_2_VERSION, kNewcomerWait);
    ASSERT_EQ(newcomer.Connect("dev-new").returnCode, 0);
    // All but the room the server keeps were closed; the device took the place of one more.
    EXPECT_EQ(flood.Ended(), kFlood - kDefaultMaxPendingConnections + 1);
    expectDelivered(*a, *b, std::string("during a flood of ") + FloodName(kind));
  }
}

// The first bytes of a packet that a peer not yet connected may not send, or not at that
// size: each closes the connection there, without the rest being waited for.
TEST(DeviceServerCaps, ReadsNothingButABoundedConnectBeforeOneIsAccepted) {
  ServerFixture f;
  f.Start();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"PUBLISH before CONNECT", "\x30" + RemainingLength(100000)},
      {"PUBLISH before CONNECT, too large to be kept", "\x30" + RemainingLength(300000)},
      {"SUBSCRIBE before CONNECT", "\x82" + RemainingLength(60000)},
      {"CONNECT claiming 136,000 bytes", "\x10" + RemainingLength(136000)},
      {"CONNECT one byte above the cap", "\x10" + RemainingLength(kDefaultMaxConnectLength + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(f.Port(), f.Device("dev-a").cert, f.Device("dev-a").key);
    ASSERT_TRUE(cl.HandshakeOk());
    ASSERT_TRUE(cl.Write(c.bytes));
    EXPECT_TRUE(cl.Closed());
  }

  // A CONNECT with room to spare under the cap (a long password, which the server ignores) is
  // answered as ever.
  fg::mqtt::Connect big;
  big.clientId = "dev-a";
  big.username = "device";
  big.password = std::string(kDefaultMaxConnectLength - 64, 'p');
  RawClient cl(f.Port(), f.Device("dev-a").cert, f.Device("dev-a").key);
  ASSERT_TRUE(cl.Send(big));
  auto p = cl.Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Connack>(*p));
  EXPECT_EQ(std::get<fg::mqtt::Connack>(*p).returnCode, 0);
}

// The most records of one kind (the message before its fields) in one window of the server's
// limiters, the windows taken from the records' own times as a limiter takes them: each opens at
// the first record after the last one ran out. A slow run spans more windows, each judged alone.
std::pair<std::string, size_t> mostInOneWindow(const std::vector<logging::LogRecordT>& records) {
  constexpr int64_t kWindowMs = 10'000;
  std::map<std::string, std::vector<int64_t>> times;
  for (const auto& r : records) times[r.Message.substr(0, r.Message.find('\t'))].push_back(r.Timestamp);
  std::pair<std::string, size_t> most;
  for (auto& [message, t] : times) {
    std::sort(t.begin(), t.end());
    for (size_t open = 0, end = 0; open < t.size(); open = end) {
      while (end < t.size() && t[end] < t[open] + kWindowMs) ++end;
      if (end - open > most.second) most = {message, end - open};
    }
  }
  return most;
}

TEST(DeviceServerCaps, LimitsTheLinesThatPeersNotYetConnectedCanRepeat) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  f.Start();
  constexpr int kTries = 60;
  for (int i = 0; i < kTries; ++i) {
    RawClient anon(f.Port(), "", "");  // no client certificate: the handshake fails
    ASSERT_FALSE(anon.HandshakeOk());
  }
  // The server has handled them all once a device gets through after them.
  auto a = f.Client("dev-a");
  ASSERT_EQ(a->Connect("dev-a").returnCode, 0);
  std::vector<logging::LogRecordT> lines;
  for (auto& r : logs.appender().Records())
    if (r.Message.find("MQTT connection error: unable to perform tls handshake.") != std::string::npos)
      lines.push_back(std::move(r));
  // Ten a window of ten seconds, however long the run takes; one more for a record timed a moment
  // after its limiter's clock.
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(mostInOneWindow(lines).second, 11u);
}

// A listed device can break the protocol at will and reconnect to do it again: each breach
// closes its connection, and what it logs (the breach, the connection coming and going) is
// limited as a stranger's lines are.
TEST(DeviceServerCaps, LimitsTheLinesThatAListedDeviceCanRepeatAfterItsConnect) {
  fg::mqtt::Publish qos1;
  qos1.qos = 1;
  qos1.packetId = 3;
  qos1.topic = "t";
  fg::mqtt::Publish qos2 = qos1;
  qos2.qos = 2;
  fg::mqtt::Connect again;
  again.protocolName = "MQTT";
  again.protocolLevel = 4;
  again.clientId = "dev-a";
  struct Breach {
    const char* name;
    std::string bytes;
    const char* line;
  };
  const Breach breaches[] = {
      {"PUBLISH with QoS 1", *fg::mqtt::Encode(qos1), "MQTT QoS Error: Ferngate does not support QoS 1."},
      {"PUBLISH with QoS 2", *fg::mqtt::Encode(qos2), "MQTT QoS Error: Ferngate does not support QoS 2."},
      {"a second CONNECT", *fg::mqtt::Encode(again), "MQTT protocol error: a second CONNECT on one connection."},
      {"PUBACK, which a server never takes", *fg::mqtt::Encode(fg::mqtt::Puback{4}),
       "Reader: unknown message type"},
      {"a packet of a reserved type", std::string("\xf0\x00", 2),
       "MQTT message decoding error: unable to decode received MQTT message."},
  };
  constexpr int kReconnects = 40;
  for (const auto& b : breaches) {
    SCOPED_TRACE(b.name);
    ::fg::testing::LogCapture logs("conn_manager");
    ServerFixture f;
    f.Start();
    for (int i = 0; i < kReconnects; ++i) {
      auto cl = f.Client("dev-a");
      ASSERT_EQ(cl->Connect("dev-a").returnCode, 0) << "connection " << i;
      ASSERT_TRUE(cl->Write(b.bytes));
      ASSERT_FALSE(cl->Read().has_value()) << "the breach closes the connection";
      // Gone from the registry before the next comes: the server does not order one
      // connection's registration after an older one's of the same device.
      ASSERT_TRUE(::fg::testing::WaitUntil([&] { return !f.registry->Has("dev-a"); }));
    }
    // The breach is said before its connection closes. Ten a window of ten seconds, for it and
    // every other line, however long the run takes; one more for a record timed a moment after
    // its limiter's clock.
    EXPECT_GE(logs.Count(b.line), 1u);
    std::vector<logging::LogRecordT> said;
    for (auto& r : logs.appender().Records())
      if (r.Message.find(b.line) != std::string::npos) said.push_back(std::move(r));
    EXPECT_LE(mostInOneWindow(said).second, 11u);
    const auto [line, n] = mostInOneWindow(logs.appender().Records());
    EXPECT_LE(n, 11u) << line;
  }
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory in quarantine
// A burst of peers, each holding a CONNECT it has not finished, all gone at once: the memory
// they made the server take goes back to the system.
TEST(DeviceServerCaps, GivesMemoryBackAfterABurstOfConnectionsHasGone) {
  constexpr int kBurst = 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kBurst + 256) GTEST_SKIP() << "too few descriptors for both ends of the burst";
  ServerFixture f;
  ListenConfig l;
  l.MaxConnections = l.MaxPendingConnections = kBurst + 16;
  l.MaxPendingPerAddress = 0;  // the whole burst comes from one address
  f.Start(l);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_use_certificate_chain_file(ctx.get(), f.Device("dev-a").cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), f.Device("dev-a").key.c_str(), SSL_FILETYPE_PEM);
  const std::string partial = "\x10" + RemainingLength(kDefaultMaxConnectLength) + std::string(12000, 'c');
  const long before = RssKiB();
  long peak = 0;
  {
    struct Peer {
      commons::UniqueFd fd;
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
    };
    std::vector<Peer> peers(kBurst);
    for (auto& p : peers) {
      p.fd = ::fg::testing::DialLoopback(f.Port());
      ::fg::testing::SetSocketTimeouts(p.fd.Get(), 5s);
      p.ssl.reset(SSL_new(ctx.get()));
      SSL_set_fd(p.ssl.get(), p.fd.Get());
      ASSERT_EQ(SSL_connect(p.ssl.get()), 1);
      ASSERT_EQ(SSL_write(p.ssl.get(), partial.data(), static_cast<int>(partial.size())),
                static_cast<int>(partial.size()));
    }
    // dev-b after them all: the server has read every partial CONNECT.
    auto b = f.Client("dev-b");
    ASSERT_EQ(b->Connect("dev-b").returnCode, 0);
    peak = RssKiB();
  }
  ctx.reset();
  // At least three quarters of what the burst took.
  EXPECT_TRUE(::fg::testing::WaitUntil([&] { return RssKiB() < before + (peak - before) / 4; }, 10s))
      << "RSS " << before << " KiB before the burst, " << peak << " KiB with it, " << RssKiB() << " KiB after";
}
#endif

}  // namespace
}  // namespace fg::components::connmanager::deviceserver
