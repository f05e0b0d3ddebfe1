// The HTTP server of the IPC service under callers that do not play along: uploads without a
// token, idle and slow connections by the thousand, broken framing, random bytes, peers that
// reset. Real sockets on an ephemeral loopback port, the real service behind them.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "group/system/system_lumos.h"
#include "ipcwire/client_context.h"
#include "ipcwire/frames.h"
#include "ipc/authorization_process.h"
#include "ipc/auth_fakes.h"
#include "ipc/authorization_uid.h"
#include "ipc/fakes.h"
#include "ipc/held_uploads.h"
#include "ipc/http_server.h"
#include "ipc/service.h"
#include "ipc/service_harness.h"
#include "ipc/service_tasks.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "support/self_status.h"
#include "support/waiting.h"

namespace fg::ipc {
namespace {

using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponse;
using httproutes::ServeRequest;
using servicetest::BasicAuth;
using servicetest::DialTcp;
using servicetest::Exchange;
using servicetest::FunctionsRequest;
using servicetest::Harness;
using servicetest::HttpReply;
using servicetest::kShadowFn;
using servicetest::kUserFn;
using servicetest::PeerClosed;
using servicetest::ReadReply;
using servicetest::SendAll;
using servicetest::SetTimeouts;
using servicetest::SystemConfig;
using servicetest::UserConfig;
using servicetest::WaitUntil;
using fg::testing::ResetPeakMemory;
using fg::testing::StatusKb;
using fg::testing::ThreadCount;

constexpr uint64_t kMiB = 1024 * 1024;
// How long a body may stand still where a test holds bodies open on purpose, to try the room.
constexpr std::chrono::minutes kHeldStill{2};

// Raises the descriptor limit to what a test needs (the test runs as root); false when it
// cannot be had.
bool EnoughDescriptors(rlim_t need) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= need) return true;
  l.rlim_cur = need;
  l.rlim_max = std::max(l.rlim_max, need);
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// Closes with a reset instead of an orderly end.
void ResetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Sends the header, then body bytes for as long as the server reads them, and returns its
// answer: as a sensible client does, it stops sending once an answer has come.
std::optional<HttpReply> UploadUntilAnswered(uint16_t port, const std::string& header, uint64_t bodyLength) {
  static const std::string block(kMiB, 'u');
  const int fd = DialTcp(port);
  if (fd < 0 || !SendAll(fd, header)) return std::nullopt;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool readable = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bodyLength ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      readable = true;
      break;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), bodyLength - sent));
    const ssize_t r = ::send(fd, block.data(), n, MSG_NOSIGNAL);
    if (r > 0) sent += static_cast<uint64_t>(r);
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      readable = true;
      break;
    }
  }
  std::optional<HttpReply> reply;
  if (readable) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string pending;
    reply = ReadReply(fd, pending);
  }
  ::close(fd);
  return reply;
}

// The answer to one request on a new connection, within 5 s; nothing without one. A request
// refused before its end may find its connection closed while it is still being sent.
std::optional<HttpReply> AnswerOf(uint16_t port, const std::string& request) {
  const int fd = DialTcp(port);
  if (fd < 0) return std::nullopt;
  SetTimeouts(fd, std::chrono::seconds(5));
  (void)SendAll(fd, request);
  std::string pending;
  auto r = ReadReply(fd, pending);
  ::close(fd);
  return r;
}

class HttpHostileTest : public servicetest::CallerTest {
 protected:
  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& line : log_->Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  bool Polling(const std::string& workerId) const {
    return log_->appender().WaitFor(fmt::format("GET work item.\t{{\"fromWorkerId\": \"{}\"", workerId));
  }
  // A worker of the function polls, the caller invokes it, and the worker gets the payload.
  void WorkReachesAWorker(const std::string& workerId, const std::string& payload) {
    const int poll = StartPoll(h_.workers->Add(workerId, UserConfig(kUserFn)));
    ASSERT_TRUE(Polling(workerId));
    auto posted = Invoke(payload);
    ASSERT_TRUE(posted.has_value());
    ASSERT_EQ(posted->status, 202) << posted->body;
    std::string pending;
    auto work = ReadReply(poll, pending);
    ::close(poll);
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(work->status, 200);
    EXPECT_EQ(work->body, payload);
  }
};

// A request that its route refuses, or that no route takes, is answered from its header: the
// announced body is never sent, and the answer still comes.
TEST_F(HttpHostileTest, RefusalsAreAnsweredBeforeTheBodyIsSent) {
  h_.functions->Add(SystemConfig(kShadowFn));
  const std::string system = h_.workers->Add("system", SystemConfig(kShadowFn));
  h_.Start();
  const std::string fn(kUserFn);
  auto head = [](std::string_view method, std::string_view target, std::string_view auth, uint64_t length) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}X-Zth-Invocation-Type: Event\r\nContent-Length: {}\r\n\r\n",
                       method, target, auth.empty() ? "" : fmt::format("Authorization: {}\r\n", auth), length);
  };
  const uint64_t huge = 256 * kMiB;
  const std::string tooLarge = "request body too large\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no token", head("POST", "/2016-11-01/functions/" + fn, "", huge), 400, "Request is missing auth token.\n"},
      {"unknown token", head("POST", "/2016-11-01/functions/" + fn, BasicAuth("not-a-token"), huge), 401,
       "Client is not authorized. \n"},
      {"no token, chunked",
       fmt::format("POST /2016-11-01/functions/{} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", fn), 400,
       "Request is missing auth token.\n"},
      {"unknown path", head("PUT", "/2016-11-01/upload", "", huge), 404, "404 page not found\n"},
      {"unsupported functions path", head("POST", "/2016-11-01/functions/" + fn + "/other", BasicAuth(caller_), huge),
       400, ""},
      {"invocation larger than a function's queue may hold",
       head("POST", "/2016-11-01/functions/" + fn, BasicAuth(caller_),
            static_cast<uint64_t>(WorkManagerSettings{}.maxQueueBytesPerFunction) + 1),
       413, tooLarge},
      {"result over the message limit",
       head("POST", "/2016-11-01/functions/" + fn + "/work", BasicAuth(caller_), ipcwire::kMaxMessageSize + 1), 413,
       tooLarge},
      {"a work fetch uses no large body", head("GET", "/2016-11-01/functions/" + fn + "/work", BasicAuth(caller_), 2 * kMiB),
       413, tooLarge},
      {"health filter over its limit", head("POST", "/2016-11-01/health/workers", "", 2 * kMiB), 413, tooLarge},
      {"health elsewhere", head("POST", "/2016-11-01/health/other", "", huge), 400, ""},
      {"process question that is no POST", head("PUT", "/2016-11-01/isLocalProcessAuthorized/", BasicAuth(system), huge),
       405, "Unsupported method\n"},
      {"remote crypto for a user function", head("POST", "/2016-11-01/remoteCrypto/sign/x", BasicAuth(caller_), huge),
       401, "Client is not authorized. \n"},
  };
  for (const auto& c : cases) {
    const int fd = DialTcp(h_.Port());
    ASSERT_GE(fd, 0);
    SetTimeouts(fd, std::chrono::seconds(5));
    ASSERT_TRUE(SendAll(fd, c.request)) << c.name;
    std::string pending;
    auto r = ReadReply(fd, pending);
    ASSERT_TRUE(r.has_value()) << c.name << ": no answer without the body";
    EXPECT_EQ(r->status, c.status) << c.name << "\n" << r->raw;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->HeaderAsSent("Connection"), "close") << c.name;
    EXPECT_TRUE(PeerClosed(fd)) << c.name;
    ::close(fd);
  }
  EXPECT_EQ(h_.service->HttpStats().TooLarge, 4u);
  EXPECT_TRUE(h_.service->GetWorkManager()->ListWorks().empty());
}

