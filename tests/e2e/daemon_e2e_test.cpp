// The real daemon program on a throw-away installation: it starts and signals its parent, runs
// pinned and on-demand functions as plain processes and in containers, routes a published
// message to its subscriber and a request-response invocation back to its caller, stops every
// function on SIGTERM and exits 0, refuses a bad configuration with status 1, and under the
// policy "exit" ends when a system function cannot be kept running.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"

namespace fg::e2e {
namespace {

using ::testing::HasSubstr;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The uid a process runs under (the real one, from /proc).
std::optional<uint32_t> uidOf(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Uid:")) return static_cast<uint32_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override { inst.InstallSysparts(std::string(FG_BIN_DIR) + "/Sysparts"); }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr() << "\n--- runtime.log (tail):\n";
      const std::string log = ReadFile(inst.RuntimeLog());
      std::cout << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << std::endl;
      // What the functions themselves said.
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(inst.write + "/var/log/user", ec)) {
        if (!e.is_regular_file()) continue;
        const std::string text = ReadFile(e.path().string());
        std::cout << "--- " << e.path().string() << ":\n" << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
      }
    }
  }

  // Starts the daemon with every system function off and waits for its start-up signal.
  void StartDaemon(std::vector<std::string> extra = kSystemFunctionsOff) {
    ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, extra));
    auto got = daemon.WaitForStart(60s);
    ASSERT_EQ(got, Daemon::Start::Ready) << "no SIGUSR1 from the daemon; stderr:\n" << daemon.Stderr();
  }

  // SIGTERM: the daemon ends with status 0 and none of the given processes runs afterwards.
  void StopDaemonAndExpectFunctionsGone(const std::vector<pid_t>& pids) {
    daemon.Terminate();
    auto status = daemon.WaitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the daemon did not end after SIGTERM";
    EXPECT_EQ(*status, 0) << daemon.Stderr();
    for (pid_t pid : pids) EXPECT_FALSE(ProcessRuns(pid)) << "function process " << pid << " outlived the daemon";
  }

  Installation inst;
  Daemon daemon;
};

TEST_F(DaemonE2E, StartsOnTheFallbackGroupSignalsItsParentAndStopsOnSigterm) {
  StartDaemon();
  // With no group file the start-up wrote the fallback group and loaded it.
  EXPECT_THAT(ReadFile(inst.GroupFile()), HasSubstr("\"test group version\""));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(inst.RuntimeLog()); }, 30s)) << inst.RuntimeLog();
  // The local API listens on the daemon port.
  HttpConnection http(inst.port);
  EXPECT_NE(http.Do("GET", "/2016-11-01/health/").status, 0);
  StopDaemonAndExpectFunctionsGone({});
}

// Every runtime.log file on disk, the current one and its backups, oldest first.
std::string runtimeLogs(const Installation& inst) {
  const std::filesystem::path dir = std::filesystem::path(inst.RuntimeLog()).parent_path();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("runtime.log-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& n : names) all += ReadFile((dir / n).string());
  return all + ReadFile(inst.RuntimeLog());
}

// A stored group the daemon refuses at start: it runs its fallback group, whose logging keeps
// what the earlier run wrote and the line that says why, through 2,500 token-free requests that
// write DEBUG lines and a restart.
TEST_F(DaemonE2E, AFallbackStartKeepsTheEarlierLogsAndTheReason) {
  auto health = [&](int n) {
    HttpConnection http(inst.port);
    for (int i = 0; i < n; ++i) ASSERT_EQ(http.Do("GET", "/2016-11-01/health/workers").status, 200) << i;
  };
  // An earlier run under a group of its own, at DEBUG, with some history.
  inst.Group({});
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(health(600));
  ASSERT_NO_FATAL_FAILURE(StopDaemonAndExpectFunctionsGone({}));
  const std::string earlier = ReadFile(inst.RuntimeLog());
  ASSERT_GT(earlier.size(), 4096u);
  const std::string lastLines = earlier.substr(earlier.size() - 2048);

  inst.RawGroup(R"({"Version":"refused")");
  constexpr std::string_view kReason = "Falling back to default group configuration";
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_THAT(daemon.Stderr(), HasSubstr("was refused"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(inst.RuntimeLog()).find(kReason) != std::string::npos; }, 30s));
  ASSERT_NO_FATAL_FAILURE(health(2500));
  ASSERT_NO_FATAL_FAILURE(StopDaemonAndExpectFunctionsGone({}));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(StopDaemonAndExpectFunctionsGone({}));

  const std::string all = runtimeLogs(inst);
  EXPECT_NE(all.find(lastLines), std::string::npos) << "the last lines before the fallback are gone";
  // Each of the two fallback starts said why, the first one too.
  const size_t first = all.find(kReason);
  ASSERT_NE(first, std::string::npos) << "no line says why";
  EXPECT_NE(all.find(kReason, first + kReason.size()), std::string::npos) << "the first start's reason is gone";
  EXPECT_GT(first, all.find(lastLines));
}

