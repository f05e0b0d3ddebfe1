// The codec against a real peer: the mosquitto broker on a loopback port, spoken to over a
// plain TCP socket, with the broker's own clients publishing and subscribing beside us.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "commons/fd.h"
#include "mqtt/decoder.h"
#include "mqtt/packet.h"
#include "support/child_program.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One MQTT connection over a blocking socket whose reads give up after a short while, so
// that every wait below has its deadline.
class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(fg::testing::DialLoopback(port)) {
    if (fd_.Valid()) fg::testing::SetSocketTimeouts(fd_.Get(), 200ms);
  }
  bool Valid() const { return fd_.Valid(); }

  void Send(const Packet& p) {
    auto bytes = Encode(p);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    SendRaw(*bytes);
  }
  void SendRaw(std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = ::send(fd_.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send";
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next packet, or nothing once the peer closed or the deadline passed.
  std::optional<Packet> Next(std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      while (!pending_.empty()) {
        std::string_view in = pending_;
        auto r = decoder_.Feed(in);
        pending_.erase(0, pending_.size() - in.size());
        if (!r) {
          ADD_FAILURE() << "decode: " << r.error().Message();
          return std::nullopt;
        }
        if (*r) return std::move(**r);
      }
      if (closed_ || Clock::now() > deadline) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n == 0) closed_ = true;
      if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
  }

  template <class T>
  T Expect(std::chrono::milliseconds limit = 10s) {
    auto p = Next(limit);
    if (!p) {
      ADD_FAILURE() << "no packet";
      return T{};
    }
    if (!std::holds_alternative<T>(*p)) {
      ADD_FAILURE() << "got " << PacketName(*p);
      return T{};
    }
    return std::get<T>(*p);
  }

  bool Closed() const { return closed_; }

 private:
  commons::UniqueFd fd_;
  Decoder decoder_{1 << 20};
  std::string pending_;
  bool closed_ = false;
};

TEST(MqttBroker, ConnectsSubscribesPublishesAndPingsWithMosquitto) {
  fg::testing::TempDir dir("fg-mqtt");
  uint16_t port = fg::testing::FreePort();
  std::string conf = dir / "mosquitto.conf";
  {
    std::ofstream f(conf);
    f << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stdout\n";
  }
  fg::testing::ChildProgram broker({"mosquitto", "-c", conf});
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return fg::testing::Listening(port); }, 10s)) << broker.Output();
  const std::string portText = std::to_string(port);

  Connection c(port);
  ASSERT_TRUE(c.Valid());
  Connect hello;
  hello.clientId = "fg-codec-test";
  hello.keepAlive = 30;
  c.Send(hello);
  auto ack = c.Expect<Connack>();
  EXPECT_EQ(ack, (Connack{false, kConnectAccepted}));

  // A message from the broker's own publisher reaches our subscription.
  c.Send(Subscribe{1, {{"fg/in/#", 1}, {"fg/qos0", 0}}});
  EXPECT_EQ(c.Expect<Suback>(), (Suback{1, {1, 0}}));
  auto pub = fg::testing::RunProgram(
      {"mosquitto_pub", "-h", "127.0.0.1", "-p", portText, "-q", "1", "-t", "fg/in/a", "-m", "hello from the broker"},
      {}, 20s);
  ASSERT_EQ(pub.status, 0) << pub.out;
  auto in = c.Expect<Publish>();
  EXPECT_EQ(in.topic, "fg/in/a");
  EXPECT_EQ(in.payload, "hello from the broker");
  EXPECT_EQ(in.qos, 1);
  EXPECT_NE(in.packetId, 0);
  c.Send(Puback{in.packetId});

  // Our QoS 1 message reaches the broker's subscriber; the broker acknowledges it.
  // Line-buffered, so that its debug line shows the moment it is subscribed.
  fg::testing::ChildProgram sub(
      {"stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-p", portText, "-t", "fg/out", "-C", "1", "-q", "1"});
  ASSERT_TRUE(sub.WaitForOutput("received SUBACK", 10s)) << sub.Output();
  c.Send(Publish{false, 1, false, "fg/out", 7, "hello from ferngate"});
  EXPECT_EQ(c.Expect<Puback>(), Puback{7});
  ASSERT_EQ(sub.Wait(10s), 0) << sub.Output();
  EXPECT_NE(sub.Output().find("hello from ferngate"), std::string::npos) << sub.Output();

  // QoS 2 both ways: our message to ourselves through the broker (PUBREL with its flags).
  c.Send(Subscribe{2, {{"fg/loop", 2}}});
  EXPECT_EQ(c.Expect<Suback>(), (Suback{2, {2}}));
  c.Send(Publish{false, 2, true, "fg/loop", 9, std::string("\0\xFF binary", 9)});
  EXPECT_EQ(c.Expect<Pubrec>(), Pubrec{9});
  c.Send(Pubrel{9});
  // The broker's PUBCOMP and its delivery of the message to us come in either order.
  std::optional<Publish> looped;
  bool completed = false;
  while (!looped || !completed) {
    auto p = c.Next();
    ASSERT_TRUE(p) << "PUBCOMP and PUBLISH expected";
    if (auto* pc = std::get_if<Pubcomp>(&*p)) {
      EXPECT_EQ(*pc, Pubcomp{9});
      completed = true;
    } else if (auto* lp = std::get_if<Publish>(&*p)) {
      looped = *lp;
    } else {
      FAIL() << "unexpected " << PacketName(*p);
    }
  }
  EXPECT_EQ(looped->payload, std::string("\0\xFF binary", 9));
  EXPECT_EQ(looped->qos, 2);
  EXPECT_FALSE(looped->retain);  // a live delivery to a subscriber carries no retain flag
  c.Send(Pubrec{looped->packetId});
  EXPECT_EQ(c.Expect<Pubrel>(), Pubrel{looped->packetId});
  c.Send(Pubcomp{looped->packetId});

  c.Send(Unsubscribe{3, {"fg/in/#", "fg/loop"}});
  EXPECT_EQ(c.Expect<Unsuback>(), Unsuback{3});

  c.Send(Pingreq{});
  EXPECT_EQ(c.Expect<Pingresp>(), Pingresp{});

  // After DISCONNECT the broker closes the connection.
  c.Send(Disconnect{});
  EXPECT_FALSE(c.Next(5s));
  EXPECT_TRUE(c.Closed());
}

TEST(MqttBroker, MosquittoClosesOnAPacketWeRefuseToo) {
  // The broker and the decoder agree: a PUBREL without its 0b0010 flags ends the connection.
  fg::testing::TempDir dir("fg-mqtt");
  uint16_t port = fg::testing::FreePort();
  std::string conf = dir / "mosquitto.conf";
  {
    std::ofstream f(conf);
    f << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  }
  fg::testing::ChildProgram broker({"mosquitto", "-c", conf});
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return fg::testing::Listening(port); }, 10s)) << broker.Output();
  Connection c(port);
  ASSERT_TRUE(c.Valid());
  Connect hello;
  hello.clientId = "fg-bad";
  c.Send(hello);
  EXPECT_EQ(c.Expect<Connack>().returnCode, kConnectAccepted);
  const char bad[] = {0x60, 0x02, 0x00, 0x01};
  c.SendRaw(std::string_view(bad, sizeof bad));
  EXPECT_FALSE(c.Next(5s));
  EXPECT_TRUE(c.Closed());
  Decoder d;
  std::string_view in(bad, sizeof bad);
  EXPECT_FALSE(d.Feed(in));
}

}  // namespace
}  // namespace fg::mqtt
