// The IPC service's HTTP server on an ephemeral loopback port, driven by raw sockets and the
// curl command-line client, with the real work manager and functions API behind it.
#include "ipc/http_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <type_traits>
#include <string>
#include <vector>

#include "commons/task_group.h"
#include "group/system/system_lumos.h"
#include "httproutes/target.h"
#include "ipcwire/client_context.h"
#include "ipc/service.h"
#include "ipc/service_harness.h"
#include "support/child_program.h"
#include "support/log_capture.h"

namespace fg::ipc {
namespace {

using servicetest::BasicAuth;
using servicetest::DialTcp;
using servicetest::Exchange;
using servicetest::FunctionsRequest;
using servicetest::Harness;
using servicetest::HttpReply;
using servicetest::kUserFn;
using servicetest::PeerClosed;
using servicetest::ReadReply;
using servicetest::SendAll;
using servicetest::SystemConfig;
using servicetest::UserConfig;
using servicetest::WaitUntil;

class HttpServerTest : public servicetest::CallerTest {
 protected:
  // Waits until the worker's long poll has reached the functions API.
  bool Polling(const std::string& workerId, int times = 1) const {
    const std::string needle = fmt::format("GET work item.\t{{\"fromWorkerId\": \"{}\"", workerId);
    return log_->appender().WaitUntil([&](const std::vector<logging::LogRecordT>& records) {
      int n = 0;
      for (const auto& r : records) n += r.Message.find(needle) != std::string::npos;
      return n >= times;
    });
  }
};

// Long polls block their threads; more of them than any fixed pool would hold must not keep
// the request that feeds them from being served.
TEST_F(HttpServerTest, ManyLongPollsDoNotStarveTheRequestThatFeedsThem) {
  h_.Start();
  constexpr int kPollers = 16;
  std::vector<int> polls;
  for (int i = 0; i < kPollers; ++i) {
    const std::string id = fmt::format("poller-{}", i);
    polls.push_back(StartPoll(h_.workers->Add(id, UserConfig(kUserFn))));
    ASSERT_TRUE(Polling(id)) << id;
  }
  std::set<std::string> posted;
  for (int i = 0; i < kPollers; ++i) {
    auto r = Invoke(fmt::format("item-{}", i));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 202) << r->body;
    posted.insert(r->HeaderAsSent("X-Zth-Invocationid").value_or(""));
  }
  std::set<std::string> taken;
  for (int fd : polls) {
    std::string pending;
    auto r = ReadReply(fd, pending);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.rfind("item-", 0), 0u) << r->body;
    taken.insert(r->HeaderAsSent("X-Zth-Invocationid").value_or(""));
    ::close(fd);
  }
  EXPECT_EQ(taken, posted);
}

// A worker's long poll holds none of the server's threads while it waits, and the invocations
// on other connections that feed the polls need none either: each poll is answered with one item.
TEST_F(HttpServerTest, LongPollsWaitWithoutAThreadAndAreAnsweredByInvocations) {
  std::atomic<int> started{0};
  commons::TaskGroup group(commons::TaskGroup::Options{.name = "requests on threads"});
  h_.settings.http.startTask = [&](std::function<void()> fn) {
    started.fetch_add(1);
    return group.Start({}, [fn = std::move(fn)](std::stop_token) { fn(); }).has_value();
  };
  struct StopFirst {
    Harness& h;
    ~StopFirst() { h.service.reset(); }
  } stopFirst{h_};
  h_.Start();
  constexpr int kPollers = 8;
  std::vector<int> polls;
  for (int i = 0; i < kPollers; ++i) {
    const std::string id = fmt::format("waiter-{}", i);
    polls.push_back(StartPoll(h_.workers->Add(id, UserConfig(kUserFn))));
    ASSERT_TRUE(Polling(id)) << id;
  }
  EXPECT_EQ(started.load(), 0);
  std::set<std::string> posted, taken;
  for (int i = 0; i < kPollers; ++i) {
    auto r = Invoke(fmt::format("item-{}", i));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 202) << r->body;
    posted.insert(r->HeaderAsSent("X-Zth-Invocationid").value_or(""));
  }
  for (int fd : polls) {
    std::string pending;
    auto r = ReadReply(fd, pending);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.rfind("item-", 0), 0u) << r->body;
    taken.insert(r->HeaderAsSent("X-Zth-Invocationid").value_or(""));
    ::close(fd);
  }
  EXPECT_EQ(taken, posted);
  EXPECT_EQ(started.load(), 0);
  ASSERT_TRUE(log_->appender().WaitFor("Handled functions request."));
}

