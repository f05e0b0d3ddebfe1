// What the device server does not deliver: every message that a full queue, a device that is not
// there or a connection that closed keeps from its device is counted by reason, and the lines
// about them come at most once an interval per kind, with the count and the device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "components/connmanager/deviceserver/server_fixture.h"
#include "support/log_capture.h"

namespace fg::components::connmanager::deviceserver {
namespace {

using namespace std::chrono_literals;
using components::connmanager::deviceserver::testing::ServerFixture;
using components::connmanager::deviceserver::testing::RawClient;

constexpr std::string_view kConnectionFull = "MQTT client error: the client failed to submit message.";
constexpr std::string_view kDeviceQueueFull = "MQTT device message queue full: messages for the device were discarded.";

// The encoded records (message, then the fields) that carry the text.
std::vector<std::string> linesOf(const std::vector<logging::LogRecordT>& records, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (r.Message.find(text) != std::string::npos) out.push_back(r.Message);
  return out;
}

std::optional<uint64_t> uintField(const std::string& line, std::string_view key) {
  const std::string k = "\"" + std::string(key) + "\":";
  const auto at = line.find(k);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(line.substr(at + k.size()));
}

std::string textField(const std::string& line, std::string_view key) {
  const std::string k = "\"" + std::string(key) + "\":";
  auto at = line.find(k);
  if (at == std::string::npos) return {};
  at = line.find('"', at + k.size());
  if (at == std::string::npos) return {};
  return line.substr(at + 1, line.find('"', at + 1) - at - 1);
}

bool isPublishTo(const std::optional<fg::mqtt::Packet>& p, std::string_view topic) {
  return p && std::holds_alternative<fg::mqtt::Publish>(*p) && std::get<fg::mqtt::Publish>(*p).topic == topic;
}

// dev-b (the device that will not read) and dev-a connected and registered.
void connectBoth(ServerFixture& f, std::unique_ptr<RawClient>& a, std::unique_ptr<RawClient>& b) {
  b = f.Client("dev-b");
  ASSERT_EQ(b->Connect("dev-b").returnCode, 0);
  a = f.Client("dev-a");
  ASSERT_EQ(a->Connect("dev-a").returnCode, 0);
  ASSERT_TRUE(f.WaitRegistered("dev-a"));
  ASSERT_TRUE(f.WaitRegistered("dev-b"));
}

// dev-b connects and reads nothing while 50 MiB are sent to it: what its connection cannot hold
// is dropped and counted, and what it reads afterwards is exactly the rest.
TEST(DeviceServerDrops, CountsWhatADeviceThatDoesNotReadCannotTakeAndLogsTheCountOnceAnInterval) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  f.dropLogInterval = 1s;
  f.Start();
  std::unique_ptr<RawClient> a, b;
  ASSERT_NO_FATAL_FAILURE(connectBoth(f, a, b));

  // Far beyond the connection's 8 MiB queue and what the sockets between hold. Send waits for
  // room in the device message queue, so only the connection's queue can drop.
  constexpr uint32_t kSent = 800;
  const auto began = std::chrono::steady_clock::now();
  std::string payload(64 * 1024, 'f');
  for (uint32_t seq = 0; seq < kSent; ++seq) {
    std::memcpy(payload.data(), &seq, sizeof seq);
    ASSERT_TRUE(f.queue->Send({"dev-b", "to/dev-b/flood", payload}));
  }
  // The outbound loop keeps order: once dev-a has a message sent after the flood, every message
  // of the flood was queued for dev-b or dropped.
  ASSERT_TRUE(f.queue->Send({"dev-a", "to/dev-a/mark", "after the flood"}));
  ASSERT_TRUE(isPublishTo(a->Read(), "to/dev-a/mark"));
  const DropCounts d = f.server->Drops();
  ASSERT_GT(d.ConnectionQueueFull, 0u);
  EXPECT_EQ(d.Total(), d.ConnectionQueueFull) << "drops other than the full connection queue's";

  // dev-b now reads exactly what was not counted, in order, and then a message sent after them:
  // nothing else was on its way.
  const uint64_t expected = kSent - d.ConnectionQueueFull;
  int64_t last = -1;
  for (uint64_t i = 0; i < expected; ++i) {
    auto p = b->Read();
    ASSERT_TRUE(isPublishTo(p, "to/dev-b/flood")) << "message " << i << " of " << expected;
    uint32_t seq = 0;
    std::memcpy(&seq, std::get<fg::mqtt::Publish>(*p).payload.data(), sizeof seq);
    ASSERT_GT(static_cast<int64_t>(seq), last);
    last = seq;
  }
  ASSERT_TRUE(f.queue->Send({"dev-b", "to/dev-b/end", "end"}));
  EXPECT_TRUE(isPublishTo(b->Read(), "to/dev-b/end"));
  EXPECT_EQ(f.server->Drops(), d);

