// The invoke client against the real daemon-side IPC service, with a test worker serving the
// target, and against a scripted daemon side for what the service answers rarely.
#include "componentruntime/client.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/in_child.h"

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/base64.h"
#include "group/system/system_lumos.h"
#include "ipc/service_harness.h"
#include "componentruntime/runtime.h"
#include "componentruntime/scripted_daemon.h"
#include "support/temp_dir.h"
#include "commons/uuid.h"

namespace fg::componentruntime {
namespace {

using ipcwire::RequestMethodType;
using ipc::servicetest::Harness;
using ipc::servicetest::kShadowFn;
using ipc::servicetest::kUserFn;
using componentruntime::testing::DaemonResult;
using componentruntime::testing::ScriptedDaemon;

constexpr std::string_view kShadowToken = "5f1e2d3c-4b5a-4968-8776-655443322110";

ipcclient::Token tokenOf(std::string_view uuid) { return commons::UUIDToBytes(uuid).value(); }

void setOrUnset(const char* name, const std::optional<std::string>& v) {
  v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("MY_FUNCTION_ZRN", std::string(kUserFn).c_str(), 1); }
};
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new Env);

// ---- against the real service ----

TEST(RealServiceTest, FirstInvokeOpensItsOwnConnectionAndReachesTheTarget) {
  Harness h;
  h.functions->Add(ipc::servicetest::SystemConfig(kShadowFn));
  h.functions->Add(ipc::servicetest::UserConfig(kUserFn));
  h.workers->AddWithToken(std::string(kShadowToken), "shadow", ipc::servicetest::SystemConfig(kShadowFn));
  const std::string callerToken = h.workers->Add("caller", ipc::servicetest::UserConfig(kUserFn));
  h.Start();

  // The test worker serving the target: answers "ping" with "pong", anything else with an error.
  auto worker = ipcclient::NewDsClient(h.settings.socketFile, tokenOf(kShadowToken));
  ASSERT_TRUE(worker.has_value()) << worker.error().Message();
  ASSERT_TRUE((*worker)->PutInitializationResult(kShadowFn, std::nullopt).has_value());
  auto serveOne = [&]() -> std::future<std::string> {
    return std::async(std::launch::async, [&]() -> std::string {
      auto item = (*worker)->GetWorkItem(kShadowFn);
      if (!item) return "fetch: " + item.error().Message();
      Status st = item->InputBody() == "ping"
                      ? (*worker)->PostWorkResult(kShadowFn, item->InvocationId(), "pong")
                      : (*worker)->PostHandlerErr(kShadowFn, item->InvocationId(), Error("no such thing"));
      return st ? item->InputBody() : "post: " + st.error().Message();
    });
  };

  ::setenv("ZANTH_CONTAINER_AUTHORIZATION_TOKEN", ("Basic " + commons::Base64Encode(callerToken)).c_str(), 1);
  ::setenv("IPC_SOCK_FILE", h.settings.socketFile.c_str(), 1);
  auto client = NewClient();

  struct Case {
    std::string name;
    InvokeInput in;
    std::string functionError, payload, served;
  };
  const std::vector<Case> cases = {
      {"request-response", {"", std::string(kShadowFn), "RequestResponse", "ping"}, "", "pong", "ping"},
      {"empty type is request-response", {"e30=", std::string(kShadowFn), "", "ping"}, "", "pong", "ping"},
      {"handler error", {"", std::string(kShadowFn), "RequestResponse", "what"}, "Handled",
       R"({"errorMessage":"no such thing"})", "what"},
      {"event", {"", std::string(kShadowFn), "Event", "evt"}, "", "", "evt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto served = serveOne();
    auto out = client->Invoke(tc.in);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->FunctionError, tc.functionError);
    EXPECT_EQ(out->Payload, tc.payload);
    ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(served.get(), tc.served);
  }
  // Opened once: later invokes no longer look at the environment.
  ::unsetenv("ZANTH_CONTAINER_AUTHORIZATION_TOKEN");
  ::unsetenv("IPC_SOCK_FILE");

  // Refusals come back unchanged, with their status.
  const std::vector<std::pair<std::string, int>> refused = {
      {"zrn:none:function:nobody:1", 404}, {std::string(group::system::kCloudSpoolerZrn), 403}};
  for (const auto& [fn, code] : refused) {
    auto out = client->Invoke({"", fn, "RequestResponse", "x"});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), fmt::format("[{}]: response status code: {}", fn, code));
    EXPECT_EQ(ipcclient::ResponseErrorCode(out.error()), code);
  }
}

// ---- against the scripted daemon side ----