// A poller that goes away while it waits must not be handed the next item: the item goes to a
// poller that is still there.
TEST_F(HttpServerTest, ClosedPollerIsNotHandedTheNextItem) {
  h_.Start();
  const std::string gone = h_.workers->Add("gone", UserConfig(kUserFn));
  const std::string live = h_.workers->Add("live", UserConfig(kUserFn));
  const int first = StartPoll(gone);
  ASSERT_TRUE(Polling("gone"));
  ::close(first);
  ASSERT_TRUE(log_->appender().WaitFor("Fail to get work.\t{\"fromWorkerId\": \"gone\""));

  const int second = StartPoll(live);
  ASSERT_TRUE(Polling("live"));
  auto posted = Invoke("for the living");
  ASSERT_TRUE(posted.has_value());
  ASSERT_EQ(posted->status, 202);
  std::string pending;
  auto r = ReadReply(second, pending);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "for the living");
  ::close(second);
}

TEST_F(HttpServerTest, RepliesCarryTheAdapterHeadersInCanonicalForm) {
  h_.Start();
  auto r = Invoke("x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE(r->body.empty());
  for (const char* name : {"X-Zth-Invoker-Zrn", "X-Zth-Invocationid", "X-Zth-Invocation-Type", "X-Zth-Client-Context",
                           "X-Zth-Function-Error"}) {
    EXPECT_TRUE(r->HeaderAsSent(name).has_value()) << name << " in\n" << r->raw;
  }
  EXPECT_EQ(r->HeaderAsSent("X-Zth-Invocationid")->size(), 36u);
  EXPECT_NE(r->raw.find("\r\nX-Zth-Function-Error: \r\n"), std::string::npos) << r->raw;
  EXPECT_FALSE(r->HeaderAsSent("Content-Type").has_value());
}

TEST_F(HttpServerTest, RoutesTargetsAndRefusals) {
  h_.functions->Add(SystemConfig(servicetest::kShadowFn));
  const std::string system = h_.workers->Add("system", SystemConfig(servicetest::kShadowFn));
  h_.Start();
  const std::string fn(kUserFn);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  auto plain = [](std::string_view method, std::string_view target, std::string_view auth) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}Connection: close\r\nContent-Length: 0\r\n\r\n", method,
                       target, auth.empty() ? "" : fmt::format("Authorization: {}\r\n", auth));
  };
  std::vector<Case> cases = {
      {"query on the work path", FunctionsRequest("GET", fn + "/work?wait=1", caller_), 400, ""},
      {"unsupported method reaches the operation", FunctionsRequest("DELETE", fn, caller_), 400,
       "Unrecognized request method"},
      {"put on the initialized path", FunctionsRequest("PUT", fn + "/initialized", caller_, "", R"({"Success":true})"),
       200, ""},
      {"no token", plain("GET", "/2016-11-01/functions/" + fn + "/work", ""), 400, "Request is missing auth token.\n"},
      {"unknown token", plain("GET", "/2016-11-01/functions/" + fn + "/work", BasicAuth("not-a-token")), 401,
       "Client is not authorized. \n"},
      {"no route", plain("GET", "/2016-11-01/nothing", ""), 404, "404 page not found\n"},
      {"health", plain("GET", "/2016-11-01/health/workers", ""), 200, ""},
      {"credential service absent", plain("GET", "/2016-11-01/credentialprovider/", BasicAuth(caller_)), 500,
       "An unexpected error occurred\n"},
      {"credential post", plain("POST", "/2016-11-01/credentialprovider/", BasicAuth(caller_)), 405,
       "Unsupported http method for /2016-11-01/credentialprovider/. GET is supported.\n"},
      {"remote crypto for a user function", plain("GET", "/2016-11-01/remoteCrypto/publickey/IvrelCertificate",
                                                  BasicAuth(caller_)),
       401, "Client is not authorized. \n"},
      {"remote crypto without a key server",
       plain("GET", "/2016-11-01/remoteCrypto/publickey/IvrelCertificate", BasicAuth(system)), 404,
       "Error retrieving key data\n"},
      {"process authorisation", plain("GET", "/2016-11-01/isLocalProcessAuthorized/", BasicAuth(system)), 405,
       "Unsupported method\n"},
  };
  for (const auto& c : cases) {
    auto r = Exchange(h_.Port(), c.request);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << "\n" << r->raw << r->body;
    if (c.name != "health") {
      EXPECT_EQ(r->body, c.body) << c.name;
    } else {
      EXPECT_NE(r->body.find("\"WorkerId\": \"caller\""), std::string::npos) << r->body;
    }
  }
}

