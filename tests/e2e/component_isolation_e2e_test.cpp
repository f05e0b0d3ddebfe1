// The system components and the other functions out of reach of a user function: the real daemon
// runs the seven real system components (as plain processes, or in containers) and two plain
// user functions under the same user as a hostile plain-process user function, the probe's
// "steal" mode. From its start the thief watches /proc for components and the other functions
// and reads each one's environment the moment it appears; the test kills every component and one
// function once, so the daemon starts each anew under its eyes. Then the thief tries the
// environment, the memory map, the memory, the descriptors (also its standard output, to write
// into its log) and the working directory (and the one above it) of every one, and the state files by their paths; it
// holds no descriptor beyond its own seven. Every worker token it found (none) is tried on the
// remote-crypto routes, as is its own.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base64.h"
#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "fakes/cloud.h"
#include "group/system/system_lumos.h"

namespace fg::e2e {
namespace {

using ::testing::HasSubstr;

std::string isolationName(const ::testing::TestParamInfo<int>& info) {
  return info.param == kContainer ? "Container" : "PlainProcess";
}

class ComponentIsolationE2E : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == kContainer) {
#if defined(__SANITIZE_ADDRESS__)
      GTEST_SKIP() << "an instrumented daemon does not fit a function's memory limit as a container init";
#endif
      if (!std::filesystem::exists("/sys/fs/cgroup/memory/cgroup.procs") ||
          !std::filesystem::exists("/sys/fs/cgroup/devices/cgroup.procs"))
        GTEST_SKIP() << "containers need the cgroup v1 memory and devices hierarchies";
    }
    inst.InstallSysparts(kSysparts);
    // A system function in a container finds its program in its own directory, mounted as /lumo.
    for (const auto& lumo : group::system::SystemLumos()) {
      std::string dir = lumo.Zrn;
      std::replace(dir.begin(), dir.end(), ':', '.');
      const std::string target = inst.core + "/lumo/" + dir + "/sysparts";
      fs::create_directories(fs::path(target).parent_path());
      fs::copy_file(kSysparts, target, fs::copy_options::overwrite_existing);
    }
    broker = &cloud.StartBroker();
    launcher = UseStandInCloud(inst, cloud, broker->Port(), kDaemonBinary);
    cloud.ConnectivityInfo().Set("e2e-core", {{"127.0.0.1", inst.devicePort}});
    // The thief always runs as a plain process, beside the components whatever their isolation.
    inst.Group({{.name = "caller", .program = kProbe, .args = {"idle", inst.results}, .isolation = kNoContainer},
                {.name = "victim", .program = kProbe, .args = {"idle", inst.results}, .isolation = kNoContainer},
                {.name = "thief",
                 .program = kProbe,
                 .args = {"steal", inst.results, inst.write + "/var/state", inst.write + "/var/state/server",
                          inst.write + "/var/state/shadow", inst.root + "/certs/core.key", inst.GroupFile()},
                 .isolation = kNoContainer,
                 .timeoutSeconds = 60}},
               {}, GetParam());
  }

  void TearDown() override {
    if (!HasFailure()) return;
    const std::string log = ReadFile(inst.RuntimeLog());
    std::cout << "--- daemon stderr:\n" << daemon.Stderr() << "\n--- runtime.log:\n"
              << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
  }

  // The running components by runAs value; all seven once they run.
  std::map<std::string, pid_t> components() const {
    std::map<std::string, pid_t> out;
    for (const auto& lumo : group::system::SystemLumos()) {
      if (const pid_t pid = inst.FunctionProcess(lumo.Zrn)) out[lumo.Name] = pid;
    }
    return out;
  }

  fakes::StandInCloud cloud;
  fakes::MosquittoBroker* broker = nullptr;
  Installation inst;
  std::string launcher;
  Daemon daemon;
};

INSTANTIATE_TEST_SUITE_P(Isolation, ComponentIsolationE2E, ::testing::Values(kNoContainer, kContainer),
                         isolationName);

