// The default handlers over the process's HTTP client against a loopback HTTPS server: round
// trips, retries and their delays, transport failures, cancellation and credential expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cloudsdk/client/client.h"
#include "cloudsdk/config/config.h"
#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "fakes/https_server.h"
#include "fakes/test_ca.h"
#include "httpclient/httpclient.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::cloudsdk::corehandlers {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using commons::Duration;

// Counts retrievals; expired after Expire.
class CountingProvider final : public credentials::Provider {
 public:
  Result<credentials::Value> Retrieve() override {
    ++retrievals;
    return credentials::Value{"ZKIDFGTEST00000001", "secret", "", "Counting"};
  }
  // The provider itself never reports expiry, so once a value is cached, creds->IsExpired() can
  // turn true only because something called Expire on the cache.
  bool IsExpired() override { return false; }
  std::atomic<int> retrievals{0};
};

// A test scripts the replies, builds a client and a request, sends it, then looks at what the
// server received, which waits were asked for and what is left on the request. The server answers
// on its own thread, so the shared lists are kept under one mutex.
class SendOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = std::make_unique<fakes::TestCa>(dir.path());
    auto cert = ca->Server("svc", {});
    server = std::make_unique<fakes::FakeHttpsServer>(fakes::HttpsServerOptions{
        .caFile = ca->CaFile(), .certFile = cert.cert, .keyFile = cert.key, .requireClientCert = false});
    // Records each request and answers with the next scripted reply, or with a plain 200 once the
    // script is empty. A path that a test registers through Handle gets its own answer and is not
    // recorded here.
    server->HandlePrefix("/", [this](const fakes::HttpsRequest& r) {
      // Held only while the reply is chosen. A delayed reply carries its delay as data, so
      // Received() can still be called while the server holds that reply back.
      std::lock_guard lock(mu);
      received.push_back(r);
      if (script.empty()) return fakes::HttpsReply{.status = 200, .body = R"({"ok":true})"};
      auto reply = script.front();
      script.erase(script.begin());
      return reply;
    });
    // The client has to trust the CA that issued the server's certificate, or the handshake would
    // fail.
    auto tls = httpclient::NewTlsConfig({.caFile = ca->CaFile()});
    ASSERT_TRUE(tls);
    http = httpclient::GenerateHttpClient(*tls, 10s);
  }

  // A client over the default handlers, its retry waits recorded instead of slept.
  std::unique_ptr<client::Client> Client(int maxRetries = 3, std::optional<uint16_t> port = std::nullopt) {
    config::Config cfg = defaults::Config();
    cfg.WithHTTPClient(http).WithMaxRetries(maxRetries).WithRegion("eu-north-1");
    cfg.WithSleepDelay([this](Duration d) {
      std::lock_guard lock(mu);
      delays.push_back(d);
    });
    // Read when the client is built, so a test that wants other credentials replaces creds before
    // it calls Client.
    cfg.WithCredentials(creds);
    // A port given by the test replaces the server's, which lets a client aim at a port where
    // nobody listens.
    return client::New(cfg,
                       request::ClientInfo{.ServiceName = "svc",
                                           .Endpoint = fmt::format("https://127.0.0.1:{}", port.value_or(server->Port()))},
                       defaults::Handlers());
  }

  std::unique_ptr<request::Request> Call(client::Client& c, std::string body = R"({"in":1})") {
    // The operation gets no input record, so the body and the target header are put on the request
    // by hand.
    auto r = c.NewRequest(std::make_shared<request::Operation>(request::Operation{.Name = "Op", .HTTPPath = "/op"}), {}, {});
    r->SetStringBody(std::move(body));
    r->HTTPRequest->Header.Set("X-Zth-Target", "Svc.Op");
    return r;
  }

  void Script(std::vector<fakes::HttpsReply> replies) {
    std::lock_guard lock(mu);
    // Replaces whatever was left of an earlier script.
    script = std::move(replies);
  }
  std::size_t Received() {
    std::lock_guard lock(mu);
    return received.size();
  }

  // Declared first and so destroyed last: the certificate files live here, and the CA and the
  // server that use them go before it.
  testing::TempDir dir;
  std::unique_ptr<fakes::TestCa> ca;
  std::unique_ptr<fakes::FakeHttpsServer> server;
  std::shared_ptr<const httpclient::HttpClient> http;
  std::shared_ptr<CountingProvider> provider = std::make_shared<CountingProvider>();
  std::shared_ptr<credentials::Credentials> creds = std::make_shared<credentials::Credentials>(provider);
  // Guards received, script and delays. The tests read received and delays without it only after
  // Send has returned.
  std::mutex mu;
  std::vector<fakes::HttpsRequest> received;
  std::vector<fakes::HttpsReply> script;
  std::vector<Duration> delays;
};