// A request's target converts to no text and formats as nothing: the compiler refuses one put
// whole into a line, an error or an answer; its one text is its shown form.
static_assert(!std::is_convertible_v<httproutes::RequestTarget, std::string_view>);
static_assert(!std::is_convertible_v<httproutes::RequestTarget, std::string>);
static_assert(!std::is_constructible_v<std::string_view, httproutes::RequestTarget>);
static_assert(!fmt::is_formattable<httproutes::RequestTarget>::value);

// A function name the target carries is held to its bound before anything repeats it: beyond it
// the invocation is refused in a few hundred bytes that show it cut and escaped, and refusals a
// caller repeats at will are said a few times, not once each.
TEST_F(HttpServerTest, ANameInTheTargetIsBoundedAndRefusalsAreSaidAFewTimes) {
  h_.Start();
  // The HTTP parser takes no control byte in a target; a direction override it takes.
  const std::string hostile = "\xe2\x80\xae[2J" + std::string(30000, 'n') + "\xe2\x80\xae";
  httproutes::RequestTarget target("/2016-11-01/functions/" + hostile);
  EXPECT_LT(target.Shown().size(), 600u);
  EXPECT_EQ(target.Shown().find("\xe2\x80\xae"), std::string::npos);

  auto refused = Exchange(h_.Port(), FunctionsRequest("POST", hostile, caller_, "X-Zth-Invocation-Type: Event\r\n"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400) << refused->body.substr(0, 256);
  EXPECT_LT(refused->raw.size() + refused->body.size(), 1024u) << refused->body.substr(0, 256);
  EXPECT_NE(refused->body.find("a function name of 30009 bytes is larger than the bound of 1024 bytes: \\u202e[2Jnnn"),
            std::string::npos)
      << refused->body;
  EXPECT_NE(refused->body.find("\\u202e"), std::string::npos) << refused->body;

  // Unknown functions, each refused 404: the line of each handled request is limited.
  constexpr int kRefusals = 40;
  for (int i = 0; i < kRefusals; ++i) {
    auto r = Exchange(h_.Port(), FunctionsRequest("POST", "absent-" + std::to_string(i) + std::string(900, 'a'),
                                                  caller_, "X-Zth-Invocation-Type: Event\r\n"));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 404) << r->body.substr(0, 256);
  }
  auto ok = Invoke("counted");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 202);
  EXPECT_TRUE(log_->appender().WaitUntil([](const std::vector<logging::LogRecordT>& records) {
    for (const auto& r : records) {
      if (r.Message.find("Handled functions request.") != std::string::npos &&
          r.Message.find("absent-") == std::string::npos)
        return true;
    }
    return false;
  }));
  EXPECT_LE(log_->Count("Handled functions request."), 12u);
  for (const auto& line : log_->Lines()) EXPECT_LT(line.size(), 3072u) << line.substr(0, 512);
}

