// Real Sysparts processes under the real daemon: the test component (bin/e2e_component, the
// system-components program with a test handler as its "shadow" mode) is started by the daemon
// as the pinned system function FGShadowService. It authenticates over the IPC socket, reports
// its initialisation, serves work items and posts their results, invokes another function, logs
// each level through its pipes and ends with status 0 after running After on SIGTERM; the same
// program ends with status 1 when its socket closes under it.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "commons/base64.h"
#include "commons/ipc/stream.h"
#include "ipcclient/daemon_fixture.h"
#include "support/child_program.h"

namespace fg::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kComponent = std::string(FG_BIN_DIR) + "/e2e_component";
constexpr const char* kShadowZrn = "zrn:zanth:lumo:::function:FGShadowService";

class SyspartsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.InstallSysparts(kComponent);
    inst.Group({{.name = "caller", .program = kProbe, .args = {"idle", inst.results}},
                {.name = "echo", .program = kProbe, .args = {"echo", inst.results}}});
    ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, SystemFunctionsOffBut("shadow")));
    ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
    auto caller = inst.WaitForProbe("caller");
    ASSERT_TRUE(caller) << "the caller function did not start";
    client.emplace(inst.port, caller->authorization, FunctionZrn("caller"));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr() << "\n--- system logs:\n";
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(inst.write + "/var/log/system", ec)) {
        if (!e.is_regular_file()) continue;
        const std::string text = ReadFile(e.path().string());
        std::cout << "--- " << e.path().string() << ":\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
      }
    }
  }

  // The component's process: the one of this installation whose function is the shadow service.
  pid_t componentPid() const {
    pid_t found = 0;
    WaitFor([&] { return (found = inst.FunctionProcess(kShadowZrn)) != 0; });
    return found;
  }

  // The system log file that holds the text, and its contents.
  std::string systemLogWith(const std::string& text) const {
    std::string out;
    WaitFor([&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(inst.write + "/var/log/system", ec)) {
        if (!e.is_regular_file()) continue;
        std::string content = ReadFile(e.path().string());
        if (content.find(text) != std::string::npos) {
          out = std::move(content);
          return true;
        }
      }
      return false;
    });
    return out;
  }

  // A request-response invocation of the component: the result's reply.
  HttpReply invokeComponent(const std::string& payload) {
    auto posted = client->Invoke(kShadowZrn, "RequestResponse", payload);
    EXPECT_EQ(posted.status, 200) << posted.error << posted.body;
    return client->GetResult(kShadowZrn, posted.Header("x-zth-invocationid").value_or(""), 60s);
  }

  Installation inst;
  Daemon daemon;
  std::optional<FunctionClient> client;
};

TEST_F(SyspartsE2E, ServesWorkInvokesOtherFunctionsAndStopsWithAfterOnSigterm) {
  const auto served = invokeComponent("hello");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "component:hello");
  EXPECT_EQ(served.Header("x-zth-function-error").value_or(""), "");

  // A handler error is the function error "Handled", and the next item is served as usual.
  const auto failed = invokeComponent("fail");
  EXPECT_EQ(failed.Header("x-zth-function-error").value_or(""), "Handled");
  EXPECT_THAT(failed.body, HasSubstr(R"("errorMessage":"asked to fail")"));
  EXPECT_EQ(invokeComponent("again").body, "component:again");

  // Through the component's own invoke client: a running function answers; a function the
  // group does not hold is refused at once (404 is final, not retried).
  EXPECT_EQ(invokeComponent("invoke " + FunctionZrn("echo") + " ping").body, "echo:ping");
  const auto unknown = invokeComponent("invoke " + FunctionZrn("nobody") + " ping");
  EXPECT_THAT(unknown.body, HasSubstr("invoke failed:"));
  EXPECT_THAT(unknown.body, Not(HasSubstr("timed out")));

  // Each level reached its pipe, and its line carries the daemon's one time stamp and that level.
  const std::string log = systemLogWith("level check error");
  for (const std::string level : {"DEBUG", "INFO", "WARN", "ERROR"}) {
    std::string word = level;
    for (auto& c : word) c = static_cast<char>(std::tolower(c));
    const auto at = log.find("level check " + word);
    ASSERT_NE(at, std::string::npos) << level;
    const auto begin = log.rfind('\n', at) + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_EQ(line.substr(line.find(']') + 1), "[" + level + "]-level check " + word) << line;
  }
  EXPECT_THAT(log, HasSubstr("function is initialized, starting to process work items ..."));

  // SIGTERM to the daemon stops its functions: the component runs After and ends with status 0.
  const pid_t pid = componentPid();
  ASSERT_GT(pid, 0);
  daemon.Terminate();
  auto status = daemon.WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(systemLogWith("after ran"), HasSubstr("Caught signal, stopping runtime"));
  const std::string runtimeLog = ReadFile(inst.RuntimeLog());
  EXPECT_THAT(runtimeLog, HasSubstr("\"pid\": " + std::to_string(pid) + ", \"processState\": \"exit status 0\""));
  // A stop the daemon asked for is no warning: the component's connections close at INFO. (A
  // probe's test connection that closes before its start frame has no worker and stays a WARN.)
  const std::string closed = "-Connection was closed by client.\t{\"errorString\": \"EOF\", \"clientId\"";
  EXPECT_THAT(runtimeLog, HasSubstr("[INFO]" + closed));
  EXPECT_THAT(runtimeLog, Not(HasSubstr("[WARN]" + closed)));
}

// Under the daemon a plain process's terminal hangs up when the daemon dies, so the closed
// socket is played by a fixture that speaks the daemon's side: it takes the start frame and the
// initialisation result, then closes the connection while the work loop waits for an item.
TEST(SyspartsProgram, ASocketClosedUnderTheWorkLoopEndsTheProgramWithStatus1) {
  ipcclient::testing::FakeDaemon fake([](int fd) {
    auto init = commons::ipc::ReadRequest(fd);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->Header.RequestMethod, commons::ipc::RequestMethodType::PutInitializationResult);
    ASSERT_TRUE(commons::ipc::WriteResponse(fd, 200, init->Header.RequestId, commons::ipc::IpcMsg{}));
    auto fetch = commons::ipc::ReadRequest(fd);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->Header.RequestMethod, commons::ipc::RequestMethodType::GetWorkItem);
    ::shutdown(fd, SHUT_RDWR);
  });
  fg::testing::ChildOptions options;
  options.env = {{"IPC_SOCK_FILE", fake.path()},
                 {"MY_FUNCTION_ZRN", kShadowZrn},
                 {"ZANTH_CONTAINER_AUTHORIZATION_TOKEN",
                  "Basic " + commons::Base64Encode("0f8fad5b-d9cb-469f-a165-70867728950e")}};
  fg::testing::ChildProgram component({kComponent, "-runAs=shadow"}, options);
  EXPECT_EQ(component.Wait(30s), 1);
  EXPECT_TRUE(fake.ClientClosed().get());
}

}  // namespace
}  // namespace fg::e2e