// Six large uploads without a token at once: none of it is buffered, so the memory of the
// process does not follow the uploads, at their peak or after them.
TEST_F(HttpHostileTest, UploadsWithoutATokenDoNotTakeMemory) {
  h_.Start();
  const std::string header = fmt::format(
      "POST /2016-11-01/functions/{} HTTP/1.1\r\nHost: localhost\r\nX-Zth-Invocation-Type: Event\r\n"
      "Content-Length: {}\r\n\r\n",
      kUserFn, 64 * kMiB);
  const uint64_t before = StatusKb("VmRSS");
  ResetPeakMemory();
  std::vector<std::future<std::optional<HttpReply>>> uploads;
  for (int i = 0; i < 6; ++i) {
    uploads.push_back(std::async(std::launch::async, [&] { return UploadUntilAnswered(h_.Port(), header, 64 * kMiB); }));
  }
  for (auto& u : uploads) {
    auto r = u.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Request is missing auth token.\n");
  }
  const uint64_t peak = StatusKb("VmHWM");
  const uint64_t after = StatusKb("VmRSS");
  EXPECT_LT(peak, before + 48 * 1024) << "peak " << peak << " KiB from " << before << " KiB";
  EXPECT_LT(after, before + 16 * 1024) << "after " << after << " KiB from " << before << " KiB";
}

// Far more idle connections than the server keeps waiting, some with half a header: the oldest
// give way, none of them holds a thread, and a function with a token still gets its work.
TEST_F(HttpHostileTest, IdleConnectionsDoNotStarveAFunctionWithAToken) {
  ASSERT_TRUE(EnoughDescriptors(8192));
  h_.Start();
  const std::size_t threadsBefore = ThreadCount();
  constexpr int kIdle = 1500;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = DialTcp(h_.Port());
    ASSERT_GE(fd, 0) << i;
    if (i % 3 == 1) {
      ASSERT_TRUE(SendAll(fd, "GET /2016-11-01/health/workers HTTP/1.1\r\nHost: loc"));
    }
    idle.push_back(fd);
  }
  const uint64_t mustGo = kIdle - HttpServerOptions{}.maxWaiting;
  EXPECT_TRUE(WaitUntil([&] { return h_.service->HttpStats().Evicted >= mustGo; }));
  EXPECT_LE(ThreadCount(), threadsBefore + 16);
  WorkReachesAWorker("through-the-crowd", "still served");
  EXPECT_GE(Count("HTTP server closed a waiting connection to make room for a new one."), 1);
  EXPECT_LE(Count("HTTP server closed a waiting connection to make room for a new one."), 10);
  for (int fd : idle) ::close(fd);
}

// A new connection has the header time only, however long a kept-alive one may idle.
TEST_F(HttpHostileTest, ANewConnectionHasTheHeaderTimeOnly) {
  h_.settings.http.headerTimeout = std::chrono::milliseconds(200);
  h_.settings.http.idleTimeout = std::chrono::minutes(5);
  h_.Start();
  const int silent = DialTcp(h_.Port());
  const int partial = DialTcp(h_.Port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  ASSERT_TRUE(SendAll(partial, "GET /2016-11-01/health/workers HTTP/1.1\r\n"));
  EXPECT_TRUE(PeerClosed(silent));
  EXPECT_TRUE(PeerClosed(partial));
  ::close(silent);
  ::close(partial);
  EXPECT_EQ(h_.service->HttpStats().TimedOut, 2u);
}

// Without room for more requests, each one more is refused 503 and counted; its log line does
// not repeat for every refusal. Room freed is room again.
TEST_F(HttpHostileTest, RequestsBeyondTheRoomAreRefusedCountedAndLoggedWithinALimit) {
  h_.settings.http.maxRequests = 1;
  h_.Start();
  const int poll = StartPoll(h_.workers->Add("holder", UserConfig(kUserFn)));
  ASSERT_TRUE(Polling("holder"));
  constexpr int kRefused = 30;
  for (int i = 0; i < kRefused; ++i) {
    auto r = Invoke("no room");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
  }
  EXPECT_EQ(h_.service->HttpStats().Refused, static_cast<uint64_t>(kRefused));
  EXPECT_GE(Count("HTTP server refused a request."), 1);
  EXPECT_LE(Count("HTTP server refused a request."), 10);
  EXPECT_TRUE(h_.service->GetWorkManager()->ListWorks().empty());
  ::close(poll);
  EXPECT_TRUE(WaitUntil([&] {
    auto r = Invoke("room again");
    return r && r->status == 202;
  }));
}

// The uid check reads the kernel's TCP tables, which can take long on a busy host. While a
// caller without a token waits for that read, the server goes on serving everyone else.
TEST_F(HttpHostileTest, ATableReadForTheUidCheckHoldsUpNobodyElse) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int reads = 0;
  ServiceDeps deps;
  deps.workerManager = h_.workers->Manager();
  deps.workerTokens = h_.workers;
  deps.workerListing = h_.workers;
  deps.registry = h_.functions;
  deps.monitor = h_.monitor;
  deps.lifecycleStop = [](const Error&) {};
  deps.tcpDataGetter = [&]() -> Result<std::vector<TcpConnection>> {
    std::unique_lock lk(mu);
    ++reads;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
    return std::vector<TcpConnection>{};
  };
  auto svc = NewService(std::move(deps), h_.settings);
  ASSERT_TRUE(svc.has_value());
  h_.service = std::move(*svc);
  ASSERT_TRUE(h_.service->Serve().has_value());
  struct releaseAll {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    ~releaseAll() {
      std::lock_guard lk(mu);
      released = true;
      cv.notify_all();
    }
  } guard{mu, cv, released};

  const std::string credentials = "GET /2016-11-01/credentialprovider/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  auto anonymous = std::async(std::launch::async, [&] { return Exchange(h_.Port(), credentials + "\r\n"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return reads == 1; }));
  }
  WorkReachesAWorker("unhindered", "while the table is read");
  auto withToken = Exchange(h_.Port(), credentials + fmt::format("Authorization: {}\r\n\r\n", BasicAuth(caller_)));
  ASSERT_TRUE(withToken.has_value());
  EXPECT_EQ(withToken->status, 500) << "the credential service is absent here";
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(reads, 1);
    released = true;
    cv.notify_all();
  }
  auto refused = anonymous.get();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "Client is not authorized. \n");
}

class Hello final : public HttpHandler {
 public:
  void ServeHTTP(HttpRequest&, HttpResponse& response) override { response.Body = "hello"; }
};

// A thread that cannot be had fails the one request that needed it, with 503; the server and
// the next request go on.
TEST(HttpServerThreads, AThreadThatCannotStartFailsOnlyItsRequest) {
  fg::testing::LogCapture log("runtime");
  commons::TaskGroup group;
  std::atomic<int> refusals{1};
  HttpServerOptions opts;
  opts.startTask = [&](std::function<void()> fn) {
    if (refusals.fetch_sub(1) > 0) return false;
    return group.Start({}, [fn = std::move(fn)](std::stop_token) { fn(); }).has_value();
  };
  auto mux = NewHttpMux();
  mux->Handle("/hello", std::make_shared<Hello>());
  HttpServer srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1", 0).has_value());
  auto served = std::async(std::launch::async, [&] { return srv.Serve(); });
  const std::string request = "GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  auto refused = Exchange(srv.Port(), request);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(srv.Stats().Refused, 1u);
  EXPECT_TRUE(log.Contains("HTTP server refused a request.\t{\"reason\": \"no thread to serve it\""));
  auto ok = Exchange(srv.Port(), request);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  srv.Shutdown();
  EXPECT_TRUE(served.get().has_value());
}