class IsolationE2E : public DaemonE2E, public ::testing::WithParamInterface<int> {
 protected:
  // Waits for a probe of the group; in containers a probe that never comes up on a host without
  // the container runtime skips the case.
  std::optional<Installation::ProbeId> probe(const std::string& name) { return inst.WaitForProbe(name, 30s); }
  // Launches the daemon; its start-up signal (SIGUSR2 when the container test fails).
  Daemon::Start launch() {
    if (!daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff)) return Daemon::Start::Exited;
    return daemon.WaitForStart(60s);
  }
  // Containers need root and the cgroup v1 memory and devices hierarchies; elsewhere the
  // container cases are skipped.
  std::string skipReason() const {
    if (GetParam() != kContainer) return "";
    return ContainerSkipReason();
  }
};

std::string isolationName(const ::testing::TestParamInfo<int>& info) {
  return info.param == kContainer ? "Container" : "PlainProcess";
}

// What only a container function shows.
class ContainerE2E : public IsolationE2E {};
INSTANTIATE_TEST_SUITE_P(Isolation, ContainerE2E, ::testing::Values(kContainer), isolationName);

TEST_P(ContainerE2E, AFailingContainerTestFailsTheStart) {
  if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  // The program the container test runs ends with status 2 instead of 0.
  WriteFile(inst.core + "/lumo/zrn.zanth.lumo...function.FGCanary.1/sysparts", "#!/bin/sh\nexit 2\n", 0755);
  inst.Group({{.name = "caller", .program = kProbe, .args = {"idle", inst.results}, .pinned = true,
               .isolation = GetParam()}},
             {}, GetParam());
  EXPECT_EQ(launch(), Daemon::Start::Failed) << daemon.Stderr();
  // The daemon's log writer may still hold the line for a moment.
  std::string log;
  EXPECT_TRUE(WaitFor(
      [&] { return (log = ReadFile(inst.RuntimeLog())).find("container process state: exit status 2") != std::string::npos; },
      10s))
      << log;
  EXPECT_FALSE(inst.Probe("caller")) << "a function started although the container test failed";
  StopDaemonAndExpectFunctionsGone({});
}

TEST_P(ContainerE2E, AFunctionPastItsMemorySizeIsKilledAndReported) {
  inst.Group({{.name = "hog", .program = kProbe, .args = {"hog", inst.results}, .pinned = true,
               .isolation = GetParam(), .memoryKiB = 16384}},
             {}, GetParam());
  if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  ASSERT_EQ(launch(), Daemon::Start::Ready) << daemon.Stderr();
  // The kernel kills it at its cgroup's limit; the supervisor logs that and restarts it.
  const std::string killed = "Worker is ungracefully killed.";
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = ReadFile(inst.RuntimeLog());
        const auto at = log.find(killed);
        return at != std::string::npos && log.find("signal: killed", at) != std::string::npos;
      },
      30s));
  // It was the function that outgrew its memory, not its start.
  EXPECT_NE(ReadFile(inst.UserLog("hog")).find("ipc socket /ferngate_ipc.sock: ok"), std::string::npos)
      << ReadFile(inst.UserLog("hog"));
  EXPECT_EQ(ReadFile(inst.UserLog("hog")).find("hog survived"), std::string::npos);
  StopDaemonAndExpectFunctionsGone({});
}

