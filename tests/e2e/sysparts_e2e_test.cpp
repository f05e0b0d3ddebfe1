// Real Sysparts processes under the real daemon: the test component (bin/e2e_component, the
// system-components program with a test handler as its "shadow" mode) is started by the daemon
// as the pinned system function FGShadowService. It authenticates over the IPC socket, reports
// its initialisation, serves work items and posts their results, invokes another function, logs
// each level through its pipes and ends with status 0 after running After on SIGTERM, also when
// the SIGTERM comes as soon as it has reported its initialisation; the same program ends with
// status 1 when its socket closes under it. Killed while it holds an item, it is started again, and
// the item's time-out leaves that successor running. Besides, every real component the daemon runs
// ends by itself when the daemon stops.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "commons/base64.h"
#include "commons/fd.h"
#include "commons/uuid.h"
#include "support/ports.h"
#include "ipcwire/stream.h"
#include "fakes/cloud.h"
#include "ipcclient/daemon_fixture.h"
#include "support/child_program.h"
#include "support/waiting.h"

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

// The daemon starts a killed component again under the same worker id. The time-out of the item
// the killed process held belongs to that process: the item is answered "Unhandled", and the
// successor, which never saw it, is not stopped and goes on serving.
TEST_F(SyspartsE2E, AKilledComponentsItemTimesOutWithoutStoppingItsSuccessor) {
  const auto posted = client->Invoke(kShadowZrn, "RequestResponse", "hang");
  ASSERT_EQ(posted.status, 200) << posted.error << posted.body;
  const std::string held = posted.Header("x-zth-invocationid").value_or("");
  ASSERT_THAT(systemLogWith("hang taken"), HasSubstr("hang taken"));
  const pid_t killed = componentPid();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);

  pid_t successor = 0;
  ASSERT_TRUE(WaitFor([&] {
    successor = inst.FunctionProcess(kShadowZrn);
    return successor != 0 && successor != killed;
  }, 30s));
  EXPECT_EQ(invokeComponent("after the kill").body, "component:after the kill");

  // The function's time-out (3 s from the take) runs out for the item the killed process held.
  const auto timedOut = client->GetResult(kShadowZrn, held, 60s);
  EXPECT_EQ(timedOut.Header("x-zth-function-error").value_or(""), "Unhandled");
  EXPECT_THAT(timedOut.body, HasSubstr("Work processing timeout"));

  // Its handling ends either with the successor left alone or with the successor stopped.
  WaitFor([&] {
    return ReadFile(inst.RuntimeLog()).find("The worker that took the work item is gone") != std::string::npos ||
           inst.FunctionProcess(kShadowZrn) != successor;
  }, 30s);
  EXPECT_EQ(inst.FunctionProcess(kShadowZrn), successor);
  EXPECT_TRUE(ProcessRuns(successor));
  EXPECT_EQ(invokeComponent("still serving").body, "component:still serving");
}

// The test component's environment as the daemon gives it, for the fixture's socket.
fg::testing::ChildOptions componentOptions(const ipcclient::testing::FakeDaemon& fake) {
  fg::testing::ChildOptions options;
  options.env = {{"IPC_SOCK_FILE", fake.path()},
                 {"MY_FUNCTION_ZRN", kShadowZrn},
                 {"ZANTH_CONTAINER_AUTHORIZATION_TOKEN",
                  "Basic " + commons::Base64Encode("0f8fad5b-d9cb-469f-a165-70867728950e")}};
  return options;
}

// Under the daemon a plain process's terminal hangs up when the daemon dies, so the closed
// socket is played by a fixture that speaks the daemon's side: it takes the start frame and the
// initialisation result, then closes the connection while the work loop waits for an item.
TEST(SyspartsProgram, ASocketClosedUnderTheWorkLoopEndsTheProgramWithStatus1) {
  ipcclient::testing::FakeDaemon fake([](int fd) {
    auto init = ipcwire::ReadRequest(fd);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->Header.RequestMethod, ipcwire::RequestMethodType::PutInitializationResult);
    ASSERT_TRUE(ipcwire::WriteResponse(fd, 200, init->Header.RequestId, ipcwire::IpcMsg{}));
    auto fetch = ipcwire::ReadRequest(fd);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->Header.RequestMethod, ipcwire::RequestMethodType::GetWorkItem);
    ::shutdown(fd, SHUT_RDWR);
  });
  fg::testing::ChildProgram component({kComponent, "-runAs=shadow"}, componentOptions(fake));
  EXPECT_EQ(component.Wait(30s), 1);
  EXPECT_TRUE(fake.ClientClosed().get());
}

