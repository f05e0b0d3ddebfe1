// Hostile clients against the live server: random and mutated packets, truncated TLS records,
// slow and idle clients, oversize remaining lengths. Afterwards the server is up, the device
// that stayed connected all along is still served, and every hostile connection is gone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <random>
#include <thread>

#include "components/connmanager/deviceserver/server_fixture.h"

namespace fg::components::connmanager::deviceserver {
namespace {

using namespace std::chrono_literals;
using components::connmanager::deviceserver::testing::RawClient;
using components::connmanager::deviceserver::testing::RssKiB;
using components::connmanager::deviceserver::testing::ServerFixture;

size_t openFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string encoded(const fg::mqtt::Packet& p) { return *fg::mqtt::Encode(p); }

TEST(DeviceServerFuzz, HostileClientsLeaveTheServerUpAndOtherDevicesServed) {
  ServerFixture f;
  ListenConfig l;
  l.ConnectTimeout = 1s;
  f.Start(l);
  const uint16_t port = f.Port();
  auto witness = f.Client("dev-b");
  ASSERT_EQ(witness->Connect("dev-b").returnCode, 0);
  ASSERT_TRUE(f.WaitRegistered("dev-b"));

  const size_t fdsBefore = openFds();
  [[maybe_unused]] const long rssBefore = RssKiB();
  const auto& a = f.Device("dev-a");

  fg::mqtt::Connect connect;
  connect.clientId = "dev-a";
  const std::string valid = encoded(connect) + encoded(fg::mqtt::Publish{false, 0, false, "to/dev-b/x", 0, "p"}) +
                            encoded(fg::mqtt::Subscribe{1, {{"a/#", 0}}}) + encoded(fg::mqtt::Pingreq{});

  auto hostile = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 25; ++round) {
      switch (rng() % 7) {
        case 0: {  // random bytes after the handshake
          RawClient c(port, a.cert, a.key);
          c.Write(randomBytes(rng, 1 + rng() % 3000));
          break;
        }
        case 1: {  // a valid exchange with some bytes flipped
          std::string m = valid;
          for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) m[rng() % m.size()] ^= static_cast<char>(1 + rng() % 255);
          RawClient c(port, a.cert, a.key);
          c.Write(m);
          break;
        }
        case 2: {  // random bytes where a TLS handshake should be
          auto fd = ::fg::testing::DialLoopback(port);
          std::string junk = randomBytes(rng, 1 + rng() % 600);
          if (rng() % 2) junk.insert(0, std::string("\x16\x03\x01\x40\x00", 5));  // a record cut short
          (void)::send(fd.Get(), junk.data(), junk.size(), MSG_NOSIGNAL);
          break;
        }
        case 3: {  // a TLS record cut short after the handshake
          RawClient c(port, a.cert, a.key);
          std::string rec("\x17\x03\x03\x40\x00", 5);
          rec += randomBytes(rng, rng() % 200);
          (void)::send(c.Fd(), rec.data(), rec.size(), MSG_NOSIGNAL);
          break;
        }
        case 4: {  // an oversize remaining length: a PUBLISH is skipped, anything else closes
          RawClient c(port, a.cert, a.key);
          c.Write(encoded(connect));
          uint8_t first = (rng() % 2) ? 0x30 : 0x82;
          std::string m(1, static_cast<char>(first));
          m += components::connmanager::deviceserver::testing::RemainingLength(200000 + rng() % 268000000);
          m += randomBytes(rng, rng() % 20000);
          c.Write(m);
          break;
        }
        case 5: {  // slow: a CONNECT a byte at a time, then gone
          RawClient c(port, a.cert, a.key);
          std::string m = encoded(connect);
          for (char ch : m.substr(0, m.size() / 2)) {
            c.Write(std::string(1, ch));
            std::this_thread::sleep_for(5ms);
          }
          break;
        }
        case 6: {  // idle: connects and says nothing; the server drops it after the time limit
          auto fd = ::fg::testing::DialLoopback(port);
          ::fg::testing::SetSocketTimeouts(fd.Get(), 5s);
          char b;
          (void)::recv(fd.Get(), &b, 1, 0);
          break;
        }
      }
    }
  };
  std::vector<std::thread> ts;
  for (unsigned i = 0; i < 6; ++i) ts.emplace_back(hostile, 1000 + i);
  for (auto& t : ts) t.join();

  // Every hostile connection has gone; memory came back to about where it was.
  EXPECT_TRUE(::fg::testing::WaitUntil([&] { return openFds() <= fdsBefore; }, 10s))
      << openFds() << " descriptors open, " << fdsBefore << " before";
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory in quarantine
  EXPECT_LT(RssKiB() - rssBefore, 64 * 1024) << "RSS grew from " << rssBefore << " KiB to " << RssKiB() << " KiB";
#endif

  // The server still serves: a new device reaches the one that was there all along.
  auto sender = f.Client("dev-a");
  ASSERT_EQ(sender->Connect("dev-a").returnCode, 0);
  ASSERT_TRUE(sender->Send(fg::mqtt::Publish{false, 0, false, "to/dev-b/after", 0, "still here"}));
  // Messages the mutated exchanges routed to dev-b may come first.
  for (;;) {
    auto p = witness->Read();
    ASSERT_TRUE(p.has_value()) << "the witness device got nothing";
    if (auto* pub = std::get_if<fg::mqtt::Publish>(&*p); pub && pub->topic == "to/dev-b/after") {
      EXPECT_EQ(pub->payload, "still here");
      break;
    }
  }
}

}  // namespace
}  // namespace fg::components::connmanager::deviceserver