TEST_P(IsolationE2E, PinnedAndOnDemandFunctionsAnswerARequestResponseInvocation) {
  inst.Group({
                 {.name = "caller", .program = kProbe, .args = {"idle", inst.results, "--init"}, .pinned = true,
                  .isolation = GetParam(), .initTimeoutMs = 10000},
                 {.name = "echo", .program = kProbe, .args = {"echo", inst.results}, .pinned = false,
                  .isolation = GetParam()},
             },
             {}, GetParam());
  if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  const auto start = launch();
  ASSERT_EQ(start, Daemon::Start::Ready) << daemon.Stderr();
  auto caller = probe("caller");
  ASSERT_TRUE(caller) << "the pinned function did not start";
  EXPECT_EQ(uidOf(caller->pid), kNobody);
  // The IPC socket is reachable where the daemon told the function it is.
  const std::string sockLine = GetParam() == kContainer ? "ipc socket /ferngate_ipc.sock: ok" : ": ok";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(inst.UserLog("caller")).find(sockLine) != std::string::npos; }, 30s))
      << ReadFile(inst.UserLog("caller"));
  // The on-demand function has no process until work for it is queued.
  EXPECT_FALSE(inst.Probe("echo"));

  FunctionClient client(inst.port, caller->authorization, FunctionZrn("caller"));
  auto posted = client.Invoke(FunctionZrn("echo"), "RequestResponse", "ping");
  ASSERT_EQ(posted.status, 200) << posted.error << posted.body;
  const std::string id = posted.Header("x-zth-invocationid").value_or("");
  ASSERT_FALSE(id.empty());
  auto result = client.GetResult(FunctionZrn("echo"), id, 60s);
  EXPECT_EQ(result.status, 200) << result.error;
  EXPECT_EQ(result.body, "echo:ping");
  EXPECT_EQ(result.Header("x-zth-function-error").value_or(""), "");

  auto echo = inst.Probe("echo");
  ASSERT_TRUE(echo) << "the scheduler started no worker for the on-demand function";
  EXPECT_EQ(uidOf(echo->pid), kNobody);
  // A second invocation is served by the same idle worker.
  auto again = client.Invoke(FunctionZrn("echo"), "RequestResponse", "pong");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(client.GetResult(FunctionZrn("echo"), again.Header("x-zth-invocationid").value_or("")).body,
            "echo:pong");
  EXPECT_EQ(inst.Probe("echo")->pid, echo->pid);

  StopDaemonAndExpectFunctionsGone({caller->pid, echo->pid});
}

