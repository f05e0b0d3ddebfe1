// Requests served on the HTTP server's event loop (admitted as unable to block) next to requests
// served on threads of their own: who waits for whom, failures, ordering and the close signal.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commons/after_answer.h"
#include "ipc/http_server.h"
#include "ipc/service.h"
#include "ipc/live_service.h"
#include "ipc/service_harness.h"
#include "support/log_capture.h"

namespace fg::ipc {
namespace {

using httproutes::HttpAdmission;
using httproutes::HttpHandler;
using httproutes::HttpRequest;
using httproutes::HttpResponder;
using httproutes::HttpResponse;
using httproutes::kDefaultBodyLimit;
using servicetest::DialTcp;
using servicetest::Exchange;
using servicetest::ReadReply;
using servicetest::SendAll;

// "/quick" is served on the loop and echoes its body; "/throw" is served on the loop and throws;
// "/pooled" may block and answers at once; "/held" may block and waits until it is let go or its
// caller leaves. Served asynchronously: "/now" answers while it is served, "/dropped" lets go of
// its responder unanswered, "/later" keeps it for the test to answer. "/deferred" is served on the
// loop and leaves work for after its answer: one that waits until the test has the answer, one
// that throws and one that notes it ran.
class Routes final : public HttpHandler {
 public:
  std::optional<HttpAdmission> Admit(HttpRequest& request, HttpResponse& response) override {
    auto admitted = HttpHandler::Admit(request, response);
    admitted->MayBlock = request.Target == "/pooled" || request.Target == "/held";
    if (request.Target == "/now" || request.Target == "/dropped" || request.Target == "/later") {
      admitted->ServeAsync = [this](HttpRequest& request, std::shared_ptr<HttpResponder> responder) {
        std::lock_guard lk(mu_);
        if (request.Target == "/now") {
          quickThreads_.push_back(std::this_thread::get_id());
          HttpResponse r;
          r.Body = "now:" + request.Body;
          responder->Send(std::move(r));
        } else if (request.Target == "/later") {
          later_.push_back(Later{std::move(responder), request.CloseSignal});
          cv_.notify_all();
        }
      };
    }
    return admitted;
  }
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override {
    if (request.Target == "/throw") throw std::runtime_error("broken handler");
    if (request.Target == "/held") {
      held_.Pass(request.CloseSignal, std::chrono::seconds(10));
      response.Body = "held";
      return;
    }
    if (request.Target == "/deferred") {
      commons::AfterAnswer::Defer([this] {
        std::unique_lock lk(mu_);
        answeredFirst_ = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return received_; });
      });
      commons::AfterAnswer::Defer([] { throw std::runtime_error("later work broke"); });
      commons::AfterAnswer::Defer([this] {
        std::lock_guard lk(mu_);
        laterRan_ = true;
        cv_.notify_all();
      });
    }
    if (request.Target == "/quick") {
      std::lock_guard lk(mu_);
      quickThreads_.push_back(std::this_thread::get_id());
    }
    const std::string target = request.Target.Parse([](std::string_view t) { return std::string(t.substr(1)); });
    response.Body = target + ":" + request.Body;
  }

  bool WaitInside(int n) { return held_.WaitInside(n); }
  void Release() {
    held_.Release();
    std::lock_guard lk(mu_);
    later_.clear();
  }
  bool WaitLater(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return later_.size() == n; });
  }
  bool LaterClosed(std::size_t i) {
    std::lock_guard lk(mu_);
    return later_.at(i).closed.stop_requested();
  }
  void AnswerLater(std::size_t i, std::string body) {
    std::shared_ptr<HttpResponder> responder;
    {
      std::lock_guard lk(mu_);
      responder = later_.at(i).responder;
    }
    HttpResponse r;
    r.Body = std::move(body);
    responder->Send(std::move(r));
  }
  void Received() {
    std::lock_guard lk(mu_);
    received_ = true;
    cv_.notify_all();
  }
  // Whether the deferred work ran, and its first saw the answer received before it gave up.
  bool LaterRanAfterTheAnswer() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return laterRan_; }) && answeredFirst_;
  }
  bool CloseSeen() { return held_.Stopped(); }
  std::vector<std::thread::id> QuickThreads() {
    std::lock_guard lk(mu_);
    return quickThreads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  servicetest::Gate held_;
  bool received_ = false;
  bool answeredFirst_ = false;
  bool laterRan_ = false;
  std::vector<std::thread::id> quickThreads_;
  struct Later {
    std::shared_ptr<HttpResponder> responder;
    std::stop_token closed;
  };
  std::vector<Later> later_;
};

class HttpLoopTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    log_ = &CaptureLogger("runtime");
    ASSERT_TRUE(srv_.Listen("127.0.0.1", 0).has_value());
    served_ = std::async(std::launch::async, [&] {
      loopThread_.set_value(std::this_thread::get_id());
      return srv_.Serve();
    });
    loop_ = loopThread_.get_future().get();
  }
  void TearDown() override {
    routes_->Release();
    srv_.Shutdown();
    EXPECT_TRUE(served_.get().has_value());
    LoggingTest::TearDown();
  }

  static std::string Post(std::string_view target, std::string_view body = "", bool close = true) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n{}\r\n{}", target, body.size(),
                       close ? "Connection: close\r\n" : "", body);
  }

  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  HttpServer srv_{routes_};
  std::promise<std::thread::id> loopThread_;
  std::thread::id loop_;
  std::future<Status> served_;
  fg::testing::LogCapture* log_ = nullptr;
};

TEST_F(HttpLoopTest, ARequestThatCannotBlockIsServedOnTheLoopWhileAnotherWaits) {
  const int held = DialTcp(srv_.Port());
  ASSERT_TRUE(SendAll(held, Post("/held")));
  ASSERT_TRUE(routes_->WaitInside(1));
  auto r = Exchange(srv_.Port(), Post("/quick", "now"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "quick:now");
  EXPECT_EQ(routes_->QuickThreads(), std::vector<std::thread::id>{loop_});
  routes_->Release();
  std::string pending;
  auto answer = ReadReply(held, pending);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "held");
  ::close(held);
}

// Copying a large body would hold the loop: such a request goes to a thread all the same.
TEST_F(HttpLoopTest, ARequestWithALargeBodyIsServedOnAThread) {
  const std::string body(1024 * 1024, 'x');
  auto r = Exchange(srv_.Port(), Post("/quick", body));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "quick:" + body);
  const auto threads = routes_->QuickThreads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], loop_);
}

TEST_F(HttpLoopTest, AHandlerThatThrowsOnTheLoopIsAnswered500AndTheServerGoesOn) {
  auto failed = Exchange(srv_.Port(), Post("/throw", "", false));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(log_->Contains("HTTP handler failed.\t{\"uri\": \"/throw\", \"errorString\": \"broken handler\""));
  auto r = Exchange(srv_.Port(), Post("/quick", "after"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "quick:after");
}

// Work a request leaves for after its answer holds up neither the answer nor the rest of that
// work when part of it fails.
TEST_F(HttpLoopTest, WorkLeftForAfterTheAnswerRunsOnTheLoopOnceTheAnswerIsOut) {
  auto r = Exchange(srv_.Port(), Post("/deferred", "x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "deferred:x");
  routes_->Received();
  EXPECT_TRUE(routes_->LaterRanAfterTheAnswer());
  EXPECT_TRUE(log_->appender().WaitFor("HTTP handler's later work failed.\t{\"failed\": 1"));
  auto next = Exchange(srv_.Port(), Post("/quick", "after"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "quick:after");
}

// One write carries a long pipeline in which requests served on the loop and on threads
// alternate; the replies come back in the order of the requests.
TEST_F(HttpLoopTest, PipelinedRequestsOnTheLoopAndOnThreadsAreAnsweredInOrder) {
  constexpr int kRequests = 300;
  std::string pipeline;
  for (int i = 0; i < kRequests; ++i)
    pipeline += Post(i % 3 == 1 ? "/pooled" : "/quick", std::to_string(i), i == kRequests - 1);
  const int fd = DialTcp(srv_.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, pipeline));
  std::string pending;
  for (int i = 0; i < kRequests; ++i) {
    auto r = ReadReply(fd, pending);
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->body, fmt::format("{}:{}", i % 3 == 1 ? "pooled" : "quick", i));
  }
  EXPECT_TRUE(servicetest::PeerClosed(fd));
  ::close(fd);
}

// After a request served on the loop, the same connection's blocking request is still watched
// for its caller leaving.
TEST_F(HttpLoopTest, TheCloseSignalFiresForABlockingRequestWhosePeerCloses) {
  const int fd = DialTcp(srv_.Port());
  ASSERT_TRUE(SendAll(fd, Post("/quick", "first", false)));
  std::string pending;
  auto first = ReadReply(fd, pending);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "quick:first");
  ASSERT_TRUE(SendAll(fd, Post("/held")));
  ASSERT_TRUE(routes_->WaitInside(1));
  ::close(fd);
  ASSERT_TRUE(routes_->WaitInside(0));
  EXPECT_TRUE(routes_->CloseSeen());
}

// Requests served asynchronously hold no thread while they wait. One answered while it is served
// goes out from the loop itself; one whose responder is let go unanswered gets 500; one answered
// after its caller left is dropped (a second answer is ignored) and the server goes on; one
// answered from another thread reaches its caller.
TEST_F(HttpLoopTest, AsynchronousRepliesFromTheLoopFromAnotherThreadAndAfterTheCallerLeft) {
  auto now = Exchange(srv_.Port(), Post("/now", "x"));
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->status, 200);
  EXPECT_EQ(now->body, "now:x");
  EXPECT_EQ(routes_->QuickThreads(), std::vector<std::thread::id>{loop_});
  auto dropped = Exchange(srv_.Port(), Post("/dropped"));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->status, 500);

  const int gone = DialTcp(srv_.Port());
  ASSERT_TRUE(SendAll(gone, Post("/later", "1")));
  ASSERT_TRUE(routes_->WaitLater(1));
  ::close(gone);
  ASSERT_TRUE(servicetest::WaitUntil([&] { return routes_->LaterClosed(0); }));
  routes_->AnswerLater(0, "too late");
  routes_->AnswerLater(0, "twice");
  ASSERT_TRUE(servicetest::WaitUntil([&] { return srv_.OpenConnections() == 0; }));

  const int fd = DialTcp(srv_.Port());
  ASSERT_TRUE(SendAll(fd, Post("/later", "2")));
  ASSERT_TRUE(routes_->WaitLater(2));
  EXPECT_FALSE(routes_->LaterClosed(1));
  std::async(std::launch::async, [&] { routes_->AnswerLater(1, "later:2"); }).get();
  std::string pending;
  auto r = ReadReply(fd, pending);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "later:2");
  ::close(fd);
  auto quick = Exchange(srv_.Port(), Post("/quick", "after"));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->body, "quick:after");
}

