// The container-credentials endpoint through the real IPC service: a function's GET with its
// token, the real work manager, and a stand-in credential function that takes each invocation
// from the work manager and posts the answer a test scripts.
#include "ipc/credential_provider.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "commons/chan.h"
#include "group/system/system_lumos.h"
#include "ipc/service.h"
#include "ipc/service_harness.h"
#include "support/log_capture.h"
#include "support/peer_text.h"

namespace fg::ipc {
namespace {

using servicetest::BasicAuth;
using servicetest::Config;
using servicetest::DialTcp;
using servicetest::Exchange;
using servicetest::Harness;
using servicetest::HttpReply;
using servicetest::kUserFn;
using servicetest::ReadToClose;
using servicetest::SendAll;
using servicetest::UserConfig;
using servicetest::WaitUntil;

constexpr std::string_view kCredbroker = group::system::kCredbrokerZrn;
constexpr std::string_view kSuccess =
    R"({"Credentials":{"AccessKeyId":"ZKIDFGTEST00000001","SecretAccessKey":"s3cr3t<&>","SessionToken":"t0ken",)"
    R"("Expiration":"2026-12-15T05:00:00Z"},"Extra":true})";

// What the stand-in does with the next invocation: post this output (with a function error when
// one is given), or hold the invocation without an answer.
struct Answer {
  std::string output;
  std::string funcError;
  bool reply = true;
};

// The credential function: one worker that takes its invocations from the work manager.
class CredentialFunction {
 public:
  explicit CredentialFunction(std::shared_ptr<WorkManager> wm)
      : wm_(std::move(wm)), thread_([this](std::stop_token st) { run(st); }) {}

  void Next(Answer a) { answers_.Send(std::move(a)); }
  std::vector<WorkItem> Items() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  std::vector<Status> Posted() const {
    std::lock_guard lk(mu_);
    return posted_;
  }

 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      auto item = wm_->GetWork("credbroker", std::string(kCredbroker), st);
      if (!item) return;
      {
        std::lock_guard lk(mu_);
        items_.push_back(*item);
      }
      std::optional<Answer> a = answers_.Recv(st);
      if (!a) return;
      if (!a->reply) continue;
      WorkResult r;
      r.FuncZrn = item->FuncZrn;
      r.SourceId = item->SourceId;
      r.TargetId = "credbroker";
      r.Output = a->output;
      r.InvocationId = item->InvocationId;
      r.FuncError = a->funcError;
      Status put = wm_->PutResult(r);
      std::lock_guard lk(mu_);
      posted_.push_back(put);
    }
  }

  const std::shared_ptr<WorkManager> wm_;
  commons::Chan<Answer> answers_{16};
  mutable std::mutex mu_;
  std::vector<WorkItem> items_;
  std::vector<Status> posted_;
  std::jthread thread_;  // last: uses everything above
};

// A GET of the route served straight by the handler, as no caller through the daemon's
// authorisation could send it: without the caller's identity.
httproutes::HttpResponse serveWithoutIdentity(httproutes::HttpHandler& handler) {
  httproutes::HttpRequest req;
  req.Method = "GET";
  req.Target = std::string(kCredentialProviderPath);
  httproutes::HttpResponse res;
  httproutes::ServeRequest(handler, req, res);
  return res;
}

class CredentialProviderTest : public servicetest::CallerTest {
 protected:
  void TearDown() override {
    fn_.reset();
    CallerTest::TearDown();
  }

  // The service with the credential function pinned, as the system function table has it; its
  // worker polls at once unless asked to wait (then StartWorker starts it).
  void Start(int64_t timeoutSeconds = 30, bool worker = true) {
    auto cfg = Config(kCredbroker, 0, true, timeoutSeconds);
    h_.functions->Add(cfg);
    h_.workers->Add("credbroker", cfg);
    h_.Start();
    if (worker) StartWorker();
  }
  void StartWorker() { fn_.emplace(h_.service->GetWorkManager()); }