// A long poll whose caller resets the connection: its reply cannot be written, and the
// functions adapter logs that instead of the request as handled.
TEST_F(HttpHostileTest, AFailedWriteOfAFunctionsReplyIsLogged) {
  h_.Start();
  const int poll = StartPoll(h_.workers->Add("resetter", UserConfig(kUserFn)));
  ASSERT_TRUE(Polling("resetter"));
  ResetClose(poll);
  EXPECT_TRUE(log_->appender().WaitFor("runtime execution error: error writing response."));
  EXPECT_FALSE(log_->Contains("Handled functions request."));
  // The next caller is served as ever.
  auto r = Invoke("after a reset");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE(log_->appender().WaitFor("Handled functions request."));
}

// Holds a request until its caller has gone, then serves it with the handler it wraps.
class AfterTheCallerLeft final : public HttpHandler {
 public:
  explicit AfterTheCallerLeft(std::shared_ptr<HttpHandler> inner) : inner_(std::move(inner)) {}
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override {
    {
      std::unique_lock lk(mu_);
      entered_ = true;
      cv_.notify_all();
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, request.CloseSignal, std::chrono::seconds(10), [] { return false; });
    inner_->ServeHTTP(request, response);
  }
  bool WaitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_; });
  }

 private:
  std::shared_ptr<HttpHandler> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
};

TEST(IsProcessAuthorizedWrites, AFailedWriteOfTheAnswerIsLogged) {
  fg::testing::LogCapture log("runtime");
  auto lumo = NewLumoAuthorizer(std::make_shared<testing::FakeWorkerTable>());
  auto handler = std::make_shared<AfterTheCallerLeft>(NewIsProcessAuthorizedHandler(lumo));
  HttpServer srv(handler);
  ASSERT_TRUE(srv.Listen("127.0.0.1", 0).has_value());
  auto served = std::async(std::launch::async, [&] { return srv.Serve(); });
  const int fd = DialTcp(srv.Port());
  ASSERT_GE(fd, 0);
  const std::string body = R"({"AuthToken":""})";
  ASSERT_TRUE(SendAll(fd, fmt::format("POST /2016-11-01/isLocalProcessAuthorized/ HTTP/1.1\r\nHost: h\r\n"
                                      "Content-Length: {}\r\n\r\n{}",
                                      body.size(), body)));
  ASSERT_TRUE(handler->WaitEntered());
  ResetClose(fd);
  EXPECT_TRUE(log.appender().WaitFor("unable to write response to the caller"));
  srv.Shutdown();
  EXPECT_TRUE(served.get().has_value());
}

TEST(IsProcessAuthorizedWrites, AnAnswerThatCannotBeEncodedIsAServerError) {
  fg::testing::LogCapture log("runtime");
  auto lumo = NewLumoAuthorizer(std::make_shared<testing::FakeWorkerTable>());
  auto handler = NewIsProcessAuthorizedHandler(lumo, [](bool) -> Result<std::string> { return Fail("encoder out of order"); });
  HttpRequest req;
  req.Method = "POST";
  req.Body = R"({"AuthToken":""})";
  HttpResponse resp;
  handler->ServeHTTP(req, resp);
  EXPECT_EQ(resp.Status, 500);
  EXPECT_EQ(resp.Body, "Server error\n");
  EXPECT_TRUE(log.Contains("IsProcessAuthorized unable to create a response"));
  EXPECT_TRUE(log.Contains("encoder out of order"));
}

// Framing that HTTP/1.1 does not allow, or that this server does not implement, is answered
// as HTTP/1.1 says, not dropped and not guessed at.
TEST_F(HttpHostileTest, BrokenFramingIsAnswered) {
  h_.Start();
  const std::string filter = R"({"FuncZrns":["x","y"]})";
  auto chunkedFilter = [&](std::string_view version, std::string_view codings) {
    return fmt::format(
        "POST /2016-11-01/health/workers HTTP/{}\r\nHost: h\r\nTransfer-Encoding: {}\r\nConnection: close\r\n\r\n"
        "{:x}\r\n{}\r\n0\r\n\r\n",
        version, codings, filter.size(), filter);
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"malformed chunk size",
       "POST /2016-11-01/health/workers HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400, "400 Bad Request\n"},
      {"a coding before chunked", chunkedFilter("1.1", "gzip, chunked"), 501, "501 Not Implemented\n"},
      {"a coding without chunked", chunkedFilter("1.1", "gzip"), 400, "400 Bad Request\n"},
      {"chunked twice", chunkedFilter("1.1", "chunked, chunked"), 400, "400 Bad Request\n"},
      {"chunked in HTTP/1.0", chunkedFilter("1.0", "chunked"), 400, "400 Bad Request\n"},
      {"a header without its end", "GET /2016-11-01/health/workers HTTP/1.1\r\nHost: h\r\n" + std::string(40000, 'x'),
       431, "431 Request Header Fields Too Large\n"},
      {"not HTTP", "\x16\x03\x01\x02\xfc\x03\x03 hello\r\n\r\n", 400, "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    auto r = AnswerOf(h_.Port(), c.request);
    ASSERT_TRUE(r.has_value()) << c.name << ": no answer";
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
  // The framing that is allowed still works.
  auto ok = Exchange(h_.Port(), chunkedFilter("1.1", "chunked"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 400);
  EXPECT_EQ(ok->body, "Request exceeds max number of workers\n");
}

// Requests sent back to back, after which the client shuts its sending side: every complete one
// is answered in turn before the connection ends.
TEST_F(HttpHostileTest, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
  h_.Start();
  const std::string health = "GET /2016-11-01/health/workers HTTP/1.1\r\nHost: h\r\n\r\n";
  const int fd = DialTcp(h_.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, health + FunctionsRequest("POST", kUserFn, caller_, "X-Zth-Invocation-Type: Event\r\n",
                                                    "pipelined", false) +
                              health));
  ::shutdown(fd, SHUT_WR);
  std::string pending;
  for (int want : {200, 202, 200}) {
    auto r = ReadReply(fd, pending);
    ASSERT_TRUE(r.has_value()) << want;
    EXPECT_EQ(r->status, want);
  }
  EXPECT_TRUE(PeerClosed(fd));
  ::close(fd);
  auto works = h_.service->GetWorkManager()->ListWorks();
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].Input, "pipelined");
}