TEST_F(SendOverHttps, RoundTripCarriesHeadersBodyAndReply) {
  Script({{.status = 200, .body = R"({"out":2})", .headers = {{"X-Zthn-Requestid", "rid-7"}}}});
  auto c = Client();
  auto r = Call(*c);
  ASSERT_TRUE(r->Send());
  ASSERT_EQ(Received(), 1u);
  const auto& got = received[0];
  // The operation names no method, so POST is the default.
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/op");
  EXPECT_EQ(got.body, R"({"in":1})");
  EXPECT_EQ(fakes::HeaderValue(got, "Host"), fmt::format("127.0.0.1:{}", server->Port()));
  // The default body {"in":1} is 8 bytes long.
  EXPECT_EQ(fakes::HeaderValue(got, "Content-Length"), "8");
  EXPECT_EQ(fakes::HeaderValue(got, "X-Zth-Target"), "Svc.Op");
  EXPECT_EQ(fakes::HeaderValue(got, "User-Agent").rfind("zanthkit/1.40.26 (", 0), 0u);
  ASSERT_TRUE(r->HTTPResponse);
  EXPECT_EQ(r->HTTPResponse->StatusCode, 200);
  // Sent as X-Zthn-Requestid and asked for in lower case: the lookup ignores case.
  EXPECT_EQ(r->HTTPResponse->Header.Get("x-zthn-requestid"), "rid-7");
  EXPECT_EQ(*body::ReadAll(*r->HTTPResponse->Body), R"({"out":2})");
  EXPECT_TRUE(delays.empty());
}

TEST_F(SendOverHttps, ServerErrorIsRetriedWithTheSameBodyAfterAShortDelay) {
  Script({{.status = 500, .body = "{}"}, {.status = 200, .body = "{}"}});
  auto c = Client();
  auto r = Call(*c);
  ASSERT_TRUE(r->Send());
  ASSERT_EQ(Received(), 2u);
  // The first attempt has already read the body, so it must be rewound for the retry; otherwise
  // the second request would arrive empty.
  EXPECT_EQ(received[1].body, R"({"in":1})");
  EXPECT_EQ(fakes::HeaderValue(received[1], "Content-Length"), "8");
  ASSERT_EQ(delays.size(), 1u);
  // The wait is checked as a range, from 30 ms up to but not including 60 ms.
  EXPECT_GE(delays[0], 30ms);
  EXPECT_LT(delays[0], 60ms);
  EXPECT_EQ(r->RetryCount, 1);
}

TEST_F(SendOverHttps, ThrottlingHonoursRetryAfterAndGivesUpAtTheLimit) {
  const fakes::HttpsReply busy{.status = 429, .body = "{}", .headers = {{"Retry-After", "2"}}};
  // One reply more than the four attempts need, so a retry too many would meet another 429 and not
  // the default 200.
  Script({busy, busy, busy, busy, busy});
  auto c = Client(3);
  auto r = Call(*c);
  auto st = r->Send();
  ASSERT_FALSE(st);
  // No handler here decodes the service's error body, so the code is the general one for a bad
  // status.
  EXPECT_EQ(errors::Code(st.error()), "UnknownError");
  EXPECT_EQ(Received(), 4u);
  ASSERT_EQ(delays.size(), 3u);
  // Retry-After adds its 2 s to a backoff that doubles: 500 ms to 1 s, then 1 to 2 s, then 2 to 4
  // s. That makes 2.5 to 3 s, 3 to 4 s and 4 to 6 s, the upper ends excluded.
  const Duration lo[] = {2500ms, 3s, 4s}, hi[] = {3s, 4s, 6s};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(delays[i], lo[i]) << i;
    EXPECT_LT(delays[i], hi[i]) << i;
  }
  EXPECT_EQ(r->HTTPResponse->StatusCode, 429);
}

TEST_F(SendOverHttps, ClientErrorIsNotRetried) {
  // The error type in the body stays unread, so the status alone decides, and a plain 400 is
  // final.
  Script({{.status = 400, .body = R"({"__type":"ValidationException"})"}});
  auto c = Client();
  auto r = Call(*c);
  ASSERT_FALSE(r->Send());
  EXPECT_EQ(Received(), 1u);
  EXPECT_TRUE(delays.empty());
}