  std::string Request(std::string_view method = "GET", std::string_view target = kCredentialProviderPath) const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nAuthorization: {}\r\nConnection: close\r\n\r\n", method,
                       target, BasicAuth(caller_));
  }
  std::optional<HttpReply> Get(std::string_view method = "GET", std::string_view target = kCredentialProviderPath) {
    return Exchange(h_.Port(), Request(method, target));
  }

  std::optional<CredentialFunction> fn_;
};

TEST_F(CredentialProviderTest, TheCredentialFunctionsAnswerBecomesTheReply) {
  Start();
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::string body;
    std::string logged;  // a record the case must leave; empty: none asked for
  };
  const std::string refusal403 =
      R"({"errorMessage":"Credbroker responded with status code: 403 and body: {\"message\":\"Forbidden\"}"})";
  const std::vector<Case> cases = {
      {"credentials: the four keys in order, nothing else",
       {std::string(kSuccess), ""},
       200,
       R"({"AccessKeyId":"ZKIDFGTEST00000001","SecretAccessKey":"s3cr3t\u003c\u0026\u003e","Token":"t0ken",)"
       R"("Expiration":"2026-12-15T05:00:00Z"})",
       "Handled a credential provider request\t{\"clientId\": \"caller\"}"},
      {"no session token: an empty token",
       {R"({"Credentials":{"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"E"}})", ""},
       200,
       R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"","Expiration":"E"})",
       ""},
      {"the token exchange refused: its status and its body as written in the error",
       {refusal403, "Handled"},
       403,
       R"({\"message\":\"Forbidden\"})",
       "Credential provider error: error occurred in credential provider.\t{\"error\": \"Handled\", "
       "\"suppressed\": 0}"},
      {"a refusal whose status HTTP does not know",
       {R"({"errorMessage":"Credbroker responded with status code: 999 and body: odd"})", "Handled"},
       500,
       "odd",
       ""},
      {"a refusal whose status is below 100",
       {R"({"errorMessage":"Credbroker responded with status code: 042 and body: odd"})", "Handled"},
       500,
       "odd",
       ""},
      {"a refusal with a line feed in its body is another error",
       {"{\"errorMessage\":\"Credbroker responded with status code: 403 and body: a\nb\"}", "Handled"},
       500,
       "{\"errorMessage\":\"Credbroker responded with status code: 403 and body: a\nb\"}",
       ""},
      {"any other function error: the whole output",
       {R"({"errorMessage":"Failed to get credentials from Credbroker: timed out"})", "Handled"},
       500,
       R"({"errorMessage":"Failed to get credentials from Credbroker: timed out"})",
       ""},
      {"output that is not the credential JSON",
       {"not json", ""},
       500,
       "An unexpected error occurred\n",
       "Credential provider error: unable to convert response in credential provider."},
      {"credentials of the wrong type",
       {R"({"Credentials":{"AccessKeyId":5}})", ""},
       500,
       "An unexpected error occurred\n",
       "Credential provider error: unable to convert response in credential provider."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->appender().Clear();
    fn_->Next(c.answer);
    auto r = Get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->raw << r->body;
    EXPECT_EQ(r->body, c.body);
    if (c.body.ends_with("\n")) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_FALSE(r->Header("Content-Type").has_value()) << "the function's answer goes out as it is";
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_->appender().WaitFor(c.logged, std::chrono::seconds(5))) << c.logged;
    }
    for (const auto& m : log_->Messages()) EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
  }

  // Each request was one request-response invocation of the credential function on the
  // caller's behalf.
  const auto items = fn_->Items();
  ASSERT_EQ(items.size(), cases.size());
  for (const auto& it : items) {
    EXPECT_EQ(it.SourceId, "caller");
    EXPECT_EQ(it.FuncZrn, kCredbroker);
    EXPECT_EQ(it.InvocationType, "RequestResponse");
    EXPECT_EQ(it.ClientContext, "e30=");
    EXPECT_TRUE(it.Invoker.empty());
    EXPECT_TRUE(it.Input.empty());
    EXPECT_EQ(it.InvocationId.size(), 36u);
  }
  EXPECT_NE(items[0].InvocationId, items[1].InvocationId);
}

