// A device that connects again at once: its connections register off the loop, each on its own
// strand, so the newer connection's registration may run before the older one's, and a
// connection the device has just closed may still be on its way to registering. The tests hold
// one connection's steps back through the server's registration seam to make such an order
// happen every time.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "components/connmanager/deviceserver/server_fixture.h"
#include "mqtt/packet.h"
#include "support/log_capture.h"

namespace fg::components::connmanager::deviceserver {
namespace {

using namespace std::chrono_literals;
using components::connmanager::deviceserver::testing::RawClient;
using components::connmanager::deviceserver::testing::ServerFixture;
using Kind = RegistrationStep::Kind;

// The registration seam: holds every step of the connections it is told to (named by their
// peers) until released, and records which steps have arrived and which have run.
class StepGate {
 public:
  void Hold(std::string peer) {
    std::lock_guard lk(mu_);
    held_.insert(std::move(peer));
  }
  void Release(const std::string& peer) {
    std::lock_guard lk(mu_);
    held_.erase(peer);
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_.clear();
    cv_.notify_all();
  }
  // Forgets the steps seen so far (none may be under way).
  void Forget() {
    std::lock_guard lk(mu_);
    arrived_.clear();
    done_.clear();
  }
  decltype(ServerDeps::RunRegistration) Seam() {
    return [this](const RegistrationStep& step, const std::function<void()>& run) {
      const Key key{std::string(step.Peer), step.kind};
      {
        std::unique_lock lk(mu_);
        ++arrived_[key];
        cv_.notify_all();
        // Bounded: a test that fails while holding a step still ends.
        (void)cv_.wait_for(lk, 20s, [&] { return held_.count(key.first) == 0; });
      }
      run();
      std::lock_guard lk(mu_);
      ++done_[key];
      cv_.notify_all();
    };
  }
  bool WaitArrived(const std::string& peer, Kind kind) { return waitFor(arrived_, {peer, kind}); }
  bool WaitDone(const std::string& peer, Kind kind) { return waitFor(done_, {peer, kind}); }
  bool Done(const std::string& peer, Kind kind) {
    std::lock_guard lk(mu_);
    return done_.count({peer, kind}) != 0;
  }

 private:
  using Key = std::pair<std::string, Kind>;
  bool waitFor(const std::map<Key, int>& counts, const Key& key) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return counts.count(key) != 0; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::map<Key, int> arrived_, done_;
};

uint16_t localPort(const RawClient& c) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// The server names a connection "address:port" of its peer.
std::string peerOf(const RawClient& c) { return "127.0.0.1:" + std::to_string(localPort(c)); }

// Whether the kernel still has the server's end of the connection from the client's port
// established: it leaves that state once the client's close (an orderly one or a reset) has
// reached it, whether or not the server has read that far.
bool serverEndEstablished(uint16_t serverPort, uint16_t clientPort) {
  constexpr int kEstablished = 1;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto port = [](const std::string& endpoint) {
        return static_cast<uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1), nullptr, 16));
      };
      if (port(local) == serverPort && port(remote) == clientPort)
        return std::stoi(state, nullptr, 16) == kEstablished;
    }
  }
  return false;
}

// A connection of dev-a whose CONNECT was answered with its CONNACK.
struct DeviceConn {
  std::unique_ptr<RawClient> client;
  std::string peer;
};

// A server whose registration steps go through the gate. The gate outlives the server, whose
// end still runs the removals of its connections; a failed test lets its held steps go before
// the server ends.
struct Reconnecting {
  Reconnecting() {
    f.runRegistration = gate.Seam();
    f.Start();
  }
  ~Reconnecting() { gate.Release(); }

