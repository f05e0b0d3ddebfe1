// The socket server on a real Unix socket in a temporary directory, with raw clients.
#include "ipc/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipcwire/stream.h"
#include "ipc/auth_fakes.h"
#include "ipc/fakes.h"
#include "ipc/service_harness.h"
#include "ipc/service_tasks.h"
#include "support/log_capture.h"

namespace fg::ipc {
namespace {

using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;
using servicetest::DialUnix;
using servicetest::OpenIpc;
using servicetest::PeerClosed;
using servicetest::StartFrame;
using servicetest::TempDir;
using servicetest::WaitUntil;

constexpr std::string_view kToken = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kWorker = "worker-1";
constexpr std::string_view kZrn = "zrn:zanth:lumo:::function:FGShadowService";

// Answers every request with "<function name>|<invoker ZRN>" as payload, or, for the functions
// "echo" and "slow echo", with the request's own payload, for "slow fill" with 512 KiB of the
// payload's first byte (a poll carries no large body), for "payload size" with the whole
// length the message claims, and for "large" with 8 MiB; "throws" throws. Requests
// for "slow", "slow echo" and "slow fill" wait until released or until their connection closes. Through the
// asynchronous call they wait as the functions API's poll and result wait do, without a thread:
// the reply goes out on the thread that releases them or closes their connection.
class GateHandler final : public IpcHandler {
 public:
  IpcReply HandleIpcMsg(const std::string& clientId, RequestMethodType code, const IpcMsg& msg,
                        std::stop_token closeSignal) override {
    std::unique_lock lk(mu_);
    ++calls_;
    cv_.notify_all();
    if (slow(msg)) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lk, closeSignal, [&] { return released_ > 0; });
      --waiting_;
      if (released_ > 0) --released_;
      if (closeSignal.stop_requested()) ++closed_;
      cv_.notify_all();
    }
    return answer(clientId, code, msg);
  }

  void HandleIpcMsgAsync(const std::string& clientId, RequestMethodType code, const IpcMsg& msg,
                         std::stop_token closeSignal, std::function<void(IpcReply)> done) override {
    if (!slow(msg)) return done(HandleIpcMsg(clientId, code, msg, std::move(closeSignal)));
    auto w = std::make_shared<Wait>();
    w->reply = answer(clientId, code, msg);
    w->done = std::move(done);
    bool queued = false;
    {
      std::lock_guard lk(mu_);
      ++calls_;
      if (released_ == 0) {
        waits_.push_back(w);
        ++waiting_;
        queued = true;
      } else {
        --released_;
      }
      cv_.notify_all();
    }
    if (!queued) return w->done(std::move(w->reply));
    w->onClose.emplace(closeSignal, [this, weak = std::weak_ptr<Wait>(w)] {
      auto mine = weak.lock();
      if (!mine || !take(mine, true)) return;
      mine->done(std::move(mine->reply));
    });
  }

  // An invocation of "refused early" is refused from its other fields, as a full queue would be.
  std::optional<IpcReply> RefuseBeforePayload(const std::string&, const IpcMsg& msg, uint64_t payloadSize) override {
    if (msg.FunctionName != "refused early") return std::nullopt;
    IpcMsg m;
    m.Payload = fmt::format("refused before a payload of {} bytes", payloadSize);
    return IpcReply{429, std::move(m)};
  }

  void Release() {
    std::shared_ptr<Wait> first;
    {
      std::lock_guard lk(mu_);
      if (waits_.empty()) {
        ++released_;
      } else {
        first = waits_.front();
      }
    }
    if (first && take(first, false)) first->done(std::move(first->reply));
  }
  bool WaitCalls(int n) { return waitFor([&] { return calls_ >= n; }); }
  bool WaitWaiting(int n) { return waitFor([&] { return waiting_ == n; }); }
  bool WaitClosed(int n) { return waitFor([&] { return closed_ >= n; }); }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  struct Wait {
    IpcReply reply;
    std::function<void(IpcReply)> done;
    std::optional<std::stop_callback<std::function<void()>>> onClose;
  };
  static bool slow(const IpcMsg& msg) {
    return msg.FunctionName == "slow" || msg.FunctionName == "slow echo" || msg.FunctionName == "slow fill";
  }
  // Takes a wait off the list: true for the one caller that gets to answer it.
  bool take(const std::shared_ptr<Wait>& w, bool closed) {
    std::lock_guard lk(mu_);
    auto it = std::find(waits_.begin(), waits_.end(), w);
    if (it == waits_.end()) return false;
    waits_.erase(it);
    --waiting_;
    if (closed) ++closed_;
    cv_.notify_all();
    return true;
  }
  static IpcReply answer(const std::string& clientId, RequestMethodType code, const IpcMsg& msg) {
    if (msg.FunctionName == "throws") throw std::runtime_error("handler failed");
    if (msg.FunctionName == "large") {
      IpcMsg big;
      big.Payload = std::string(8 << 20, 'l');
      return {200, std::move(big)};
    }
    if (msg.FunctionName == "huge") {
      IpcMsg big;
      big.Payload = std::string(ipcwire::kMaxResponseSize, 'x');
      return {200, std::move(big)};
    }
    IpcMsg reply;
    reply.InvocationId = msg.InvocationId;
    if (msg.FunctionName == "slow fill") {
      reply.Payload = std::string(512 * 1024, msg.GetPayload().empty() ? 'f' : msg.GetPayload()[0]);
      return {200, std::move(reply)};
    }
    if (msg.FunctionName == "payload size") {
      reply.Payload = std::to_string(msg.PayloadSize);
      return {200, std::move(reply)};
    }
    if (msg.FunctionName.ends_with("echo")) {
      reply.Payload = msg.Payload;
      return {200, std::move(reply)};
    }
    reply.Payload = msg.FunctionName + "|" + msg.InvokerZrn + "|" + clientId + "|" + std::to_string(static_cast<int>(code));
    return {200, std::move(reply)};
  }
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), pred);
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  int calls_ = 0, waiting_ = 0, released_ = 0, closed_ = 0;
  std::vector<std::shared_ptr<Wait>> waits_;
};

class SocketServerTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    log_ = &CaptureLogger("runtime");
    tokens_->AddWithToken(std::string(kToken), std::string(kWorker), std::string(kZrn), 0);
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
    auto r = ipcwire::ReadResponse(fd);
    if (!r) return "<" + r.error().Message() + ">";
    if (id) *id = r->Header.RequestId;
    auto m = ipcwire::UnmarshalIpcMsg(r->Body);
    return m ? std::string(m->GetPayload()) : "<bad body>";
  }

  TempDir dir_;
  std::string path_ = dir_.path() + "/ferngate_ipc.sock";
  fg::testing::LogCapture* log_ = nullptr;
  std::shared_ptr<testing::FakeWorkerTable> tokens_ = std::make_shared<testing::FakeWorkerTable>();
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
      ASSERT_TRUE(commons::ReadFull(fd, got).has_value()) << c.name;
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
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, 7, Named("slow")).has_value());
  ASSERT_TRUE(handler_->WaitWaiting(1));
  IpcMsg fast = Named("fast");
  fast.InvokerZrn = "zrn:zanth:lumo:::function:Impostor";  // replaced by the connection's own
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 8, fast).has_value());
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
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, id, Named("slow")).has_value());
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
    ipcwire::RequestHeader h{RequestMethodType::GetWorkItem, 1, size};
    std::string b = h.Marshal().value();
    b[12] = static_cast<char>(code >> 8);
    b[13] = static_cast<char>(code & 0xff);
    return b;
  };
  std::vector<Case> cases = {
      {"bad code", header(239, 0), "Failed to unmarshal request header."},
      {"bad body", header(240, 2) + "\x08\x01" /* varint field 1 */, "Failed to unmarshal request message."},
      // The header announces the largest body; only a few bytes come before the close.
      {"cut body", header(240, ipcwire::kMaxMessageSize) + "abc", "Failed to read request message."},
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
  ASSERT_TRUE(ipcwire::WriteRequest(keep, RequestMethodType::GetWorkItem, 9, Named("still")).has_value());
  EXPECT_EQ(Reply(keep), fmt::format("still|{}|{}|240", kZrn, kWorker));
  ::close(keep);
}

