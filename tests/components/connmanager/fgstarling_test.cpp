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
    // Ids of the longest client id and of one byte more, as if a device held each.
    for (const std::string& id : {std::string("lamp"), kLongestId, kTooLongId})
      devices.AddDevice(id, deviceserver::kProtocol, std::make_shared<KeptConnection>());
    handler = std::make_unique<FGStarling>(FGStarlingDeps{
        (dir / "absent.crt"), [] {},
        [this](std::string_view d, std::string_view s, std::string_view p) {
          return SendToFGAD(devices, protocols, d, s, p);
        }});
  }
  Result<std::string> send(const std::string& subject, const std::string& payload,
                           const std::string& deviceId = "lamp") {
    return handler->Handle(payload, FakeContext({{"subject", subject}, {"deviceId", deviceId}}));
  }

  const std::string kLongestId = std::string(deviceserver::kMaxClientIdBytes, 'i');
  const std::string kTooLongId = std::string(deviceserver::kMaxClientIdBytes + 1, 'i');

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
  const std::string notATopic = "The message subject is not a topic a device can receive: ";
  const std::string longId = "The device id exceeded max allowed size of 128 bytes.";
  struct Case {
    const char* name;
    std::string subject;
    size_t payloadBytes;
    std::string error;  // empty: delivered
    std::string deviceId = "lamp";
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
      // MQTT carries no wildcard and no U+0000 in a published topic: no device could receive it.
      {"the subject '+'", "+", 1, notATopic + "topic name contains wildcard '+'."},
      {"the subject '#'", "#", 1, notATopic + "topic name contains wildcard '#'."},
      {"a '+' level", "a/+/b", 1, notATopic + "topic name contains wildcard '+'."},
      {"a '#' level", "a/#", 1, notATopic + "topic name contains wildcard '#'."},
      {"a '+' inside a level", "a/b+c", 1, notATopic + "topic name contains wildcard '+'."},
      {"a system subject with '#'", "$zanth/things/#", 1, notATopic + "topic name contains wildcard '#'."},
      {"a NUL", std::string("a/\0b", 4), 1, notATopic + "topic name: U+0000 at byte 2."},
      {"a NUL alone", std::string(1, '\0'), 1, notATopic + "topic name: U+0000 at byte 0."},
      {"invalid UTF-8", "a/\xff", 1, notATopic + "topic name: invalid UTF-8 at byte 2."},
      {"a subject of other scripts", "\xc3\xa9t\xc3\xa9/\xe6\xb8\xa9\xe5\xba\xa6", 1, ""},
      // A device id is a client id, which holds at most 128 bytes.
      {"a device id of 128 bytes", "t/1", 1, "", kLongestId},
      {"a device id of 129 bytes", "t/1", 1, longId, kTooLongId},
      {"a device id of 20,000 bytes", "t/1", 1, longId, std::string(20000, 'i')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload(c.payloadBytes, 'p');
    auto out = send(c.subject, payload, c.deviceId);
    auto queued = queue->TryRecv();
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, "");
      ASSERT_TRUE(queued);
      EXPECT_EQ(queued->TargetDeviceId, c.deviceId);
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

// A subject that came in the context's wire form as text that is not UTF-8 reads with U+FFFD in
// its place; it is still no topic a device can receive, and is refused as one sent as it is.
TEST_F(DirectSendTest, ASubjectThatCameAsTextThatIsNotUtf8IsRefused) {
  const std::string refused = std::string("Invalid request error: ") + kSelf +
                              " received a message with an improper format. The message subject is not a topic a "
                              "device can receive: topic name: invalid UTF-8.";
  struct Case {
    const char* name;
    std::string json;     // the context as sent, before base64
    std::string subject;  // as delivered; empty: refused
  };
  const Case cases[] = {
      {"a raw 0xff", R"({"custom":{"subject":"a/)" "\xff" R"(","deviceId":"lamp"}})", ""},
      {"an overlong '/'", "{\"custom\":{\"subject\":\"a/\xc0\xaf\",\"deviceId\":\"lamp\"}}", ""},
      {"a lone surrogate escape", R"({"custom":{"subject":"a/\ud800","deviceId":"lamp"}})", ""},
      {"a surrogate pair", R"({"custom":{"subject":"a/\ud83d\ude00","deviceId":"lamp"}})", "a/\xf0\x9f\x98\x80"},
      {"a real U+FFFD", "{\"custom\":{\"subject\":\"a/\xef\xbf\xbd\",\"deviceId\":\"lamp\"}}", "a/\xef\xbf\xbd"},
      {"0xff in another key", "{\"custom\":{\"subject\":\"t/1\",\"note\":\"\xff\",\"deviceId\":\"lamp\"}}", "t/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = ipcwire::ParseClientContext(commons::Base64Encode(c.json));
    ASSERT_TRUE(cc) << cc.error().Message();
    auto ctx = FakeContext({}).WithClientContext(*cc);
    auto out = handler->Handle("x", ctx);
    auto queued = queue->TryRecv();
    if (c.subject.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), refused);
      EXPECT_FALSE(queued);
    } else {
      ASSERT_TRUE(out) << out.error().Message();
      ASSERT_TRUE(queued);
      EXPECT_EQ(queued->Subject, c.subject);
    }
  }
}

// What a function chose for a device shows in the gateway's lines escaped and cut at the bound
// a device's own keeps: a line stays short whatever the device id or subject, and one received
// for the longest device id shows that id whole.
TEST_F(DirectSendTest, TheLinesOfAMessageForADeviceStayShortWhateverItChose) {
  const std::string hostile = std::string("\x1b[2J\r\n") + std::string(20000, 'i');
  EXPECT_FALSE(send("t/1", "x", hostile));
  EXPECT_FALSE(send(std::string(20000, 's'), "x", hostile));
  EXPECT_FALSE(send("a/+", "x", hostile));
  ASSERT_TRUE(send(std::string(256, 's'), "x", kLongestId));
  ASSERT_TRUE(send("t/\x1b\r\n", "x", kLongestId));
  ASSERT_TRUE(queue->TryRecv());
  ASSERT_TRUE(queue->TryRecv());
  EXPECT_EQ(log_->Count("Message for device refused."), 3u);
  EXPECT_EQ(log_->Count("Message received for device."), 2u);
  EXPECT_TRUE(log_->Contains(kLongestId));
  EXPECT_TRUE(log_->Contains("device id cut at 128 bytes"));
  for (const auto& line : log_->Lines()) {
    EXPECT_LE(line.size(), 1024u) << line.substr(0, 300);
    // One line each: no raw control byte but its final line feed.
    EXPECT_EQ(line.find_first_of("\x1b\r"), std::string::npos) << line.substr(0, 300);
    const size_t feed = line.find('\n');
    EXPECT_TRUE(feed == std::string::npos || feed + 1 == line.size()) << line.substr(0, 300);
  }
}

// A function may send what no device can receive at will: each kind adds a few lines a window.
TEST_F(DirectSendTest, MessagesNoDeviceCanReceiveAreRefusedInAFewLines) {
  int i = 0;
  testing::ExpectRepeatsHeldBack(*log_, "Message for device refused.", 300, [&] {
    const bool longId = ++i % 2 == 0;
    EXPECT_FALSE(send(longId ? "t/1" : "a/#", "x", longId ? std::string(20000, 'i') : std::string("lamp")));
  });
  EXPECT_FALSE(queue->TryRecv());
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