  // dev-a connects, its registration held back until the gate is released.
  void ConnectHeld(DeviceConn& c) {
    c.client = f.Client("dev-a");
    ASSERT_TRUE(c.client->HandshakeOk());
    c.peer = peerOf(*c.client);
    gate.Hold(c.peer);
    ASSERT_EQ(c.client->Connect("dev-a").returnCode, 0);
    ASSERT_TRUE(gate.WaitArrived(c.peer, Kind::Add));
  }
  // A new round with nothing under way: two connections of dev-a with their handshakes done,
  // and a's CONNECT sent without waiting for its answer.
  void OpenTwoAndSendTheFirstConnect(DeviceConn& a, DeviceConn& b) {
    gate.Forget();
    for (DeviceConn* c : {&a, &b}) {
      c->client = f.Client("dev-a");
      ASSERT_TRUE(c->client->HandshakeOk());
      c->peer = peerOf(*c->client);
    }
    ASSERT_TRUE(a.client->SendConnect("dev-a"));
  }
  // dev-a connects again, and its registration has run.
  void ConnectAgain(DeviceConn& c) {
    c.client = f.Client("dev-a");
    ASSERT_EQ(c.client->Connect("dev-a").returnCode, 0);  // its CONNACK is written
    c.peer = peerOf(*c.client);
    ASSERT_TRUE(gate.WaitDone(c.peer, Kind::Add));
  }

  StepGate gate;
  ServerFixture f;
};

// The connection is dev-a's registered one: it answers PINGREQ and gets what another device
// sends to dev-a through the translator.
void expectServedAsTheDevice(ServerFixture& f, RawClient& c) {
  EXPECT_TRUE(f.registry->Has("dev-a"));
  ASSERT_TRUE(c.Send(fg::mqtt::Pingreq{}));
  auto p = c.Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Pingresp>(*p));
  auto sender = f.Client("dev-b");
  ASSERT_EQ(sender->Connect("dev-b").returnCode, 0);
  fg::mqtt::Publish m;
  m.topic = "to/dev-a/x";
  m.payload = "for the newest";
  ASSERT_TRUE(sender->Send(m));
  p = c.Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Publish>(*p));
  EXPECT_EQ(std::get<fg::mqtt::Publish>(*p).payload, "for the newest");
}

// How the device ends a connection: an orderly close (FIN), or a reset (SO_LINGER 0).
enum class Closing { Fin, Reset };