TEST_F(SocketServerTest, ReplyTooLargeForAFrameEndsTheConnection) {
  Start();
  const int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, 1, Named("huge")).has_value());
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
  ASSERT_TRUE(ipcwire::WriteRequest(open, RequestMethodType::GetWorkItem, 3, Named("after")).has_value());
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
    EXPECT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, 1, Named(servicetest::kShadowFn)));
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
  ASSERT_TRUE(ipcwire::WriteRequest(invoker, RequestMethodType::PostWorkItem, 5, invoke));
  auto posted = ipcwire::ReadResponse(invoker);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->Header.ResponseCode, 202);
  EXPECT_EQ(posted->Header.RequestId, 5u);

  auto got = ipcwire::ReadResponse(fd);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Header.ResponseCode, 200);
  auto msg = ipcwire::UnmarshalIpcMsg(got->Body);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->GetPayload(), "to the living");
  EXPECT_EQ(msg->InvokerZrn, servicetest::kUserFn);
  ::close(fd);
  ::close(invoker);
}

// ---- hostile callers ----

// Threads of this process now.
long threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

constexpr std::string_view kToken2 = "1b2c3d4e-5f60-4b7c-9d8e-0f1a2b3c4d5e";
constexpr std::string_view kToken3 = "2c3d4e5f-6071-4c8d-ae9f-1a2b3c4d5e6f";
constexpr std::string_view kToken4 = "3d4e5f60-7182-4d9e-bfa0-2b3c4d5e6f70";

// The start reply's bytes for a code.
std::string startReply(int code) { return ipcwire::StartConnResponse{code}.Marshal().value(); }

// A start frame and the start reply that comes back, as bytes ("" when the server closed first).
std::string startWith(const std::string& path, std::string_view token, int* fdOut = nullptr) {
  const int fd = DialUnix(path);
  if (fd < 0) return "<no connection>";
  std::string got(ipcwire::kStartResponseSize, '\0');
  if (!servicetest::SendAll(fd, StartFrame(std::string(token)).Marshal()) || !commons::ReadFull(fd, got)) {
    got.clear();
  }
  if (fdOut && got == startReply(200)) {
    *fdOut = fd;
  } else {
    ::close(fd);
  }
  return got;
}

// Silent connections are waited for by the accept task alone: holding hundreds costs the server
// no thread. Past the cap the oldest are dropped and counted, and a caller with a token is
// still served at once.
TEST_F(SocketServerTest, SilentConnectionsCostNoThreadAndAreCapped) {
  SocketServerOptions opts;
  opts.dsTimeout = std::chrono::milliseconds(30000);
  opts.maxPendingConnections = 64;
  Start(opts);
  const long before = threadCount();
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = DialUnix(path_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->RefusedConnections() == 136; })) << server_->RefusedConnections();
  EXPECT_EQ(server_->PendingConnections(), 64u);
  EXPECT_LE(threadCount(), before + 2);
  // The oldest went first; the newest still wait.
  EXPECT_TRUE(PeerClosed(silent.front()));
  EXPECT_FALSE(PeerClosed(silent.back(), std::chrono::milliseconds(100)));

  const int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, 1, Named("served")).has_value());
  EXPECT_EQ(Reply(fd), fmt::format("served|{}|{}|240", kZrn, kWorker));
  ::close(fd);
  for (int s : silent) ::close(s);
  // A line per refusal would be 136; they are held back and counted.
  int lines = 0;
  for (const auto& m : log_->Messages()) lines += m.find("Refused socket connection.") != std::string::npos;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 20);
}

// The cap of waiting connections is shared by users: when it is full, the oldest connection of
// the user holding the most gives way, so a flood from one user evicts its own.
TEST_F(SocketServerTest, FloodFromOneUserEvictsItsOwnConnectionsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  SocketServerOptions opts;
  opts.dsTimeout = std::chrono::milliseconds(30000);
  opts.maxPendingConnections = 8;
  Start(opts);
  std::vector<int> mine;
  for (int i = 0; i < 2; ++i) {
    const int fd = DialUnix(path_);
    ASSERT_GE(fd, 0);
    mine.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->PendingConnections() == 2; }));

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  const pid_t flood = ::fork();
  if (flood == 0) {
    // System calls only: the fork copied a process with threads.
    if (::syscall(SYS_setgid, 65534) != 0 || ::syscall(SYS_setuid, 65534) != 0) ::_exit(3);
    for (int i = 0; i < 30; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    }
    char done = 1;
    (void)!::write(ready[1], &done, 1);
    for (;;) ::pause();
  }
  ASSERT_GT(flood, 0);
  ::close(ready[1]);
  char done = 0;
  const bool connected = ::read(ready[0], &done, 1) == 1;
  ::close(ready[0]);
  const bool evicted = WaitUntil([&] { return server_->RefusedConnections() >= 24; });
  const bool mineOpen = !PeerClosed(mine[0], std::chrono::milliseconds(100)) &&
                        !PeerClosed(mine[1], std::chrono::milliseconds(100));
  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(evicted) << server_->RefusedConnections();
  EXPECT_TRUE(mineOpen) << "another user's flood evicted this user's connections";
  for (int fd : mine) ::close(fd);
}

// A line a caller can repeat at will is written a few times per window; the next one after the
// window carries the count of those held back.
TEST_F(SocketServerTest, RepeatedLinesAreHeldBackAndCounted) {
  SocketServerOptions opts;
  opts.logBurst = 3;
  opts.logWindow = std::chrono::milliseconds(500);
  Start(opts);
  auto count = [&](std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& m : log_->Messages()) {
      if (m.find(needle) != std::string::npos) out.push_back(m);
    }
    return out;
  };
  // A peer that ends its side at once; true once the server has closed the connection too.
  auto closeAtOnce = [&] {
    const int fd = DialUnix(path_);
    ::shutdown(fd, SHUT_WR);
    const bool closed = PeerClosed(fd);
    ::close(fd);
    return closed;
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(closeAtOnce());
  const auto done = std::chrono::steady_clock::now();
  // All 20 in one window unless the machine was too slow for that; the counts hold then only.
  const bool oneWindow = done - t0 < opts.logWindow;
  if (oneWindow) {
    EXPECT_EQ(count("Connection was closed by client.").size(), 3u);
    EXPECT_EQ(count("CPU Usage: ").size(), 3u);
  } else {
    EXPECT_LT(count("Connection was closed by client.").size(), 20u);
  }
  // Lets the window pass; the line after it carries the count.
  std::this_thread::sleep_until(done + opts.logWindow);
  ASSERT_TRUE(closeAtOnce());
  const auto lines = count("Connection was closed by client.");
  ASSERT_FALSE(lines.empty());
  if (oneWindow) {
    EXPECT_NE(lines.back().find("\"suppressed\": 17"), std::string::npos) << lines.back();
  } else {
    EXPECT_NE(lines.back().find("\"suppressed\": "), std::string::npos) << lines.back();
  }
}

