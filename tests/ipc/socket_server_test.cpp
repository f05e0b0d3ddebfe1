// The socket server on a real Unix socket in a temporary directory, with raw clients.
#include "ipc/socket_server.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "commons/ipc/stream.h"
#include "ipc/auth_fakes.h"
#include "ipc/service_harness.h"
#include "ipc/service_tasks.h"
#include "support/log_capture.h"

namespace fg::ipc {
namespace {

using commons::ipc::IpcMsg;
using commons::ipc::RequestMethodType;
using servicetest::DialUnix;
using servicetest::OpenIpc;
using servicetest::PeerClosed;
using servicetest::StartFrame;
using servicetest::TempDir;
using servicetest::WaitUntil;

constexpr std::string_view kToken = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kWorker = "worker-1";
constexpr std::string_view kZrn = "zrn:zanth:lumo:::function:FGShadowService";

// Answers every request with "<function name>|<invoker ZRN>" as payload; requests for the
// function "slow" wait until released or until their connection closes.
class GateHandler final : public IpcHandler {
 public:
  IpcReply HandleIpcMsg(const std::string& clientId, RequestMethodType code, const IpcMsg& msg,
                        std::stop_token closeSignal) override {
    std::unique_lock lk(mu_);
    ++calls_;
    cv_.notify_all();
    if (msg.FunctionName == "slow") {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lk, closeSignal, [&] { return released_ > 0; });
      --waiting_;
      if (released_ > 0) --released_;
      if (closeSignal.stop_requested()) ++closed_;
      cv_.notify_all();
    }
    if (msg.FunctionName == "huge") {
      IpcMsg big;
      big.Payload = std::string(commons::ipc::kMaxResponseSize, 'x');
      return {200, std::move(big)};
    }
    IpcMsg reply;
    reply.InvocationId = msg.InvocationId;
    reply.Payload = msg.FunctionName + "|" + msg.InvokerZrn + "|" + clientId + "|" + std::to_string(static_cast<int>(code));
    return {200, std::move(reply)};
  }
  void Release() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  bool WaitCalls(int n) { return waitFor([&] { return calls_ >= n; }); }
  bool WaitWaiting(int n) { return waitFor([&] { return waiting_ == n; }); }
  bool WaitClosed(int n) { return waitFor([&] { return closed_ >= n; }); }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), pred);
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  int calls_ = 0, waiting_ = 0, released_ = 0, closed_ = 0;
};

class SocketServerTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    log_ = &CaptureLogger("runtime");
    tokens_->Add(std::string(kToken), std::string(kWorker), std::string(kZrn), 0);
  }
  void TearDown() override {
    server_.reset();
    LoggingTest::TearDown();
  }

  void Start(SocketServerOptions opts = {}) {
    if (opts.dsTimeout == std::chrono::milliseconds(5000)) opts.dsTimeout = std::chrono::milliseconds(500);
    server_ = std::make_unique<DsServer>(path_, std::make_shared<DsFuncHandler>(handler_), tokens_, opts);
    ASSERT_TRUE(server_->Serve().has_value());
  }

  int Open() { return OpenIpc(path_, std::string(kToken)); }

  static IpcMsg Named(std::string_view fn) {
    IpcMsg m;
    m.FunctionName = std::string(fn);
    return m;
  }
  static std::string Reply(int fd, uint64_t* id = nullptr) {
    auto r = commons::ipc::ReadResponse(fd);
    if (!r) return "<" + r.error().Message() + ">";
    if (id) *id = r->Header.RequestId;
    auto m = commons::ipc::UnmarshalIpcMsg(r->Body);
    return m ? std::string(m->GetPayload()) : "<bad body>";
  }

  TempDir dir_;
  std::string path_ = dir_.path() + "/ferngate_ipc.sock";
  fg::testing::LogCapture* log_ = nullptr;
  std::shared_ptr<authtest::FakeTokenTable> tokens_ = std::make_shared<authtest::FakeTokenTable>();
  std::shared_ptr<GateHandler> handler_ = std::make_shared<GateHandler>();
  std::unique_ptr<DsServer> server_;
};