// As the cloud SDK's container-endpoint provider asks: RemoteCredProvider from the variables
// the daemon gives a function, through the credential cache.
TEST_F(CredentialProviderTest, TheSdksRemoteCredProviderGetsTheCredentialsWithAFunctionsToken) {
  Start();
  const std::string uri = fmt::format("http://localhost:{}{}", h_.Port(), kCredentialProviderPath);
  ::setenv("ZANTH_CONTAINER_CREDENTIALS_FULL_URI", uri.c_str(), 1);
  ::setenv("ZANTH_CONTAINER_AUTHORIZATION_TOKEN", BasicAuth(caller_).c_str(), 1);
  auto provider = cloudsdk::defaults::RemoteCredProvider(cloudsdk::defaults::Config(), cloudsdk::defaults::Handlers());
  ::setenv("ZANTH_CONTAINER_AUTHORIZATION_TOKEN", "Basic bm9ib2R5", 1);
  auto stranger = cloudsdk::defaults::RemoteCredProvider(cloudsdk::defaults::Config(), cloudsdk::defaults::Handlers());
  ::unsetenv("ZANTH_CONTAINER_CREDENTIALS_FULL_URI");
  ::unsetenv("ZANTH_CONTAINER_AUTHORIZATION_TOKEN");

  auto creds = cloudsdk::credentials::NewCredentials(provider);
  fn_->Next({std::string(kSuccess), ""});
  auto v = creds->Get();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AccessKeyID, "ZKIDFGTEST00000001");
  EXPECT_EQ(v->SecretAccessKey, "s3cr3t<&>");
  EXPECT_EQ(v->SessionToken, "t0ken");
  EXPECT_EQ(v->ProviderName, "CredentialsEndpointProvider");
  // 2026-12-15T05:00:00Z less the five-minute window.
  EXPECT_EQ(creds->ExpiresAt(), commons::WallTime(std::chrono::seconds(1797310800 - 300)));

  // A token the daemon does not know gets no credentials and reaches no function.
  auto refused = stranger->Retrieve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(cloudsdk::errors::Code(refused.error()), "CredentialsEndpointError");
  EXPECT_EQ(fn_->Items().size(), 1u);
}

// As a function's SDK asks: curl with the function's token.
TEST_F(CredentialProviderTest, CurlWithAFunctionsTokenGetsTheCredentials) {
  Start();
  fn_->Next({std::string(kSuccess), ""});
  const std::string cmd =
      fmt::format("curl -sS -m 20 -w ' %{{http_code}}' -H 'Authorization: {}' 'http://localhost:{}{}'",
                  BasicAuth(caller_), h_.Port(), kCredentialProviderPath);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(out,
            R"({"AccessKeyId":"ZKIDFGTEST00000001","SecretAccessKey":"s3cr3t\u003c\u0026\u003e","Token":"t0ken",)"
            R"("Expiration":"2026-12-15T05:00:00Z"} 200)");
}