TEST_P(IsolationE2E, APublishedMessageReachesItsSubscriberOnly) {
  const std::string topic = "e2e/counter";
  inst.Group({
                 {.name = "publisher", .program = kProbe, .args = {"idle", inst.results}, .isolation = GetParam()},
                 {.name = "subscriber", .program = kProbe, .args = {"record", inst.results, "--init"},
                  .isolation = GetParam(), .initTimeoutMs = 10000},
                 {.name = "bystander", .program = kProbe, .args = {"record", inst.results},
                  .isolation = GetParam()},
             },
             {{FunctionZrn("publisher"), topic, FunctionZrn("subscriber")},
              {FunctionZrn("publisher"), "e2e/other", FunctionZrn("bystander")}},
             GetParam());
  if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  const auto start = launch();
  ASSERT_EQ(start, Daemon::Start::Ready) << daemon.Stderr();
  auto publisher = probe("publisher");
  ASSERT_TRUE(publisher);
  auto subscriber = inst.WaitForProbe("subscriber");
  ASSERT_TRUE(subscriber);

  FunctionClient client(inst.port, publisher->authorization, FunctionZrn("publisher"));
  for (int i = 1; i <= 3; ++i) {
    auto r = client.Publish(topic, "{\"counter\":" + std::to_string(i) + "}");
    ASSERT_EQ(r.status, 202) << r.error << r.body;
  }
  // A topic nobody subscribed to is accepted and dropped.
  EXPECT_EQ(client.Publish("e2e/nobody", "lost").status, 202);
  // Publishing under another function's name is refused.
  HttpReply forged = client.Http().Do(
      "POST", std::string(kFunctionsPath) + kRouterZrn,
      {{"Authorization", publisher->authorization},
       {"X-Zth-Invocation-Type", "Event"},
       {"X-Zth-Client-Context", PublishContext(FunctionZrn("subscriber"), topic)}},
      "forged");
  EXPECT_EQ(forged.status, 403);

  const std::string expected = "{\"counter\":1}\n{\"counter\":2}\n{\"counter\":3}\n";
  EXPECT_TRUE(WaitFor([&] { return inst.Messages("subscriber") == expected; }, 30s))
      << "subscriber recorded:\n" << inst.Messages("subscriber");
  EXPECT_EQ(inst.Messages("bystander"), "");

  StopDaemonAndExpectFunctionsGone({publisher->pid, subscriber->pid});
}

INSTANTIATE_TEST_SUITE_P(Isolation, IsolationE2E, ::testing::Values(kNoContainer, kContainer), isolationName);

// Another core on the same machine (the demo, another test program) runs functions of the same
// names. A test sees only its own: the other core's function is neither taken for its own nor
// touched; and when that other core's daemon is killed, as in a failing test, its installation
// removes the functions it left and their cgroups.
TEST_P(IsolationE2E, AnotherCoreWithFunctionsOfTheSameNamesIsNeitherSeenNorTouched) {
  if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  auto twin = [&](const Installation& on) {
    return std::vector<FunctionDef>{
        {.name = "twin", .program = kProbe, .args = {"idle", on.results}, .isolation = GetParam()}};
  };
  // The other core starts first, so its function usually has the lower pid.
  auto other = std::make_unique<Installation>();
  if (other->port == inst.port) other->port = FreePort();
  other->InstallSysparts(std::string(FG_BIN_DIR) + "/Sysparts");
  other->Group(twin(*other), {}, GetParam());
  Daemon otherDaemon;
  ASSERT_TRUE(otherDaemon.Launch(kDaemonBinary, *other, kSystemFunctionsOff));
  ASSERT_EQ(otherDaemon.WaitForStart(60s), Daemon::Start::Ready) << otherDaemon.Stderr();
  auto theirs = other->WaitForProbe("twin");
  ASSERT_TRUE(theirs);

  inst.Group(twin(inst), {}, GetParam());
  ASSERT_EQ(launch(), Daemon::Start::Ready) << daemon.Stderr();
  auto ours = probe("twin");
  ASSERT_TRUE(ours);
  EXPECT_NE(ours->pid, theirs->pid);
  // Each token is one its own core gave: each core accepts a publish made with it.
  EXPECT_EQ(FunctionClient(inst.port, ours->authorization, FunctionZrn("twin")).Publish("e2e/none", "x").status, 202);
  EXPECT_EQ(FunctionClient(other->port, theirs->authorization, FunctionZrn("twin")).Publish("e2e/none", "x").status,
            202);
  EXPECT_EQ(other->Probe("twin")->pid, theirs->pid);

  const auto theirCgroups = OwnCgroupsOf(theirs->pid);
  if (GetParam() == kContainer) {
    EXPECT_FALSE(theirCgroups.empty()) << "a container function shares the cgroups of the test";
  }
  otherDaemon.Kill();
  other.reset();
  EXPECT_FALSE(ProcessRuns(theirs->pid)) << "a killed daemon's function outlived its installation";
  for (const auto& dir : theirCgroups) EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  EXPECT_TRUE(ProcessRuns(ours->pid)) << "removing another installation ended this one's function";
  StopDaemonAndExpectFunctionsGone({ours->pid});
}