TEST_F(SocketServerTest, StartFrameIsAnsweredByTheToken) {
  Start();
  struct Case {
    std::string name;
    std::string frame;
    std::string reply;  // bytes expected before the close (or, for 200, at all)
    bool closes;
  };
  std::string badVersion = StartFrame(std::string(kToken)).Marshal();
  badVersion[3] = 1;
  const std::string unknown = "ffffffff-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::vector<Case> cases = {
      {"held token", StartFrame(std::string(kToken)).Marshal(), std::string("\x01\x00\x00\x00\x00\xC8", 6), false},
      {"unknown token", StartFrame(unknown).Marshal(), std::string("\x01\x00\x00\x00\x01\x91", 6), true},
      {"bad version", badVersion, "", true},
  };
  for (const auto& c : cases) {
    const int fd = DialUnix(path_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(servicetest::SendAll(fd, c.frame));
    std::string got(c.reply.size(), '\0');
    if (!c.reply.empty()) {
      ASSERT_TRUE(commons::ipc::ReadFull(fd, got).has_value()) << c.name;
    }
    EXPECT_EQ(got, c.reply) << c.name;
    if (c.closes) {
      EXPECT_TRUE(PeerClosed(fd)) << c.name;
    } else {
      EXPECT_FALSE(PeerClosed(fd, std::chrono::milliseconds(100))) << c.name;
    }
    ::close(fd);
  }
  // A token is a secret: the refusal names its short hash only.
  ASSERT_TRUE(log_->appender().WaitFor("Invalid token provided."));
  EXPECT_TRUE(log_->Contains(ShortTokenHash(unknown)));
  EXPECT_FALSE(log_->Contains(unknown));
  EXPECT_TRUE(log_->Contains("Failed to unmarshal connection request."));
}