// A worker's connection that its peer closes while the daemon stops that worker, or once the
// worker has left the table, ends as it should: INFO. The close of a worker meant to run is a
// warning.
TEST_F(SocketServerTest, AClosedConnectionWarnsOnlyForAWorkerMeantToRun) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  tokens_->AddTokenOnly(std::string(kToken3), "worker-gone");
  tokens_->SetReleasing("worker-2");
  Start();
  struct Case {
    std::string_view token;
    std::string worker;
    logging::LogLevel level;
  };
  const Case cases[] = {
      {kToken, std::string(kWorker), logging::LogLevel::Warn},
      {kToken2, "worker-2", logging::LogLevel::Info},
      {kToken3, "worker-gone", logging::LogLevel::Info},
  };
  const auto closedLines = [&](logging::LogLevel level, const std::string& worker) {
    std::size_t n = 0;
    for (const auto& m : log_->appender().Messages(level)) {
      if (m.find("Connection was closed by client.") != std::string::npos &&
          m.find("\"clientId\": \"" + worker + "\"") != std::string::npos)
        ++n;
    }
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worker);
    const int fd = OpenIpc(path_, std::string(c.token));
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return closedLines(c.level, c.worker) == 1; }));
    const auto other = c.level == logging::LogLevel::Warn ? logging::LogLevel::Info : logging::LogLevel::Warn;
    EXPECT_EQ(closedLines(other, c.worker), 0u);
  }
}

// Accepted connections are capped in all and per worker: one past a cap gets the start reply
// 503 and is counted; a slot comes free when its connection closes.
TEST_F(SocketServerTest, ConnectionCapsAnswer503AndCount) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  tokens_->AddWithToken(std::string(kToken3), "worker-3", std::string(kZrn), 0);
  SocketServerOptions opts;
  opts.maxConnections = 3;
  opts.maxConnectionsPerClient = 2;
  Start(opts);
  struct Case {
    std::string_view token;
    int code;
  };
  std::vector<int> open;
  for (const Case c : {Case{kToken, 200}, Case{kToken, 200}, Case{kToken, 503}, Case{kToken2, 200},
                       Case{kToken3, 503}}) {
    SCOPED_TRACE(c.token);
    int fd = -1;
    EXPECT_EQ(startWith(path_, c.token, &fd), startReply(c.code));
    if (fd >= 0) open.push_back(fd);
  }
  EXPECT_EQ(server_->RefusedConnections(), 2u);
  ASSERT_EQ(open.size(), 3u);
  ::close(open.front());
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 2; }));
  int fd = -1;
  EXPECT_EQ(startWith(path_, kToken3, &fd), startReply(200));
  open.front() = fd;
  for (int o : open) ::close(o);
  EXPECT_TRUE(log_->Contains("Refused socket connection."));
}

// Requests beyond the server's cap, or beyond one worker's, are answered 503 at once; the
// connection is not ended, and serves the next request once a slot is free.
TEST_F(SocketServerTest, RequestsBeyondACapAre503AndTheConnectionGoesOn) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  SocketServerOptions opts;
  opts.maxRequests = 3;
  opts.maxRequestsPerClient = 2;
  Start(opts);
  auto refusedWith = [&](int fd, uint64_t id) -> std::string {
    if (!ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, id, Named("fast"))) return "<write failed>";
    auto r = ipcwire::ReadResponse(fd);
    if (!r) return "<" + r.error().Message() + ">";
    if (r->Header.ResponseCode != 503 || r->Header.RequestId != id) return fmt::format("<{}>", r->Header.ResponseCode);
    return std::string(ipcwire::UnmarshalIpcMsg(r->Body)->GetPayload());
  };
  const int busy = Open();
  ASSERT_GE(busy, 0);
  for (uint64_t id = 1; id <= 2; ++id)
    ASSERT_TRUE(ipcwire::WriteRequest(busy, RequestMethodType::GetWorkItem, id, Named("slow")).has_value());
  ASSERT_TRUE(handler_->WaitWaiting(2));
  // The worker's own cap, on a second connection of its own too.
  EXPECT_EQ(refusedWith(busy, 3), kClientRequestsFull);
  const int busy2 = Open();
  ASSERT_GE(busy2, 0);
  EXPECT_EQ(refusedWith(busy2, 4), kClientRequestsFull);

  // Another worker has room until the server's cap.
  const int other = OpenIpc(path_, std::string(kToken2));
  ASSERT_GE(other, 0);
  ASSERT_TRUE(ipcwire::WriteRequest(other, RequestMethodType::GetWorkItem, 5, Named("slow")).has_value());
  ASSERT_TRUE(handler_->WaitWaiting(3));
  EXPECT_EQ(refusedWith(other, 6), kRequestsFull);
  EXPECT_TRUE(log_->Contains("Refused IPC request."));

  handler_->Release();
  handler_->Release();
  handler_->Release();
  uint64_t id = 0;
  EXPECT_EQ(Reply(busy, &id), fmt::format("slow|{}|{}|240", kZrn, kWorker));
  EXPECT_EQ(Reply(busy, &id), fmt::format("slow|{}|{}|240", kZrn, kWorker));
  EXPECT_EQ(Reply(other, &id), fmt::format("slow|{}|worker-2|240", kZrn));
  ASSERT_TRUE(ipcwire::WriteRequest(other, RequestMethodType::GetWorkItem, 7, Named("fast")).has_value());
  EXPECT_EQ(Reply(other, &id), fmt::format("fast|{}|worker-2|240", kZrn));
  EXPECT_EQ(id, 7u);
  ASSERT_TRUE(ipcwire::WriteRequest(busy2, RequestMethodType::GetWorkItem, 8, Named("fast")).has_value());
  EXPECT_EQ(Reply(busy2, &id), fmt::format("fast|{}|{}|240", kZrn, kWorker));
  for (int fd : {busy, busy2, other}) ::close(fd);
}

// Every operation that returns at once is answered while one that can wait waits on the same
// connection; the waiting one is answered once released.
TEST_F(SocketServerTest, RequestsThatReturnAtOnceAreAnsweredBesideAWaitingOne) {
  Start();
  const int fd = Open();
  ASSERT_GE(fd, 0);
  uint64_t next = 1;
  for (RequestMethodType waiting : {RequestMethodType::GetWorkItem, RequestMethodType::GetWorkResult}) {
    SCOPED_TRACE(static_cast<int>(waiting));
    const uint64_t slowId = next++;
    ASSERT_TRUE(ipcwire::WriteRequest(fd, waiting, slowId, Named("slow")).has_value());
    ASSERT_TRUE(handler_->WaitWaiting(1));
    for (RequestMethodType at : {RequestMethodType::PostWorkItem, RequestMethodType::PostWorkResult,
                                 RequestMethodType::PutInitializationResult}) {
      const uint64_t id = next++;
      ASSERT_TRUE(ipcwire::WriteRequest(fd, at, id, Named("fast")).has_value());
      uint64_t got = 0;
      EXPECT_EQ(Reply(fd, &got), fmt::format("fast|{}|{}|{}", kZrn, kWorker, static_cast<int>(at)));
      EXPECT_EQ(got, id);
    }
    handler_->Release();
    uint64_t got = 0;
    EXPECT_EQ(Reply(fd, &got), fmt::format("slow|{}|{}|{}", kZrn, kWorker, static_cast<int>(waiting)));
    EXPECT_EQ(got, slowId);
    ASSERT_TRUE(handler_->WaitWaiting(0));
  }
  ::close(fd);
}

