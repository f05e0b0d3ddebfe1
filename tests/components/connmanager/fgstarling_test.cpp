#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base64.h"
#include "components/connmanager/devicemanager.h"
#include "components/connmanager/logger.h"
#include "components/connmanager/msgtranslator.h"
#include "components/connmanager/work_handler.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "support/fake_context.h"
#include "support/served_component.h"

namespace fg::components::connmanager {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSelf = "zrn:zanth:lumo:::function:FGConnManager";

fg::testing::FakeContext FakeContext(ipcwire::CustomValues values) {
  return fg::testing::FakeContext(std::move(values), "zrn:zanth:lumo:::function:FGRouter", kSelf, "req-1");
}

struct Sent {
  std::string deviceId, subject, payload;
  bool operator==(const Sent&) const = default;
};

class FGStarlingTest : public testing::LoggingTest {
 protected:
  void SetUp() override { log_ = &CaptureLogger(connmanager::kDefaultLoggerName); }

  std::unique_ptr<FGStarling> handler(std::chrono::milliseconds interval = kCertCheckInterval) {
    return std::make_unique<FGStarling>(FGStarlingDeps{
        certPath, [this] { ++reloads; },
        [this](std::string_view d, std::string_view s, std::string_view p) -> Status {
          std::lock_guard lk(mu);
          sent.push_back({std::string(d), std::string(s), std::string(p)});
          if (sendFails) return Fail("Outbound channel full.");
          return Ok();
        },
        interval});
  }
  void writeCert(std::filesystem::file_time_type mtime) {
    std::ofstream(certPath) << "-----BEGIN CERTIFICATE-----\n";
    std::filesystem::last_write_time(certPath, mtime);
  }