// Every refusal a caller can repeat at will has its "Handled functions request." line limited,
// whatever its status and however it is served: answered from the header, on the loop, on a
// thread or by a poll served asynchronously. Forty of each write at most what the limiter lets
// through in the windows they took, while the lines of answered requests are all written.
TEST_F(HttpServerTest, HandledRefusalsOfEveryStatusAreSaidAFewTimes) {
  h_.settings.work.maxWorkItemCount = 40;  // a share of 10 for each function
  h_.functions->Add(UserConfig(servicetest::kUserFn2));
  h_.Start();
  const std::string fn(kUserFn), fn2(servicetest::kUserFn2);
  for (int i = 0; i < 10; ++i) {
    auto queued = Exchange(h_.Port(), FunctionsRequest("POST", fn2, caller_, "X-Zth-Invocation-Type: Event\r\n", "x"));
    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(queued->status, 202) << queued->body;
  }
  ipcwire::ClientContextBuilder foreign;
  foreign.WithSource(fn2).WithSubject("t/1");
  const std::string foreignSource = "X-Zth-Client-Context: " + foreign.Build().Encode().value() + "\r\n";
  // Each request names its case in its invocation id, which its line repeats.
  auto id = [](std::string_view tag) { return fmt::format("X-Zth-InvocationId: {}\r\n", tag); };
  struct Case {
    std::string tag;
    int status;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"type-from-header", 400,
       FunctionsRequest("POST", fn2, caller_, id("type-from-header") + "X-Zth-Invocation-Type: event\r\n", "x")},
      {"result-on-the-loop", 400, FunctionsRequest("POST", fn + "/work", caller_, id("result-on-the-loop"), "r")},
      {"poll-served-async", 400, FunctionsRequest("GET", fn2 + "/work", caller_, id("poll-served-async"))},
      {"publish-as-another", 403,
       FunctionsRequest("POST", std::string(group::system::kRouterZrn), caller_,
                        id("publish-as-another") + "X-Zth-Invocation-Type: Event\r\n" + foreignSource, "p")},
      {"result-wait-on-a-thread", 404, FunctionsRequest("GET", fn, caller_, id("result-wait-on-a-thread"))},
      {"unknown-function", 404,
       FunctionsRequest("POST", "nobody", caller_, id("unknown-function") + "X-Zth-Invocation-Type: Event\r\n", "x")},
      {"share-of-the-pool", 429,
       FunctionsRequest("POST", fn2, caller_, id("share-of-the-pool") + "X-Zth-Invocation-Type: Event\r\n", "x")},
  };
  constexpr int kRepeats = 40;
  constexpr std::size_t kBurst = 10;  // the limiter's lines in each 10 s window
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRepeats; ++i) {
      auto r = Exchange(h_.Port(), c.request);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->status, c.status) << r->body.substr(0, 256);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // An answered request after them: once its line is in, so are theirs (the lines are written
    // on the server's one loop, in the order of the replies).
    const std::string after = "after-" + c.tag;
    auto ok = Exchange(h_.Port(), FunctionsRequest("POST", fn, caller_, id(after) + "X-Zth-Invocation-Type: Event\r\n",
                                                   "answered"));
    ASSERT_TRUE(ok.has_value());
    ASSERT_EQ(ok->status, 202) << ok->body;
    ASSERT_TRUE(log_->appender().WaitFor(fmt::format(
        "Handled functions request.\t{{\"functionName\": \"{}\", \"invocationId\": \"{}\"", fn, after)));
    std::size_t lines = 0;
    for (const auto& line : log_->Lines()) {
      lines += line.find("Handled functions request.") != std::string::npos &&
               line.find("\"" + c.tag + "\"") != std::string::npos;
    }
    // The window the repeats began in, and one more for each 10 s they took.
    const std::size_t windows = 2 + static_cast<std::size_t>(took / std::chrono::seconds(10));
    EXPECT_LE(lines, kBurst * windows);
    EXPECT_LT(lines, static_cast<std::size_t>(kRepeats));
  }
}

TEST_F(HttpServerTest, ChunkedBodyIsJoinedBeforeTheHandler) {
  h_.Start();
  const std::string request = fmt::format(
      "POST /2016-11-01/functions/{} HTTP/1.1\r\nHost: localhost\r\nAuthorization: {}\r\n"
      "X-Zth-Invocation-Type: Event\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n1\r\n,\r\n6\r\n world\r\n0\r\n\r\n",
      kUserFn, BasicAuth(caller_));
  auto r = Exchange(h_.Port(), request);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 202);
  auto work = h_.service->GetWorkManager()->ListWorks();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].Input, "hello, world");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  h_.Start();
  const std::string body = "sent after the go-ahead";
  const int fd = DialTcp(h_.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, fmt::format("POST /2016-11-01/functions/{} HTTP/1.1\r\nHost: localhost\r\n"
                                      "Authorization: {}\r\nX-Zth-Invocation-Type: Event\r\nExpect: 100-continue\r\n"
                                      "Content-Length: {}\r\n\r\n",
                                      kUserFn, BasicAuth(caller_), body.size())));
  std::string pending;
  auto interim = ReadReply(fd, pending);
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(SendAll(fd, body));
  auto r = ReadReply(fd, pending);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 202);
  ::close(fd);
  auto work = h_.service->GetWorkManager()->ListWorks();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].Input, body);
}