// Lines that one caller can make the service write again and again (a refusal, a request to a
// missing function, a wrong health path) are written a few times, not once per request.
TEST_F(HttpHostileTest, RepeatedFailuresDoNotFloodTheLog) {
  h_.functions->Add(SystemConfig(kShadowFn));
  h_.Start();
  constexpr int kRepeats = 40;
  for (int i = 0; i < kRepeats; ++i) {
    auto crypto = Exchange(h_.Port(), fmt::format("GET /2016-11-01/remoteCrypto/publickey/x HTTP/1.1\r\nHost: h\r\n"
                                                  "Authorization: {}\r\nConnection: close\r\n\r\n",
                                                  BasicAuth(caller_)));
    ASSERT_TRUE(crypto.has_value());
    EXPECT_EQ(crypto->status, 401);
    auto health = Exchange(h_.Port(), "GET /2016-11-01/health/elsewhere HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 400);
    auto missing = Exchange(h_.Port(), FunctionsRequest("POST", "nobody", caller_, "X-Zth-Invocation-Type: Event\r\n"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
  }
  for (const char* line : {"Request not allowed for non-system lumos.", "Unsupported URI for health requests.",
                           "Error occurred in POST work item."}) {
    EXPECT_GE(Count(line), 1) << line;
    EXPECT_LE(Count(line), 10) << line;
  }
}

// A target of 30,000 bytes that a caller chose reaches no log line whole: each line that names it
// shows it escaped and cut.
TEST_F(HttpHostileTest, ALongTargetReachesTheLogCut) {
  h_.Start();
  const std::string rest = "%1b[2J%0d%0a\"q\"" + std::string(30000, 't');
  struct Case {
    std::string target;
    std::string request;
    int status;
    std::string line;
  };
  const std::string health = "/2016-11-01/health/" + rest;
  const std::string functions = "/2016-11-01/functions/" + std::string(kUserFn) + "/" + rest;
  const Case cases[] = {
      {health, "GET " + health + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
       "Unsupported URI for health requests."},
      {functions, FunctionsRequest("POST", std::string(kUserFn) + "/" + rest, caller_, "X-Zth-Invocation-Type: Event\r\n"),
       400, "runtime execution error: unsupported URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = Exchange(h_.Port(), c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    ASSERT_TRUE(log_->appender().WaitFor(c.line));
    for (const auto& line : log_->Lines()) {
      if (line.find(c.line) == std::string::npos) continue;
      EXPECT_EQ(fg::testing::PeerTextFault(std::string_view(line).substr(0, line.size() - 1), 2048, c.target), "");
    }
  }
}

// Everything at once: thousands of idle connections, slow headers, random bytes, headers without
// end, bodies cut short by token holders and large uploads without a token. The service keeps
// serving functions with a token, with bounded threads and memory, and is still there after.
TEST_F(HttpHostileTest, KeepsServingUnderAHostileCrowd) {
  ASSERT_TRUE(EnoughDescriptors(8192));
  h_.Start();
  const uint16_t port = h_.Port();
  const std::size_t threadsBefore = ThreadCount();
  const uint64_t memoryBefore = StatusKb("VmRSS");
  ResetPeakMemory();

  std::vector<int> held;
  for (int i = 0; i < 2500; ++i) {
    const int fd = DialTcp(port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // Bodies cut short by callers with a token: they hold room, not the server.
  for (int i = 0; i < 20; ++i) {
    const int fd = DialTcp(port);
    ASSERT_GE(fd, 0);
    std::string r = FunctionsRequest("POST", kUserFn, caller_, "X-Zth-Invocation-Type: Event\r\n", std::string(kMiB, 'h'));
    r.resize(r.size() - kMiB / 2);
    ASSERT_TRUE(SendAll(fd, r));
    held.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> crowd;
  // Slow headers: a byte now and then.
  crowd.emplace_back([&] {
    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) slow.push_back(DialTcp(port));
    const std::string text = "GET /2016-11-01/health/workers HTTP/1.1\r\nHost: slow\r\n\r\n";
    for (std::size_t at = 0; !done.load(); at = (at + 1) % text.size()) {
      for (int fd : slow) {
        if (fd >= 0) ::send(fd, &text[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : slow) ::close(fd);
  });
  // Random bytes, and headers that never end.
  crowd.emplace_back([&] {
    std::mt19937 rng(14);
    for (int i = 0; i < 200 && !done.load(); ++i) {
      const int fd = DialTcp(port);
      if (fd < 0) continue;
      SetTimeouts(fd, std::chrono::seconds(5));
      std::string junk(i % 2 ? 4096 : 100 * 1024, '\0');
      if (i % 2) {
        for (auto& ch : junk) ch = static_cast<char>(rng());
      } else {
        junk = "GET / HTTP/1.1\r\nX: " + std::string(junk.size(), 'y');
      }
      ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      std::string pending;
      auto r = ReadReply(fd, pending);
      if (r) {
        EXPECT_TRUE(r->status == 400 || r->status == 404 || r->status == 431 || r->status == 501) << r->status;
      }
      ::close(fd);
    }
  });
  // Large uploads without a token.
  for (int i = 0; i < 6; ++i) {
    crowd.emplace_back([&] {
      const std::string header = fmt::format(
          "POST /2016-11-01/functions/{} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", kUserFn, 256 * kMiB);
      while (!done.load()) {
        auto r = UploadUntilAnswered(port, header, 256 * kMiB);
        if (r) {
          EXPECT_EQ(r->status, 400);
        }
      }
    });
  }

  for (int round = 0; round < 5; ++round) WorkReachesAWorker(fmt::format("steady-{}", round), "in the crowd");
  done = true;
  for (auto& t : crowd) t.join();

  EXPECT_LE(ThreadCount(), threadsBefore + 64);
  EXPECT_LT(StatusKb("VmHWM"), memoryBefore + 256 * 1024) << "peak from " << memoryBefore << " KiB";
  for (int fd : held) ::close(fd);
  WorkReachesAWorker("afterwards", "still here");
  EXPECT_GT(h_.service->HttpStats().Evicted, 0u);
}

// Invocations that the functions API would refuse whatever their bodies hold are answered from
// their headers, with the answer and text they get after a body: a full queue or pool among
// them. Nothing is queued by them.
TEST_F(HttpHostileTest, AnInvocationThatWouldBeRefusedIsAnsweredFromItsHeader) {
  h_.settings.work.maxWorkItemCount = 8;  // a share of 2 for each function
  h_.settings.work.maxQueueBytesPerFunction = static_cast<int64_t>(kMiB);
  h_.functions->Add(UserConfig(servicetest::kUserFn2));
  h_.Start();
  const std::string fn(kUserFn), fn2(servicetest::kUserFn2);
  auto invoke = [&](const std::string& function, std::string_view type, std::string_view body) {
    return Exchange(h_.Port(), FunctionsRequest("POST", function, caller_,
                                                fmt::format("X-Zth-Invocation-Type: {}\r\n", type), body));
  };
  auto queued = invoke(fn, "Event", std::string(600 * 1024, 'q'));
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->status, 202) << queued->body;
  auto head = [&](const std::string& function, std::string_view type, uint64_t length) {
    return fmt::format("POST /2016-11-01/functions/{} HTTP/1.1\r\nHost: h\r\nAuthorization: {}\r\n"
                       "X-Zth-Invocation-Type: {}\r\nContent-Length: {}\r\n\r\n",
                       function, BasicAuth(caller_), type, length);
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string text;  // what the reply's body ends with
    std::function<void()> before;
  };
  const std::vector<Case> cases = {
      {"the function's queue holds too many bytes for it", head(fn, "Event", 600 * 1024), 429,
       fmt::format("POST work error: Reach maximum queued bytes {} of function {}, would have overflowed to {}", kMiB,
                   fn, 2 * 600 * 1024)},
      {"the function holds its share of the pool", head(fn2, "RequestResponse", 10), 429,
       fmt::format("POST work error: Reach maximum work item limit 2 of function {}, would have overflowed to 3", fn2),
       [&] {
         for (int i = 0; i < 2; ++i) {
           auto queued = invoke(fn2, "Event", "takes a place");
           ASSERT_TRUE(queued.has_value());
           ASSERT_EQ(queued->status, 202) << queued->body;
         }
       }},
      {"an invocation type that is not one", head(fn2, "event", 10), 400, "POST work error: Invalid InvocationType event"},
      {"a function the registry does not hold", head("nobody", "Event", 10), 404,
       "POST work error: Function [nobody] can not be found"},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    auto r = AnswerOf(h_.Port(), c.request);
    ASSERT_TRUE(r.has_value()) << c.name << ": no answer without the body";
    EXPECT_EQ(r->status, c.status) << c.name << "\n" << r->body;
    EXPECT_TRUE(r->body.ends_with(c.text)) << c.name << "\n" << r->body;
    EXPECT_TRUE(r->Header("X-Zth-Invocationid").has_value()) << c.name;
  }
  EXPECT_EQ(h_.service->GetWorkManager()->ListWorks().size(), 3u);
}

// 64 uploads of 31 MiB from eight workers at once (results, which the API reads before it can
// judge them): the server holds a few of them; the rest wait for room unread and, since the held
// ones do not end while the uploads are held, are answered 503 when the wait runs out. Its memory
// does not follow the uploads. Afterwards another caller's small invocation is served.
TEST_F(HttpHostileTest, LargeBodiesInFlightHoldBoundedMemoryAndOthersAreServed) {
  h_.settings.http.bodyStallTimeout = kHeldStill;
  h_.Start();
  constexpr uint64_t kLength = 31 * kMiB;
  constexpr int kUploads = 64;
  std::vector<std::string> uploaders;
  for (int i = 0; i < 8; ++i) uploaders.push_back(h_.workers->Add(fmt::format("uploader-{}", i), UserConfig(kUserFn)));
  std::vector<std::string> headers;
  for (int i = 0; i < kUploads; ++i) {
    headers.push_back(fmt::format(
        "POST /2016-11-01/functions/{}/work HTTP/1.1\r\nHost: h\r\nAuthorization: {}\r\nX-Zth-InvocationId: {}\r\n"
        "Content-Length: {}\r\n\r\n",
        kUserFn, BasicAuth(uploaders[static_cast<std::size_t>(i) % uploaders.size()]), i, kLength));
  }
  const uint64_t before = StatusKb("VmRSS");
  ResetPeakMemory();
  uint64_t held = 0, peak = 0;
  std::optional<HttpReply> small;
  auto uploads = servicetest::RunHeldUploads(h_.Port(), headers, kLength, [&] {
    held = h_.service->HttpStats().BodyBytes;
    small = Invoke("small, from another caller");
    peak = StatusKb("VmHWM");
  });
  auto& statuses = uploads.statuses;

  EXPECT_TRUE(uploads.allSettled);
  EXPECT_GE(held, kLength) << "some bodies are being read";
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 202) << small->body;
#if !defined(__SANITIZE_ADDRESS__)
  // An instrumented build keeps freed memory in quarantine: the bound is the plain build's.
  EXPECT_LT(peak, before + 160 * 1024) << "peak " << peak << " KiB from " << before << " KiB";
#else
  (void)peak;
  (void)before;
#endif
  EXPECT_GE(statuses[503], 1) << "uploads beyond the room are refused";
  EXPECT_GE(statuses[400], 1) << "uploads within the room are read and judged: no such invocation";
  EXPECT_EQ(statuses[503] + statuses[400], kUploads);
  EXPECT_TRUE(WaitUntil([&] { return h_.service->HttpStats().BodyBytes == 0; }));
}

// Whatever takes body room on its own as its caller says ("Open" for one that proved nothing);
// the real server and a handler that answers once the body is in.
class CallerNamed final : public HttpHandler {
 public:
  std::optional<httproutes::HttpAdmission> Admit(HttpRequest& request, HttpResponse&) override {
    httproutes::HttpAdmission a;
    a.BodyLimit = 64 * kMiB;
    a.Authorized = !request.Headers.Has("Open");
    a.MayBlock = false;
    request.Headers.Set(kClientIdHeader, request.Headers.Get("Caller"));
    a.Serve = [](HttpRequest& r, HttpResponse& response) { response.Body = fmt::format("{}", r.Body.size()); };
    return a;
  }
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override { ServeRequest(*this, request, response); }
};

// The room for bodies, whole (16 MiB, of which an eighth is kept for small bodies) and per
// caller (4 MiB), with bodies whose length comes only as they arrive. Bodies held open (A and B
// 3 MiB each, then D 8 MiB: alone for its caller, it may pass the caller's room) fill the room
// while the cases are tried. No body waits for room here (HttpServerBodyWait tries the wait).
TEST(HttpServerBodyRoom, BodiesBeyondTheRoomAreRefusedAtOnce) {
  fg::testing::LogCapture log("runtime");
  HttpServerOptions opts;
  opts.maxBodyBytes = 16 * kMiB;
  opts.maxBodyBytesPerCaller = 4 * kMiB;
  opts.bodyRoomWait = std::chrono::milliseconds(0);
  opts.bodyStallTimeout = kHeldStill;
  HttpServer srv(std::make_shared<CallerNamed>(), opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1", 0).has_value());
  auto served = std::async(std::launch::async, [&] { return srv.Serve(); });
  auto head = [](std::string_view caller, uint64_t length) {
    return fmt::format("POST /x HTTP/1.1\r\nHost: h\r\nCaller: {}\r\nContent-Length: {}\r\n\r\n", caller, length);
  };
  std::vector<int> holders;
  uint64_t heldBytes = 0;
  auto hold = [&](std::string_view caller, uint64_t length) {
    const int fd = DialTcp(srv.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, head(caller, length) + std::string(kMiB, 'h')));
    holders.push_back(fd);
    heldBytes += length;
    ASSERT_TRUE(WaitUntil([&] { return srv.Stats().BodyBytes == heldBytes; })) << caller;
  };
  hold("A", 3 * kMiB);
  hold("B", 3 * kMiB);
  std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nCaller: C\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", kMiB, std::string(kMiB, 'c'));
  struct Case {
    std::string name;
    std::string holdFirst;  // a caller whose 8 MiB body is held open before the case
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"over its caller's room", "", head("A", 2 * kMiB), 503},
      {"over the room left to large bodies", "D", head("C", kMiB) + std::string(kMiB, 'c'), 503},
      {"a small body in the share kept for small ones", "", head("C", 60 * 1024) + std::string(60 * 1024, 'c'), 200},
      {"a chunked body once it passes the room", "", chunked + "0\r\n\r\n", 503},
  };
  for (const auto& c : cases) {
    if (!c.holdFirst.empty()) hold(c.holdFirst, 8 * kMiB);
    auto r = AnswerOf(srv.Port(), c.request);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  // A body's room is given back once its reply is written, which its caller can read first.
  EXPECT_TRUE(WaitUntil([&] { return srv.Stats().BodyBytes == heldBytes; })) << srv.Stats().BodyBytes;
  EXPECT_EQ(srv.Stats().Refused, 3u);
  for (int fd : holders) ::close(fd);
  ASSERT_TRUE(WaitUntil([&] { return srv.Stats().BodyBytes == 0; }));
  // Alone, a body larger than every bound is read.
  auto alone = Exchange(srv.Port(), head("A", 20 * kMiB) + std::string(20 * kMiB, 'a'));
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->status, 200);
  EXPECT_EQ(alone->body, std::to_string(20 * kMiB));
  srv.Shutdown();
  EXPECT_TRUE(served.get().has_value());
}

// The issue's case: a worker posts a result larger than every bound on the bodies being read
// just as a function publishes a small message whose body is still coming. The result waits,
// unread, and once the message's reply is written it is read and handed to the caller. The
// bounds are smaller than the daemon's so that the result moves less; the rule is the same.
TEST_F(HttpHostileTest, AResultLargerThanTheRoomWaitsForASmallBodyBeingReadAndIsHandedOver) {
  h_.settings.http.maxBodyBytes = 8 * kMiB;
  h_.settings.http.maxBodyBytesPerCaller = 4 * kMiB;
  h_.settings.http.bodyStallTimeout = kHeldStill;
  const std::string worker = h_.workers->Add("worker", UserConfig(kUserFn));
  h_.Start();
  const int poll = StartPoll(worker);
  ASSERT_TRUE(Polling("worker"));
  auto invoked = Invoke("question", "RequestResponse");
  ASSERT_TRUE(invoked.has_value());
  ASSERT_EQ(invoked->status, 200) << invoked->body;
  const std::string id = invoked->Header("X-Zth-Invocationid").value_or("");
  std::string pending;
  auto work = ReadReply(poll, pending);
  ::close(poll);
  ASSERT_TRUE(work.has_value());
  ASSERT_EQ(work->body, "question");
  const int resultWait = DialTcp(h_.Port());
  ASSERT_TRUE(SendAll(resultWait, FunctionsRequest("GET", kUserFn, caller_, "X-Zth-InvocationId: " + id + "\r\n")));
  ASSERT_TRUE(log_->appender().WaitFor(fmt::format("GET work result.\t{{\"invocationId\": \"{}\"", id)));

  // A function publishes a small message; half of its body is in.
  const std::string message(1024, 'm');
  const std::string publishing =
      FunctionsRequest("POST", kUserFn, caller_, "X-Zth-Invocation-Type: Event\r\n", message);
  const int publisher = DialTcp(h_.Port());
  ASSERT_TRUE(SendAll(publisher, publishing.substr(0, publishing.size() - message.size() / 2)));
  ASSERT_TRUE(WaitUntil([&] { return h_.service->HttpStats().BodyBytes == message.size(); }));

  constexpr uint64_t kResult = 12 * kMiB;
  auto posted = std::async(std::launch::async, [&] {
    return UploadUntilAnswered(
        h_.Port(),
        fmt::format("POST /2016-11-01/functions/{}/work HTTP/1.1\r\nHost: h\r\nAuthorization: {}\r\n"
                    "X-Zth-InvocationId: {}\r\nContent-Length: {}\r\n\r\n",
                    kUserFn, BasicAuth(worker), id, kResult),
        kResult);
  });
  ASSERT_TRUE(WaitUntil([&] {
    return h_.service->HttpStats().WaitingForRoom == 1 ||
           posted.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  if (h_.service->HttpStats().WaitingForRoom != 1) {
    auto early = posted.get();
    FAIL() << "the result was answered without waiting: " << (early ? early->status : 0);
  }

  ASSERT_TRUE(SendAll(publisher, publishing.substr(publishing.size() - message.size() / 2)));
  std::string publisherPending;
  auto published = ReadReply(publisher, publisherPending);
  ::close(publisher);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->status, 202) << published->body;
  auto answered = posted.get();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 200) << answered->body;
  std::string resultPending;
  auto result = ReadReply(resultWait, resultPending);
  ::close(resultWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body.size(), kResult);
  EXPECT_EQ(h_.service->HttpStats().Refused, 0u);
  EXPECT_TRUE(WaitUntil([&] { return h_.service->HttpStats().BodyBytes == 0; }));
}

// A worker's result larger than the whole body room that stops moving, or comes a byte at a
// time, is taken while nothing else is held, but never takes the eighth kept for small bodies:
// another function's publishes, of 12 bytes and of 100 KiB (what a component forwards is no
// larger), are served each time while it is held. It is dropped once it has moved no byte for
// the stall time, or once its length's time at the slowest rate has passed, and its room is
// given back; its caller hears that the body could not be read.
TEST_F(HttpHostileTest, AStalledOrDrippedBodyNeverTakesTheKeptRoomAndIsDroppedInTime) {
  h_.settings.http.bodyStallTimeout = std::chrono::seconds(3);
  h_.settings.http.bodyMinRate = 128 * kMiB;  // the dripped body's whole is due within 3 + 1.6 s
  h_.functions->Add(UserConfig(servicetest::kUserFn2));
  h_.subscriptions = {{"to the other", std::string(kUserFn), "t/1", std::string(servicetest::kUserFn2)}};
  const std::string dripper = h_.workers->Add("dripper", UserConfig(servicetest::kUserFn2));
  h_.Start();
  ipcwire::ClientContextBuilder context;
  context.WithSource(std::string(kUserFn)).WithSubject("t/1");
  const std::string publish = fmt::format("X-Zth-Invocation-Type: Event\r\nX-Zth-Client-Context: {}\r\n",
                                          context.Build().Encode().value());
  constexpr uint64_t kHeld = 200 * kMiB;
  ASSERT_GT(kHeld, HttpServerOptions{}.maxBodyBytes);
  struct Case {
    std::string name;
    std::chrono::milliseconds every;  // between the bytes after the first MiB; zero: none come
  };
  const std::vector<Case> cases = {{"stalled", std::chrono::milliseconds(0)},
                                   {"dripped", std::chrono::milliseconds(300)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t timedOut = h_.service->HttpStats().TimedOut;
    const int fd = DialTcp(h_.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, fmt::format("POST /2016-11-01/functions/{}/work HTTP/1.1\r\nHost: h\r\nAuthorization: {}\r\n"
                                        "X-Zth-InvocationId: held\r\nContent-Length: {}\r\n\r\n{}",
                                        servicetest::kUserFn2, BasicAuth(dripper), kHeld, std::string(kMiB, 'd'))));
    std::jthread drip;
    if (c.every.count() > 0) {
      drip = std::jthread([fd, every = c.every](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        while (!cv.wait_for(lk, stop, every, [] { return false; })) {
          if (::send(fd, "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return;
        }
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return h_.service->HttpStats().BodyBytes >= kHeld; }));
    int rounds = 0;
    while (h_.service->HttpStats().BodyBytes >= kHeld && rounds < 3) {
      for (const uint64_t size : {uint64_t{12}, uint64_t{100 * 1024}}) {
        auto r = Exchange(h_.Port(), FunctionsRequest("POST", group::system::kRouterZrn, caller_, publish,
                                                      std::string(size, 'p')));
        ASSERT_TRUE(r.has_value()) << size;
        EXPECT_EQ(r->status, 202) << size << ": " << r->body;
      }
      ++rounds;
    }
    EXPECT_GE(rounds, 1) << "the body was dropped before a publish was tried";

    std::string pending;
    auto answer = ReadReply(fd, pending);
    ASSERT_TRUE(answer.has_value()) << "the held body was not dropped";
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(PeerClosed(fd));
    drip = {};
    ::close(fd);
    EXPECT_EQ(h_.service->HttpStats().TimedOut, timedOut + 1);
    EXPECT_TRUE(WaitUntil([&] { return h_.service->HttpStats().BodyBytes == 0; }));
  }
  EXPECT_TRUE(log_->Contains("runtime execution error: unable to read request body."));
}

// Results that their callers wait for and never read: a reply that cannot go out holds room as a
// body does, so the worker's next result waits for that room instead of piling up beside it, and
// a reply that moves no byte for the reply time is dropped with its connection, its room given
// back. Three waits, of two callers, for 12 MiB results; a 24 MiB room takes one such result and
// its reply, not two replies and a third result.
TEST_F(HttpHostileTest, UnreadRepliesHoldRoomAndAreDroppedOnceTheyStall) {
  h_.settings.http.maxBodyBytes = 24 * kMiB;
  h_.settings.http.maxBodyBytesPerCaller = 12 * kMiB;
  h_.settings.http.replyStallTimeout = std::chrono::seconds(2);
  h_.settings.http.bodyRoomWait = std::chrono::seconds(30);
  const std::string other = h_.workers->Add("another caller", UserConfig(kUserFn));
  std::vector<std::string> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(h_.workers->Add(fmt::format("worker-{}", i), UserConfig(kUserFn)));
  h_.Start();
  constexpr uint64_t kResult = 12 * kMiB;

  std::vector<std::pair<std::string, std::string>> waits;  // caller, invocation id
  for (const std::string& caller : {caller_, other, other}) {
    auto invoked = Exchange(h_.Port(), FunctionsRequest("POST", kUserFn, caller,
                                                        "X-Zth-Invocation-Type: RequestResponse\r\n", "question"));
    ASSERT_TRUE(invoked.has_value());
    ASSERT_EQ(invoked->status, 200) << invoked->body;
    waits.emplace_back(caller, invoked->Header("X-Zth-Invocationid").value_or(""));
    const int poll = StartPoll(workers[waits.size() - 1]);
    std::string pending;
    auto work = ReadReply(poll, pending);
    ::close(poll);
    ASSERT_TRUE(work.has_value());
    ASSERT_EQ(work->body, "question");
  }
  // Readers that read nothing, with a small receive buffer: most of a result stays with the
  // server.
  std::vector<int> readers;
  for (const auto& [caller, id] : waits) {
    const int fd = DialTcp(h_.Port());
    ASSERT_GE(fd, 0);
    const int small = 16 * 1024;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(SendAll(fd, FunctionsRequest("GET", kUserFn, caller, "X-Zth-InvocationId: " + id + "\r\n")));
    readers.push_back(fd);
    ASSERT_TRUE(log_->appender().WaitFor(fmt::format("GET work result.\t{{\"invocationId\": \"{}\"", id)));
  }

  for (std::size_t i = 0; i < waits.size(); ++i) {
    auto posted = UploadUntilAnswered(
        h_.Port(),
        fmt::format("POST /2016-11-01/functions/{}/work HTTP/1.1\r\nHost: h\r\nAuthorization: {}\r\n"
                    "X-Zth-InvocationId: {}\r\nContent-Length: {}\r\n\r\n",
                    kUserFn, BasicAuth(workers[i]), waits[i].second, kResult),
        kResult);
    ASSERT_TRUE(posted.has_value()) << i;
    EXPECT_EQ(posted->status, 200) << i << ": " << posted->body;
    // The reply a result just made may be counted a moment after the result's own answer, so a
    // second result can slip in beside an unread reply; a third cannot.
    const uint64_t unread = i + 1 - std::min<uint64_t>(i + 1, h_.service->HttpStats().TimedOut);
    EXPECT_LE(unread, 2u) << "results taken while their replies lay unread, at the " << i + 1 << "th";
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto s = h_.service->HttpStats();
        return s.TimedOut == waits.size() && s.BodyBytes == 0 && s.ReplyBytes == 0;
      },
      std::chrono::seconds(30)));
  for (int fd : readers) {
    EXPECT_LT(servicetest::ReadToClose(fd).size(), kResult) << "the reply was dropped before its end";
    ::close(fd);
  }
}

// The body room of HttpServerBodyRoom (16 MiB whole, 4 MiB a caller) with bodies that wait for
// it; the real server with CallerNamed behind it on a loopback port.
class HttpServerBodyWait : public ::testing::Test {
 protected:
  void Start(HttpServerOptions opts) {
    opts.maxBodyBytes = 16 * kMiB;
    opts.maxBodyBytesPerCaller = 4 * kMiB;
    opts.bodyStallTimeout = kHeldStill;
    srv_ = std::make_unique<HttpServer>(std::make_shared<CallerNamed>(), opts);
    ASSERT_TRUE(srv_->Listen("127.0.0.1", 0).has_value());
    served_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    if (!srv_) return;
    srv_->Shutdown();
    EXPECT_TRUE(served_.get().has_value());
  }

  // Options whose wait for room cannot run out while a case is tried.
  static HttpServerOptions LongWait() {
    HttpServerOptions opts;
    opts.bodyRoomWait = std::chrono::seconds(60);
    return opts;
  }
  uint16_t Port() const { return srv_->Port(); }
  HttpServerStats Stats() const { return srv_->Stats(); }
  static std::string Head(std::string_view caller, uint64_t length, std::string_view extra = {}) {
    return fmt::format("POST /x HTTP/1.1\r\nHost: h\r\nCaller: {}\r\n{}Content-Length: {}\r\n\r\n", caller, extra,
                       length);
  }
  // A new connection that has sent these bytes; it stays open until the test ends.
  int Send(const std::string& bytes) {
    const int fd = DialTcp(Port());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(SendAll(fd, bytes));
    open_.push_back(fd);
    return fd;
  }
  // A body of the caller held open, its first MiB sent; the bytes held then.
  int Hold(std::string_view caller, uint64_t length) {
    const uint64_t before = Stats().BodyBytes;
    const int fd = Send(Head(caller, length) + std::string(kMiB, 'h'));
    EXPECT_TRUE(WaitUntil([&] { return Stats().BodyBytes == before + length; })) << caller;
    return fd;
  }
  // A body of caller A held open, three of its 4 MiB taken.
  void HoldThreeMiB() { holder_ = Hold("A", 3 * kMiB); }
  // Closes a connection the test opened.
  void Close(int fd) {
    ::close(fd);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
  }
  // The answer to a body of that length that was read and served.
  static void ExpectRead(const std::optional<HttpReply>& r, uint64_t length, std::string_view what = {}) {
    ASSERT_TRUE(r.has_value()) << what;
    EXPECT_EQ(r->status, 200) << what;
    EXPECT_EQ(r->body, std::to_string(length)) << what;
  }
  // After so many refusals, every body's room and waiting place is given back.
  void ExpectAllGivenBack(uint64_t refused) {
    EXPECT_EQ(Stats().Refused, refused);
    EXPECT_TRUE(WaitUntil([&] { return Stats().BodyBytes == 0 && Stats().WaitingForRoom == 0; }));
  }
  // Waits for the answer on a connection the test opened.
  static std::optional<HttpReply> AnswerOn(int fd) {
    std::string pending;
    return ReadReply(fd, pending);
  }
  // Uploads a body as the server reads it, on a thread; its answer.
  std::future<std::optional<HttpReply>> Upload(std::string_view caller, uint64_t length) {
    return std::async(std::launch::async,
                      [this, header = Head(caller, length), length] { return UploadUntilAnswered(Port(), header, length); });
  }

  fg::testing::LogCapture log_{"runtime"};
  std::unique_ptr<HttpServer> srv_;
  std::future<Status> served_;
  std::vector<int> open_;
  int holder_ = -1;
};

// A body larger than the whole room waits until nothing else is held, and is then read. Small
// bodies that come after it are read at once in the share kept for them, while a later large
// body waits behind it and is read once it is answered.
TEST_F(HttpServerBodyWait, ALargeBodyIsReadOnceNothingElseIsHeldSmallOnesPassAndLargeOnesWaitBehindIt) {
  Start(LongWait());
  constexpr uint64_t kSmall = 60 * 1024;
  const int small = Send(Head("A", kSmall) + std::string(kSmall / 2, 's'));
  ASSERT_TRUE(WaitUntil([&] { return Stats().BodyBytes == kSmall; }));

  constexpr uint64_t kLarge = 20 * kMiB;
  HttpServerStats whileLargeIsRead;
  auto large = std::async(std::launch::async, [&] {
    return servicetest::RunHeldUploads(Port(), {Head("B", kLarge)}, kLarge, [&] { whileLargeIsRead = Stats(); });
  });
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 1; }));
  for (std::string caller : {"C", "D"}) {
    ExpectRead(AnswerOf(Port(), Head(caller, 1024) + std::string(1024, 'c')), 1024, caller);
  }
  auto behind = Upload("E", kMiB);
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 2; }));

  // The small body ends; once its reply is written the large one is read.
  ASSERT_TRUE(SendAll(small, std::string(kSmall / 2, 's')));
  ExpectRead(AnswerOn(small), kSmall);
  auto uploads = large.get();
  EXPECT_TRUE(uploads.allSettled);
  EXPECT_EQ(uploads.statuses[200], 1);
  EXPECT_EQ(whileLargeIsRead.BodyBytes, kLarge);
  EXPECT_EQ(whileLargeIsRead.WaitingForRoom, 1u) << "the later large one waits until the large one is answered";
  ExpectRead(behind.get(), kMiB);
  ExpectAllGivenBack(0);
}

// Large bodies hold 12 of the 14 MiB they may use, and E's 4 MiB waits for room. Its claim can
// only be met from those 14 MiB, so a small body, of any caller, E's own too, is read at once
// while the 2 MiB kept for small bodies (160 KiB or less) have room; past that a small one waits
// too. A later large body that the free part of the 14 MiB could take, one byte past the small
// bound, waits behind E. Once the room is given back every waiter is read.
TEST_F(HttpServerBodyWait, ASmallBodyIsReadAtOnceWhileTheKeptShareHasRoomWhateverWaits) {
  Start(LongWait());
  std::vector<int> large;
  for (std::string caller : {"A", "B", "C", "D"}) large.push_back(Hold(caller, 3 * kMiB));
  auto claim = Upload("E", 4 * kMiB);
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 1; }));

  constexpr uint64_t kSmallest = 1024, kLargestSmall = 160 * 1024, kFilling = 64 * 1024;
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"F", kSmallest}, {"F", kLargestSmall}, {"E", kSmallest}};
  for (const auto& [caller, length] : cases) {
    ExpectRead(AnswerOf(Port(), Head(caller, length) + std::string(length, 's')), length,
               fmt::format("{} {}", caller, length));
  }
  ASSERT_TRUE(WaitUntil([&] { return Stats().BodyBytes == 12 * kMiB; }));
  auto laterLarge = Upload("G", kLargestSmall + 1);
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 2; })) << "a later large body goes first";

  // Small bodies held open fill the kept 2 MiB; one more waits.
  std::vector<int> smalls;
  for (int i = 0; i < 32; ++i) smalls.push_back(Send(Head("S", kFilling) + "s"));
  ASSERT_TRUE(WaitUntil([&] { return Stats().BodyBytes == 14 * kMiB; })) << Stats().BodyBytes;
  auto pastTheShare = Upload("T", kSmallest);
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 3; }));
  for (int fd : smalls) Close(fd);
  ExpectRead(pastTheShare.get(), kSmallest);
  EXPECT_EQ(Stats().WaitingForRoom, 2u);

  for (int fd : large) Close(fd);
  ExpectRead(claim.get(), 4 * kMiB);
  ExpectRead(laterLarge.get(), kLargestSmall + 1);
  ExpectAllGivenBack(0);
}

