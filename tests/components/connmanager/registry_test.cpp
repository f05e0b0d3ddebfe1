#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/connmanager/logger.h"
#include "components/connmanager/devicemanager.h"
#include "support/log_capture.h"

namespace fg::components::connmanager {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMqtt = components::connmanager::deviceserver::kProtocol;

// A connection's terminate queue: acknowledges each request from a task of its own, as a
// connection does once it has closed itself, or keeps it without ever acknowledging.
class FakeConnection final : public components::connmanager::deviceserver::TerminateQueue {
 public:
  explicit FakeConnection(bool acknowledges = true) : acknowledges_(acknowledges) {}
  ~FakeConnection() override {
    for (auto& t : tasks_) t.join();
  }
  void Send(components::connmanager::deviceserver::TerminateMessage m) override {
    std::lock_guard lk(mu_);
    ++requests_;
    if (acknowledges_) tasks_.emplace_back([r = m.R] { r->Close(); });
  }
  int requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  const bool acknowledges_;
  std::mutex mu_;
  int requests_ = 0;
  std::vector<std::thread> tasks_;
};

class RegistryTest : public testing::LoggingTest {};

TEST_F(RegistryTest, ANewConnectionOfARegisteredDeviceEndsTheOlderOneFirst) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  Registry reg;
  auto older = std::make_shared<FakeConnection>();
  reg.AddDevice("thing-a", kMqtt, older);
  auto newer = std::make_shared<FakeConnection>();
  reg.AddDevice("thing-a", kMqtt, newer);
  EXPECT_EQ(older->requests(), 1);
  EXPECT_EQ(newer->requests(), 0);
  auto found = reg.FindDevice("thing-a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->terminate, newer);
  EXPECT_FALSE(log.Contains("Disconnect receipt timed out."));
  EXPECT_TRUE(log.Contains("Done terminating device, proceeding with adding the device."));
}

TEST_F(RegistryTest, AnOlderConnectionThatNeverAcknowledgesDelaysTheNewOneByAboutASecond) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  Registry reg;
  reg.AddDevice("thing-a", kMqtt, std::make_shared<FakeConnection>(false));
  auto newer = std::make_shared<FakeConnection>();
  const auto start = std::chrono::steady_clock::now();
  reg.AddDevice("thing-a", kMqtt, newer);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(log.Contains("Disconnect receipt timed out."));
  auto found = reg.FindDevice("thing-a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->terminate, newer);
}

TEST_F(RegistryTest, RemovalHonoursTheProtocolAndTheDeviceIsThenNotFound) {
  CaptureLogger(connmanager::kDefaultLoggerName);
  Registry reg;
  TerminateQueue conn = std::make_shared<FakeConnection>();
  reg.AddDevice("thing-a", kMqtt, conn);
  reg.RemoveDevice("thing-a", "coap", conn);
  EXPECT_TRUE(reg.FindDevice("thing-a"));
  reg.RemoveDevice("thing-a", kMqtt, conn);
  EXPECT_FALSE(reg.FindDevice("thing-a"));
  reg.RemoveDevice("thing-a", kMqtt, conn);  // nothing left to remove
  EXPECT_FALSE(reg.FindDevice("never-added"));
}

// A connection's removal may run after a newer connection of its device has registered: it
// leaves the newer one's registration, whichever way the older one went.
TEST_F(RegistryTest, ALateRemovalOfAnOlderConnectionLeavesTheNewerOnesRegistration) {
  CaptureLogger(connmanager::kDefaultLoggerName);
  struct Case {
    const char* name;
    bool olderRegistered;  // the older connection's registration ran (and the newer ended it)
  };
  for (const Case c : {Case{"the older one was registered and replaced", true},
                       Case{"the older one never registered", false}}) {
    SCOPED_TRACE(c.name);
    Registry reg;
    auto older = std::make_shared<FakeConnection>();
    auto newer = std::make_shared<FakeConnection>();
    if (c.olderRegistered) reg.AddDevice("thing-a", kMqtt, older);
    reg.AddDevice("thing-a", kMqtt, newer);
    reg.RemoveDevice("thing-a", kMqtt, older);
    auto found = reg.FindDevice("thing-a");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->terminate, newer);
    EXPECT_EQ(newer->requests(), 0);
    // Its own removal still removes it.
    reg.RemoveDevice("thing-a", kMqtt, newer);
    EXPECT_FALSE(reg.FindDevice("thing-a"));
  }
}

TEST_F(RegistryTest, DisconnectAndRemoveEndsTheConnectionAndForgetsTheDevice) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  Registry reg;
  auto a = std::make_shared<FakeConnection>();
  auto b = std::make_shared<FakeConnection>();
  reg.AddDevice("thing-a", kMqtt, a);
  reg.AddDevice("thing-b", kMqtt, b);
  reg.DisconnectAndRemoveDevice("thing-a", kMqtt);
  reg.DisconnectAndRemoveDevice("not-there", kMqtt);
  EXPECT_EQ(a->requests(), 1);
  EXPECT_EQ(b->requests(), 0);
  EXPECT_FALSE(reg.FindDevice("thing-a"));
  EXPECT_TRUE(reg.FindDevice("thing-b"));
  EXPECT_FALSE(log.Contains("Disconnect receipt timed out."));
}

// A device reconnects at will, and two connections may claim one id: the registry's lines about
// them stay few, however often it happens.
TEST_F(RegistryTest, ADeviceThatKeepsReconnectingAddsAFewLinesOfEachKind) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  Registry reg;
  constexpr int kReconnects = 200;
  for (int i = 0; i < kReconnects; ++i) {
    TerminateQueue conn = std::make_shared<FakeConnection>();
    reg.AddDevice("thing-a", kMqtt, conn);  // ends the one before, if any
    if (i % 2) reg.RemoveDevice("thing-a", kMqtt, conn);
  }
  for (const char* line : {"Added a new device connection.", "Removed a device from the system.",
                           "Device is already connected.", "Done terminating device", "Connected devices:"})
    EXPECT_GE(log.Count(line), 1u) << line;
  // Ten a window of ten seconds; the test takes less than two.
  const auto [line, n] = log.appender().MostRepeated();
  EXPECT_LE(n, 20u) << line;
}

}  // namespace
}  // namespace fg::components::connmanager