TEST_F(HttpServerTest, CurlInvokesWithAChunkedBodyAndReadsHealth) {
  h_.Start();
  const std::string base = fmt::format("http://127.0.0.1:{}/2016-11-01", h_.Port());
  auto run = [](const std::string& cmd) {
    return fg::testing::RunProgram({"/bin/sh", "-c", cmd}, {.mergeErr = false}).out;
  };
  const std::string invoked = run(fmt::format(
      "printf 'from curl' | curl -sS -m 20 -i -X POST -H 'Authorization: {}' -H 'X-Zth-Invocation-Type: Event' "
      "-H 'Transfer-Encoding: chunked' --data-binary @- '{}/functions/{}'",
      BasicAuth(caller_), base, kUserFn));
  EXPECT_EQ(invoked.rfind("HTTP/1.1 202", 0), 0u) << invoked;
  auto work = h_.service->GetWorkManager()->ListWorks();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].Input, "from curl");

  const std::string health = run(fmt::format("curl -sS -m 20 '{}/health/workers'", base));
  EXPECT_NE(health.find("\"FuncZrn\": \"" + std::string(kUserFn) + "\""), std::string::npos) << health;
}

TEST_F(HttpServerTest, OversizedBodyIsRefused) {
  h_.settings.http.bodyLimit = 1024;
  h_.Start();
  // The answer reaches a client that is still sending the rest of its body.
  auto r = Invoke(std::string(1 << 20, 'b'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large\n");
  EXPECT_TRUE(h_.service->GetWorkManager()->ListWorks().empty());
}

// A body that breaks off after the header was admitted reaches the handler as a failed read,
// which the caller, still there after shutting its sending side, is told of.
TEST_F(HttpServerTest, TruncatedBodyIsAnUnreadableBody) {
  h_.Start();
  const int fd = DialTcp(h_.Port());
  ASSERT_GE(fd, 0);
  std::string request = FunctionsRequest("POST", kUserFn, caller_, "X-Zth-Invocation-Type: Event\r\n", "0123456789");
  request.resize(request.size() - 4);
  ASSERT_TRUE(SendAll(fd, request));
  ::shutdown(fd, SHUT_WR);
  std::string pending;
  auto r = ReadReply(fd, pending);
  ::close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(log_->Contains("runtime execution error: unable to read request body."));
  EXPECT_TRUE(h_.service->GetWorkManager()->ListWorks().empty());
}

class HttpTimeoutsTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    h_.settings.http.headerTimeout = std::chrono::milliseconds(200);
    h_.settings.http.idleTimeout = std::chrono::milliseconds(300);
    h_.settings.http.bodyStallTimeout = std::chrono::milliseconds(300);
    h_.settings.http.replyStallTimeout = std::chrono::milliseconds(300);
    h_.Start();
  }
};