// A waiting request keeps the read watch its connection had: bytes its caller sends ahead of the
// reply are no close and are served after it, and a caller that then leaves still fires the
// close signal.
TEST_F(HttpLoopTest, BytesSentAheadOfAWaitingReplyAreNoCloseAndALaterCloseStillFires) {
  const int fd = DialTcp(srv_.Port());
  ASSERT_TRUE(SendAll(fd, Post("/later", "1", false)));
  ASSERT_TRUE(routes_->WaitLater(1));
  ASSERT_TRUE(SendAll(fd, Post("/quick", "behind", false)));
  ASSERT_TRUE(SendAll(fd, Post("/later", "2", false).substr(0, 10)));
  // The loop has seen the bytes once it answers another caller after them.
  ASSERT_TRUE(Exchange(srv_.Port(), Post("/quick", "other")).has_value());
  EXPECT_FALSE(routes_->LaterClosed(0));
  routes_->AnswerLater(0, "later:1");
  std::string pending;
  for (std::string_view want : {"later:1", "quick:behind"}) {
    auto r = ReadReply(fd, pending);
    ASSERT_TRUE(r.has_value()) << want;
    EXPECT_EQ(r->body, want);
  }
  ASSERT_TRUE(SendAll(fd, Post("/later", "2", false).substr(10)));
  ASSERT_TRUE(routes_->WaitLater(2));
  ASSERT_TRUE(SendAll(fd, "GET"));
  ASSERT_TRUE(Exchange(srv_.Port(), Post("/quick", "other")).has_value());
  EXPECT_FALSE(routes_->LaterClosed(1));
  ::close(fd);
  EXPECT_TRUE(servicetest::WaitUntil([&] { return routes_->LaterClosed(1); }));
}

// Which functions requests may block: only a worker's wait for its next item and a wait for a
// result.
TEST(HttpFuncAdmission, OnlyTheWaitsMayBlock) {
  struct Unused final : IpcHandler {
    IpcReply HandleIpcMsg(const std::string&, ipcwire::RequestMethodType, const ipcwire::IpcMsg&,
                          std::stop_token) override {
      return {500, {}};
    }
  };
  auto handler = NewHttpFuncHandler(std::make_shared<Unused>(), kDefaultBodyLimit);
  const std::string fn = "/2016-11-01/functions/zrn:zanth:lumo:us-west-2:150987654321:function:f:1";
  struct Case {
    std::string method, target;
    bool mayBlock;
  };
  for (const auto& c : std::vector<Case>{{"GET", fn + "/work", true},
                                         {"POST", fn + "/work", false},
                                         {"GET", fn, true},
                                         {"POST", fn, false},
                                         {"PUT", fn + "/initialized", false},
                                         {"DELETE", fn, false}}) {
    HttpRequest request;
    request.Method = c.method;
    request.Target = c.target;
    HttpResponse response;
    auto admitted = handler->Admit(request, response);
    ASSERT_TRUE(admitted.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(admitted->MayBlock, c.mayBlock) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace fg::ipc