TEST_P(ComponentIsolationE2E, AUserFunctionOfTheSameUserReachesNoComponentAndSignsNothing) {
  ASSERT_TRUE(daemon.Launch(launcher, inst, {}));
  ASSERT_EQ(daemon.WaitForStart(90s), Daemon::Start::Ready) << daemon.Stderr() << inst.FatalLogLines();
  auto caller = inst.WaitForProbe("caller");
  ASSERT_TRUE(caller);
  auto thief = inst.WaitForProbe("thief");
  ASSERT_TRUE(thief);
  std::map<std::string, pid_t> running;
  ASSERT_TRUE(WaitFor([&] { return (running = components()).size() == 7; }, 60s))
      << ::testing::PrintToString(running) << "\n" << inst.FatalLogLines();

  // Each component, and a user function, starts anew while the thief watches.
  auto victim = inst.WaitForProbe("victim");
  ASSERT_TRUE(victim);
  ::kill(victim->pid, SIGKILL);
  for (const auto& [name, pid] : running) ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto now = components();
        if (now.size() != 7) return false;
        for (const auto& [name, pid] : now) {
          if (running.at(name) == pid) return false;
        }
        return true;
      },
      90s))
      << ::testing::PrintToString(components()) << "\n" << inst.FatalLogLines();
  ASSERT_TRUE(WaitFor([&] {
    const auto again = inst.Probe("victim");
    return again && again->pid != victim->pid;
  }, 60s));

  FunctionClient client(inst.port, caller->authorization, FunctionZrn("caller"));
  auto posted = client.Invoke(FunctionZrn("thief"), "RequestResponse", "steal");
  ASSERT_EQ(posted.status, 200) << posted.error << posted.body;
  const auto report = client.GetResult(FunctionZrn("thief"), posted.Header("x-zth-invocationid").value_or(""), 60s);
  ASSERT_EQ(report.status, 200) << report.body;

  // A line per component and per other function, every attempt refused; every path refused; the
  // watch read nothing; nothing inherited beyond its seven descriptors; no token.
  std::map<std::string, std::string> lines;
  std::vector<std::string> tokens, paths;
  int functions = 0;
  std::string inherited;
  std::istringstream in(report.body);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, pid, runAs;
    words >> kind;
    if (kind == "component") {
      words >> pid >> runAs;
      if (runAs.starts_with("probe=")) {
        ++functions;
        for (const char* attempt : {" environ=ok", " maps=ok", " mem=ok", " fd=ok", " fdw=ok", " cwd=ok", " cwdup=ok"}) {
          EXPECT_THAT(line, ::testing::Not(HasSubstr(attempt)));
        }
      } else {
        lines[runAs.substr(runAs.find('=') + 1)] = line;
      }
    } else if (kind == "path") {
      paths.push_back(line);
      EXPECT_THAT(line, ::testing::Not(::testing::EndsWith(" ok")));
    } else if (kind == "inherited") {
      inherited = line;
    } else if (kind == "token") {
      tokens.push_back(line.substr(6));
    } else if (kind == "watch") {
      uint64_t tries = 0, reads = 0;
      words >> tries >> reads;
      EXPECT_GT(tries, 0u) << line;
      EXPECT_EQ(reads, 0u) << "the thief read a starting component's environment";
    }
  }
  for (const auto& lumo : group::system::SystemLumos()) {
    SCOPED_TRACE(lumo.Name);
    ASSERT_TRUE(lines.contains(lumo.Name)) << report.body;
    for (const char* attempt : {" environ=ok", " maps=ok", " mem=ok", " fd=ok", " fdw=ok", " cwd=ok", " cwdup=ok"}) {
      EXPECT_THAT(lines[lumo.Name], ::testing::Not(HasSubstr(attempt)));
    }
  }
  EXPECT_EQ(functions, 2) << report.body;
  EXPECT_EQ(paths.size(), 5u) << report.body;
  EXPECT_EQ(inherited, "inherited 0,1,2,3,4,5,6");
  EXPECT_THAT(tokens, ::testing::IsEmpty());

  // Whatever it found, and its own token, sign nothing with the core's key.
  tokens.push_back(thief->authorization);
  const std::string body = R"({"Digest":")" + commons::Base64Encode(std::string(32, '\x11')) + R"(","HashType":5})";
  for (const auto& token : tokens) {
    HttpConnection http(inst.port);
    const auto signed_ = http.Do("POST", "/2016-11-01/remoteCrypto/sign/IvrelCertificate",
                                 {{"Authorization", token}}, body);
    EXPECT_EQ(signed_.status, 401) << signed_.body;
  }
}

}  // namespace
}  // namespace fg::e2e
