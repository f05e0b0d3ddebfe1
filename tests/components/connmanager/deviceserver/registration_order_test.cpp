// A device that connects again at once: its connections register off the loop, each on its own
// strand, so the newer connection's registration may run before the older one's. The tests hold
// the older connection's steps back through the server's registration seam to make that order
// happen every time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "components/connmanager/deviceserver/server_fixture.h"
#include "support/log_capture.h"

namespace fg::components::connmanager::deviceserver {
namespace {

using namespace std::chrono_literals;
using components::connmanager::deviceserver::testing::RawClient;
using components::connmanager::deviceserver::testing::ServerFixture;
using Kind = RegistrationStep::Kind;

// The registration seam: holds every step of one connection (named by its peer) until released,
// and records which steps have arrived and which have run.
class StepGate {
 public:
  void Hold(std::string peer) {
    std::lock_guard lk(mu_);
    held_ = std::move(peer);
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_.clear();
    cv_.notify_all();
  }
  decltype(ServerDeps::RunRegistration) Seam() {
    return [this](const RegistrationStep& step, const std::function<void()>& run) {
      const Key key{std::string(step.Peer), step.kind};
      {
        std::unique_lock lk(mu_);
        ++arrived_[key];
        cv_.notify_all();
        // Bounded: a test that fails while holding a step still ends.
        (void)cv_.wait_for(lk, 20s, [&] { return held_ != key.first; });
      }
      run();
      std::lock_guard lk(mu_);
      ++done_[key];
      cv_.notify_all();
    };
  }
  bool WaitArrived(const std::string& peer, Kind kind) { return waitFor(arrived_, {peer, kind}); }
  bool WaitDone(const std::string& peer, Kind kind) { return waitFor(done_, {peer, kind}); }

 private:
  using Key = std::pair<std::string, Kind>;
  bool waitFor(const std::map<Key, int>& counts, const Key& key) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return counts.count(key) != 0; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  std::map<Key, int> arrived_, done_;
};

// The server names a connection "address:port" of its peer.
std::string peerOf(const RawClient& c) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&a), &n) != 0) return "";
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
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

// The connection is dev-a's registered one: it answers PINGREQ and gets dev-a's messages.
void expectServedAsTheDevice(ServerFixture& f, RawClient& c) {
  EXPECT_TRUE(f.registry->Has("dev-a"));
  ASSERT_TRUE(c.Send(fg::mqtt::Pingreq{}));
  auto p = c.Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Pingresp>(*p));
  ASSERT_TRUE(f.queue->Send({"dev-a", "to/dev-a/x", "for the newest"}));
  p = c.Read();
  ASSERT_TRUE(p && std::holds_alternative<fg::mqtt::Publish>(*p));
  EXPECT_EQ(std::get<fg::mqtt::Publish>(*p).payload, "for the newest");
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
  ASSERT_TRUE(::fg::testing::WaitUntil([&] {
    for (const auto& m : logs.appender().Messages())
      if (m.rfind("Closed and cleaned up connection.", 0) == 0 && m.find(a.peer) != std::string::npos) return true;
    return false;
  }));
  ASSERT_NO_FATAL_FAILURE(x.ConnectAgain(b));
  x.gate.Release();
  ASSERT_TRUE(x.gate.WaitDone(a.peer, Kind::Remove));

  expectServedAsTheDevice(x.f, *b.client);
}

}  // namespace
}  // namespace fg::components::connmanager::deviceserver
