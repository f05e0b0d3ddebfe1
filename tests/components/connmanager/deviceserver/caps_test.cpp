// What a peer not yet known can make the device server spend: connections beyond its caps are
// closed as they come, nothing but a CONNECT of bounded size is read before one is accepted, the
// log lines such peers can repeat at will are limited, and what a burst of them took goes back
// to the system once they have gone. Devices already connected are served throughout.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "components/connmanager/deviceserver/server_fixture.h"
#include "support/log_capture.h"

namespace fg::components::connmanager::deviceserver {
namespace {

using namespace std::chrono_literals;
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

TEST(DeviceServerCaps, ClosesConnectionsBeyondItsCapsAtOnceAndGoesOnServingDevices) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  ListenConfig l;
  l.MaxConnections = 4;
  l.MaxPendingConnections = 2;
  f.Start(l);
  const uint16_t port = f.Port();
  auto a = f.Client("dev-a");
  ASSERT_EQ(a->Connect("dev-a").returnCode, 0);

  // Two peers that say nothing fill the room for connections not yet connected.
  auto idle1 = ::fg::testing::DialLoopback(port);
  auto idle2 = ::fg::testing::DialLoopback(port);
  auto third = ::fg::testing::DialLoopback(port);
  EXPECT_TRUE(closedByServer(third));
  EXPECT_TRUE(logs.appender().WaitFor("MQTT connection refused: too many connections have not sent their CONNECT yet."));

  // Once one of them has gone, a device gets in.
  idle1.Reset();
  std::unique_ptr<RawClient> b;
  ASSERT_TRUE(::fg::testing::WaitUntil([&] {
    b = f.Client("dev-b");
    return b->HandshakeOk() && b->Connect("dev-b").returnCode == 0;
  }));
  ASSERT_TRUE(f.WaitRegistered("dev-b"));

  // dev-a, idle2, dev-b and one more make four: a fifth is closed.
  auto fourth = ::fg::testing::DialLoopback(port);
  auto fifth = ::fg::testing::DialLoopback(port);
  EXPECT_TRUE(closedByServer(fifth));
  EXPECT_TRUE(logs.appender().WaitFor("MQTT connection refused: the server is at its limit of connections."));
  expectDelivered(*a, *b, "served at the caps");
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
  size_t lines = 0;
  for (const auto& m : logs.appender().Messages())
    if (m.find("MQTT connection error: unable to perform tls handshake.") != std::string::npos) ++lines;
  // Ten a window of ten seconds; the test takes at most two.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 20u);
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