// The demo's own two programs (shell and curl) under the daemon, the publisher as a plain
// process and the subscriber isolated as the case says: the counter the publisher sends reaches
// the subscriber, which prints it to its log; no process shows a function's token on its
// command line; and on SIGTERM both end by themselves, none has to be killed.
TEST_P(IsolationE2E, TheDemoFunctionsPassTheirCounterHideTheirTokensAndEndOnSigterm) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed (scripts/setup)";
  if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  const std::string demo = std::string(FG_SOURCE_DIR) + "/demo/functions";
  // A native function's search path is its own directory unless the group gives one.
  const std::string kPath = "/usr/local/bin:/usr/bin:/bin";
  inst.Group({
                 {.name = "publisher", .program = demo + "/publisher.sh", .initTimeoutMs = 10000,
                  .variables = {{"DEMO_TOPIC", "demo/counter"}, {"DEMO_INTERVAL", "0.2"}, {"PATH", kPath}}},
                 {.name = "subscriber", .program = demo + "/subscriber.sh", .isolation = GetParam(),
                  .initTimeoutMs = 10000, .variables = {{"PATH", kPath}}},
             },
             {{FunctionZrn("publisher"), "demo/counter", FunctionZrn("subscriber")}});
  StartDaemon();
  auto publisher = probe("publisher");
  auto subscriber = probe("subscriber");
  ASSERT_TRUE(publisher && subscriber);

  // While the counter flows, every command line of the installation's processes is looked at.
  bool sawCurl = false;
  std::string leaked;
  const std::string log = inst.UserLog("subscriber");
  EXPECT_TRUE(WaitFor(
      [&] {
        for (pid_t pid : inst.Processes()) {
          const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
          sawCurl = sawCurl || cmdline.starts_with("curl") || cmdline.find("/curl") != std::string::npos;
          for (const auto& token : {publisher->authorization, subscriber->authorization}) {
            // Only the program is named: the token stays out of the test's output.
            if (cmdline.find(token) != std::string::npos) leaked = cmdline.substr(0, cmdline.find('\0'));
          }
        }
        return ReadFile(log).find("\"counter\":3") != std::string::npos;
      },
      60s))
      << log << ":\n" << ReadFile(log) << "\npublisher log:\n" << ReadFile(inst.UserLog("publisher"));
  EXPECT_TRUE(sawCurl) << "no curl process was seen; the look at the command lines proves nothing";
  EXPECT_EQ(leaked, "") << "a process showed a function's token on its command line";

  StopDaemonAndExpectFunctionsGone({publisher->pid, subscriber->pid});
  EXPECT_EQ(ReadFile(inst.RuntimeLog()).find("\"processState\": \"signal: killed\""), std::string::npos)
      << "a demo function ignored SIGTERM and was killed: " << inst.RuntimeLog();
}