  testing::TempDir dir{"fg-fgstarling"};
  std::string certPath = dir / "server.crt";
  std::atomic<int> reloads{0};
  std::mutex mu;
  std::vector<Sent> sent;
  bool sendFails = false;
  testing::LogCapture* log_ = nullptr;
};

TEST_F(FGStarlingTest, WorkItemsAreToldApartByTheirSubjectAndDeviceId) {
  auto h = handler();
  struct Case {
    const char* name;
    ipcwire::CustomValues custom;
    std::string error;  // empty: no error
    bool delivered;
  };
  const std::string noSubject = std::string("Invalid request error: ") + kSelf +
                                " received a message with an improper format. It requires a subject.";
  const std::string noDevice = std::string("Invalid request error: ") + kSelf +
                               " received a message with an improper format. It requires a device id.";
  const Case cases[] = {
      {"no values", {}, noSubject, false},
      {"a device id without subject", {{"deviceId", "lamp"}}, noSubject, false},
      {"an empty subject", {{"subject", ""}, {"deviceId", "lamp"}}, noSubject, false},
      {"a subject without device id", {{"subject", "t/1"}}, noDevice, false},
      {"a message for a device", {{"subject", "t/1"}, {"deviceId", "lamp"}, {"source", "cloud"}}, "", true},
      {"the reload notice", {{"subject", std::string(kReloadSubject)}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    auto out = h->Handle("{\"on\":1}", FakeContext(c.custom));
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, "");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), c.error);
    }
    if (c.delivered) {
      EXPECT_EQ(sent, (std::vector<Sent>{{"lamp", "t/1", "{\"on\":1}"}}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(FGStarlingTest, AFailedDeliveryIsTheWorkItemsError) {
  auto h = handler();
  sendFails = true;
  auto out = h->Handle("x", FakeContext({{"subject", "t/1"}, {"deviceId", "lamp"}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "Outbound channel full.");
}

// A connected device's terminate queue; nothing here ends a connection.
class KeptConnection final : public deviceserver::TerminateQueue {
 public:
  void Send(deviceserver::TerminateMessage m) override { m.R->Close(); }
};

// The handler as the component wires it: messages go through SendToFGAD to the queue of the
// device's protocol, for a device in the registry.
class DirectSendTest : public testing::LoggingTest {
 protected:
  void SetUp() override {
    log_ = &CaptureLogger(connmanager::kDefaultLoggerName);
    queue = std::make_shared<deviceserver::DeviceMessageQueue>(deviceserver::kDeviceMessageQueueCapacity);
    ASSERT_TRUE(protocols.RegisterProtocol(deviceserver::kProtocol, queue));
    devices.AddDevice("lamp", deviceserver::kProtocol, std::make_shared<KeptConnection>());
    handler = std::make_unique<FGStarling>(FGStarlingDeps{
        (dir / "absent.crt"), [] {},
        [this](std::string_view d, std::string_view s, std::string_view p) {
          return SendToFGAD(devices, protocols, d, s, p);
        }});
  }
  Result<std::string> send(const std::string& subject, const std::string& payload) {
    return handler->Handle(payload, FakeContext({{"subject", subject}, {"deviceId", "lamp"}}));
  }

  testing::TempDir dir{"fg-directsend"};
  connmanager::Registry devices;
  ProtocolRegistry protocols;
  DeviceMessageQueue queue;
  std::unique_ptr<FGStarling> handler;
  testing::LogCapture* log_ = nullptr;
};

// The bounds of a message a device publishes hold for one a function addresses to it: within
// them it is queued for the device as it came; beyond them it is refused, nothing is queued, and
// the invoker is told why.
TEST_F(DirectSendTest, AMessageForADeviceIsHeldToTheBoundsOfADevicesOwn) {
  const std::string opening =
      std::string("Invalid request error: ") + kSelf + " received a message with an improper format. ";
  struct Case {
    const char* name;
    std::string subject;
    size_t payloadBytes;
    std::string error;  // empty: delivered
  };
  const Case cases[] = {
      {"payload of 128 KiB", "t/1", 131072, ""},
      {"payload of 128 KiB and one byte", "t/1", 131073,
       "The message size exceeded the max allowed size of 131072 bytes."},
      {"payload of 1 MiB", "t/1", 1 << 20, "The message size exceeded the max allowed size of 131072 bytes."},
      {"subject of 256 bytes", std::string(256, 's'), 1, ""},
      {"subject of 257 bytes", std::string(257, 's'), 1, "The message subject exceeded max allowed size of 256 bytes."},
      {"subject of 600 bytes", std::string(600, 's'), 1, "The message subject exceeded max allowed size of 256 bytes."},
      {"7 slashes", "a/b/c/d/e/f/g/h", 1, ""},
      {"8 slashes", "a/b/c/d/e/f/g/h/i", 1, "The message subject contains more than 7 slashes."},
      {"12 slashes", "a/b/c/d/e/f/g/h/i/j/k/l/m", 1, "The message subject contains more than 7 slashes."},
      {"a system subject of 12 slashes", "$zanth/b/c/d/e/f/g/h/i/j/k/l/m", 1, ""},
      {"a system subject of 257 bytes", "$zanth/" + std::string(250, 's'), 1,
       "The message subject exceeded max allowed size of 256 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload(c.payloadBytes, 'p');
    auto out = send(c.subject, payload);
    auto queued = queue->TryRecv();
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, "");
      ASSERT_TRUE(queued);
      EXPECT_EQ(queued->TargetDeviceId, "lamp");
      EXPECT_EQ(queued->Subject, c.subject);
      EXPECT_EQ(queued->Payload, payload);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), opening + c.error);
      EXPECT_FALSE(queued);
    }
    EXPECT_FALSE(queue->TryRecv());
  }
  EXPECT_TRUE(log_->Contains("Message for device refused."));
}

// Any function may send refused messages and reload notices at will: a flood of each adds a few
// lines, not a line per work item.
TEST_F(DirectSendTest, AFloodOfRefusedMessagesOrReloadNoticesAddsAFewLines) {
  // A certificate path below a regular file cannot be looked at: every notice fails its check.
  testing::WriteFile(dir / "file", "x");
  FGStarling notices(FGStarlingDeps{(dir / "file") + "/server.crt", [] {},
                                    [](std::string_view, std::string_view, std::string_view) { return Ok(); }});
  const auto notice = FakeContext({{"subject", std::string(kReloadSubject)}});
  constexpr int kFlood = 300;
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_FALSE(send(std::string(300, 's'), "x"));
    ASSERT_TRUE(notices.Handle("", notice));
  }
  EXPECT_FALSE(queue->TryRecv());
  for (const char* line : {"Message for device refused.", "Certificate error: Unable to load certificate."}) {
    EXPECT_GE(log_->Count(line), 1u) << line;
  }
  // Ten a window of ten seconds; the test takes well under that.
  const auto [line, n] = log_->appender().MostRepeated();
  EXPECT_LE(n, 20u) << line;
}

// Served as the daemon serves it, on one busy core, a message far beyond a device's bound never
// lies whole in the gateway's memory nor crosses its socket: three of 30 MiB are each refused as
// above within the function's time-out while its peak grows by less than 8 MiB, and one within
// the bound still reaches the device.
TEST(DirectSendServed, AMessageBeyondTheBoundIsRefusedUnread) {
  fg::testing::ServedComponent served(kSelf, "zrn:zanth:lumo:eu-north-1:150987654321:function:sender:1",
                                      "DirectSendComponent.*", true);
  ASSERT_TRUE(served.Started()) << served.Output();
  const std::string context = commons::Base64Encode(R"({"custom":{"subject":"t/1","deviceId":"lamp"}})");
  const std::string body(size_t{30} << 20, 'p');
  const uint64_t startKb = served.ResetPeakKb();
  const uint64_t readBefore = served.BytesRead();
  for (int i = 0; i < 3; ++i) {
    auto r = served.Invoke(body, context);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_NE(r->FunctionError, "");
    EXPECT_NE(r->Payload.find("The message size exceeded the max allowed size of 131072 bytes."), std::string::npos)
        << r->Payload.substr(0, 300);
  }
  const uint64_t grownKb = served.PeakKb() - startKb;
  EXPECT_LT(grownKb, 8u * 1024) << "peak from " << startKb << " kB";
  EXPECT_LT(served.BytesRead() - readBefore, uint64_t{4} << 20);
  auto ok = served.Invoke(std::string(131072, 'q'), context);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->FunctionError, "") << ok->Payload.substr(0, 300);
  EXPECT_TRUE(served.WaitForOutput("sent 131072 bytes to lamp on t/1")) << served.Output().substr(0, 2000);
}

// The gateway's handler of the test above, in a fresh run of this program; it runs only there.
TEST(DirectSendComponent, Serves) {
  if (!fg::testing::InServedComponent()) GTEST_SKIP() << "run by AMessageBeyondTheBoundIsRefusedUnread";
  fg::testing::ServeAsComponent(std::make_shared<FGStarling>(FGStarlingDeps{
      "/nonexistent/server.crt", [] {}, [](std::string_view d, std::string_view s, std::string_view p) -> Status {
        std::printf("sent %zu bytes to %.*s on %.*s\n", p.size(), static_cast<int>(d.size()), d.data(),
                    static_cast<int>(s.size()), s.data());
        std::fflush(stdout);
        return Ok();
      }}));
}

TEST_F(FGStarlingTest, TheServerIsReloadedOnlyWhenTheCertificateFileIsNewer) {
  auto h = handler();
  const auto notice = FakeContext({{"subject", std::string(kReloadSubject)}});
  ASSERT_TRUE(h->Handle("", notice));  // no file yet
  EXPECT_EQ(reloads, 0);
  EXPECT_TRUE(log_->Contains("Certificate file does not exist."));

  const auto t0 = std::filesystem::file_time_type::clock::now() - 1h;
  writeCert(t0);
  ASSERT_TRUE(h->Handle("", notice));  // the first file counts as modified
  EXPECT_EQ(reloads, 1);
  ASSERT_TRUE(h->Handle("", notice));  // unchanged
  EXPECT_EQ(reloads, 1);
  writeCert(t0 - 1min);  // older than the one seen
  h->ReloadAfterCertUpdate();
  EXPECT_EQ(reloads, 1);
  writeCert(t0 + 1min);
  h->ReloadAfterCertUpdate();
  EXPECT_EQ(reloads, 2);
  EXPECT_TRUE(log_->Contains("Certificate is modified."));
}

TEST_F(FGStarlingTest, ThePeriodicCheckReloadsAfterAChangeWithoutNoticeUntilStopped) {
  auto h = handler(20ms);
  writeCert(std::filesystem::file_time_type::clock::now() - 1h);
  std::thread check([&] { h->CheckForNewCert(); });
  EXPECT_TRUE(testing::WaitUntil([&] { return reloads == 1; }));
  writeCert(std::filesystem::file_time_type::clock::now());
  EXPECT_TRUE(testing::WaitUntil([&] { return reloads == 2; }));
  h->StopCertCheck();
  check.join();
  EXPECT_EQ(reloads, 2);
  EXPECT_TRUE(log_->Contains("Unexpectedly stop checking for new certificates."));
}

// The component stopping (its task's stop request) ends the check at once, and that end is no
// surprise worth an error line.
TEST_F(FGStarlingTest, AStopRequestEndsThePeriodicCheckQuietly) {
  auto h = handler(1h);
  writeCert(std::filesystem::file_time_type::clock::now() - 1h);
  std::jthread check([&](std::stop_token st) { h->CheckForNewCert(st); });
  EXPECT_TRUE(testing::WaitUntil([&] { return reloads == 1; }));
  check.request_stop();
  check.join();
  EXPECT_EQ(reloads, 1);
  EXPECT_FALSE(log_->Contains("Unexpectedly stop checking for new certificates."));
}

}  // namespace
}  // namespace fg::components::connmanager