// The daemon may stop a component as soon as it has the component's initialisation report: a
// SIGTERM sent at that moment runs After and ends the program with status 0, rather than ending
// it through the signal's default action. The fixture sends it before it answers the report.
TEST(SyspartsProgram, ASigtermAsSoonAsTheInitialisationIsReportedEndsTheProgramWithStatus0) {
  ipcclient::testing::FakeDaemon fake([](int fd) {
    auto init = ipcwire::ReadRequest(fd);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->Header.RequestMethod, ipcwire::RequestMethodType::PutInitializationResult);
    ucred peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
    ASSERT_EQ(::kill(peer.pid, SIGTERM), 0);
    (void)ipcwire::WriteResponse(fd, 200, init->Header.RequestId, ipcwire::IpcMsg{});
  });
  fg::testing::ChildProgram component({kComponent, "-runAs=shadow"}, componentOptions(fake));
  EXPECT_EQ(component.Wait(30s), 0) << component.Output();
}

// Every system component, with at most how many threads it idles on.
struct SystemComponent {
  const char* runAs;
  const char* zrn;
  size_t maxThreads;  // idle
  pid_t pid = 0;
};
// Beyond the two every component holds: the connection manager's device-server loop and
// outbound queue (and here, its server waiting for a first certificate, the waiting listener's
// accept), the cloud spooler's cloud connection (event loop and dispatcher), the shadow sync's
// sync task and the certificate manager's watch task.
std::vector<SystemComponent> SystemComponents() {
  return {
      {"connectionManager", "zrn:zanth:lumo:::function:FGConnManager", 5},
      {"cloudSpooler", "zrn:zanth:lumo:::function:FGCloudSpooler:1", 4},
      {"shadow", kShadowZrn, 2},
      {"shadowSync", "zrn:zanth:lumo:::function:FGShadowSyncManager", 3},
      {"credbroker", "zrn:zanth:lumo:::function:FGCredbroker", 2},
      {"deviceCertificateManager", "zrn:zanth:lumo:::function:FGDeviceCertificateManager", 3},
      {"secretManager", "zrn:zanth:lumo:::function:FGSecretManager:1", 2},
  };
}

// The system components' processes under a daemon that has started; one that does not run
// fails the test.
std::vector<SystemComponent> RunningComponents(const Installation& inst) {
  auto components = SystemComponents();
  for (auto& c : components) {
    WaitFor([&] { return (c.pid = inst.FunctionProcess(c.zrn)) != 0; });
    EXPECT_GT(c.pid, 0) << c.runAs << " does not run\n" << inst.FatalLogLines();
  }
  return components;
}

// Stops the daemon (SIGTERM) and checks that it ended with status 0 and that each component
// ended by itself with status 0, none killed at its destruction time-out.
void StopAndExpectEachComponentEndedByItself(Daemon& daemon, const Installation& inst,
                                             const std::vector<SystemComponent>& components) {
  daemon.Terminate();
  auto status = daemon.WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << daemon.Stderr();
  const std::string log = ReadFile(inst.RuntimeLog());
  for (const auto& c : components) EXPECT_EQ(LoggedProcessState(log, c.pid), "exit status 0") << c.runAs;
  EXPECT_EQ(log.find("Killing the process"), std::string::npos) << "the daemon had to kill a component";
  if (::testing::Test::HasFailure()) {
    std::cout << "--- daemon stderr:\n" << daemon.Stderr() << "\n--- runtime.log (tail):\n"
              << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << std::endl;
  }
}