TEST_F(CredentialProviderTest, OtherTargetsAndMethodsAreRefusedWithoutAnInvocation) {
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/2016-11-01/credentialprovider/?role=x", 400,
       "Unexpected URI: /2016-11-01/credentialprovider/?role=x.\n"},
      {"GET", "/2016-11-01/credentialprovider/more", 400, "Unexpected URI: /2016-11-01/credentialprovider/more.\n"},
      {"POST", "/2016-11-01/credentialprovider/", 405,
       "Unsupported http method for /2016-11-01/credentialprovider/. GET is supported.\n"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.method, c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body);
  }
  EXPECT_TRUE(log_->Contains("Credential provider error: unexpected URI\t{\"uri\": "
                             "\"/2016-11-01/credentialprovider/?role=x\", \"suppressed\": 0}"));
  EXPECT_TRUE(log_->Contains("Credential provider error: unsupported http method. GET is supported.\t{\"uri\": "
                             "\"/2016-11-01/credentialprovider/\", \"method\": \"POST\", \"suppressed\": 0}"));
  EXPECT_TRUE(h_.service->GetWorkManager()->ListWorks().empty());

  // A request that reaches the handler without the caller's identity.
  auto handler = NewCredentialProviderHandler(h_.functions, h_.service->GetWorkManager());
  const httproutes::HttpResponse res = serveWithoutIdentity(*handler);
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Body, "ClientId is missing for Ferngate credential provider requests.\n");
  EXPECT_TRUE(h_.service->GetWorkManager()->ListWorks().empty());
}

// A target of 30,000 bytes is answered and logged cut, escaped as the cutter shows it.
TEST_F(CredentialProviderTest, ALongTargetIsCutInTheAnswerAndTheLog) {
  Start();
  const std::string target = "/2016-11-01/credentialprovider/%1b[2J%0d%0a\"q\"" + std::string(30000, 'c');
  auto r = Get("GET", target);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(fg::testing::PeerTextFault(r->body, 1024, target), "");
  EXPECT_TRUE(r->body.starts_with("Unexpected URI: /2016-11-01/credentialprovider/%1b[2J%0d%0a")) << r->body.substr(0, 100);
  std::size_t lines = 0;
  for (const auto& m : log_->Messages()) {
    if (m.find("Credential provider error: unexpected URI") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(fg::testing::LogLineFault(m, 2048, target), "");
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(h_.service->GetWorkManager()->ListWorks().empty());
}

// A function can send refused requests at will: a flood of each kind is answered in full and
// adds a few lines, not one a request.
TEST_F(CredentialProviderTest, AFloodOfRefusedRequestsAddsAFewLines) {
  Start();
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view line;
  };
  const Case cases[] = {
      {"GET", "/2016-11-01/credentialprovider/?role=x", 400, "Credential provider error: unexpected URI"},
      {"PUT", kCredentialProviderPath, 405, "Credential provider error: unsupported http method. GET is supported."},
  };
  constexpr int kFlood = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (int i = 0; i < kFlood; ++i) {
      auto r = Get(c.method, c.target);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->status, c.status);
    }
    EXPECT_GE(log_->Count(c.line), 1u);
    EXPECT_LE(log_->Count(c.line), 20u);  // ten a window of ten seconds; the test takes less than two
  }
  // A request that reaches the handler without the caller's identity, again and again.
  auto handler = NewCredentialProviderHandler(h_.functions, h_.service->GetWorkManager());
  fg::testing::ExpectRepeatsHeldBack(*log_, "ClientId is missing", 3000,
                                     [&] { EXPECT_EQ(serveWithoutIdentity(*handler).Status, 400); });
}

TEST_F(CredentialProviderTest, AnInvocationThatTimesOutIsAnsweredWithItsOutput) {
  Start(/*timeoutSeconds=*/1);
  fn_->Next({.reply = false});
  auto r = Get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"errorMessage":"Work processing timeout"})");
  EXPECT_TRUE(log_->Contains("Credential provider error: error occurred in credential provider.\t{\"error\": "
                             "\"Unhandled\", \"suppressed\": 0}"));
}

