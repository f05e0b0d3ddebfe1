// The IPC service's HTTP side as functions reach it: the real service on 127.0.0.1 (real work
// manager, functions API and authorizers over an in-memory worker table) driven by the curl
// program in child processes, which the test waits for, kills, and runs under other uids.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ipc/service_harness.h"
#include "support/child_program.h"
#include "support/log_capture.h"

namespace fg::ipc {
namespace {

using servicetest::BasicAuth;
using servicetest::Harness;
using servicetest::kUserFn;
using servicetest::kUserFn2;
using servicetest::UserConfig;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr uint32_t kNobody = 65534;
constexpr uint32_t kPlainFunctionUid = 4242;  // RunAs uid of a function without a container
constexpr uint32_t kContainerUid = 4343;      // RunAs uid of a function in a container
// The longest any curl here may run; its own -m limit is shorter, so it ends by itself first.
constexpr auto kChildLimit = std::chrono::seconds(30);

// One curl process, its standard output and error on one pipe.
class Curl {
 public:
  // Starts curl with the arguments; under uid (and the same gid, no supplementary groups) when
  // given. "-q" first keeps any curlrc out; every run has a 20 s limit of its own.
  explicit Curl(std::vector<std::string> args, std::optional<uint32_t> uid = std::nullopt) {
    std::vector<std::string> all = {"curl", "-q", "-sS", "-i", "-m", "20"};
    all.insert(all.end(), args.begin(), args.end());
    fg::testing::ChildOptions options;
    options.program = kCurl;
    options.uid = uid;
    try {
      child_.emplace(std::move(all), std::move(options));
    } catch (const std::exception&) {
    }
  }

  bool Started() const { return child_.has_value(); }

  // Waits for the process to end (killing it past the limit); its exit status and output.
  struct Outcome {
    int status = -1;  // exit status; -1 when it did not end by itself
    std::string out;
  };
  Outcome Finish() {
    Outcome o;
    if (!child_) return o;
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    if (child_->Wait(kChildLimit)) {
      child_->WaitForOutputEnd(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
      if (const auto ws = child_->WaitStatus(); WIFEXITED(*ws)) o.status = WEXITSTATUS(*ws);
    }
    Kill();
    o.out = child_->Output();
    return o;
  }

  // Kills the process and collects it.
  void Kill() {
    if (child_) child_->Kill();
  }

 private:
  std::optional<fg::testing::ChildProgram> child_;
};

// A reply as curl -i printed it.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    const std::string h = lower(head);
    const std::string key = "\r\n" + lower(std::string(name)) + ":";
    const size_t at = h.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + key.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

std::optional<Reply> Parse(const std::string& out) {
  if (out.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Reply r;
  r.status = std::atoi(out.c_str() + 9);
  r.head = out.substr(0, end);
  r.body = out.substr(end + 4);
  return r;
}

class CurlHarnessTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl program";
    log_ = &CaptureLogger("runtime");
    h_.functions->Add(UserConfig(kUserFn));
    h_.functions->Add(UserConfig(kUserFn2));
    caller_ = h_.workers->Add("caller", UserConfig(kUserFn2));
  }
  void TearDown() override {
    h_.service.reset();
    LoggingTest::TearDown();
  }

  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}/2016-11-01/{}", h_.Port(), path);
  }
  std::string Functions(std::string_view rest) const { return Url(fmt::format("functions/{}", rest)); }
  static std::string AuthHeader(const std::string& token) { return "Authorization: " + BasicAuth(token); }

  // A worker's long poll for the next item of kUserFn.
  std::unique_ptr<Curl> Poll(const std::string& token) {
    return std::make_unique<Curl>(std::vector<std::string>{"-H", AuthHeader(token), Functions(std::string(kUserFn) + "/work")});
  }
  // Waits until the worker's long poll has reached the functions API, `times` times in all.
  bool Polling(const std::string& workerId, int times = 1) const {
    const std::string needle = fmt::format("GET work item.\t{{\"fromWorkerId\": \"{}\"", workerId);
    return log_->appender().WaitUntil([&](const std::vector<logging::LogRecordT>& records) {
      int n = 0;
      for (const auto& r : records) n += r.Message.find(needle) != std::string::npos;
      return n >= times;
    });
  }
  // One invocation of kUserFn by the caller, run to its end.
  std::optional<Reply> Invoke(std::string_view type, const std::string& body) {
    Curl c({"-X", "POST", "-H", AuthHeader(caller_), "-H", fmt::format("X-Zth-Invocation-Type: {}", type),
            "--data-binary", body, Functions(kUserFn)});
    return Parse(c.Finish().out);
  }

  Harness h_;
  std::string caller_;
  fg::testing::LogCapture* log_ = nullptr;
};

