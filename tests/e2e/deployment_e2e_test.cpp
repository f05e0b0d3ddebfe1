// Deployments under the real daemon, against the stand-in cloud: the deployment shadow's delta on
// the cloud broker, the deployment service's records and status reports, and the pre-signed
// downloads from the artifact host. A deployment runs through InProgress, download, unpacking
// and Success, the reported id is published and the daemon re-executes itself with the same pid
// and the new group's functions; an invalid group or a hostile archive is reported as a Failure
// while the running group stays; a reset empties the group. The container factory's tmpfs mounts
// are torn down once around a deployment, without a failure.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "fakes/cloud.h"
#include "support/child_program.h"

namespace fg::e2e {
namespace {

using ::testing::HasSubstr;

const std::string kShadow = "$zanth/things/e2e-core-fda/shadow/";

// Runs a program to its end; its output.
std::string run(const std::vector<std::string>& argv) {
  fg::testing::ChildProgram p(argv);
  p.Wait(60s);
  return p.Output();
}

class DeploymentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.InstallSysparts(kSysparts);
    broker = &cloud.StartBroker();
    host = &cloud.StartArtifactHost();
    launcher = UseStandInCloud(inst, cloud, broker->Port(), kDaemonBinary);
    work = inst.tmp + "/artifacts";
    fs::create_directories(work);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr();
      const std::string log = ReadFile(inst.RuntimeLog());
      std::cout << "--- runtime.log:\n" << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    }
  }

  // A function of deployment d whose artifact is a zip of the probe, put on the artifact host
  // under the function's artifact id (its name) and known to the deployment service.
  FunctionDef Deployed(const std::string& name, const std::string& deployment, std::vector<std::string> args) {
    const std::string dir = work + "/" + deployment + "-" + name;
    fs::create_directories(dir);
    fs::copy_file(kProbe, dir + "/e2e_probe", fs::copy_options::overwrite_existing);
    const std::string zip = dir + ".zip";
    run({"zip", "-q", "-j", zip, dir + "/e2e_probe"});
    return Zipped(name, deployment, std::move(args), zip);
  }
  FunctionDef Zipped(const std::string& name, const std::string& deployment, std::vector<std::string> args,
                     const std::string& zip) {
    std::string digest = run({"sh", "-c", "openssl dgst -sha256 -binary \"$0\" | base64 -w0", zip});
    const std::string bytes = ReadFile(zip);
    host->Put(deployment + "-" + name, bytes);
    cloud.Deployments().AddArtifact(
        name, R"({"artifactId":")" + name + R"(","artifactUrl":")" + host->Url(deployment + "-" + name) + R"("})");
    return {.name = name,
            .program = kProbe,
            .args = std::move(args),
            .deployment = deployment,
            .codeSha256 = digest,
            .codeSize = static_cast<int64_t>(bytes.size())};
  }

  // Registers deployment d with this group text and sends the delta until the deployment service
  // hears of it.
  void Deploy(const std::string& deployment, const std::string& groupJson, const std::string& type = "NewDeployment") {
    host->Put("group-" + deployment, groupJson);
    cloud.Deployments().AddDeployment("e2e", deployment, host->Url("group-" + deployment));
    const std::string delta = R"({"state":{"deploymentId":")" + deployment +
                              R"(","groupId":"e2e","deploymentType":")" + type + R"("}})";
    ASSERT_TRUE(WaitFor([&] {
      broker->Publish(cloud.Stranger(), kShadow + "update/delta", delta, 1);
      return Status(deployment).has_value();
    }, 60s)) << "the core never reported " << deployment;
  }
  // The last status the service took for deployment d.
  std::optional<std::string> Status(const std::string& deployment) {
    std::optional<std::string> last;
    for (const auto& r : cloud.Deployments().Reports()) {
      if (r.deploymentId == deployment) last = r.status + (r.message.empty() ? "" : ": " + r.message);
    }
    return last;
  }
  // The lines of the runtime log that hold the text.
  std::string runtimeLogLines(const std::string& text) const {
    std::istringstream log(ReadFile(inst.RuntimeLog()));
    std::string out;
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) out += line + "\n";
    }
    return out;
  }
  bool WaitForFinal(const std::string& deployment, std::chrono::milliseconds limit = 120s) {
    return WaitFor([&] {
      auto s = Status(deployment);
      return s && !s->starts_with("InProgress");
    }, limit);
  }

  fakes::StandInCloud cloud;
  fakes::MosquittoBroker* broker = nullptr;
  fakes::FakeArtifactHost* host = nullptr;
  Installation inst;
  std::string launcher, work;
  Daemon daemon;
};