// Every system component as the daemon runs it, against the stand-in cloud: idle, each holds
// at most its few threads (the one that started its work, which reads its IPC replies, the work
// task, and the tasks of its own that wait for something other than a timer); when the daemon
// stops on SIGTERM, each one ends by itself with status 0; none is left for the daemon to kill
// after its destruction timeout.
TEST(SyspartsComponents, EveryComponentIdlesOnAFewThreadsAndEndsByItselfWhenTheDaemonStops) {
  fakes::StandInCloud cloud;
  Installation inst;
  inst.InstallSysparts(kSysparts);
  auto& broker = cloud.StartBroker();
  const std::string launcher = UseStandInCloud(inst, cloud, broker.Port(), kDaemonBinary);
  inst.Group({});
  Daemon daemon;
  ASSERT_TRUE(daemon.Launch(launcher, inst, {}));  // every system function on
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr() << inst.FatalLogLines();

  const auto components = RunningComponents(inst);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Start-up tasks (status queries, the first connection's) end soon after the start.
  for (const auto& c : components) {
    EXPECT_TRUE(fg::testing::WaitUntil([&] { return fg::testing::ThreadNames(c.pid).size() <= c.maxThreads; }, 20s))
        << c.runAs << " holds " << fmt::format("{}", fmt::join(fg::testing::ThreadNames(c.pid), ", "));
  }

  StopAndExpectEachComponentEndedByItself(daemon, inst, components);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long statusKiB(pid_t pid, const std::string& name) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// A socket connection of the function whose token is behind "Basic <base64>", after its start
// reply 200; an invalid descriptor otherwise. Reads and writes give up after a minute.
commons::UniqueFd openSocketAs(const std::string& socket, const std::string& authorization) {
  commons::UniqueFd fd = fg::testing::DialUnix(socket, std::chrono::milliseconds(60s));
  auto text = commons::Base64Decode(authorization.substr(authorization.find(' ') + 1));
  if (!fd.Valid() || !text) return {};
  auto bytes = commons::UUIDToBytes(*text);
  if (!bytes) return {};
  ipcwire::StartConnRequest start;
  std::copy(bytes->begin(), bytes->end(), start.Token.begin());
  if (!ipcwire::WriteStartRequest(fd.Get(), start)) return {};
  auto reply = ipcwire::ReadStartResponse(fd.Get());
  if (!reply || reply->ResponseCode != 200) return {};
  return fd;
}

// One user function posts 200 MiB invocations of itself over the IPC socket, back to back on
// two and then four connections. Meanwhile every component goes on serving (none exits or is
// replaced, so no function is stopped), another function's small publishes over the socket
// are each answered 200, and the daemon's memory grows by no more than the socket may hold of
// request bodies.
TEST(SyspartsComponents, LargeBodiesOfOneFunctionOverTheSocketLeaveEveryOtherCallerServed) {
  fakes::StandInCloud cloud;
  Installation inst;
  inst.InstallSysparts(kSysparts);
  auto& broker = cloud.StartBroker();
  const std::string launcher = UseStandInCloud(inst, cloud, broker.Port(), kDaemonBinary);
  inst.Group({{.name = "hog", .program = kProbe, .args = {"idle", inst.results}},
              {.name = "publisher", .program = kProbe, .args = {"idle", inst.results}}});
  Daemon daemon;
  ASSERT_TRUE(daemon.Launch(launcher, inst, {}));  // every system function on
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr() << inst.FatalLogLines();
  const auto components = RunningComponents(inst);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto hog = inst.WaitForProbe("hog");
  auto publisher = inst.WaitForProbe("publisher");
  ASSERT_TRUE(hog && publisher) << "a user function did not start";
  const std::map<std::string, pid_t> users = {{"hog", inst.FunctionProcess(FunctionZrn("hog"))},
                                              {"publisher", inst.FunctionProcess(FunctionZrn("publisher"))}};
  const std::string socket = inst.write + "/socket/ferngate_ipc.sock";
  const long rssBefore = statusKiB(daemon.Pid(), "VmRSS");
  ASSERT_GT(rssBefore, 0);

  // The invocation's frame, made once: an Event of the hog's own function.
  std::string frame;
  {
    ipcwire::IpcMsg m;
    m.FunctionName = FunctionZrn("hog");
    m.InvocationType = "Event";
    m.Payload = std::string(std::size_t{200} << 20, 'z');
    std::string body = m.Marshal();
    frame = ipcwire::RequestHeader{ipcwire::RequestMethodType::PostWorkItem, 1, body.size()}.Marshal().value() + body;
  }
  const auto publishConn = openSocketAs(socket, publisher->authorization);
  ASSERT_TRUE(publishConn.Valid());
  ipcwire::IpcMsg publish;
  publish.FunctionName = kRouterZrn;
  publish.InvocationType = "RequestResponse";
  publish.ClientContext = PublishContext(FunctionZrn("publisher"), "load/check");
  publish.Payload = "7 bytes";

  for (const int connections : {2, 4}) {
    SCOPED_TRACE(fmt::format("{} connections", connections));
    std::mutex mu;
    std::condition_variable cv;
    uint64_t posts = 0, pieces = 0;
    std::map<int, int> answers;  // status: count
    const auto until = std::chrono::steady_clock::now() + 10s;
    {
      std::vector<std::jthread> hogs;
      for (int i = 0; i < connections; ++i) {
        hogs.emplace_back([&] {
          const auto fd = openSocketAs(socket, hog->authorization);
          constexpr std::size_t kPiece = 8 << 20;
          while (fd.Valid() && std::chrono::steady_clock::now() < until) {
            bool sent = true;
            for (std::size_t at = 0; sent && at < frame.size(); at += kPiece) {
              sent = commons::WriteAll(fd.Get(), std::string_view(frame).substr(at, kPiece)).has_value();
              std::lock_guard lk(mu);
              ++pieces;
              cv.notify_all();
            }
            if (!sent) break;
            auto reply = ipcwire::ReadResponse(fd.Get());
            std::lock_guard lk(mu);
            ++answers[reply ? reply->Header.ResponseCode : -1];
            ++posts;
            if (!reply) break;
          }
        });
      }
      // A publish each time 8 MiB more of the large posts has gone, till the posts end.
      uint64_t seen = 0;
      int published = 0;
      for (;;) {
        {
          std::unique_lock lk(mu);
          cv.wait_until(lk, until, [&] { return pieces > seen; });
          seen = pieces;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        ASSERT_TRUE(ipcwire::WriteRequest(publishConn.Get(), ipcwire::RequestMethodType::PostWorkItem, 2, publish));
        auto reply = ipcwire::ReadResponse(publishConn.Get());
        ASSERT_TRUE(reply.has_value()) << reply.error().Message();
        EXPECT_EQ(reply->Header.ResponseCode, 200) << "publish " << published << ": " << reply->Body.substr(0, 200);
        ++published;
      }
      EXPECT_GT(published, 0);
    }
    std::cout << connections << " connections: " << posts << " posts answered " << fmt::format("{}", answers) << ", " << pieces << " pieces sent"
              << std::endl;
    EXPECT_EQ(answers.count(-1), 0u) << "a post of the hog went unanswered";
  }

  // No component ended or was replaced, and every function still runs.
  for (const auto& c : components) {
    EXPECT_EQ(inst.FunctionProcess(c.zrn), c.pid) << c.runAs;
  }
  for (const auto& [name, pid] : users) EXPECT_EQ(inst.FunctionProcess(FunctionZrn(name)), pid) << name;
  EXPECT_EQ(inst.FatalLogLines(), "");
  // The bytes the socket holds of request bodies (README: 276 MiB) are all it costs. An
  // instrumented daemon's allocator keeps freed blocks aside for a while, so there the peak
  // says nothing about what the socket holds.
  const long peak = statusKiB(daemon.Pid(), "VmHWM");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(peak - rssBefore, 276 * 1024) << "peak " << peak << " KiB, " << rssBefore << " KiB before";
#endif
  std::cout << "daemon: " << rssBefore << " KiB before, peak " << peak << " KiB" << std::endl;
  StopAndExpectEachComponentEndedByItself(daemon, inst, components);
}

// The daemon's stop while the cloud hangs: its shadow service holds every reply (the shadow
// sync's first sync is then a call in flight), or its broker is stopped with SIGSTOP. Every component
// still ends by itself on the daemon's SIGTERM, with status 0: none is left for the daemon to
// kill once its destruction time-out is over.
TEST(SyspartsComponents, EveryComponentEndsByItselfWhenTheDaemonStopsWhileTheCloudHangs) {
  enum class Hang { HttpsReplies, Broker };
  for (const Hang hang : {Hang::HttpsReplies, Hang::Broker}) {
    SCOPED_TRACE(hang == Hang::HttpsReplies ? "the cloud shadow service holds its replies" : "the broker is stopped");
    fakes::StandInCloud cloud;
    Installation inst;
    inst.InstallSysparts(kSysparts);
    auto& broker = cloud.StartBroker();
    const std::string launcher = UseStandInCloud(inst, cloud, broker.Port(), kDaemonBinary);
    inst.shadowSync = {"lamp"};
    inst.Group({});
    if (hang == Hang::HttpsReplies) {
      for (int i = 0; i < 8; i++) cloud.Shadow().Replies().Push({.status = 200, .body = "{}", .delay = 10min});
    }
    Daemon daemon;
    ASSERT_TRUE(daemon.Launch(launcher, inst, {}));  // every system function on
    ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr() << inst.FatalLogLines();
    const auto components = RunningComponents(inst);
    ASSERT_FALSE(::testing::Test::HasFailure());
    if (hang == Hang::HttpsReplies) {
      ASSERT_TRUE(WaitFor([&] { return !cloud.Shadow().Calls().empty(); }, 60s)) << "the shadow sync called no cloud";
    } else {
      broker.Pause();
    }

    StopAndExpectEachComponentEndedByItself(daemon, inst, components);
    if (hang == Hang::Broker) broker.Resume();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace fg::e2e