// The whole road of a request-response invocation: the worker's long poll is waiting before the
// invocation comes, the caller's result wait is waiting before the worker answers.
TEST_F(CurlHarnessTest, LongPollInvocationAndResult) {
  const std::string taker = h_.workers->Add("taker", UserConfig(kUserFn));
  h_.Start();

  auto poll = Poll(taker);
  ASSERT_TRUE(poll->Started());
  ASSERT_TRUE(Polling("taker"));

  auto invoked = Invoke("RequestResponse", "ping");
  ASSERT_TRUE(invoked.has_value());
  ASSERT_EQ(invoked->status, 200) << invoked->body;
  const std::string id = invoked->Header("X-Zth-Invocationid").value_or("");
  ASSERT_EQ(id.size(), 36u) << invoked->head;

  auto work = Parse(poll->Finish().out);
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->status, 200);
  EXPECT_EQ(work->Header("X-Zth-Invocationid"), id);
  EXPECT_EQ(work->Header("X-Zth-Invoker-Zrn"), std::string(kUserFn2));
  EXPECT_EQ(work->body, "ping");

  // The caller waits for the result before there is one.
  Curl result({"-H", AuthHeader(caller_), "-H", "X-Zth-InvocationId: " + id, Functions(kUserFn)});
  ASSERT_TRUE(log_->appender().WaitFor(fmt::format("GET work result.\t{{\"invocationId\": \"{}\"", id)));

  Curl answer({"-X", "POST", "-H", AuthHeader(taker), "-H", "X-Zth-InvocationId: " + id, "-H",
               "X-Zth-Function-Error: Handled", "--data-binary", "pong", Functions(std::string(kUserFn) + "/work")});
  auto answered = Parse(answer.Finish().out);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 200) << answered->body;

  auto got = Parse(result.Finish().out);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->Header("X-Zth-Function-Error"), "Handled");
  EXPECT_EQ(got->body, "pong");
  EXPECT_TRUE(h_.service->GetWorkManager()->ListWorks().empty());
}

// A poller killed while it waits takes nothing with it: the next item goes to a poller that is
// still there, although both were waiting when the first one died.
TEST_F(CurlHarnessTest, KilledPollerLeavesTheNextItemToAnother) {
  const std::string first = h_.workers->Add("first", UserConfig(kUserFn));
  const std::string second = h_.workers->Add("second", UserConfig(kUserFn));
  h_.Start();

  auto doomed = Poll(first);
  auto alive = Poll(second);
  ASSERT_TRUE(Polling("first"));
  ASSERT_TRUE(Polling("second"));
  doomed->Kill();
  // The server has seen the connection go once the poll has given up.
  ASSERT_TRUE(log_->appender().WaitFor("Fail to get work.\t{\"fromWorkerId\": \"first\""));

  auto invoked = Invoke("Event", "for the living");
  ASSERT_TRUE(invoked.has_value());
  ASSERT_EQ(invoked->status, 202) << invoked->body;

  auto work = Parse(alive->Finish().out);
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->status, 200);
  EXPECT_EQ(work->body, "for the living");
  EXPECT_EQ(work->Header("X-Zth-Invocationid"), invoked->Header("X-Zth-Invocationid"));
  // The first worker can still ask again; nothing is held for it.
  EXPECT_EQ(h_.workers->Manager()->GetWorker("first")->State(), kWorkerWaiting);
}

// The credential route lets in, without a token, a loopback caller whose process runs under the
// uid of a function without a container, and no other uid.
TEST_F(CurlHarnessTest, UidAuthorizerJudgesRealProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run curl under other uids";
  h_.functions->SetExecutionConfigs({{1, kPlainFunctionUid}, {2, kContainerUid}});
  // The uid check matches connections by the daemon port, which must be known before listening.
  h_.settings.port = servicetest::FreePort();
  ASSERT_NE(h_.settings.port, 0);
  h_.Start();

  struct Case {
    const char* name;
    std::optional<uint32_t> uid;
    bool admitted;
  };
  const Case cases[] = {
      {"function without a container", kPlainFunctionUid, true},
      {"nobody", kNobody, false},
      {"function in a container", kContainerUid, false},
      {"root, the daemon's own uid", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Curl curl({Url("credentialprovider/")}, c.uid);
    const auto outcome = curl.Finish();
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    auto r = Parse(outcome.out);
    ASSERT_TRUE(r.has_value()) << outcome.out;
    if (c.admitted) {
      // Past the authorizer, the route's own answer (no credential function in this group).
      EXPECT_NE(r->status, 401) << r->body;
      EXPECT_NE(r->body, "Client is not authorized. \n");
    } else {
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->body, "Client is not authorized. \n");
    }
  }
}

}  // namespace
}  // namespace fg::ipc
