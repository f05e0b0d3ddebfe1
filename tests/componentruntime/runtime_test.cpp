// The work loop: one item at a time through a scripted IPC client, and the whole runtime in a
// child process against the real daemon-side IPC service.
#include "componentruntime/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commons/base64.h"
#include "commons/fd.h"
#include "ipc/service_harness.h"
#include "ipcclient/client.h"
#include "logging/logging.h"
#include "support/child_program.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/waiting.h"
#include "commons/uuid.h"

namespace fg::componentruntime {
namespace {

using ipcclient::WorkItem;
using ipc::servicetest::kShadowFn;
using ipc::servicetest::kUserFn;

constexpr std::string_view kShadowToken = "5f1e2d3c-4b5a-4968-8776-655443322110";

// The runtime logs to the logger of MY_FUNCTION_ZRN.
class Env : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("MY_FUNCTION_ZRN", std::string(kShadowFn).c_str(), 1); }
};
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new Env);

// A client that serves scripted items and records what is posted. Once the script is used up,
// GetWorkItem runs onIdle (if any) and then waits for good; with failPolls set every fetch fails.
class FakeClient final : public ipcclient::Client {
 public:
  std::deque<WorkItem> items;
  std::function<void()> onIdle;
  std::optional<Error> failPolls;
  std::optional<Error> failPosts;
  int reportFd = -1;  // each fetch writes "poll\n" here

  Result<WorkItem> GetWorkItem(std::string_view, size_t) override {
    if (reportFd >= 0) (void)commons::WriteAll(reportFd, "poll\n");
    std::unique_lock lk(mu_);
    ++polls_;
    if (failPolls) return Fail(*failPolls);
    if (!items.empty()) {
      WorkItem w = std::move(items.front());
      items.pop_front();
      return w;
    }
    if (onIdle) {
      auto f = std::move(onIdle);
      lk.unlock();
      f();
      lk.lock();
    }
    cv_.wait(lk, [] { return false; });
    return Fail("unreachable");
  }
  Result<ipcclient::WorkResult> GetWorkResult(std::string_view, std::string_view) override { return Fail("unused"); }
  Status PostHandlerErr(std::string_view fn, std::string_view id, const Error& e) override {
    return record("error " + std::string(fn) + " " + std::string(id) + " " + e.Message());
  }
  Result<std::string> PostWorkItem(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return Fail("unused");
  }
  Status PostWorkResult(std::string_view fn, std::string_view id, std::string_view payload) override {
    return record("result " + std::string(fn) + " " + std::string(id) + " " + std::string(payload));
  }
  Status PutInitializationResult(std::string_view fn, const std::optional<Error>& e) override {
    return record("init " + std::string(fn) + " " + ErrorText(e));
  }

  std::vector<std::string> Posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }
  int Polls() {
    std::lock_guard lk(mu_);
    return polls_;
  }

 private:
  Status record(std::string what) {
    std::lock_guard lk(mu_);
    const bool init = what.starts_with("init");
    posts_.push_back(std::move(what));
    if (failPosts && !init) return Fail(*failPosts);
    return Ok();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> posts_;
  int polls_ = 0;
};