// A body whose room does not come within the wait gets the 503 it would have had at once, the
// same as one that finds the waiting list full; neither is read.
TEST_F(HttpServerBodyWait, ABodyThatWaitsBeyondTheBoundIsAnswered503) {
  HttpServerOptions opts;
  opts.bodyRoomWait = std::chrono::seconds(2);
  opts.maxBodyWaiters = 1;
  Start(opts);
  HoldThreeMiB();
  const int waiter = Send(Head("A", 2 * kMiB));
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 1; }));
  auto atOnce = AnswerOf(Port(), Head("A", 2 * kMiB));
  std::string pending;
  auto waited = ReadReply(waiter, pending);
  ASSERT_TRUE(atOnce.has_value());
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->status, 503);
  EXPECT_EQ(waited->body, atOnce->body);
  EXPECT_EQ(waited->raw, atOnce->raw);
  EXPECT_TRUE(PeerClosed(waiter));
  EXPECT_EQ(Stats().WaitingForRoom, 0u);
  EXPECT_EQ(Stats().Refused, 2u);
  EXPECT_EQ(Stats().BodyBytes, 3 * kMiB);
}

// What does not wait: a chunked body once it passes the room, a caller that proved nothing, a
// body beyond the waiting list. Each is answered 503 at once (the wait, a minute, is far beyond
// the client's 5 s). A waiter whose peer resets gives its place up. Meanwhile bodies that leave
// the oldest waiter's claim alone are served, and once the room is freed the waiters are read.
TEST_F(HttpServerBodyWait, WhatCannotWaitIsAnswered503AtOnceWhileOthersAreServed) {
  HttpServerOptions opts = LongWait();
  opts.maxBodyWaiters = 3;
  Start(opts);
  HoldThreeMiB();
  std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nCaller: A\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", kMiB, std::string(kMiB, 'c'));
  chunked += "0\r\n\r\n";

  const int reset = Send(Head("A", 2 * kMiB));
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 1; }));
  ResetClose(reset);
  open_.erase(std::find(open_.begin(), open_.end(), reset));
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 0; })) << "a reset waiter gives its place up";

  std::vector<std::future<std::optional<HttpReply>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(Upload("A", 2 * kMiB));
    ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == static_cast<uint64_t>(i + 1); }));
  }
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a chunked body once it passes the room", chunked, 503, ""},
      {"a caller that proved nothing", Head("X", 12 * kMiB, "Open: 1\r\n"), 503, ""},
      {"a body of announced length beyond the waiting list", Head("B", 12 * kMiB), 503, ""},
      {"a body of another caller beside the oldest waiter's claim", Head("B", kMiB) + std::string(kMiB, 'b'), 200,
       std::to_string(kMiB)},
      {"a request without a body", Head("A", 0), 200, "0"},
  };
  for (const auto& c : cases) {
    auto r = AnswerOf(Port(), c.request);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.name;
    }
  }
  EXPECT_EQ(Stats().WaitingForRoom, 3u);
  EXPECT_EQ(Stats().Refused, 3u);

  Close(holder_);
  for (auto& w : waiters) ExpectRead(w.get(), 2 * kMiB);
  ExpectAllGivenBack(3);
}