// Replies written at once by the tasks of waiting requests and by the reader, each larger than
// the socket's buffer, arrive whole: every frame carries its own request's payload.
TEST_F(SocketServerTest, RepliesWrittenAtOnceNeverInterleave) {
  Start();
  const int fd = Open();
  ASSERT_GE(fd, 0);
  constexpr int kEach = 6;
  constexpr size_t kSize = 512 * 1024;
  auto withPayload = [](std::string_view fn, uint64_t id, size_t size) {
    IpcMsg m = Named(fn);
    m.Payload = std::string(size, static_cast<char>('a' + id));
    return m;
  };
  for (uint64_t id = 0; id < kEach; ++id) {
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, id, withPayload("slow fill", id, 1)));
  }
  ASSERT_TRUE(handler_->WaitWaiting(kEach));
  // Read while the replies are written, so no writer waits for this test.
  auto frames = std::async(std::launch::async, [fd] {
    std::vector<std::string> problems;
    for (int i = 0; i < 2 * kEach; ++i) {
      auto r = ipcwire::ReadResponse(fd);
      if (!r) return std::vector<std::string>{"read: " + r.error().Message()};
      auto m = ipcwire::UnmarshalIpcMsg(r->Body);
      const std::string want(kSize, static_cast<char>('a' + r->Header.RequestId));
      if (!m || m->GetPayload() != want) problems.push_back(fmt::format("reply {} is torn", r->Header.RequestId));
    }
    return problems;
  });
  for (int i = 0; i < kEach; ++i) handler_->Release();
  for (uint64_t id = kEach; id < 2 * kEach; ++id) {
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, id, withPayload("echo", id, kSize)));
  }
  EXPECT_EQ(frames.get(), std::vector<std::string>{});
  ::close(fd);
}

// A peer that stops reading while a reply is written to it blocks its own connection only: the
// same worker's other connection is served, with the stuck one's request slots free but for a
// waiting request's, and the stuck connection ends when its peer goes.
TEST_F(SocketServerTest, APeerThatStopsReadingStallsOnlyItsOwnConnection) {
  SocketServerOptions opts;
  opts.maxRequestsPerClient = 2;
  Start(opts);
  const int stuck = Open();
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(ipcwire::WriteRequest(stuck, RequestMethodType::GetWorkItem, 1, Named("slow")).has_value());
  ASSERT_TRUE(handler_->WaitWaiting(1));
  // Far more than the socket holds: its reader blocks in the reply.
  ASSERT_TRUE(ipcwire::WriteRequest(stuck, RequestMethodType::PostWorkItem, 2, Named("large")).has_value());
  ASSERT_TRUE(handler_->WaitCalls(2));
  // The waiting request, once answered, waits for the stuck reply to go first.
  handler_->Release();

  const int other = Open();
  ASSERT_GE(other, 0);
  // The large request's slot frees once its handler has returned, which on a loaded machine may
  // come a moment after the call began: until then this caller has both its slots in use.
  const std::string busy = "IPC request refused: too many requests of this caller in progress";
  uint64_t probe = 100;
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(ipcwire::WriteRequest(other, RequestMethodType::GetWorkItem, ++probe, Named("served")).has_value());
    const std::string reply = Reply(other);
    return reply != busy;
  }));
  for (uint64_t id = 10; id < 14; ++id) {
    ASSERT_TRUE(ipcwire::WriteRequest(other, RequestMethodType::GetWorkItem, id, Named("served")).has_value());
    uint64_t got = 0;
    EXPECT_EQ(Reply(other, &got), fmt::format("served|{}|{}|240", kZrn, kWorker));
    EXPECT_EQ(got, id);
  }
  ::close(stuck);
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 1; }));
  for (uint64_t id = 20; id < 22; ++id) {
    ASSERT_TRUE(ipcwire::WriteRequest(other, RequestMethodType::GetWorkItem, id, Named("after")).has_value());
    EXPECT_EQ(Reply(other), fmt::format("after|{}|{}|240", kZrn, kWorker));
  }
  ::close(other);
}

// Requests answered on the reader count against the server's and the worker's caps as those
// handed to a task do.
TEST_F(SocketServerTest, RequestsThatReturnAtOnceCountAgainstTheCaps) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  SocketServerOptions opts;
  opts.maxRequests = 3;
  opts.maxRequestsPerClient = 2;
  Start(opts);
  auto answer = [&](int fd, uint64_t id) -> std::string {
    if (!ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, id, Named("fast"))) return "<write failed>";
    auto r = ipcwire::ReadResponse(fd);
    if (!r) return "<" + r.error().Message() + ">";
    return fmt::format("{} {}", r->Header.ResponseCode, ipcwire::UnmarshalIpcMsg(r->Body)->GetPayload());
  };
  const int mine = Open();
  const int other = OpenIpc(path_, std::string(kToken2));
  ASSERT_GE(mine, 0);
  ASSERT_GE(other, 0);
  for (uint64_t id = 1; id <= 2; ++id)
    ASSERT_TRUE(ipcwire::WriteRequest(mine, RequestMethodType::GetWorkResult, id, Named("slow")).has_value());
  ASSERT_TRUE(handler_->WaitWaiting(2));
  EXPECT_EQ(answer(mine, 3), fmt::format("503 {}", kClientRequestsFull));
  ASSERT_TRUE(ipcwire::WriteRequest(other, RequestMethodType::GetWorkResult, 4, Named("slow")).has_value());
  ASSERT_TRUE(handler_->WaitWaiting(3));
  EXPECT_EQ(answer(other, 5), fmt::format("503 {}", kRequestsFull));

  for (int i = 0; i < 3; ++i) handler_->Release();
  for (int fd : {mine, mine, other}) EXPECT_NE(Reply(fd).find("slow|"), std::string::npos);
  EXPECT_EQ(answer(mine, 6), fmt::format("200 fast|{}|{}|241", kZrn, kWorker));
  EXPECT_EQ(answer(other, 7), fmt::format("200 fast|{}|worker-2|241", kZrn));
  ::close(mine);
  ::close(other);
}