TEST_F(SocketServerTest, SilentClientIsDisconnectedAfterTheStartTimeout) {
  Start();
  const int fd = DialUnix(path_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(PeerClosed(fd));
  ::close(fd);
  ASSERT_TRUE(log_->appender().WaitFor("Failed to read connection request."));
  ASSERT_TRUE(log_->appender().WaitFor("CPU Usage: "));
  EXPECT_TRUE(log_->Contains(" | Memory Usage: "));
}

TEST_F(SocketServerTest, RepliesOvertakeAndCarryTheirRequestIds) {
  Start();
  const int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(commons::ipc::WriteRequest(fd, RequestMethodType::GetWorkItem, 7, Named("slow")).has_value());
  ASSERT_TRUE(handler_->WaitWaiting(1));
  IpcMsg fast = Named("fast");
  fast.InvokerZrn = "zrn:zanth:lumo:::function:Impostor";  // replaced by the connection's own
  ASSERT_TRUE(commons::ipc::WriteRequest(fd, RequestMethodType::PostWorkItem, 8, fast).has_value());
  uint64_t id = 0;
  EXPECT_EQ(Reply(fd, &id), fmt::format("fast|{}|{}|241", kZrn, kWorker));
  EXPECT_EQ(id, 8u);
  handler_->Release();
  EXPECT_EQ(Reply(fd, &id), fmt::format("slow|{}|{}|240", kZrn, kWorker));
  EXPECT_EQ(id, 7u);
  ::close(fd);
}

// With room for one request in flight, the reader waits at the cap; a peer that goes away then
// is noticed all the same, and the operation waiting for it is told.
TEST_F(SocketServerTest, CapHoldsFurtherRequestsAndAClosingPeerIsStillNoticed) {
  SocketServerOptions opts;
  opts.maxInFlightPerConnection = 2;
  Start(opts);
  const int fd = Open();
  ASSERT_GE(fd, 0);
  for (uint64_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(commons::ipc::WriteRequest(fd, RequestMethodType::GetWorkItem, id, Named("slow")).has_value());
  ASSERT_TRUE(handler_->WaitWaiting(2));
  EXPECT_EQ(handler_->Calls(), 2);  // the third waits in the socket
  handler_->Release();
  ASSERT_TRUE(handler_->WaitCalls(3));
  ASSERT_TRUE(handler_->WaitWaiting(2));
  ::close(fd);
  EXPECT_TRUE(handler_->WaitClosed(2));
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(SocketServerTest, BrokenFramesEndOnlyTheirConnection) {
  Start();
  const int keep = Open();
  ASSERT_GE(keep, 0);
  struct Case {
    std::string name;
    std::string bytes;
    std::string logged;
  };
  auto header = [](uint16_t code, uint64_t size) {
    commons::ipc::RequestHeader h{RequestMethodType::GetWorkItem, 1, size};
    std::string b = h.Marshal().value();
    b[12] = static_cast<char>(code >> 8);
    b[13] = static_cast<char>(code & 0xff);
    return b;
  };
  std::vector<Case> cases = {
      {"bad code", header(239, 0), "Failed to unmarshal request header."},
      {"bad body", header(240, 2) + "\x08\x01" /* varint field 1 */, "Failed to unmarshal request message."},
      // The header announces the largest body; only a few bytes come before the close.
      {"cut body", header(240, commons::ipc::kMaxMessageSize) + "abc", "Failed to read request message."},
  };
  for (const auto& c : cases) {
    const int fd = Open();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(servicetest::SendAll(fd, c.bytes));
    if (c.name == "cut body") ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(PeerClosed(fd)) << c.name;
    ::close(fd);
    EXPECT_TRUE(log_->appender().WaitFor(c.logged)) << c.name;
  }
  ASSERT_TRUE(commons::ipc::WriteRequest(keep, RequestMethodType::GetWorkItem, 9, Named("still")).has_value());
  EXPECT_EQ(Reply(keep), fmt::format("still|{}|{}|240", kZrn, kWorker));
  ::close(keep);
}

TEST_F(SocketServerTest, ReplyTooLargeForAFrameEndsTheConnection) {
  Start();
  const int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(commons::ipc::WriteRequest(fd, RequestMethodType::GetWorkItem, 1, Named("huge")).has_value());
  EXPECT_TRUE(PeerClosed(fd, std::chrono::seconds(60)));
  ::close(fd);
  EXPECT_TRUE(log_->appender().WaitFor("Failed to serve IPC request."));
  EXPECT_TRUE(log_->Contains("Exceeded max message size of 268435968"));
}

TEST_F(SocketServerTest, StopEndsAcceptingOnceAndRemovesTheSocket) {
  Start();
  ASSERT_TRUE(std::filesystem::exists(path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0766u);
  const int open = Open();
  ASSERT_GE(open, 0);

  EXPECT_TRUE(server_->Stop().has_value());
  EXPECT_TRUE(server_->Stop().has_value());
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_LT(DialUnix(path_), 0);
  EXPECT_TRUE(log_->appender().WaitFor("IPC server stopped."));
  // A connection already open goes on.
  ASSERT_TRUE(commons::ipc::WriteRequest(open, RequestMethodType::GetWorkItem, 3, Named("after")).has_value());
  EXPECT_EQ(Reply(open), fmt::format("after|{}|{}|240", kZrn, kWorker));
  ::close(open);
}

TEST_F(SocketServerTest, ListenFailureIsReported) {
  server_ = std::make_unique<DsServer>(dir_.path() + "/missing/ferngate_ipc.sock",
                                       std::make_shared<DsFuncHandler>(handler_), tokens_);
  auto st = server_->Serve();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("ds server failed to start listening to socket: ", 0), 0u)
      << st.error().Message();
}

// Over the real service: a system function's poller that closes its connection while it waits
// is not handed the next item; a poller still connected is.
TEST_F(SocketServerTest, ClosedPollerIsNotHandedTheNextItem) {
  servicetest::Harness h;
  h.functions->Add(servicetest::SystemConfig(servicetest::kShadowFn));
  h.functions->Add(servicetest::UserConfig(servicetest::kUserFn));
  const std::string gone = h.workers->Add("gone", servicetest::SystemConfig(servicetest::kShadowFn));
  const std::string live = h.workers->Add("live", servicetest::SystemConfig(servicetest::kShadowFn));
  const std::string caller = h.workers->Add("caller", servicetest::UserConfig(servicetest::kUserFn));
  h.Start();
  auto poll = [&](const std::string& token, const std::string& workerId) {
    const int fd = OpenIpc(h.settings.socketFile, token);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(commons::ipc::WriteRequest(fd, RequestMethodType::GetWorkItem, 1, Named(servicetest::kShadowFn)));
    EXPECT_TRUE(log_->appender().WaitFor(fmt::format("GET work item.\t{{\"fromWorkerId\": \"{}\"", workerId)));
    return fd;
  };
  ::close(poll(gone, "gone"));
  ASSERT_TRUE(log_->appender().WaitFor("Fail to get work.\t{\"fromWorkerId\": \"gone\""));
  const int fd = poll(live, "live");

  const int invoker = OpenIpc(h.settings.socketFile, caller);
  ASSERT_GE(invoker, 0);
  IpcMsg invoke = Named(servicetest::kShadowFn);
  invoke.InvocationType = "Event";
  invoke.Payload = "to the living";
  ASSERT_TRUE(commons::ipc::WriteRequest(invoker, RequestMethodType::PostWorkItem, 5, invoke));
  auto posted = commons::ipc::ReadResponse(invoker);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->Header.ResponseCode, 202);
  EXPECT_EQ(posted->Header.RequestId, 5u);

  auto got = commons::ipc::ReadResponse(fd);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Header.ResponseCode, 200);
  auto msg = commons::ipc::UnmarshalIpcMsg(got->Body);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->GetPayload(), "to the living");
  EXPECT_EQ(msg->InvokerZrn, servicetest::kUserFn);
  ::close(fd);
  ::close(invoker);
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecond) {
  detail::AcceptBackoff b;
  std::vector<int64_t> got;
  for (int i = 0; i < 10; ++i) got.push_back(b.Next().count());
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Reset();
  EXPECT_EQ(b.Next().count(), 5);
}