// The caller goes while the credential function works: nothing is written, its connection is
// closed, and the invocation still ends normally.
TEST_F(CredentialProviderTest, ACallerThatClosesEarlyGetsNothingAndTheInvocationStillEnds) {
  Start();
  const int fd = DialTcp(h_.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Request()));
  ASSERT_TRUE(WaitUntil([&] { return fn_->Items().size() == 1; }));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  EXPECT_TRUE(log_->appender().WaitFor("Credential provider error: client connection was closed early."));
  EXPECT_EQ(ReadToClose(fd), "") << "the server closes the connection without a reply";
  ::close(fd);

  fn_->Next({std::string(kSuccess), ""});
  ASSERT_TRUE(WaitUntil([&] { return fn_->Posted().size() == 1; }));
  EXPECT_TRUE(fn_->Posted()[0].has_value()) << fn_->Posted()[0].error().Message();
  EXPECT_FALSE(log_->Contains("Error while writing response to connection"));

  // The next caller is served as ever.
  fn_->Next({std::string(kSuccess), ""});
  auto r = Get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

// Callers that go before the credential function has taken their requests give their places
// up at once, however they go, so a burst of them cannot keep the function's queue full; a
// caller that stays is then served.
TEST_F(CredentialProviderTest, CallersThatCloseBeforeTheirWorkBeginsGiveTheirPlacesUp) {
  h_.settings.work.maxWorkItemCount = 16;  // a quarter of the pool per function: 4 places
  constexpr std::size_t kShare = 4;
  Start(30, /*worker=*/false);
  auto wm = h_.service->GetWorkManager();
  struct Case {
    std::string name;
    bool reset;  // the caller's socket is reset rather than closed in order
  };
  const std::vector<Case> cases = {{"closed", false}, {"reset", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fds;
    for (std::size_t i = 0; i < kShare; ++i) {
      const int fd = DialTcp(h_.Port());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(SendAll(fd, Request()));
      ASSERT_TRUE(WaitUntil([&] { return wm->ListWorks().size() == i + 1; }));
    }
    // The function's places are all taken: one more is refused.
    auto full = Get();
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->status, 500);
    ASSERT_TRUE(log_->appender().WaitFor("Reach maximum work item limit 4 of function"));

    for (const int fd : fds) {
      if (c.reset) {
        const linger abort{1, 0};
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
      }
      ::close(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return wm->ListWorks().empty(); })) << wm->ListWorks().size() << " items left";
    EXPECT_TRUE(WaitUntil([&] { return h_.monitor->Total() == 0; })) << "the scheduler's mirror follows";
  }
  EXPECT_FALSE(log_->Contains("unable to retrieve result from credential provider"))
      << "a dropped request was logged already when its caller went";

  // A caller that stays is accepted, waits, and is served once the function polls.
  auto stays = std::async(std::launch::async, [&] { return Get(); });
  ASSERT_TRUE(WaitUntil([&] { return wm->ListWorks().size() == 1; }));
  StartWorker();
  fn_->Next({std::string(kSuccess), ""});
  auto r = stays.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->raw << r->body;
  ASSERT_EQ(fn_->Items().size(), 1u) << "no dropped request reached the function";
  EXPECT_TRUE(WaitUntil([&] { return wm->ListWorks().empty(); }));
}

TEST(CredentialPayload, ConvertsAndRefusesAsTheJsonReaderReads) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: an error
  };
  const std::vector<Case> cases = {
      {R"({"Credentials":{"AccessKeyId":"a","SecretAccessKey":"b","SessionToken":"c","Expiration":"d"}})",
       R"({"AccessKeyId":"a","SecretAccessKey":"b","Token":"c","Expiration":"d"})"},
      {R"({})", R"({"AccessKeyId":"","SecretAccessKey":"","Token":"","Expiration":""})"},
      {R"({"Credentials":null})", R"({"AccessKeyId":"","SecretAccessKey":"","Token":"","Expiration":""})"},
      {R"([1])", std::nullopt},
      {R"({"Credentials":"x"})", std::nullopt},
      {R"({"Credentials":{)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = convertCredentialPayload(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.out);
    } else {
      EXPECT_FALSE(r.has_value()) << c.in;
    }
  }
}

}  // namespace
}  // namespace fg::ipc