// A waiting request whose peer closes, or shuts its sending side before its whole body is in,
// gives its place up at once, as one whose peer resets does: its body can no longer come. One
// whose whole body is in before the peer shuts its sending side keeps its place and is answered
// once room comes (so does one whose peer closed after all of it: that looks the same). Caller
// A's room is full, so its bodies wait.
TEST_F(HttpServerBodyWait, AWaiterWhoseBodyCanNoLongerComeGivesItsPlaceUp) {
  Start(LongWait());
  holder_ = Hold("A", 4 * kMiB);
  struct Case {
    std::string name;
    uint64_t length;
    uint64_t sent;  // of the body
    bool close;     // closes rather than shuts its sending side
  };
  const std::vector<Case> cases = {
      {"closed after its header", 1024, 0, true},
      {"half-closed after its header", 1024, 0, false},
      {"half-closed with part of its body", 1024, 512, false},
      {"half-closed with 64 KiB of its 2 MiB body", 2 * kMiB, 64 * 1024, false},
  };
  for (const auto& c : cases) {
    const int fd = Send(Head("A", c.length) + std::string(c.sent, 'w'));
    ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 1; })) << c.name;
    if (c.close) {
      Close(fd);
    } else {
      ASSERT_EQ(::shutdown(fd, SHUT_WR), 0) << c.name;
    }
    EXPECT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 0; })) << c.name << ": kept its place";
    if (!c.close) {
      EXPECT_TRUE(PeerClosed(fd)) << c.name;
    }
  }
  const int whole = Send(Head("A", 1024) + std::string(1024, 'w'));
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 1; }));
  ASSERT_EQ(::shutdown(whole, SHUT_WR), 0);
  Close(holder_);
  ExpectRead(AnswerOn(whole), 1024, "a whole body half-closed keeps its place");
  ExpectAllGivenBack(0);
}