// With every descriptor in use, a waiting connection cannot be accepted; the server retries
// after a pause instead of spinning, and takes the connection once a descriptor is free.
TEST_F(SocketServerTest, AcceptWithoutDescriptorsBacksOff) {
  Start();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Fill the table up to a lowered limit.
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(client + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);

  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto failures = [&] {
    int n = 0;
    for (const auto& m : log_->Messages()) n += m.find("Server failed to accept socket connection.") != std::string::npos;
    return n;
  };
  const bool sawRetries = WaitUntil([&] { return failures() >= 3; });
  const int counted = failures();

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(sawRetries);
  EXPECT_LT(counted, 20);  // a spinning loop logs thousands in the same time

  ASSERT_TRUE(commons::ipc::WriteStartRequest(client, StartFrame(std::string(kToken))).has_value());
  servicetest::SetTimeouts(client, std::chrono::seconds(10));
  auto reply = commons::ipc::ReadStartResponse(client);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->ResponseCode, 200);
  ::close(client);
}

}  // namespace
}  // namespace fg::ipc

namespace fg::ipc {
namespace {

TEST(CachedSystemMetrics, ScansAtMostOncePerTenSeconds) {
  int scans = 0;
  auto collect = [&] { return "line " + std::to_string(++scans); };
  // Far from any time an earlier caller in this process used.
  const auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1000);
  EXPECT_EQ(CachedSystemMetrics(t0, collect), "line 1");
  EXPECT_EQ(CachedSystemMetrics(t0 + std::chrono::seconds(9), collect), "line 1");
  EXPECT_EQ(CachedSystemMetrics(t0 + std::chrono::seconds(10), collect), "line 2");
  EXPECT_EQ(scans, 2);
}

}  // namespace
}  // namespace fg::ipc