void closeClient(std::unique_ptr<RawClient>& c, Closing how) {
  if (how == Closing::Reset) {
    linger l{1, 0};
    ASSERT_EQ(::setsockopt(c->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  }
  c.reset();
}

bool cleanedUp(const ::fg::testing::LogCapture& logs, const std::string& peer) {
  for (const auto& m : logs.appender().Messages())
    if (m.rfind("Closed and cleaned up connection.", 0) == 0 && m.find(peer) != std::string::npos) return true;
  return false;
}

// The older connection's registration runs after the newer one's: it ends the older connection
// and leaves the newer one's registration, also where the newer one has come and gone meanwhile
// (registrations take effect in the order of their CONNECTs).
TEST(DeviceServerReconnect, AnOlderConnectionsLateRegistrationEndsItAndNeverTheNewerOne) {
  for (const bool newerGone : {false, true}) {
    SCOPED_TRACE(newerGone ? "the newer connection has gone" : "the newer connection stays");
    Reconnecting x;
    DeviceConn a, b;
    ASSERT_NO_FATAL_FAILURE(x.ConnectHeld(a));
    ASSERT_NO_FATAL_FAILURE(x.ConnectAgain(b));
    if (newerGone) {
      b.client.reset();
      ASSERT_TRUE(x.gate.WaitDone(b.peer, Kind::Remove));
      EXPECT_FALSE(x.f.registry->Has("dev-a"));
    }
    x.gate.Release();
    ASSERT_TRUE(x.gate.WaitDone(a.peer, Kind::Add));

    EXPECT_TRUE(a.client->Closed());
    EXPECT_EQ(x.f.registry->adds.load(), 1);  // the older one never registered after the newer
    if (newerGone) {
      EXPECT_FALSE(x.f.registry->Has("dev-a"));
    } else {
      expectServedAsTheDevice(x.f, *b.client);
    }
  }
}

TEST(DeviceServerReconnect, AnOlderConnectionClosedJustBeforeTheNewerConnectLeavesTheNewerRegistered) {
  ::fg::testing::LogCapture logs("conn_manager");
  Reconnecting x;
  DeviceConn a, b;
  ASSERT_NO_FATAL_FAILURE(x.ConnectHeld(a));
  // The client closes it, and the server has cleaned it up: its removal waits behind its
  // registration.
  a.client.reset();
  ASSERT_TRUE(::fg::testing::WaitUntil([&] { return cleanedUp(logs, a.peer); }));
  ASSERT_NO_FATAL_FAILURE(x.ConnectAgain(b));
  x.gate.Release();
  ASSERT_TRUE(x.gate.WaitDone(a.peer, Kind::Remove));

  expectServedAsTheDevice(x.f, *b.client);
}

// A device that closes a connection and connects again at once: the closed connection's CONNECT
// may be numbered after the new one's (the loop takes them in whatever order it finds them), and
// its registration may run before or after the new one's, with its end read by the loop by then
// or not yet. In every order it never registers and the new connection stays the device's.
TEST(DeviceServerReconnect, AConnectionClosedBeforeItRegistersNeverEndsTheDevicesOpenConnection) {
  struct Case {
    const char* name;
    Closing how;
    bool endRead;        // the loop has read the closed connection's end before its registration
    bool closedFirst;    // the closed connection's registration runs before the open one's
  };
  const Case cases[] = {
      {"FIN, end read, registering after the open one", Closing::Fin, true, false},
      {"FIN, end read, registering first", Closing::Fin, true, true},
      {"FIN, end not read, registering after the open one", Closing::Fin, false, false},
      {"FIN, end not read, registering first", Closing::Fin, false, true},
      {"reset, end read, registering after the open one", Closing::Reset, true, false},
      {"reset, end read, registering first", Closing::Reset, true, true},
      {"reset, end not read, registering after the open one", Closing::Reset, false, false},
      {"reset, end not read, registering first", Closing::Reset, false, true},
  };
  Reconnecting x;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A server of its own: the last one ends first, with every step let go.
    x.gate.Release();
    x.f.server.reset();
    x.gate.Forget();
    ::fg::testing::LogCapture logs("conn_manager");
    x.f.Start();
    // The connection that stays (b) sends its CONNECT first; the one the device closes (a) sends
    // its own after, so that its number is the higher.
    DeviceConn a, b;
    if (tc.closedFirst) {
      ASSERT_NO_FATAL_FAILURE(x.ConnectHeld(b));
    } else {
      ASSERT_NO_FATAL_FAILURE(x.ConnectAgain(b));
    }
    ASSERT_NO_FATAL_FAILURE(x.ConnectHeld(a));
    const uint16_t aPort = localPort(*a.client);
    if (!tc.endRead) {
      // Calls queued behind its held registration pause its reading before the end of its
      // stream: the loop cannot see it close.
      fg::mqtt::Publish m;
      m.topic = "from/dev-a";
      m.payload = "queued";
      std::string bytes;
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(fg::mqtt::EncodeTo(m, bytes));
      ASSERT_TRUE(a.client->Write(bytes));
      // All of it has reached the server's end: a reset does not take any of it back.
      ASSERT_TRUE(::fg::testing::WaitUntil([&] {
        int unacked = -1;
        return ::ioctl(a.client->Fd(), SIOCOUTQ, &unacked) == 0 && unacked == 0;
      }));
    }
    ASSERT_NO_FATAL_FAILURE(closeClient(a.client, tc.how));
    ASSERT_TRUE(::fg::testing::WaitUntil([&] { return !serverEndEstablished(x.f.Port(), aPort); }));
    if (tc.endRead) {
      ASSERT_TRUE(::fg::testing::WaitUntil([&] { return cleanedUp(logs, a.peer); }));
    } else {
      EXPECT_FALSE(cleanedUp(logs, a.peer));
    }

    x.gate.Release(a.peer);
    ASSERT_TRUE(x.gate.WaitDone(a.peer, Kind::Add));
    if (tc.closedFirst) {
      x.gate.Release(b.peer);
      ASSERT_TRUE(x.gate.WaitDone(b.peer, Kind::Add));
    }
    // The closed connection has gone with its removal, which leaves the open one's registration.
    ASSERT_TRUE(x.gate.WaitDone(a.peer, Kind::Remove));

    EXPECT_EQ(x.f.registry->adds.load(), 1);  // the open connection's only
    ASSERT_NO_FATAL_FAILURE(expectServedAsTheDevice(x.f, *b.client));
  }
}

// The same as the device does it, with nothing held: A's CONNECT, A closed at once, then B's
// CONNECT on a connection whose handshake was done before, round after round.
TEST(DeviceServerReconnect, ADeviceThatClosesAndReconnectsAtOnceKeepsItsNewConnection) {
  constexpr int kRounds = 30;
  Reconnecting x;  // observes the steps, holds none
  for (const Closing how : {Closing::Fin, Closing::Reset}) {
    SCOPED_TRACE(how == Closing::Fin ? "FIN" : "reset");
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      DeviceConn a, b;
      ASSERT_NO_FATAL_FAILURE(x.OpenTwoAndSendTheFirstConnect(a, b));
      ASSERT_NO_FATAL_FAILURE(closeClient(a.client, how));
      ASSERT_EQ(b.client->Connect("dev-a").returnCode, 0);
      // Both registration steps of the closed connection have run: whatever it did is done.
      ASSERT_TRUE(x.gate.WaitDone(b.peer, Kind::Add));
      ASSERT_TRUE(x.gate.WaitDone(a.peer, Kind::Remove));

      ASSERT_NO_FATAL_FAILURE(expectServedAsTheDevice(x.f, *b.client));
      b.client.reset();
      ASSERT_TRUE(x.gate.WaitDone(b.peer, Kind::Remove));
    }
  }
}