// One caller holds at most a quarter of the 64 waiting places: A's seventeenth body over its room
// is answered 503 at once, while B's can still wait. Once the room is given back all are read.
TEST_F(HttpServerBodyWait, OneCallerHoldsAtMostAQuarterOfTheWaitingPlaces) {
  ASSERT_EQ(LongWait().maxBodyWaiters, 64u);
  ASSERT_EQ(LongWait().maxBodyWaitersPerCaller, 16u);
  Start(LongWait());
  const int holdA = Hold("A", 4 * kMiB), holdB = Hold("B", 4 * kMiB);
  const std::string bodyA = Head("A", 1024) + std::string(1024, 'a');
  std::vector<int> waiting;
  for (int i = 0; i < 16; ++i) waiting.push_back(Send(bodyA));
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 16; }));
  auto past = AnswerOf(Port(), bodyA);
  ASSERT_TRUE(past.has_value()) << "the caller's seventeenth waited";
  EXPECT_EQ(past->status, 503);
  waiting.push_back(Send(Head("B", 1024) + std::string(1024, 'b')));
  ASSERT_TRUE(WaitUntil([&] { return Stats().WaitingForRoom == 17; })) << "another caller waits";

  Close(holdA);
  Close(holdB);
  for (int fd : waiting) ExpectRead(AnswerOn(fd), 1024);
  ExpectAllGivenBack(1);
}

}  // namespace
}  // namespace fg::ipc