// Request bodies share one byte budget, taken step by step as their bytes arrive: a header
// announcing a large body and then nothing holds no more than twice what came. A body past the
// budget is read and dropped, its request answered 503, and its connection serves on.
TEST_F(SocketServerTest, RequestBodiesShareAByteBudget) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  SocketServerOptions opts;
  opts.maxRequestBytes = 200 * 1024;
  Start(opts);
  auto withPayload = [](std::string_view fn, size_t bytes) {
    IpcMsg m = Named(fn);
    m.Payload = std::string(bytes, 'p');
    return m;
  };
  const int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 1, withPayload("big", 300 * 1024)));
  auto refused = ipcwire::ReadResponse(fd);
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  EXPECT_EQ(refused->Header.ResponseCode, 503);
  EXPECT_EQ(refused->Header.RequestId, 1u);
  EXPECT_EQ(ipcwire::UnmarshalIpcMsg(refused->Body)->GetPayload(), kRequestBytesFull);
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 2, withPayload("small", 1024)));
  EXPECT_EQ(Reply(fd), fmt::format("small|{}|{}|241", kZrn, kWorker));
  // Given back once its task has ended, just after the reply.
  EXPECT_TRUE(WaitUntil([&] { return server_->RequestBytes() == 0; })) << server_->RequestBytes();

  // The largest body announced, 64 KiB sent: the reader holds them and waits for 64 KiB more.
  const int holder = OpenIpc(path_, std::string(kToken2));
  ASSERT_GE(holder, 0);
  ipcwire::RequestHeader h{RequestMethodType::PostWorkItem, 3, ipcwire::kMaxMessageSize};
  ASSERT_TRUE(servicetest::SendAll(holder, h.Marshal().value() + std::string(64 * 1024, 'h')));
  ASSERT_TRUE(WaitUntil([&] { return server_->RequestBytes() == 128 * 1024; })) << server_->RequestBytes();
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 4, withPayload("fits not", 100 * 1024)));
  auto second = ipcwire::ReadResponse(fd);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Header.ResponseCode, 503);
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 5, withPayload("fits", 1024)));
  EXPECT_EQ(Reply(fd), fmt::format("fits|{}|{}|241", kZrn, kWorker));
  ::close(holder);
  EXPECT_TRUE(WaitUntil([&] { return server_->RequestBytes() == 0; })) << server_->RequestBytes();
  ::close(fd);
}

// The whole length of a payload is the daemon's to set (for an item it holds cut); a caller
// that claims one has it cleared, so no component is told of bytes that never came.
TEST_F(SocketServerTest, APayloadsWholeLengthIsNeverTheCallers) {
  Start();
  const int fd = Open();
  ASSERT_GE(fd, 0);
  IpcMsg claim = Named("payload size");
  claim.Payload = "hello";
  claim.PayloadSize = uint64_t{10} << 20;
  for (RequestMethodType code : {RequestMethodType::PostWorkItem, RequestMethodType::GetWorkItem}) {
    ASSERT_TRUE(ipcwire::WriteRequest(fd, code, 1, claim).has_value());
    EXPECT_EQ(Reply(fd), "0") << static_cast<int>(code);
  }
  ::close(fd);
}

// Bytes not yet taken by the peer of a connected Unix socket.
int Unread(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// One caller that sends large bodies on several connections holds no more than its share of
// the room, so another caller's requests, small or large, are served meanwhile; and a body
// beyond a caller's share (a large result) is still read while its caller holds no other.
TEST_F(SocketServerTest, NoCallerHoldsTheRoomOthersRequestsNeed) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  SocketServerOptions opts;
  opts.maxRequestBytes = 8 << 20;            // 1 MiB of it kept for bodies of 64 KiB or less
  opts.maxRequestBytesPerClient = 2 << 20;
  Start(opts);
  // The other caller announces two bodies of the whole room and sends a part of each: 4 MiB and
  // a byte, then 1 MiB, each read before the next goes.
  std::vector<int> hogs;
  for (uint64_t sent : {(uint64_t{4} << 20) + 1, uint64_t{1} << 20}) {
    const int fd = OpenIpc(path_, std::string(kToken2));
    ASSERT_GE(fd, 0);
    hogs.push_back(fd);
    ipcwire::RequestHeader h{RequestMethodType::PostWorkItem, 1, opts.maxRequestBytes};
    ASSERT_TRUE(servicetest::SendAll(fd, h.Marshal().value() + std::string(sent, 'h')));
    ASSERT_TRUE(WaitUntil([&] { return Unread(fd) == 0; })) << Unread(fd);
  }
  EXPECT_LE(server_->RequestBytes(), opts.maxRequestBytesPerClient);

  const int fd = Open();
  ASSERT_GE(fd, 0);
  struct Case {
    std::string name;
    std::size_t size;
  };
  const Case cases[] = {{"a poll's size", 100}, {"a small publish", 60 << 10}, {"a result of 1 MiB", 1 << 20}};
  uint64_t id = 10;
  for (const auto& c : cases) {
    IpcMsg m = Named("echo");
    m.Payload = std::string(c.size, 'c');
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkResult, ++id, m).has_value()) << c.name;
    auto reply = ipcwire::ReadResponse(fd);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(reply->Header.ResponseCode, 200) << c.name << ": " << reply->Body.substr(0, 100);
    EXPECT_EQ(reply->Header.RequestId, id) << c.name;
  }

  // With the other caller gone, a result of three times the share is read whole.
  for (int h : hogs) ::close(h);
  ASSERT_TRUE(WaitUntil([&] { return server_->RequestBytes() == 0; })) << server_->RequestBytes();
  IpcMsg big = Named("echo");
  big.Payload = std::string(6 << 20, 'r');
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkResult, 20, big).has_value());
  EXPECT_EQ(Reply(fd).size(), big.Payload->size());
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return server_->RequestBytes() == 0; })) << server_->RequestBytes();
}

// This process in a pids cgroup with no room for another thread, removed again at the end.
class NoThreadsLeft {
 public:
  static bool Possible() {
    return ::geteuid() == 0 && std::filesystem::exists("/sys/fs/cgroup/pids/cgroup.procs");
  }
  NoThreadsLeft() : dir_("/sys/fs/cgroup/pids/fg-ipc-test-" + std::to_string(::getpid())) {
    std::filesystem::create_directory(dir_);
    write(dir_ + "/cgroup.procs", std::to_string(::getpid()));
    Close();
  }
  ~NoThreadsLeft() {
    write("/sys/fs/cgroup/pids/cgroup.procs", std::to_string(::getpid()));
    ::rmdir(dir_.c_str());
  }
  // No thread may start; room again.
  void Close() {
    std::ifstream cur(dir_ + "/pids.current");
    std::string n;
    cur >> n;
    write(dir_ + "/pids.max", n);
  }
  void Open() { write(dir_ + "/pids.max", "max"); }

 private:
  static void write(const std::string& file, const std::string& text) { std::ofstream(file) << text << std::flush; }
  std::string dir_;
};

// A handler that throws ends its own connection, whichever way it was called, and the server
// serves on; a request with a large body, copied off the loop, is answered whole beside others.
TEST_F(SocketServerTest, AThrowingHandlerEndsOnlyItsConnectionAndLargeBodiesAreServed) {
  Start();
  for (RequestMethodType code : {RequestMethodType::PostWorkItem, RequestMethodType::GetWorkItem}) {
    SCOPED_TRACE(static_cast<int>(code));
    const int fd = Open();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ipcwire::WriteRequest(fd, code, 1, Named("throws")).has_value());
    EXPECT_TRUE(PeerClosed(fd));
    ::close(fd);
  }
  EXPECT_TRUE(log_->appender().WaitFor("Failed to serve IPC request."));
  EXPECT_TRUE(log_->Contains("handler failed"));

  const int fd = Open();
  ASSERT_GE(fd, 0);
  IpcMsg big = Named("echo");
  big.Payload = std::string(3 << 20, 'b');
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 2, big).has_value());
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkResult, 3, Named("small")).has_value());
  std::map<uint64_t, std::string> got;
  for (int i = 0; i < 2; ++i) {
    uint64_t id = 0;
    std::string payload = Reply(fd, &id);
    got[id] = std::move(payload);
  }
  EXPECT_EQ(got[2], std::string(3 << 20, 'b'));
  EXPECT_EQ(got[3], fmt::format("small|{}|{}|243", kZrn, kWorker));
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return server_->RequestBytes() == 0; })) << server_->RequestBytes();
}