TEST_F(DeploymentE2E, ADeploymentReExecutesTheDaemonWithTheNewGroupAndFailuresLeaveTheRunningOne) {
  // In a container: the deployment stops and starts the container factory with its tmpfs mounts.
  inst.Group({{.name = "one", .program = kProbe, .args = {"idle", inst.results}, .isolation = kContainer}});
  ASSERT_TRUE(daemon.Launch(launcher, inst, SystemFunctionsOffBut(std::vector<std::string>{})));
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
  ASSERT_TRUE(inst.WaitForProbe("one"));
  const pid_t pid = daemon.Pid();
  // The start made the artifacts' download directory, for the daemon alone.
  struct stat tmp {};
  ASSERT_EQ(::stat((DeploymentTmp(inst) + "/artifacts").c_str(), &tmp), 0);
  EXPECT_EQ(tmp.st_mode & 07777, 0700u);
  auto reported = broker->Subscriber(cloud.Stranger(), kShadow + "update", 1);

  // d2: "one" again and a new "two", both fetched, checked and unpacked.
  const std::string v2 = inst.GroupJson({Deployed("one", "d2", {"idle", inst.results}),
                                         Deployed("two", "d2", {"idle", inst.results})},
                                        {}, kNoContainer, "d2");
  ASSERT_NO_FATAL_FAILURE(Deploy("d2", v2));
  ASSERT_TRUE(WaitForFinal("d2")) << *Status("d2");
  EXPECT_EQ(*Status("d2"), "Success");
  auto reports = cloud.Deployments().Reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, "InProgress");
  EXPECT_EQ(reports[0].coreZrn, "zrn:zanth:ivrel:eu-north-1:123456789012:thing/e2e-core");
  ASSERT_TRUE(reported->WaitForOutput(R"({"state": {"reported": {"deploymentId": "d2"}}})", 30s)) << reported->Output();
  // The same process, started again from its sealed copy with the new group.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(inst.RuntimeLog()).find("Daemon restarting itself after deployment.") !=
                                   std::string::npos; }, 30s));
  ASSERT_TRUE(inst.WaitForProbe("two", 60s));
  EXPECT_EQ(daemon.Pid(), pid);
  EXPECT_FALSE(daemon.Exited());
  EXPECT_THAT(ReadFile(inst.GroupFile()), HasSubstr("function:two:1"));
  // The stop before the new group tore the tmpfs mounts down; nothing tore them down again.
  EXPECT_NE(runtimeLogLines("Tearing down overlay tmpfs mounts"), "");
  EXPECT_EQ(runtimeLogLines("Failed to unmount tmpfs"), "");

  // d3: a group the daemon refuses (a function run as root, not allowed): reported as a
  // Failure with the reason; the running group stays.
  std::string v3 = inst.GroupJson({Deployed("three", "d3", {"idle", inst.results})}, {}, kNoContainer, "d3");
  v3.replace(v3.find(R"("IsolationMode":"NoContainer"}})"), 30, R"("IsolationMode":"NoContainer","RunAs":{"Uid":0,"Gid":0}}})");
  ASSERT_NO_FATAL_FAILURE(Deploy("d3", v3));
  ASSERT_TRUE(WaitForFinal("d3"));
  EXPECT_THAT(*Status("d3"), ::testing::StartsWith("Failure: "));
  EXPECT_THAT(ReadFile(inst.GroupFile()), HasSubstr("function:two:1"));
  EXPECT_GT(inst.FunctionProcess(FunctionZrn("two")), 0);

  // d4: a function archive with a link to a directory outside, then a file through it; the
  // canary outside keeps its content, and the deployment fails.
  const std::string outside = inst.tmp + "/outside";
  fs::create_directories(outside);
  WriteFile(outside + "/canary", "untouched");
  const std::string hostile = work + "/hostile";
  fs::create_directories(hostile);
  ASSERT_EQ(::symlink(outside.c_str(), (hostile + "/escape").c_str()), 0);
  run({"sh", "-c", "cd \"$0\" && zip -q --symlinks ../hostile.zip escape", hostile});
  fs::remove(hostile + "/escape");
  fs::create_directories(hostile + "/escape");
  WriteFile(hostile + "/escape/canary", "overwritten");
  run({"sh", "-c", "cd \"$0\" && zip -q ../hostile.zip escape/canary", hostile});
  const std::string v4 =
      inst.GroupJson({Zipped("four", "d4", {"idle", inst.results}, work + "/hostile.zip")}, {}, kNoContainer, "d4");
  ASSERT_NO_FATAL_FAILURE(Deploy("d4", v4));
  ASSERT_TRUE(WaitForFinal("d4"));
  EXPECT_THAT(*Status("d4"), ::testing::StartsWith("Failure: "));
  EXPECT_EQ(ReadFile(outside + "/canary"), "untouched");
  EXPECT_THAT(ReadFile(inst.GroupFile()), HasSubstr("function:two:1"));

  // d5: a reset empties the group and leaves only the system functions.
  ASSERT_NO_FATAL_FAILURE(Deploy("d5", "{}", "ResetDeployment"));
  ASSERT_TRUE(WaitForFinal("d5"));
  EXPECT_EQ(*Status("d5"), "Success");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(inst.GroupFile()) == "{}"; }, 30s)) << ReadFile(inst.GroupFile());
  EXPECT_TRUE(WaitFor([&] { return inst.FunctionProcess(FunctionZrn("two")) <= 0; }, 30s));
  EXPECT_EQ(daemon.Pid(), pid);
}