TEST_F(DaemonE2E, ABadConfigurationEndsTheStartWithStatus1AndItsLine) {
  struct Case {
    std::string json;
    std::string line;
  };
  const std::string write = R"(,"writeDirectory":")" + inst.write + "\"";
  const std::string core =
      R"("caPath":"root.ca.pem","certPath":"core.crt","keyPath":"core.key",)"
      R"("ivrelHost":"e2e.ivrel.eu-north-1.zanthcloud.com","fgHost":"fg.eu-north-1.zanthcloud.com")";
  const std::vector<Case> cases = {
      {R"({"coreThing":{)" + core + R"(},"runtime":{"cgroup":{"useSystemd":"no"}})" + write + "}",
       "runtime configuration error: the configuration file is missing the ThingZrn."},
      {R"({"coreThing":{"thingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/c",)" + core +
           R"(},"runtime":{"cgroup":{"useSystemd":"no"},"onSystemComponentsFailure":"sometimes"})" + write + "}",
       "runtime configuration error: failed to parse ferngate config file: config.json: "
       "onSystemComponentsFailure [sometimes] is invalid, please use \"exit\" or "
       "\"waitForDeployment\""},
      {R"({"coreThing":{"thingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/c",)" + core +
           R"(},"runtime":{"cgroup":{}})" + write + "}",
       "runtime configuration error: runtime.Cgroup.UseSystemd is required in config.json"},
      // The key server's section: a key location that holds a certificate stops the start when the
      // HTTPS configuration is built.
      {R"({"coreThing":{"thingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/c",)" + core +
           R"(},"runtime":{"cgroup":{"useSystemd":"no"}},"crypto":{"caPath":"file://certs/root.ca.pem",)"
           R"("principals":{"IvrelCertificate":{"privateKeyPath":"file://certs/core.crt",)"
           R"("certificatePath":"file://certs/core.crt"}}})" + write + "}",
       "Error occured while generating TLS config: unable to decode private key"},
  };
  for (const auto& c : cases) {
    inst.RawConfig(c.json);
    Daemon d;
    ASSERT_TRUE(d.Launch(kDaemonBinary, inst, kSystemFunctionsOff));
    EXPECT_EQ(d.WaitForStart(30s), Daemon::Start::Exited) << c.line;
    EXPECT_EQ(d.WaitForExit(1s), 1) << c.line;
    EXPECT_EQ(firstLine(d.Stderr()), c.line);
  }
}

// The clean-up of an earlier run, run alone, reads the configuration as a start does: one that
// names no daemon port (the port comes from -port, or its default) is no error.
TEST_F(DaemonE2E, TheLeftoverCleanUpRunsOnACoreWhosePortComesFromTheCommandLine) {
  for (const auto& port : std::vector<std::vector<std::string>>{{}, {"-port", std::to_string(inst.port)}}) {
    std::vector<std::string> args = {kDaemonBinary, "-core-dir", inst.core};
    args.insert(args.end(), port.begin(), port.end());
    args.push_back("removeLeftovers");
    const auto run = fg::testing::RunProgram(args, {}, 60s);
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(port) << "\n" << run.out;
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("removeLeftovers:")));
  }
}

// A system function whose program ends at once: the worker manager restarts it until its limit,
// then reports the failure. Under "exit" that ends the daemon with status 1; under the default
// policy the daemon stays up with its functions stopped.
class SystemFunctionFailureE2E : public DaemonE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(SystemFunctionFailureE2E, ASystemFunctionThatCannotRunEndsTheDaemonOnlyUnderExit) {
  const bool exitPolicy = GetParam();
  inst.Config(exitPolicy ? R"("onSystemComponentsFailure":"exit")" : R"("onSystemComponentsFailure":"")");
  WriteFile(inst.core + "/lumo/Sysparts/sysparts", "#!/bin/sh\necho \"sysparts $*: failing\" >&2\nexit 1\n", 0755);
  inst.Group({{.name = "bystander", .program = kProbe, .args = {"idle", inst.results}}});
  ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, SystemFunctionsOffBut("secretManager")));
  // The start may or may not get as far as its signal before the failure is reported.
  auto start = daemon.WaitForStart(60s);
  EXPECT_NE(start, Daemon::Start::TimedOut);
  if (exitPolicy) {
    auto status = daemon.WaitForExit(90s);
    ASSERT_TRUE(status.has_value()) << "the daemon runs on although its system function cannot";
    EXPECT_EQ(*status, 1);
    return;
  }
  // The failure is reported at the start (SIGUSR2) or, when the start was through, by the
  // restart limit; either way the functions are stopped and the daemon stays up.
  EXPECT_TRUE(WaitFor([&] {
    const std::string log = ReadFile(inst.RuntimeLog());
    return log.find("runtime failed to start: unable to start workers.") != std::string::npos ||
           log.find("Stopping all workers as we are in a panic state.") != std::string::npos;
  }, 90s));
  auto bystander = inst.Probe("bystander");
  if (bystander) {
    EXPECT_TRUE(WaitFor([&] { return !ProcessRuns(bystander->pid); }, 30s));
  }
  EXPECT_FALSE(daemon.Exited()) << daemon.Stderr();
  // The local API still answers.
  HttpConnection http(inst.port);
  EXPECT_NE(http.Do("GET", "/2016-11-01/health/").status, 0);
  StopDaemonAndExpectFunctionsGone({});
}