// Answers with the input in upper case and what it saw of its context, or fails on "fail".
class EchoHandler : public WorkHandler {
 public:
  std::vector<std::string> seen;
  Result<std::string> Handle(std::string_view input, const Context& ctx) override {
    seen.push_back(fmt::format("{}|{}|{}|{}|{}", input, ctx.ZanthRequestId(), ctx.FunctionName(), ctx.Invoker(),
                               ctx.ClientContext().Get("source")));
    if (input == "fail") return Fail("handler says no");
    std::string out(input);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
};

class Lifecycle final : public LifeCycleWorkHandler {
 public:
  EchoHandler echo;
  std::optional<Error> beforeErr;
  std::function<void()> after;
  Result<std::string> Handle(std::string_view input, const Context& ctx) override { return echo.Handle(input, ctx); }
  Status Before() override {
    if (beforeErr) return Fail(*beforeErr);
    return Ok();
  }
  Status After() override {
    if (after) after();
    return Fail("after failed");
  }
};

std::string ctxWithSource(std::string_view source) {
  return commons::Base64Encode(fmt::format(R"({{"custom":{{"source":"{}"}}}})", source));
}

TEST(RunOnceTest, ServesOneItemAndPostsItsOutputOrError) {
  struct Case {
    std::string name, clientContext, input, seen, post;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"empty context", "", "hi", "hi|inv-1||caller|", "result  inv-1 HI", false},
      {"context with source", ctxWithSource("cloud"), "hi", "hi|inv-1||caller|cloud", "result  inv-1 HI", false},
      {"unparsable context", "%%%", "hi", "hi|inv-1||caller|", "result  inv-1 HI", true},
      {"handler error", "", "fail", "fail|inv-1||caller|", "error  inv-1 handler says no", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fg::testing::LogCapture log(kShadowFn);
    auto client = std::make_shared<FakeClient>();
    client->items.emplace_back("inv-1", tc.clientContext, tc.input, "caller");
    Runtime rt;
    rt.SetIPCClient(client);
    EchoHandler h;
    ASSERT_TRUE(rt.RunOnce(h).has_value());
    EXPECT_EQ(h.seen, std::vector<std::string>{tc.seen});
    EXPECT_EQ(client->Posts(), std::vector<std::string>{tc.post});
    EXPECT_EQ(log.Contains("failed to parse client context"), tc.warns);
  }
}

TEST(RunOnceTest, FetchAndPostFailuresAreItsResult) {
  auto client = std::make_shared<FakeClient>();
  Runtime rt;
  rt.SetIPCClient(client);
  EchoHandler h;
  client->failPolls = Error("no daemon");
  auto st = rt.RunOnce(h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no daemon");
  EXPECT_TRUE(h.seen.empty());

  client->failPolls.reset();
  client->failPosts = Error("post lost");
  client->items.emplace_back("inv-2", "", "x", "caller");
  st = rt.RunOnce(h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "post lost");
}

TEST(StartWorkTest, FailedBeforeIsReportedAndNothingIsServed) {
  auto client = std::make_shared<FakeClient>();
  Runtime rt;
  rt.SetIPCClient(client);
  auto h = std::make_shared<Lifecycle>();
  h->beforeErr = Error("db gone");
  ASSERT_TRUE(rt.StartWork(h).has_value());
  EXPECT_EQ(client->Posts(), std::vector<std::string>{"init  db gone"});
  EXPECT_EQ(client->Polls(), 0);
}

TEST(StartWorkTest, FailedConnectionAbortsTheStart) {
  fg::testing::TempDir dir("fg-runtime");
  const std::string token = "Basic " + commons::Base64Encode(kShadowToken);
  struct Case {
    std::optional<std::string> token, sock;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, dir.path() + "/s.sock",
       "Fail to initialize lumo runtime: OS env var ZANTH_CONTAINER_AUTHORIZATION_TOKEN doesn't exist"},
      {"Basic " + commons::Base64Encode("not a uuid"), dir.path() + "/s.sock",
       "Fail to initialize lumo runtime: Invalid UUID string"},
      {token, std::nullopt, "Fail to initialize lumo runtime: OS env var IPC_SOCK_FILE doesn't exist"},
      {token, dir.path() + "/s.sock", "Fail to initialize lumo runtime: Error in start connection "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto set = [](const char* name, const std::optional<std::string>& v) {
      v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
    };
    set("ZANTH_CONTAINER_AUTHORIZATION_TOKEN", tc.token);
    set("IPC_SOCK_FILE", tc.sock);
    Runtime rt;
    auto st = rt.StartWork(std::make_shared<EchoHandler>());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(tc.error)) << st.error().Message();
  }
  ::unsetenv("ZANTH_CONTAINER_AUTHORIZATION_TOKEN");
  ::unsetenv("IPC_SOCK_FILE");
}

// ---- in a child process ----

using fg::testing::FdAppender;

using fg::testing::ChildEnd;

// Runs body(report descriptor) in a forked child whose log lines also go to the report; the
// child is ended after 20 s at the latest. started, when given, runs in the parent with the
// child's pid.
ChildEnd runChild(const std::function<void(int)>& body, const std::function<void(pid_t)>& started = {}) {
  return fg::testing::RunInChild(
      [&](int fd) {
        (void)logging::GetLogger(kShadowFn).AddAppender("CHILD_PIPE", std::make_shared<FdAppender>(fd));
        body(fd);
      },
      started);
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(StartWorkChildTest, SigtermRunsAfterAndReturns) {
  auto end = runChild([](int report) {
    auto client = std::make_shared<FakeClient>();
    client->items.emplace_back("inv-1", "", "one", "caller");
    client->onIdle = [] { ::kill(::getpid(), SIGTERM); };
    Runtime rt;
    rt.SetIPCClient(client);
    auto h = std::make_shared<Lifecycle>();
    h->after = [report] { (void)commons::WriteAll(report, "after called\n"); };
    if (!rt.StartWork(h)) ::_exit(3);
    for (const auto& p : client->Posts()) (void)commons::WriteAll(report, "post: " + p + "\n");
  });
  ASSERT_TRUE(WIFEXITED(end.status)) << end.status << end.out;
  EXPECT_EQ(WEXITSTATUS(end.status), 0) << end.out;
  EXPECT_NE(end.out.find("after called"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("post: init  <nil>"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("post: result  inv-1 ONE"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("Caught signal, stopping runtime"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("[ERROR]-Error while handling after handler"), std::string::npos) << end.out;
}

// The chore runs at each of its ticks on the thread that waits for SIGTERM, and never after it:
// the third run sends the signal, and StartWork returns without a fourth.
TEST(StartWorkChildTest, TheChoreRunsAtItsTicksUntilSigterm) {
  auto end = runChild([](int report) {
    auto client = std::make_shared<FakeClient>();
    Runtime rt;
    rt.SetIPCClient(client);
    int runs = 0;
    rt.SetChore({std::chrono::milliseconds(10), [&runs, report] {
                   (void)commons::WriteAll(report, "chore\n");
                   if (++runs == 3) ::kill(::getpid(), SIGTERM);
                 }});
    if (!rt.StartWork(std::make_shared<Lifecycle>())) ::_exit(3);
    (void)commons::WriteAll(report, "returned\n");
  });
  ASSERT_TRUE(WIFEXITED(end.status)) << end.status << end.out;
  EXPECT_EQ(WEXITSTATUS(end.status), 0) << end.out;
  EXPECT_EQ(count(end.out, "chore\n"), 3u) << end.out;
  EXPECT_NE(end.out.find("returned"), std::string::npos) << end.out;
}

// Once SIGTERM is taken the component ends within the stop's grace, with status 0 and a WARN
// line, whatever its stop still waits on: an After that never returns, or the entry's own
// clean-up after StartWork has returned (a cloud call that hangs, say). The child would
// otherwise run until the helper ends it.
TEST(StartWorkChildTest, AStopThatHangsEndsTheComponentWithinItsGrace) {
  struct Case {
    const char* name;
    bool afterHangs;
  };
  for (const Case& c : {Case{"After hangs", true}, Case{"the clean-up after StartWork hangs", false}}) {
    SCOPED_TRACE(c.name);
    auto end = runChild([&c](int report) {
      auto client = std::make_shared<FakeClient>();
      client->onIdle = [] { ::kill(::getpid(), SIGTERM); };
      Runtime rt;
      rt.SetIPCClient(client);
      auto h = std::make_shared<Lifecycle>();
      const auto hang = [report] {
        (void)commons::WriteAll(report, "hanging\n");
        for (;;) ::pause();
      };
      if (c.afterHangs) h->after = hang;
      if (!rt.StartWork(h)) ::_exit(3);
      hang();
    });
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status << end.out;
    EXPECT_EQ(WEXITSTATUS(end.status), 0) << end.out;
    EXPECT_NE(end.out.find("hanging"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("[WARN]-The stop did not end within its grace after SIGTERM; the component ends now."),
              std::string::npos)
        << end.out;
  }
}

TEST(StartWorkChildTest, SigintIsNotCaught) {
  auto end = runChild([](int) {
    auto client = std::make_shared<FakeClient>();
    client->onIdle = [] { ::kill(::getpid(), SIGINT); };
    Runtime rt;
    rt.SetIPCClient(client);
    (void)rt.StartWork(std::make_shared<Lifecycle>());
    ::_exit(4);
  });
  ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status << end.out;
  EXPECT_EQ(WTERMSIG(end.status), SIGINT);
  EXPECT_EQ(end.out.find("after"), std::string::npos) << end.out;
}

TEST(StartWorkChildTest, RefusedFetchesEndTheProcessWithinTheRetryLimits) {
  auto end = runChild([](int report) {
    auto client = std::make_shared<FakeClient>();
    client->failPolls = Error("refused");
    client->reportFd = report;
    Runtime rt;
    rt.SetIPCClient(client);
    (void)rt.StartWork(std::make_shared<EchoHandler>());
  });
  ASSERT_TRUE(WIFEXITED(end.status)) << end.status << end.out;
  EXPECT_EQ(WEXITSTATUS(end.status), 1);
  EXPECT_NE(end.out.find("[FATAL]-function timed out"), std::string::npos) << end.out;
  const size_t polls = count(end.out, "poll\n");
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 10u);
  // At most 3 s of waiting, plus the time to start and end a process.
  EXPECT_LT(end.took, std::chrono::seconds(6));
}

// The whole runtime from the environment, against the real service: an invoker's request is
// served by the component's handler; SIGTERM ends the component with status 0. The component is
// this program run again (RuntimeChild.Serve): a fresh process, since a fork of this one, with
// the service's threads running, could inherit locks those threads hold.
TEST(StartWorkChildTest, ServesTheRealServiceUntilSigterm) {
  ipc::servicetest::Harness h;
  h.functions->Add(ipc::servicetest::SystemConfig(kShadowFn));
  h.functions->Add(ipc::servicetest::UserConfig(kUserFn));
  h.workers->AddWithToken(std::string(kShadowToken), "shadow", ipc::servicetest::SystemConfig(kShadowFn));
  const std::string caller = h.workers->Add("caller", ipc::servicetest::UserConfig(kUserFn));
  h.Start();

  fg::testing::ChildOptions opts;
  opts.env = {{"FG_RUNTIME_CHILD", "serve"},
              {"MY_FUNCTION_ZRN", std::string(kShadowFn)},
              {"ZANTH_CONTAINER_AUTHORIZATION_TOKEN", "Basic " + commons::Base64Encode(kShadowToken)},
              {"IPC_SOCK_FILE", h.settings.socketFile}};
  fg::testing::ChildProgram child({std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=RuntimeChild.Serve"},
                                  opts);
  ASSERT_TRUE(child.WaitForOutput("function is initialized, starting to process work items ...").has_value())
      << child.Output();
  // Idle, the component holds two threads: the one that started the work, which reads the
  // connection's replies meanwhile, and the work task; the connection's own reader has ended.
  EXPECT_TRUE(fg::testing::WaitUntil([&] { return fg::testing::ThreadNames(child.Pid()).size() == 2; },
                                     std::chrono::seconds(10)))
      << fmt::format("{}", fmt::join(fg::testing::ThreadNames(child.Pid()), ", "));

  auto c = ipcclient::NewDsClient(h.settings.socketFile, commons::UUIDToBytes(caller).value());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto id = (*c)->PostWorkItem(kShadowFn, "", "RequestResponse", "hello");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto got = (*c)->GetWorkResult(kShadowFn, *id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Payload, "HELLO");
  EXPECT_EQ(got->FunctionError, "");
  EXPECT_LE(fg::testing::ThreadNames(child.Pid()).size(), 2u);

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Output();
  EXPECT_NE(child.Output().find("after called"), std::string::npos) << child.Output();
  EXPECT_NE(child.Output().find("Caught signal, stopping runtime"), std::string::npos) << child.Output();
}

// The component of ServesTheRealServiceUntilSigterm; does nothing in a plain run.
TEST(RuntimeChild, Serve) {
  if (std::getenv("FG_RUNTIME_CHILD") == nullptr) GTEST_SKIP() << "run by ServesTheRealServiceUntilSigterm";
  (void)logging::GetLogger(kShadowFn).AddAppender("CHILD_STDOUT", std::make_shared<FdAppender>(1));
  auto handler = std::make_shared<Lifecycle>();
  handler->after = [] { (void)commons::WriteAll(1, "after called\n"); };
  Runtime runtime;
  auto st = runtime.StartWork(handler);
  if (!st) {
    (void)commons::WriteAll(1, st.error().Message() + "\n");
    ::_exit(2);
  }
  ::_exit(0);
}

}  // namespace
}  // namespace fg::componentruntime