// The deployments' temporary directory made first by another local user (as anyone may under
// /tmp), its "artifacts" a link to a directory of the core's or a plain file: the daemon starts
// all the same, never changes what the link points at, and makes both directories its own.
// A temporary directory shared with everyone is refused without stopping the start.
TEST_F(DeploymentE2E, TheStartNeverFollowsALinkInTheTemporaryDirectoryAndMakesItItsOwn) {
  inst.Group({});
  const std::string tmp = DeploymentTmp(inst), artifacts = tmp + "/artifacts", victim = inst.tmp + "/victim";
  fs::create_directories(victim);
  ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
  auto facts = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? fmt::format("{:o} {}", st.st_mode, st.st_uid) : std::string("missing");
  };
  const std::string own = fmt::format("{:o} 0", S_IFDIR | 0700);
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a plain file");
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    if (link) {
      ASSERT_EQ(::symlink(victim.c_str(), artifacts.c_str()), 0);
    } else {
      WriteFile(artifacts, "in the way");
    }
    ASSERT_EQ(::lchown(artifacts.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
    const std::string victimBefore = facts(victim);

    Daemon d;
    ASSERT_TRUE(d.Launch(launcher, inst, SystemFunctionsOffBut(std::vector<std::string>{})));
    ASSERT_EQ(d.WaitForStart(60s), Daemon::Start::Ready) << d.Stderr();
    EXPECT_TRUE(WaitFor([&] { return facts(artifacts) == own || d.Exited(); }, 30s));
    EXPECT_EQ(facts(artifacts), own);
    EXPECT_EQ(facts(tmp), own);
    EXPECT_EQ(facts(victim), victimBefore);
    EXPECT_FALSE(d.Exited()) << d.Stderr();
    d.Terminate();
    EXPECT_EQ(d.WaitForExit(60s), std::optional<int>(0));
  }

  // One shared with everyone, as /tmp itself, is refused rather than taken over: the daemon
  // starts all the same and says why its deployments will fail.
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  Daemon d;
  ASSERT_TRUE(d.Launch(launcher, inst, SystemFunctionsOffBut(std::vector<std::string>{})));
  ASSERT_EQ(d.WaitForStart(60s), Daemon::Start::Ready) << d.Stderr();
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(inst.RuntimeLog()).find("the temporary directory " + tmp + " is shared with other users") !=
           std::string::npos;
  }, 30s));
  EXPECT_EQ(facts(tmp), fmt::format("{:o} 0", S_IFDIR | 01777));
  EXPECT_EQ(facts(artifacts), "missing");
  EXPECT_FALSE(d.Exited()) << d.Stderr();
  d.Terminate();
  EXPECT_EQ(d.WaitForExit(60s), std::optional<int>(0));
}

}  // namespace
}  // namespace fg::e2e