TEST_F(SendOverHttps, RefusedConnectionIsRetriedAsARequestError) {
  auto c = Client(2, testing::FreePort());
  auto r = Call(*c);
  auto st = r->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Code(st.error()), "RequestError");
  EXPECT_EQ(errors::MessageOf(st.error()), "send request failed");
  // Two retries mean three attempts with a wait before the second and the third.
  EXPECT_EQ(delays.size(), 2u);
  EXPECT_EQ(r->RetryCount, 2);
  ASSERT_TRUE(r->HTTPResponse);
  EXPECT_EQ(r->HTTPResponse->StatusCode, 0);  // a made-up reply
}

TEST_F(SendOverHttps, DroppedConnectionIsRetried) {
  Script({{.closeWithoutAnswer = true}, {.status = 200, .body = "{}"}});
  auto c = Client();
  auto r = Call(*c);
  ASSERT_TRUE(r->Send());
  // The dropped request counts as well: the server had read it before it closed the connection.
  EXPECT_EQ(Received(), 2u);
  EXPECT_EQ(delays.size(), 1u);
}

TEST_F(SendOverHttps, HangUntilTheTimeoutIsRetried) {
  // Must come before Client(), which puts the current http into the config. The first reply is
  // held back for 30 s, far beyond the 500 ms allowed.
  http = http->WithTimeout(500ms);
  Script({{.status = 200, .body = "{}", .delay = 30s}, {.status = 200, .body = "{}"}});
  auto c = Client(1);
  auto r = Call(*c);
  ASSERT_TRUE(r->Send());
  EXPECT_EQ(delays.size(), 1u);
}

TEST_F(SendOverHttps, OversizedReplyFailsWithoutRetry) {
  // One byte over the limit. The failure has the same code as a refused connection, yet it is not
  // retried, although the status was 200.
  auto big = std::make_shared<const std::string>(kMaxReplyBody + 1, 'x');
  Script({{.status = 200, .content = big, .contentLength = big->size()}});
  auto c = Client();
  auto r = Call(*c);
  auto st = r->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Code(st.error()), "RequestError");
  EXPECT_EQ(Received(), 1u);
  EXPECT_TRUE(delays.empty());
}

TEST_F(SendOverHttps, CancelledCallEndsAsRequestCanceledWithoutRetry) {
  Script({{.status = 200, .body = "{}", .delay = 30s}});
  auto c = Client();
  auto r = Call(*c);
  std::stop_source stop;
  r->SetContext(stop.get_token());
  // Waits until the server has recorded the request, so the stop arrives while the reply is
  // pending and not before the request is sent.
  std::jthread canceller([&] {
    (void)testing::WaitUntil([&] { return Received() == 1; });
    stop.request_stop();
  });
  auto st = r->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "RequestCanceled: request context canceled\ncaused by: context canceled");
  EXPECT_EQ(r->Retryable, false);
  EXPECT_TRUE(delays.empty());
}

TEST_F(SendOverHttps, CancelWhileWaitingToRetryLeavesTheCountAlone) {
  Script({{.status = 500, .body = "{}"}});
  commons::FakeClock clock;
  auto c = Client();
  // Without a sleep function the retry wait runs on the config's clock. Nobody advances this one,
  // so only the stop can end the wait. Both fields are changed before Call, so the new request is
  // made with them.
  c->Config.SleepDelay = nullptr;  // wait on the clock
  c->Config.WithClock(&clock);
  auto r = Call(*c);
  std::stop_source stop;
  r->SetContext(stop.get_token());
  // BlockUntil(1) returns once one waiter is on the clock, that is, when the retry wait has begun;
  // only then is the call cancelled.
  std::jthread canceller([&] {
    (void)clock.BlockUntil(1);
    stop.request_stop();
  });
  auto st = r->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Code(st.error()), "RequestCanceled");
  // The count goes up only after a wait has run to its end, so a wait cut short leaves it at zero.
  EXPECT_EQ(r->RetryCount, 0);
  EXPECT_EQ(r->Retryable, false);
  EXPECT_EQ(Received(), 1u);
}