// No request and no connection needs a thread of its own: with none to be had, a request that
// returns at once and one that waits are answered, and a new connection is accepted, all the same.
TEST_F(SocketServerTest, NoThreadIsNeededToServeARequestOrAConnection) {
  if (!NoThreadsLeft::Possible()) GTEST_SKIP() << "needs root and the cgroup v1 pids hierarchy";
  Start();
  const int fd = Open();
  ASSERT_GE(fd, 0);
  std::string fast, slow, start;
  {
    NoThreadsLeft limit;
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, 1, Named("fast")).has_value());
    fast = Reply(fd);
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkResult, 2, Named("slow")).has_value());
    EXPECT_TRUE(handler_->WaitWaiting(1));
    handler_->Release();
    slow = Reply(fd);
    start = startWith(path_, kToken);
  }
  EXPECT_EQ(fast, fmt::format("fast|{}|{}|240", kZrn, kWorker));
  EXPECT_EQ(slow, fmt::format("slow|{}|{}|242", kZrn, kWorker));
  EXPECT_EQ(start, startReply(200));
  EXPECT_EQ(server_->RefusedConnections(), 0u);
  ::close(fd);
}

// Threads of this process now, as /proc/self/task lists them.
long taskCount() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Connections whose requests wait (a worker's poll, a result wait) hold no thread: a hundred of
// them cost the server no more threads than one, and each is answered once released.
TEST_F(SocketServerTest, WaitingRequestsOfManyConnectionsAddNoThread) {
  constexpr int kConns = 100;
  SocketServerOptions opts;
  opts.maxConnections = kConns + 1;
  opts.maxConnectionsPerClient = kConns + 1;
  opts.maxRequestsPerClient = kConns + 1;
  Start(opts);
  // Whatever the server starts on first use runs already.
  const int warm = Open();
  ASSERT_GE(warm, 0);
  ASSERT_TRUE(ipcwire::WriteRequest(warm, RequestMethodType::GetWorkItem, 1, Named("warm")).has_value());
  EXPECT_EQ(Reply(warm), fmt::format("warm|{}|{}|240", kZrn, kWorker));
  const long before = taskCount();

  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    const int fd = Open();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const auto code = i % 2 == 0 ? RequestMethodType::GetWorkItem : RequestMethodType::GetWorkResult;
    ASSERT_TRUE(ipcwire::WriteRequest(fd, code, static_cast<uint64_t>(i), Named("slow")).has_value());
  }
  ASSERT_TRUE(handler_->WaitWaiting(kConns));
  EXPECT_EQ(server_->OpenConnections(), static_cast<std::size_t>(kConns + 1));
  EXPECT_LE(taskCount(), before + 2);

  for (int i = 0; i < kConns; ++i) handler_->Release();
  for (int i = 0; i < kConns; ++i) {
    uint64_t id = 0;
    const int code = i % 2 == 0 ? 240 : 242;
    EXPECT_EQ(Reply(fds[i], &id), fmt::format("slow|{}|{}|{}", kZrn, kWorker, code));
    EXPECT_EQ(id, static_cast<uint64_t>(i));
  }
  EXPECT_LE(taskCount(), before + 2);
  for (int fd : fds) ::close(fd);
  ::close(warm);
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }));
}

// The same over the real functions API and work manager: pollers of a system function wait
// without threads, and a posted item reaches exactly one of them.
TEST_F(SocketServerTest, PollersOverTheWorkManagerAddNoThread) {
  constexpr int kPollers = 40;
  servicetest::Harness h;
  h.functions->Add(servicetest::SystemConfig(servicetest::kShadowFn));
  h.functions->Add(servicetest::UserConfig(servicetest::kUserFn));
  std::vector<std::string> tokens;
  for (int i = 0; i < kPollers; ++i) {
    tokens.push_back(h.workers->Add("poller-" + std::to_string(i), servicetest::SystemConfig(servicetest::kShadowFn)));
  }
  const std::string caller = h.workers->Add("caller", servicetest::UserConfig(servicetest::kUserFn));
  h.settings.socket.maxConnections = kPollers + 2;
  h.Start();
  const int invoker = OpenIpc(h.settings.socketFile, caller);
  ASSERT_GE(invoker, 0);
  const long before = taskCount();

  std::vector<pollfd> polls;
  for (int i = 0; i < kPollers; ++i) {
    const int fd = OpenIpc(h.settings.socketFile, tokens[i]);
    ASSERT_GE(fd, 0);
    polls.push_back(pollfd{fd, POLLIN, 0});
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, 1, Named(servicetest::kShadowFn)));
  }
  for (int i = 0; i < kPollers; ++i) {
    ASSERT_TRUE(log_->appender().WaitFor(
        fmt::format("GET work item.\t{{\"fromWorkerId\": \"poller-{}\"", i)));
  }
  EXPECT_LE(taskCount(), before + 2);

  IpcMsg invoke = Named(servicetest::kShadowFn);
  invoke.InvocationType = "Event";
  invoke.Payload = "to one poller";
  ASSERT_TRUE(ipcwire::WriteRequest(invoker, RequestMethodType::PostWorkItem, 5, invoke));
  auto posted = ipcwire::ReadResponse(invoker);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->Header.ResponseCode, 202);
  ASSERT_EQ(::poll(polls.data(), polls.size(), 10000), 1);
  for (const auto& p : polls) {
    if (p.revents == 0) continue;
    auto got = ipcwire::ReadResponse(p.fd);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Header.ResponseCode, 200);
    EXPECT_EQ(ipcwire::UnmarshalIpcMsg(got->Body)->GetPayload(), "to one poller");
  }
  EXPECT_LE(taskCount(), before + 2);
  for (const auto& p : polls) ::close(p.fd);
  ::close(invoker);
}

// A peer that sends requests and never reads its replies costs the loop nothing: its requests
// are no longer read once its replies wait, every other connection is served meanwhile, and
// once the replies waiting for it would pass the cap it is closed, its slots and bytes freed.
TEST_F(SocketServerTest, APeerThatNeverReadsItsRepliesIsClosedAtTheReplyCap) {
  SocketServerOptions opts;
  opts.maxReplyBytesPerConnection = 1 << 20;
  Start(opts);
  const long before = taskCount();

  // Requests answered at once, sent until the socket takes no more: the server stopped reading.
  const int flooder = Open();
  ASSERT_GE(flooder, 0);
  IpcMsg echo = Named("echo");
  echo.Payload = std::string(64 * 1024, 'e');
  const std::string frame = ipcwire::MarshalRequestFrame(RequestMethodType::PostWorkItem, 1, echo).value();
  bool full = false;
  std::size_t off = 0;
  for (int i = 0; i < 100000 && !full; ++i) {
    const ssize_t n = ::send(flooder, frame.data() + off, frame.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off = (off + static_cast<std::size_t>(n)) % frame.size();
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    // Once the server stops reading the socket stays full.
    pollfd p{flooder, POLLOUT, 0};
    full = ::poll(&p, 1, 300) == 0;
  }
  ASSERT_TRUE(full);

  // Waiting requests of another deaf peer, whose replies pass the cap when they come.
  const int deaf = Open();
  ASSERT_GE(deaf, 0);
  constexpr int kEach = 8;
  for (uint64_t id = 0; id < kEach; ++id) {
    IpcMsg m = Named("slow fill");
    m.Payload = std::string(1, static_cast<char>('a' + id));
    ASSERT_TRUE(ipcwire::WriteRequest(deaf, RequestMethodType::GetWorkItem, id, m).has_value());
  }
  ASSERT_TRUE(handler_->WaitWaiting(kEach));
  const int other = Open();
  ASSERT_GE(other, 0);
  for (int i = 0; i < kEach; ++i) handler_->Release();
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 2; })) << server_->OpenConnections();
  EXPECT_TRUE(log_->appender().WaitFor("Failed to write IPC response."));
  EXPECT_TRUE(log_->Contains("bytes of replies would wait for the peer, more than 1048576"));

  for (uint64_t id = 10; id < 14; ++id) {
    ASSERT_TRUE(ipcwire::WriteRequest(other, RequestMethodType::GetWorkItem, id, Named("served")).has_value());
    uint64_t got = 0;
    EXPECT_EQ(Reply(other, &got), fmt::format("served|{}|{}|240", kZrn, kWorker));
    EXPECT_EQ(got, id);
  }
  EXPECT_LE(taskCount(), before + 2);
  ::close(deaf);
  ::close(flooder);
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return server_->RequestBytes() == 0; })) << server_->RequestBytes();
  ::close(other);
}