TEST(ScriptedDaemonTest, AnEventIsNotFetchedAndTheTypeDefaultsToRequestResponse) {
  ScriptedDaemon d({202, 200}, {{"", "result"}});
  auto ipc = ipcclient::NewDsClient(d.path(), tokenOf(kShadowToken));
  ASSERT_TRUE(ipc.has_value()) << ipc.error().Message();
  auto client = NewClient(*ipc);

  auto event = client->Invoke({"ctx", "fn-a", "Event", "e"});
  ASSERT_TRUE(event.has_value()) << event.error().Message();
  EXPECT_EQ(event->FunctionError, "");
  EXPECT_EQ(event->Payload, "");
  auto rr = client->Invoke({"", "fn-b", "", "r"});
  ASSERT_TRUE(rr.has_value()) << rr.error().Message();
  EXPECT_EQ(rr->Payload, "result");

  const auto seen = d.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Method, RequestMethodType::PostWorkItem);
  EXPECT_EQ(seen[0].Msg.FunctionName, "fn-a");
  EXPECT_EQ(seen[0].Msg.InvocationType, "Event");
  EXPECT_EQ(seen[0].Msg.ClientContext, "ctx");
  EXPECT_EQ(seen[0].Msg.Payload, "e");
  EXPECT_EQ(seen[1].Method, RequestMethodType::PostWorkItem);
  EXPECT_EQ(seen[1].Msg.InvocationType, "RequestResponse");
  EXPECT_EQ(seen[2].Method, RequestMethodType::GetWorkResult);
  EXPECT_EQ(seen[2].Msg.FunctionName, "fn-b");
  EXPECT_EQ(seen[2].Msg.InvocationId, "inv-2");
}

TEST(ScriptedDaemonTest, ConcurrentFirstInvokesOpenOneConnection) {
  ScriptedDaemon d({200}, {{"", "ok"}});
  ::setenv("ZANTH_CONTAINER_AUTHORIZATION_TOKEN", ("Basic " + commons::Base64Encode(kShadowToken)).c_str(), 1);
  ::setenv("IPC_SOCK_FILE", d.path().c_str(), 1);
  auto client = NewClient();
  std::vector<std::future<Result<InvokeOutput>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return client->Invoke({"", "fn", "", "p"}); }));
  // The fixture accepts a single connection: a second one would never be answered.
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto out = c.get();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->Payload, "ok");
  }
  ::unsetenv("ZANTH_CONTAINER_AUTHORIZATION_TOKEN");
  ::unsetenv("IPC_SOCK_FILE");
  EXPECT_EQ(d.Count(RequestMethodType::PostWorkItem), 8u);
}

// ---- a connection that cannot be opened ends the process ----

using fg::testing::ChildEnd;

// Runs body in a forked child whose standard error the parent reads; ended after 20 s at the latest.
ChildEnd runChild(const std::function<void()>& body) {
  return fg::testing::RunInChild([&](int fd) {
    ::dup2(fd, STDERR_FILENO);
    body();
  });
}

// A handler whose start fails: the runtime reports that and returns without serving.
class FailingStart final : public LifeCycleWorkHandler {
 public:
  Result<std::string> Handle(std::string_view, const Context&) override { return std::string(); }
  Status Before() override { return Fail("not ready"); }
  Status After() override { return Ok(); }
};

// A component process holds one connection: its client and its runtime share it. The fixture
// accepts a single connection (a second would never get its start reply and the child would be
// ended at its time limit), so the runtime's initialisation result must come on the client's.
TEST(ComponentConnectionTest, TheComponentClientAndTheRuntimeShareOneConnection) {
  ScriptedDaemon d({202}, {{"", "ok"}});
  auto end = runChild([&] {
    ::setenv("MY_FUNCTION_ZRN", std::string(kShadowFn).c_str(), 1);
    ::setenv("ZANTH_CONTAINER_AUTHORIZATION_TOKEN", ("Basic " + commons::Base64Encode(kShadowToken)).c_str(), 1);
    ::setenv("IPC_SOCK_FILE", d.path().c_str(), 1);
    if (!NewComponentClient().Invoke({"", "fn", "Event", "p"})) ::_exit(4);
    Runtime runtime;
    ::_exit(runtime.StartWork(std::make_shared<FailingStart>()) ? 0 : 5);
  });
  ASSERT_TRUE(WIFEXITED(end.status)) << end.status << " " << end.out;
  EXPECT_EQ(WEXITSTATUS(end.status), 0) << end.out;
  EXPECT_EQ(d.Count(RequestMethodType::PostWorkItem), 1u);
  EXPECT_EQ(d.Count(RequestMethodType::PutInitializationResult), 1u);
}

TEST(InitFailureTest, TheComponentClientEndsTheProcessWhenItCannotConnect) {
  fg::testing::TempDir dir("fg-lumo");
  const std::string token = "Basic " + commons::Base64Encode(kShadowToken);
  struct Case {
    std::string name;
    std::optional<std::string> token, sock;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no token", std::nullopt, dir.path() + "/s.sock",
       "Fail to initialize client: OS env var ZANTH_CONTAINER_AUTHORIZATION_TOKEN doesn't exist\n"},
      {"no socket variable", token, std::nullopt,
       "Fail to initialize client: OS env var IPC_SOCK_FILE doesn't exist\n"},
      {"no socket", token, dir.path() + "/s.sock", "Fail to initialize client: Error in start connection "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto end = runChild([&] {
      setOrUnset("ZANTH_CONTAINER_AUTHORIZATION_TOKEN", tc.token);
      setOrUnset("IPC_SOCK_FILE", tc.sock);
      (void)NewComponentClient().Invoke({"", "fn", "", "p"});
      ::_exit(3);  // not reached when the process ends as it should
    });
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 1);
    EXPECT_TRUE(end.out.starts_with(tc.message)) << end.out;
    // The token itself never shows up.
    EXPECT_EQ(end.out.find(kShadowToken), std::string::npos);
  }
}

}  // namespace
}  // namespace fg::componentruntime