TEST_F(SendOverHttps, RetryWaitsOnTheConfiguredClock) {
  Script({{.status = 503, .body = "{}"}, {.status = 200, .body = "{}"}});
  commons::FakeClock clock;
  // The clock moves on by itself when something sleeps on it, so the test spends no real time and
  // TotalSlept tells how long the wait would have been.
  clock.SetAutoAdvance(true);
  auto c = Client();
  c->Config.SleepDelay = nullptr;
  c->Config.WithClock(&clock);
  auto r = Call(*c);
  ASSERT_TRUE(r->Send());
  // A 503 is backed off like throttling, from 500 ms to under 1 s, where a 500 waits from 30 ms to
  // under 60 ms.
  EXPECT_GE(clock.TotalSlept(), 500ms);
  EXPECT_LT(clock.TotalSlept(), 1s);
}

TEST_F(SendOverHttps, ExpiredTokenExpiresTheCredentialsBeforeTheRetry) {
  Script({{.status = 400, .body = "{}"}, {.status = 200, .body = "{}"}});
  // Fills the cache first. An empty cache counts as expired, and the check after Send would then
  // prove nothing.
  ASSERT_TRUE(creds->Get());
  auto c = Client();
  // A decoder that reads the service's error, as the protocol's would.
  c->Handlers.UnmarshalError.PushBackNamed({"test.UnmarshalError", [](request::Request& req) {
                                              // The code is what makes this 400 retryable and
                                              // expires the credentials; without a decoder the
                                              // same status is final, as in
                                              // ClientErrorIsNotRetried.
                                              req.Error = errors::NewRequestFailure(
                                                  errors::New("ExpiredTokenException", "token expired"),
                                                  req.HTTPResponse->StatusCode, "rid");
                                            }});
  auto r = Call(*c);
  EXPECT_FALSE(creds->IsExpired());
  ASSERT_TRUE(r->Send());
  // Still expired after the retry succeeded: nothing in this handler list fetched credentials
  // again, so the mark left between the attempts can be seen here.
  EXPECT_TRUE(creds->IsExpired());
  EXPECT_EQ(Received(), 2u);
}

TEST_F(SendOverHttps, RedirectsFollowedUnlessDisabled) {
  server->Handle("/moved", [](const fakes::HttpsRequest&) {
    return fakes::HttpsReply{.status = 307, .body = "", .headers = {{"Location", "/op"}}};
  });
  for (bool disable : {false, true}) {
    // No retries, so the outcome is that of a single attempt.
    auto c = Client(0);
    auto r = c->NewRequest(std::make_shared<request::Operation>(request::Operation{.Name = "Op", .HTTPPath = "/moved"}), {}, {});
    r->DisableFollowRedirects = disable;
    auto st = r->Send();
    // When followed, the redirect ends at /op with the default 200. When not, the 307 itself is
    // the reply, and a status from 300 on is an error.
    EXPECT_EQ(st.has_value(), !disable) << disable;
    EXPECT_EQ(r->HTTPResponse->StatusCode, disable ? 307 : 200) << disable;
  }
}

// A signed request follows a redirect only to the same host over https; an anonymous one follows
// it anywhere (here to plain http on the TLS port, where it fails to get a reply).
TEST_F(SendOverHttps, SignedRequestIsNotRedirectedOffHttps) {
  server->Handle("/away", [this](const fakes::HttpsRequest&) {
    return fakes::HttpsReply{
        .status = 307, .body = "", .headers = {{"Location", fmt::format("http://127.0.0.1:{}/op", server->Port())}}};
  });
  for (bool anonymous : {false, true}) {
    // Swapped before Client() reads creds, so the second round sends without a signature.
    if (anonymous) creds = config::AnonymousCredentials();
    auto c = Client(0);
    auto r = c->NewRequest(std::make_shared<request::Operation>(request::Operation{.Name = "Op", .HTTPPath = "/away"}), {}, {});
    EXPECT_FALSE(r->Send()) << anonymous;
    // Both rounds fail, but in different ways: the signed request stays with the 307 it would not
    // follow, while the anonymous one follows it and gets no reply, which leaves status 0.
    EXPECT_EQ(r->HTTPResponse->StatusCode, anonymous ? 0 : 307) << anonymous;
  }
}