// A message whose encoding is exactly `size` bytes: the function name and a payload of 'k'.
IpcMsg sizedMsg(std::string_view fn, uint64_t size) {
  IpcMsg m;
  m.FunctionName = std::string(fn);
  m.Payload = std::string(size, 'k');
  while (m.Size() != size) m.Payload->resize(m.Payload->size() + size - m.Size());
  return m;
}

// What a request's reply says: its status and payload.
std::string statusAndPayload(int fd) {
  auto r = ipcwire::ReadResponse(fd);
  if (!r) return "<" + r.error().Message() + ">";
  auto m = ipcwire::UnmarshalIpcMsg(r->Body);
  return fmt::format("{} {}", r->Header.ResponseCode, m ? std::string(m->GetPayload()) : "<bad body>");
}

// A body announced by its header whose first `sent` bytes come, and then nothing; true once the
// server has read them all.
bool stallBody(int fd, uint64_t announced, uint64_t sent) {
  ipcwire::RequestHeader h{RequestMethodType::PostWorkItem, 1, announced};
  if (!servicetest::SendAll(fd, h.Marshal().value() + std::string(sent, 'h'))) return false;
  return WaitUntil([&] { return Unread(fd) == 0; }, std::chrono::seconds(30));
}

// Replies waiting to be written count against the caller's share and the server's room. A wait
// for a result takes its result only while there is room: with one caller's reply unread and
// another caller's too, that caller's further waits are answered 503 and leave the result to be
// fetched again. A reply nobody takes is dropped with its connection after the time-out.
TEST_F(SocketServerTest, UnreadRepliesHoldTheirCallersRoomAndAreDroppedAfterTheTimeout) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  SocketServerOptions opts;
  opts.maxRequestBytes = 24 << 20;  // 21 MiB outside the kept part
  opts.maxRequestBytesPerClient = 4 << 20;
  opts.replyStallTimeout = std::chrono::milliseconds(5000);
  Start(opts);
  constexpr uint64_t kResult = 8 << 20;  // what "large" answers
  // One connection of one caller, four of another; none reads.
  std::vector<int> fds = {Open()};
  for (int i = 0; i < 4; ++i) fds.push_back(OpenIpc(path_, std::string(kToken2)));
  for (int fd : fds) ASSERT_GE(fd, 0);

  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(ipcwire::WriteRequest(fds[i], RequestMethodType::GetWorkResult, 1, Named("large")).has_value());
    ASSERT_TRUE(WaitUntil([&] { return server_->ReplyBytes() > (i + 1) * kResult - (1 << 20); }))
        << server_->ReplyBytes();
  }
  for (std::size_t i = 2; i < fds.size(); ++i) {
    ASSERT_TRUE(ipcwire::WriteRequest(fds[i], RequestMethodType::GetWorkResult, 2, Named("large")).has_value());
    EXPECT_EQ(statusAndPayload(fds[i]), fmt::format("503 {}", kReplyBytesFull)) << i;
  }
  EXPECT_EQ(handler_->Calls(), 2);
  EXPECT_LE(server_->ReplyBytes() + server_->RequestBytes(), opts.maxRequestBytes);

  // The two unread replies go with their connections; the others serve on.
  ASSERT_TRUE(WaitUntil([&] { return server_->StalledConnections() == 2 && server_->ReplyBytes() == 0; },
                        std::chrono::seconds(30)))
      << server_->StalledConnections() << " " << server_->ReplyBytes();
  EXPECT_TRUE(PeerClosed(fds[0]));
  EXPECT_TRUE(log_->Contains("Closed a stalled IPC connection."));
  ASSERT_TRUE(ipcwire::WriteRequest(fds[2], RequestMethodType::GetWorkResult, 3, Named("large")).has_value());
  EXPECT_EQ(Reply(fds[2]).size(), kResult);
  for (int fd : fds) ::close(fd);
}

// The part kept for small bodies takes the largest message a component forwards (a publish of
// 131,072 bytes with the longest client context) while another caller's stalled body holds all
// the rest, within its share or past it; a body one byte larger than the bound does not.
TEST_F(SocketServerTest, TheKeptRoomTakesTheLargestPublishWhateverLargeBodiesHold) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  IpcMsg publish = Named("echo");
  publish.InvocationType = "Event";
  publish.ClientContext = std::string(ipcwire::kMaxClientContextSize, 'c');
  publish.Payload = std::string(131072, 'p');
  ASSERT_LE(publish.Size(), kSmallRequestBody);
  struct Case {
    std::string name;
    IpcMsg msg;
    int status;
  };
  const Case cases[] = {
      {"the largest publish", publish, 200},
      {"a body of the bound", sizedMsg("echo", kSmallRequestBody), 200},
      {"a body one byte larger", sizedMsg("echo", kSmallRequestBody + 1), 503},
  };
  for (uint64_t share : {uint64_t{2} << 20, uint64_t{256} << 10}) {
    SCOPED_TRACE(share == (2 << 20) ? "a stalled body within its share" : "a stalled body past its share");
    SocketServerOptions opts;
    opts.maxRequestBytes = 2 << 20;  // 256 KiB kept, 1,792 KiB outside it
    opts.maxRequestBytesPerClient = share;
    opts.bodyStallTimeout = std::chrono::seconds(600);
    Start(opts);
    const int hog = OpenIpc(path_, std::string(kToken2));
    ASSERT_GE(hog, 0);
    constexpr uint64_t kOutside = 1792 << 10;
    ASSERT_TRUE(stallBody(hog, kOutside, (1 << 20) + 1));
    ASSERT_EQ(server_->RequestBytes(), kOutside);
    const int fd = Open();
    ASSERT_GE(fd, 0);
    uint64_t id = 0;
    for (int round = 0; round < 3; ++round) {
      for (const auto& c : cases) {
        ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, ++id, c.msg).has_value()) << c.name;
        auto r = ipcwire::ReadResponse(fd);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
        EXPECT_EQ(r->Header.ResponseCode, c.status) << c.name;
      }
    }
    EXPECT_EQ(server_->RequestBytes(), kOutside);
    ::close(hog);
    ::close(fd);
    server_.reset();
  }
}