INSTANTIATE_TEST_SUITE_P(Policy, SystemFunctionFailureE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Exit") : std::string("WaitForDeployment");
                         });

// The core's key on a PKCS#11 token (SoftHSM2, initialised here in a folder of its own): the
// daemon starts with it; a token it cannot open stops the start with the HTTPS configuration's
// line on standard error.
TEST_F(DaemonE2E, StartsWithTheCoreKeyOnATokenAndStopsWhenTheTokenCannotBeOpened) {
  constexpr const char* kProvider = "/usr/lib/softhsm/libsofthsm2.so";
  if (!std::filesystem::exists(kProvider)) GTEST_SKIP() << "softhsm2 is not installed (scripts/setup)";
  const std::string tokens = inst.tmp + "/tokens", certs = inst.root + "/certs";
  std::filesystem::create_directories(tokens);
  WriteFile(inst.tmp + "/softhsm2.conf", "directories.tokendir = " + tokens + "\nobjectstore.backend = file\n");
  ::setenv("SOFTHSM2_CONF", (inst.tmp + "/softhsm2.conf").c_str(), 1);
  const std::string make =
      "set -e; cd '" + certs + "'; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out t.key;"
      "openssl req -x509 -key t.key -subj /CN=token-core -days 1 -out t.crt;"
      "softhsm2-util --init-token --free --label fg-e2e --pin 1234 --so-pin 5678 >/dev/null;"
      "softhsm2-util --import t.key --token fg-e2e --label core --id 01 --pin 1234 >/dev/null; rm t.key";
  ASSERT_EQ(std::system(("sh -c \"" + make + "\" 2>&1").c_str()), 0);
  auto config = [&](const std::string& slotLabel) {
    return R"({"coreThing":{"thingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/c","caPath":"x","certPath":"x",)"
           R"("keyPath":"x","ivrelHost":"e2e.ivrel.eu-north-1.zanthcloud.com","fgHost":"fg.eu-north-1.zanthcloud.com"},)"
           R"("runtime":{"cgroup":{"useSystemd":"no"}},"crypto":{"caPath":"file://certs/t.crt",)"
           R"("PKCS11":{"P11Provider":")" + std::string(kProvider) + R"(","SlotLabel":")" + slotLabel +
           R"(","SlotUserPin":"1234"},"principals":{"IvrelCertificate":{"privateKeyPath":"pkcs11:object=core;type=private",)"
           R"("certificatePath":"file://certs/t.crt"}}},"system":{"tmpDirectory":")" + inst.DeploymentTmp() +
           R"("},"writeDirectory":")" + inst.write + "\"}";
  };
  inst.RawConfig(config("fg-e2e"));
  StartDaemon();
  StopDaemonAndExpectFunctionsGone({});

  inst.RawConfig(config("no-such-token"));
  Daemon d;
  ASSERT_TRUE(d.Launch(kDaemonBinary, inst, kSystemFunctionsOff));
  EXPECT_EQ(d.WaitForStart(30s), Daemon::Start::Exited);
  EXPECT_EQ(d.WaitForExit(5s), 1);
  EXPECT_THAT(firstLine(d.Stderr()), ::testing::StartsWith("Error occured while generating TLS config: "));
  EXPECT_THAT(d.Stderr(), ::testing::Not(HasSubstr("1234")));
  ::unsetenv("SOFTHSM2_CONF");
}

}  // namespace
}  // namespace fg::e2e