// Two connections of one device, both kept open, their CONNECTs sent back to back: whichever the
// server numbers last stays the device's, the other is closed, never both nor neither.
TEST(DeviceServerReconnect, TwoConnectionsKeptOpenAndSentBackToBackLeaveExactlyOne) {
  constexpr int kRounds = 10;
  Reconnecting x;  // observes the steps, holds none
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DeviceConn a, b;
    ASSERT_NO_FATAL_FAILURE(x.OpenTwoAndSendTheFirstConnect(a, b));
    ASSERT_TRUE(b.client->SendConnect("dev-a"));
    ASSERT_TRUE(x.gate.WaitDone(a.peer, Kind::Add));
    ASSERT_TRUE(x.gate.WaitDone(b.peer, Kind::Add));
    // The one that lost has been closed and has gone.
    bool aLost = false, bLost = false;
    ASSERT_TRUE(::fg::testing::WaitUntil([&] {
      aLost = x.gate.Done(a.peer, Kind::Remove);
      bLost = x.gate.Done(b.peer, Kind::Remove);
      return aLost || bLost;
    }));
    ASSERT_NE(aLost, bLost);
    DeviceConn& kept = aLost ? b : a;
    DeviceConn& lost = aLost ? a : b;
    // At most its CONNACK (it may be cut off by the close), then the end.
    auto p = lost.client->Read();
    if (p) {
      EXPECT_TRUE(std::holds_alternative<fg::mqtt::Connack>(*p));
    }
    EXPECT_TRUE(lost.client->Closed());
    p = kept.client->Read();
    ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Connack>(*p));
    ASSERT_NO_FATAL_FAILURE(expectServedAsTheDevice(x.f, *kept.client));
    EXPECT_FALSE(x.gate.Done(kept.peer, Kind::Remove));

    kept.client.reset();
    ASSERT_TRUE(x.gate.WaitDone(kept.peer, Kind::Remove));
  }
}

}  // namespace
}  // namespace fg::components::connmanager::deviceserver