  // The first drop has its line at once, the rest of its interval one line when that ends; the
  // last line carries the count in all, and the lines' counts add up to it.
  std::vector<std::string> lines;
  ASSERT_TRUE(logs.appender().WaitUntil(
      [&](const std::vector<logging::LogRecordT>& records) {
        lines = linesOf(records, kConnectionFull);
        return !lines.empty() && uintField(lines.back(), "total") == d.ConnectionQueueFull;
      },
      10s))
      << "no line with the count " << d.ConnectionQueueFull;
  const auto elapsed = std::chrono::steady_clock::now() - began;
  uint64_t sum = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(textField(l, "clientId"), "dev-b") << l;
    sum += uintField(l, "dropped").value_or(0);
  }
  EXPECT_EQ(sum, d.ConnectionQueueFull);
  EXPECT_LE(lines.size(), 2 + static_cast<size_t>(elapsed / f.dropLogInterval));
  EXPECT_LT(lines.size(), d.ConnectionQueueFull);
}

// The queue the translator fills: with nothing taking messages off it (the server not started
// yet), what finds it full is dropped and counted for its device at once; the server names the
// devices once it runs. The hundred queued for devices that are not connected go then too,
// counted without a line.
TEST(DeviceServerDrops, CountsWhatTheDeviceMessageQueueCannotHoldAndNamesEachDevice) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  f.dropLogInterval = 200ms;
  f.Build();
  for (size_t i = 0; i < kDeviceMessageQueueCapacity; ++i)
    ASSERT_TRUE(f.queue->TrySend({"dev-b", "to/dev-b/fill", "fill"}));
  struct Case {
    const char* device;
    uint64_t dropped;
  };
  const Case cases[] = {{"dev-b", 5}, {"dev-a", 2}};
  for (const auto& c : cases)
    for (uint64_t i = 0; i < c.dropped; ++i) EXPECT_FALSE(f.queue->TrySend({c.device, "to/x/y", "over"}));
  EXPECT_EQ(f.queue->Dropped(), 7u);
  EXPECT_EQ(f.server->Drops().DeviceQueueFull, 7u);

  f.server->Start();
  ASSERT_TRUE(::fg::testing::WaitUntil([&] { return f.server->Drops().NotConnected == kDeviceMessageQueueCapacity; }));
  // One line at once for the first device the server looks at, the other's when the interval
  // ends: each names its device and count.
  std::vector<std::string> lines;
  ASSERT_TRUE(logs.appender().WaitUntil([&](const std::vector<logging::LogRecordT>& records) {
    lines = linesOf(records, kDeviceQueueFull);
    return lines.size() >= 2;
  }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(textField(lines[0], "clientId"), "dev-a");
  EXPECT_EQ(uintField(lines[0], "dropped"), 2u);
  EXPECT_EQ(textField(lines[1], "clientId"), "dev-b");
  EXPECT_EQ(uintField(lines[1], "dropped"), 5u);
  EXPECT_EQ(uintField(lines[1], "total"), 7u);
  const DropCounts d = f.server->Drops();
  EXPECT_EQ(d.QueueFull(), 7u);
  EXPECT_EQ(d.Total(), 7u + kDeviceMessageQueueCapacity);
  EXPECT_EQ(linesOf(logs.appender().Records(), "\"droppedAll\":").size(), 2u) << "a line for the hundred not connected";
}

// A device that reads nothing and then goes: what was still queued for it is counted as left
// behind by a closed connection, without a line.
TEST(DeviceServerDrops, CountsWhatAClosedConnectionLeftQueued) {
  ::fg::testing::LogCapture logs("conn_manager");
  ServerFixture f;
  f.Start();
  std::unique_ptr<RawClient> a, b;
  ASSERT_NO_FATAL_FAILURE(connectBoth(f, a, b));
  const std::string payload(64 * 1024, 'q');
  // Until the connection's queue is full: from then on it holds what it has.
  for (int i = 0; i < 1000 && f.server->Drops().ConnectionQueueFull == 0; ++i)
    ASSERT_TRUE(f.queue->Send({"dev-b", "to/dev-b/q", payload}));
  ASSERT_GT(f.server->Drops().ConnectionQueueFull, 0u);
  // Every message for dev-b has been handled once dev-a has one sent after them.
  ASSERT_TRUE(f.queue->Send({"dev-a", "to/dev-a/mark", "mark"}));
  ASSERT_TRUE(isPublishTo(a->Read(), "to/dev-a/mark"));
  b.reset();
  ASSERT_TRUE(::fg::testing::WaitUntil([&] { return !f.registry->Has("dev-b"); }));
  const DropCounts d = f.server->Drops();
  EXPECT_GT(d.ConnectionClosed, 0u);
  EXPECT_EQ(d.NotConnected, 0u);
  for (const auto& l : linesOf(logs.appender().Records(), "\"droppedAll\":"))
    EXPECT_NE(l.find(kConnectionFull), std::string::npos) << "a line for what the closed connection left: " << l;
}

}  // namespace
}  // namespace fg::components::connmanager::deviceserver