// A body that stops moving, or moves slower than the slowest rate a local sender is allowed, is
// dropped with its connection and its room given back, while other callers are served.
TEST_F(SocketServerTest, AStalledBodyIsDroppedWithinItsDeadline) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  SocketServerOptions opts;
  opts.bodyStallTimeout = std::chrono::milliseconds(1000);
  opts.minBodyRate = 64 << 10;  // a 256 KiB body must be whole within 5 s
  Start(opts);
  const int fd = Open();
  ASSERT_GE(fd, 0);

  // The largest body announced, 1 MiB of it, then nothing.
  const int stalled = OpenIpc(path_, std::string(kToken2));
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(stallBody(stalled, ipcwire::kMaxMessageSize, 1 << 20));
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 1, Named("beside")).has_value());
  EXPECT_EQ(Reply(fd), fmt::format("beside|{}|{}|241", kZrn, kWorker));
  EXPECT_TRUE(PeerClosed(stalled, std::chrono::seconds(30)));
  EXPECT_EQ(server_->RequestBytes(), 0u);
  ::close(stalled);

  // 256 KiB announced, a byte every 100 ms: it never stops, but is far from whole in time.
  const int drip = OpenIpc(path_, std::string(kToken2));
  ASSERT_GE(drip, 0);
  ipcwire::RequestHeader h{RequestMethodType::PostWorkItem, 2, 256 << 10};
  ASSERT_TRUE(servicetest::SendAll(drip, h.Marshal().value()));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    pollfd p{drip, POLLRDHUP, 0};
    closed = ::poll(&p, 1, 100) > 0;
    if (!closed) closed = ::send(drip, "h", 1, MSG_NOSIGNAL) != 1;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(server_->StalledConnections(), 2u);
  EXPECT_EQ(server_->RequestBytes(), 0u);
  ::close(drip);
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, 3, Named("after")).has_value());
  EXPECT_EQ(Reply(fd), fmt::format("after|{}|{}|241", kZrn, kWorker));
  ::close(fd);
}

// One caller's larger bodies hold no more than its share, on however many connections; one body
// past a share is read while its caller holds no other and no other body is past its caller's.
TEST_F(SocketServerTest, LargeBodiesHoldTheirCallersShareAndOneBodyGoesPastIt) {
  tokens_->AddWithToken(std::string(kToken2), "worker-2", std::string(kZrn), 0);
  tokens_->AddWithToken(std::string(kToken3), "worker-3", std::string(kZrn), 0);
  struct Body {
    std::string_view token;
    uint64_t sent;  // of 8 units announced
  };
  struct Case {
    std::string name;
    std::vector<Body> bodies;
    uint64_t held;
  };
  constexpr uint64_t kUnit = 256 << 10;  // the unit of this test's room, sized down from the real one
  const Case cases[] = {
      // Each takes 2 units of room; the second would take its caller past its share.
      {"two within the share, one caller", {{kToken2, kUnit + 1}, {kToken2, kUnit + 1}}, 2 * kUnit},
      // The first takes 4 units; the second, its caller's only body, would go past too.
      {"two past their shares, two callers", {{kToken2, 3 * kUnit + 1}, {kToken3, 3 * kUnit + 1}}, 4 * kUnit},
      // Its caller holds another body.
      {"one past the share beside another", {{kToken2, kUnit + 1}, {kToken2, 3 * kUnit + 1}}, 2 * kUnit},
      {"one past the share alone", {{kToken2, 3 * kUnit + 1}, {kToken3, kUnit + 1}}, 6 * kUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketServerOptions opts;
    opts.maxRequestBytes = 16 * kUnit;  // 14 units outside the kept part
    opts.maxRequestBytesPerClient = 2 * kUnit;
    opts.bodyStallTimeout = std::chrono::seconds(600);
    Start(opts);
    std::vector<int> fds;
    for (const Body& b : c.bodies) {
      const int fd = OpenIpc(path_, std::string(b.token));
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(stallBody(fd, 8 * kUnit, b.sent));
    }
    EXPECT_EQ(server_->RequestBytes(), c.held);
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return server_->RequestBytes() == 0; })) << server_->RequestBytes();
    server_.reset();
  }
}

// A request refused at a cap repeats its invocation id only when the id is of a size a caller
// may send: a longer one would make the refusal as large as the request.
TEST_F(SocketServerTest, ARefusalRepeatsOnlyAnInvocationIdOfANamesSize) {
  SocketServerOptions opts;
  opts.maxRequestsPerClient = 1;
  Start(opts);
  const int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::GetWorkItem, 1, Named("slow")).has_value());
  ASSERT_TRUE(handler_->WaitWaiting(1));
  struct Case {
    std::size_t idSize;
    bool echoed;
  };
  uint64_t id = 10;
  for (const Case c : {Case{36, true}, Case{ipcwire::kMaxNameBytes, true}, Case{ipcwire::kMaxNameBytes + 1, false},
                       Case{4 << 20, false}}) {
    SCOPED_TRACE(c.idSize);
    IpcMsg m = Named("fast");
    m.InvocationId = std::string(c.idSize, 'i');
    ASSERT_TRUE(ipcwire::WriteRequest(fd, RequestMethodType::PostWorkItem, ++id, m).has_value());
    auto r = ipcwire::ReadResponse(fd);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Header.ResponseCode, 503);
    EXPECT_EQ(r->Header.RequestId, id);
    auto got = ipcwire::UnmarshalIpcMsg(r->Body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->GetPayload(), kClientRequestsFull);
    EXPECT_EQ(got->InvocationId, c.echoed ? m.InvocationId : std::string());
    EXPECT_LE(r->Body.size(), ipcwire::kMaxNameBytes + 128);
  }
  handler_->Release();
  EXPECT_EQ(Reply(fd), fmt::format("slow|{}|{}|240", kZrn, kWorker));
  ::close(fd);
}

// An invocation that would be refused whatever its payload holds is answered so without the
// operation being run; the other operations are never judged that way.
TEST_F(SocketServerTest, AnInvocationRefusedBeforeItsPayloadIsNotServed) {
  Start();
  const int fd = Open();
  ASSERT_GE(fd, 0);
  IpcMsg m = Named("refused early");
  struct Case {
    RequestMethodType code;
    size_t payload;  // a poll is small by nature, and bounded on its own
    std::string reply;
    int calls;  // of the operation
  };
  const Case cases[] = {
      {RequestMethodType::PostWorkItem, 100 << 10, "429 refused before a payload of 102400 bytes", 0},
      {RequestMethodType::PostWorkResult, 100 << 10, fmt::format("200 refused early|{}|{}|243", kZrn, kWorker), 1},
      {RequestMethodType::GetWorkItem, 1 << 10, fmt::format("200 refused early|{}|{}|240", kZrn, kWorker), 1},
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    m.Payload = std::string(c.payload, 'p');
    const int before = handler_->Calls();
    ASSERT_TRUE(ipcwire::WriteRequest(fd, c.code, ++id, m).has_value());
    EXPECT_EQ(statusAndPayload(fd), c.reply);
    EXPECT_EQ(handler_->Calls() - before, c.calls);
  }
  ::close(fd);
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

  ASSERT_TRUE(ipcwire::WriteStartRequest(client, StartFrame(std::string(kToken))).has_value());
  servicetest::SetTimeouts(client, std::chrono::seconds(10));
  auto reply = ipcwire::ReadStartResponse(client);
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