TEST_F(HttpTimeoutsTest, UnfinishedHeaderAndIdleConnectionsAreClosed) {
  const int partial = DialTcp(h_.Port());
  ASSERT_GE(partial, 0);
  ASSERT_TRUE(SendAll(partial, "GET /2016-11-01/health/workers HTTP/1.1\r\nHost: local"));
  EXPECT_TRUE(PeerClosed(partial));
  ::close(partial);

  const int idle = DialTcp(h_.Port());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(SendAll(idle, "GET /2016-11-01/health/workers HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string pending;
  auto r = ReadReply(idle, pending);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(PeerClosed(idle));  // kept alive, then closed for idling
  ::close(idle);
}

TEST_F(HttpTimeoutsTest, AWaitingHandlerHasNoTimeLimit) {
  const std::string token = h_.workers->Add("patient", UserConfig(kUserFn));
  const int poll = StartPoll(token);
  ASSERT_TRUE(Polling("patient"));
  // Outlast every limit of the server: an idle connection is closed first.
  const int idle = DialTcp(h_.Port());
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(PeerClosed(idle));
  ::close(idle);
  auto posted = Invoke("worth the wait");
  ASSERT_TRUE(posted.has_value());
  ASSERT_EQ(posted->status, 202);
  std::string pending;
  auto r = ReadReply(poll, pending);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "worth the wait");
  ::close(poll);
}

// Answers once it is let go; counts the requests inside.
class HeldHandler final : public httproutes::HttpHandler {
 public:
  void ServeHTTP(httproutes::HttpRequest&, httproutes::HttpResponse& response) override {
    gate_.Pass();
    response.Body = "held";
  }
  bool WaitInside(int n) { return gate_.WaitInside(n); }
  void Release() { gate_.Release(); }

 private:
  servicetest::Gate gate_;
};

TEST(HttpServerCap, RequestOverTheCapIsTurnedAway) {
  HttpServerOptions opts;
  opts.maxOpenRequests = 2;
  auto held = std::make_shared<HeldHandler>();
  auto mux = NewHttpMux();
  mux->Handle("/held", held);
  HttpServer srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1", 0).has_value());
  auto served = std::async(std::launch::async, [&] { return srv.Serve(); });
  const std::string request = "GET /held HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const int a = DialTcp(srv.Port()), b = DialTcp(srv.Port());
  ASSERT_TRUE(SendAll(a, request));
  ASSERT_TRUE(SendAll(b, request));
  ASSERT_TRUE(held->WaitInside(2));
  auto r = Exchange(srv.Port(), request);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(srv.Stats().Refused, 1u);
  // Requests that need no room are still answered.
  auto missing = Exchange(srv.Port(), "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  held->Release();
  for (int fd : {a, b}) {
    std::string pending;
    auto answer = ReadReply(fd, pending);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "held");
    ::close(fd);
  }
  auto again = Exchange(srv.Port(), request);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  srv.Shutdown();
  EXPECT_TRUE(served.get().has_value());
}

TEST(HttpServerListen, PortInUseFailsTheService) {
  Harness first;
  first.Start();
  Harness second;
  second.settings.port = first.Port();
  ServiceDeps deps;
  deps.workerManager = second.workers->Manager();
  deps.workerTokens = second.workers;
  deps.workerListing = second.workers;
  deps.registry = second.functions;
  deps.monitor = second.monitor;
  auto svc = NewService(std::move(deps), second.settings);
  ASSERT_TRUE(svc.has_value());
  auto st = (*svc)->Serve();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            fmt::format("runtime failed to start: unable to listen on address: localhost:{}: listen tcp "
                        "127.0.0.1:{}: bind: Address already in use",
                        first.Port(), first.Port()));
}

TEST(ServiceServe, SocketDirectoryIsMadeAnew) {
  Harness h;
  const std::string dir = h.dir.path() + "/socket";
  std::filesystem::create_directories(dir + "/leftover");
  std::ofstream(dir + "/leftover/file") << "old";
  ::chmod(dir.c_str(), 0700);
  const mode_t oldMask = ::umask(077);
  h.Start();
  ::umask(oldMask);
  EXPECT_FALSE(std::filesystem::exists(dir + "/leftover"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(h.settings.socketFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0766u);

  // Stop ends the socket server only, and only once.
  EXPECT_TRUE(h.service->Stop().has_value());
  EXPECT_TRUE(h.service->Stop().has_value());
  EXPECT_FALSE(std::filesystem::exists(h.settings.socketFile));
  auto health = Exchange(h.Port(), "GET /2016-11-01/health/workers HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

TEST(HttpServerPieces, FunctionNameFromTheUri) {
  struct Case {
    std::string uri;
    std::optional<std::string> name;
  };
  std::vector<Case> cases = {
      {"/2016-11-01/functions/f/work", "f"},
      {"/2016-11-01/functions/f", "f"},
      {"/2016-11-01/functions/", ""},
      {"/2016-11-01/functions/f?q=1", "f?q=1"},
      {"/2016-11-01/functions", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = funcNameFromUri(c.uri);
    if (!c.name) {
      ASSERT_FALSE(got.has_value()) << c.uri;
      EXPECT_EQ(got.error().Message(), "Malformed request URI: " + c.uri);
    } else {
      ASSERT_TRUE(got.has_value()) << c.uri;
      EXPECT_EQ(*got, *c.name) << c.uri;
    }
  }
  EXPECT_EQ(CanonicalHeaderKey("X-Zth-InvocationId"), "X-Zth-Invocationid");
  EXPECT_EQ(CanonicalHeaderKey("x-content-type-options"), "X-Content-Type-Options");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

}  // namespace
}  // namespace fg::ipc