// A redirect loop: the HTTP client gives up on the last redirect, and the call is judged as that
// reply, a redirect, which no retry changes.
TEST_F(SendOverHttps, ARedirectGivenUpOnIsJudgedAsThatReply) {
  server->Handle("/loop", [](const fakes::HttpsRequest&) {
    return fakes::HttpsReply{.status = 307, .body = "", .headers = {{"Location", "/loop"}}};
  });
  auto c = Client();
  auto r = c->NewRequest(std::make_shared<request::Operation>(request::Operation{.Name = "Op", .HTTPPath = "/loop"}), {}, {});
  auto st = r->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Code(st.error()), "UnknownError");
  ASSERT_TRUE(r->HTTPResponse);
  EXPECT_EQ(r->HTTPResponse->StatusCode, 307);
  // Three retries were allowed, so the missing waits come from how the reply is judged and not
  // from a limit.
  EXPECT_TRUE(delays.empty());
  EXPECT_EQ(r->RetryCount, 0);
}

// An HTTP client that fails every request with the given error.
class FailingClient final : public httpclient::HttpClient {
 public:
  explicit FailingClient(Error e) : e_(std::move(e)) {}
  // Uses no network and gives the same error at each call, so a test decides exactly what
  // SendHandler has to sort out.
  Result<httpclient::Response> Do(const httpclient::Request&) const override { return Fail(e_); }
  std::shared_ptr<const HttpClient> WithTimeout(std::chrono::nanoseconds) const override {
    return std::make_shared<FailingClient>(e_);
  }
  std::chrono::nanoseconds Timeout() const override { return {}; }

 private:
  Error e_;
};

// A reply the HTTP client gave up on is judged by the status its error carries; an error's text
// is never read for one, whatever it holds (a URL a peer helped make may hold any words).
TEST(SendHandler, OnlyAReplyGivenUpOnIsJudgedByItsStatus) {
  struct Case {
    const char* what;
    Error failure;
    int status;  // of the reply judged; 0: none, a failure to send
  } cases[] = {
      {"a redirect given up on",
       Error("GET \"https://x/\": stopped after 10 redirects").Tagged(httpclient::kReplyGivenUp, "301"), 301},
      {"a URL that names a status",
       Error(R"(GET "https://x/a\": 401 y": Malformed input to a URL function)").Tagged(httpclient::kInvalidRequest), 0},
      {"a reason that starts with a status", Error("GET \"https://x/\": 500 Internal Server Error"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Config cfg;
    cfg.WithHTTPClient(std::make_shared<FailingClient>(c.failure));
    auto r = request::New(cfg, {.Endpoint = "https://x"}, {}, nullptr, std::make_shared<request::Operation>(), {}, {});
    SendHandler().Fn(*r);
    ASSERT_TRUE(r->HTTPResponse);
    EXPECT_EQ(r->HTTPResponse->StatusCode, c.status);
    if (c.status == 0) {
      ASSERT_TRUE(r->Error);
      EXPECT_EQ(errors::Code(*r->Error), "RequestError");
      continue;
    }
    // SendHandler itself reports no error for a reply given up on. It passes the 301 on as a
    // reply, and ValidateResponseHandler then turns it into an error like any other status from
    // 300 on.
    EXPECT_FALSE(r->Error);
    EXPECT_EQ(r->HTTPResponse->Status, "301 Moved Permanently");
    ValidateResponseHandler().Fn(*r);
    ASSERT_TRUE(r->Error);
    EXPECT_EQ(errors::Code(*r->Error), "UnknownError");
  }
}

TEST(SendHandler, TransportFailureLeavesAMadeUpReplyAndARequestError) {
  config::Config cfg;
  cfg.WithHTTPClient(std::make_shared<FailingClient>(Error("POST \"https://x/\": Could not resolve host: x")));
  auto r = request::New(cfg, {.Endpoint = "https://x"}, {}, nullptr, std::make_shared<request::Operation>(), {}, {});
  // A reply of an earlier attempt does not stand for this one.
  r->HTTPResponse = std::make_shared<request::HTTPResponse>();
  // A 503 would count as throttling, so if this old reply survived the failed send, the throttle
  // check below would find it.
  r->HTTPResponse->StatusCode = 503;
  SendHandler().Fn(*r);
  ASSERT_TRUE(r->Error);
  EXPECT_EQ(r->Error->Message(), "RequestError: send request failed\ncaused by: POST \"https://x/\": Could not resolve host: x");
  EXPECT_EQ(r->HTTPResponse->StatusCode, 0);
  EXPECT_FALSE(r->IsErrorThrottle());
  EXPECT_TRUE(r->IsErrorRetryable());
}

}  // namespace
}  // namespace fg::cloudsdk::corehandlers
