// Deployments under the real daemon, against the stand-in cloud: the deployment shadow's delta on
// the cloud broker, the deployment service's records and status reports, and the pre-signed
// downloads from the artifact host. A deployment runs through InProgress, download, unpacking
// and Success, the reported id is published and the daemon re-executes itself with the same pid
// and the new group's functions; an invalid group or a hostile archive is reported as a Failure
// while the running group stays, its code untouched; a reset empties the group. The container
// factory's tmpfs mounts are torn down once around a deployment, without a failure. New code
// replaces a function's tree whole, and a daemon killed during a deployment starts again with one
// group whole, the old or the new.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

  // A function of deployment d whose artifact is a zip of the probe (and of a file named for the
  // deployment, "<d>.txt", which tells its code apart), put on the artifact host under the
  // function's artifact id (its name) and known to the deployment service.
  FunctionDef Deployed(const std::string& name, const std::string& deployment, std::vector<std::string> args) {
    const std::string dir = work + "/" + deployment + "-" + name;
    fs::create_directories(dir);
    fs::copy_file(kProbe, dir + "/e2e_probe", fs::copy_options::overwrite_existing);
    WriteFile(dir + "/" + deployment + ".txt", deployment);
    const std::string zip = dir + ".zip";
    run({"zip", "-q", "-j", zip, dir + "/e2e_probe", dir + "/" + deployment + ".txt"});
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
  // Sends deployment d's delta again, as the cloud's answer to the core's get request after a
  // reconnection does, until the daemon has taken it (once: the cloud sends no delta once the
  // deployment is reported).
  bool Redeliver(const std::string& deployment) {
    const std::string delta =
        R"({"state":{"deploymentId":")" + deployment + R"(","groupId":"e2e","deploymentType":"NewDeployment"}})";
    const size_t before = Logged("Updating with deployment request.");
    for (int i = 0; i < 20; ++i) {
      broker->Publish(cloud.Stranger(), kShadow + "update/delta", delta, 1);
      if (WaitFor([&] { return Logged("Updating with deployment request.") > before; }, 3s)) return true;
    }
    return false;
  }
  size_t ReportsOf(const std::string& deployment) {
    size_t n = 0;
    for (const auto& r : cloud.Deployments().Reports()) n += r.deploymentId == deployment;
    return n;
  }
  // A daemon started again after the last one was killed: the functions it left go too, as
  // after a loss of power.
  void StartAgain(Daemon& next) {
    ASSERT_TRUE(daemon.WaitForExit(30s).has_value());
    inst.RemoveProcesses();
    ASSERT_TRUE(next.Launch(launcher, inst, SystemFunctionsOffBut(std::vector<std::string>{})));
    ASSERT_EQ(next.WaitForStart(60s), Daemon::Start::Ready) << next.Stderr();
  }
  // The re-execution after deployment d succeeded has started its functions again.
  bool WaitForReExecution(const std::string& function, pid_t before) {
    return WaitFor([&] {
      auto p = inst.Probe(function);
      return p && p->pid != before;
    }, 60s);
  }
  // What the function's directory holds of a deployment's code: the names of its "<d>.txt"
  // files.
  std::string CodeOf(const std::string& function) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inst.FunctionRoot(function), ec)) {
      const std::string name = e.path().filename();
      if (name.ends_with(".txt")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return fs::exists(inst.FunctionRoot(function) + "/e2e_probe") ? out : out + " (no program)";
  }
  // The daemon running "one" as deployment d (through a deployment, so its code carries a
  // confirmation file) and re-executed with it.
  void StartWithDeployed(const std::string& deployment) {
    inst.Group({{.name = "one", .program = kProbe, .args = {"idle", inst.results}}});
    ASSERT_TRUE(daemon.Launch(launcher, inst, SystemFunctionsOffBut(std::vector<std::string>{})));
    ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
    auto first = inst.WaitForProbe("one");
    ASSERT_TRUE(first);
    one = Deployed("one", deployment, {"idle", inst.results});
    ASSERT_NO_FATAL_FAILURE(Deploy(deployment, inst.GroupJson({one}, {}, kNoContainer, deployment)));
    ASSERT_TRUE(WaitForFinal(deployment));
    ASSERT_EQ(*Status(deployment), "Success");
    ASSERT_TRUE(WaitForReExecution("one", first->pid));
    ASSERT_EQ(CodeOf("one"), deployment + ".txt");
  }
  // The function's confirmation file (the digest its code was checked against).
  std::string ConfirmationOf(const std::string& function) {
    const std::string md5 = run({"sh", "-c", "printf %s \"$0\" | md5sum | cut -c1-32 | tr -d '\\n'",
                                 fs::path(inst.FunctionRoot(function)).filename().string()});
    return ReadFile(inst.write + "/deployment/lumo/.deploy_complete_" + md5);
  }
  size_t Logged(const std::string& text) {
    const std::string log = ReadFile(inst.RuntimeLog());
    size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Nothing staged or set aside is left beside the functions.
  std::string LeftOver() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inst.write + "/deployment/lumo", ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".deploy_new_") || name.starts_with(".deploy_old_")) out += name + " ";
    }
    return out;
  }

  fakes::StandInCloud cloud;
  fakes::MosquittoBroker* broker = nullptr;
  fakes::FakeArtifactHost* host = nullptr;
  Installation inst;
  std::string launcher, work;
  Daemon daemon;
  FunctionDef one;  // as StartWithDeployed deployed it
};

TEST_F(DeploymentE2E, ADeploymentReExecutesTheDaemonWithTheNewGroupAndFailuresLeaveTheRunningOne) {
  // In a container: the deployment stops and starts the container factory with its tmpfs mounts.
  // That part is the plain build's: a container's init is the daemon, and instrumented it
  // outgrows the memory of the factory's start-up check while it loads. The rest runs in both.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kInContainer = false;
  constexpr auto kStartWithin = 180s;
#else
  constexpr bool kInContainer = true;
  constexpr auto kStartWithin = 60s;
#endif
  inst.Group({{.name = "one",
               .program = kProbe,
               .args = {"idle", inst.results},
               .isolation = kInContainer ? kContainer : kNoContainer}});
  ASSERT_TRUE(daemon.Launch(launcher, inst, SystemFunctionsOffBut(std::vector<std::string>{})));
  ASSERT_EQ(daemon.WaitForStart(kStartWithin), Daemon::Start::Ready) << daemon.Stderr();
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
  EXPECT_EQ(reports[0].coreZrn, "zrn:zanth:ivrel:eu-north-1:150987654321:thing/e2e-core");
  ASSERT_TRUE(reported->WaitForOutput(R"({"state": {"reported": {"deploymentId": "d2"}}})", 30s)) << reported->Output();
  // The same process, started again from its sealed copy with the new group.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(inst.RuntimeLog()).find("Daemon restarting itself after deployment.") !=
                                   std::string::npos; }, 30s));
  ASSERT_TRUE(inst.WaitForProbe("two", 60s));
  EXPECT_EQ(daemon.Pid(), pid);
  EXPECT_FALSE(daemon.Exited());
  EXPECT_THAT(ReadFile(inst.GroupFile()), HasSubstr("function:two:1"));
  // The stop before the new group tore the tmpfs mounts down; nothing tore them down again.
  if (kInContainer) {
    EXPECT_NE(runtimeLogLines("Tearing down overlay tmpfs mounts"), "");
  }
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

  // d4: new code for the running "two", an archive with a link to a directory outside, then a
  // file through it; the canary outside keeps its content, and the deployment fails.
  const pid_t two = inst.FunctionProcess(FunctionZrn("two"));
  const std::string twoConfirmation = ConfirmationOf("two");
  ASSERT_FALSE(twoConfirmation.empty());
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
      inst.GroupJson({Zipped("two", "d4", {"idle", inst.results}, work + "/hostile.zip")}, {}, kNoContainer, "d4");
  ASSERT_NO_FATAL_FAILURE(Deploy("d4", v4));
  ASSERT_TRUE(WaitForFinal("d4"));
  EXPECT_THAT(*Status("d4"), ::testing::StartsWith("Failure: "));
  EXPECT_EQ(ReadFile(outside + "/canary"), "untouched");
  EXPECT_THAT(ReadFile(inst.GroupFile()), HasSubstr("function:two:1"));
  // "two" keeps its directory and code, keeps running, and comes back from them when it dies.
  EXPECT_EQ(CodeOf("two"), "d2.txt");
  EXPECT_EQ(ConfirmationOf("two"), twoConfirmation);
  EXPECT_EQ(LeftOver(), "");
  EXPECT_TRUE(ProcessRuns(two));
  ::kill(two, SIGKILL);
  EXPECT_TRUE(WaitFor([&] {
    const pid_t again = inst.FunctionProcess(FunctionZrn("two"));
    return again > 0 && again != two;
  }, 60s)) << "\"two\" was not restarted";
  EXPECT_EQ(Logged("Failed to restart pinned lumo"), 0u);

  // d5: a reset empties the group and leaves only the system functions.
  ASSERT_NO_FATAL_FAILURE(Deploy("d5", "{}", "ResetDeployment"));
  ASSERT_TRUE(WaitForFinal("d5"));
  EXPECT_EQ(*Status("d5"), "Success");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(inst.GroupFile()) == "{}"; }, 30s)) << ReadFile(inst.GroupFile());
  EXPECT_TRUE(WaitFor([&] { return inst.FunctionProcess(FunctionZrn("two")) <= 0; }, 30s));
  EXPECT_EQ(daemon.Pid(), pid);
}

// The shadow sync names each listed thing to the cloud, which holds a thing name to 128 bytes: a
// group whose list names a longer one (129 bytes; 30,000 bytes, which once overflowed the sync's
// stack and stopped every function), or one of the core's own cloud things (from which the cloud
// derives the core's deployments), is refused as it is deployed, and the running group, the
// shadow sync among it, stays.
TEST_F(DeploymentE2E, AShadowSyncThingTheCloudCannotHoldOrTheCoresOwnFailsTheDeploymentAndTheGroupStays) {
  const std::string sync = "zrn:zanth:lumo:::function:FGShadowSyncManager";
  inst.shadowSync = {"lamp"};
  inst.Group({{.name = "one", .program = kProbe, .args = {"idle", inst.results}}});
  ASSERT_TRUE(daemon.Launch(launcher, inst, SystemFunctionsOffBut("shadowSync")));
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
  auto one = inst.WaitForProbe("one");
  ASSERT_TRUE(one);
  ASSERT_TRUE(WaitFor([&] { return inst.FunctionProcess(sync) > 0; }, 60s));
  const pid_t syncPid = inst.FunctionProcess(sync);
  const std::string running = ReadFile(inst.GroupFile());

  // Names the cloud cannot hold, and the core's own cloud things, which a function could change.
  const std::string cannotHold = "it takes a thing's ZRN", coreOwn = "names one of the core's own cloud things";
  const std::vector<std::pair<std::string, std::string>> things = {
      {std::string(129, 'n'), cannotHold}, {std::string(30000, 'n'), cannotHold}, {"e2e-core-fda", coreOwn},
      {"e2e-core-fcf", coreOwn},           {"e2e-core", coreOwn}};
  for (size_t i = 0; i < things.size(); ++i) {
    const std::string d = "d" + std::to_string(i);
    SCOPED_TRACE(things[i].first.substr(0, 40));
    inst.shadowSync = {"lamp", things[i].first};
    ASSERT_NO_FATAL_FAILURE(
        Deploy(d, inst.GroupJson({Deployed("two", d, {"idle", inst.results})}, {}, kNoContainer, d)));
    ASSERT_TRUE(WaitForFinal(d));
    EXPECT_THAT(*Status(d), ::testing::AllOf(::testing::StartsWith("Failure: "),
                                             HasSubstr("shadow sync definition is invalid"),
                                             HasSubstr(things[i].second), HasSubstr("is invalid [ThingZrn]")));
    EXPECT_TRUE(ReadFile(inst.GroupFile()) == running) << "the group file changed";
    EXPECT_TRUE(ProcessRuns(one->pid));
    EXPECT_EQ(inst.FunctionProcess(sync), syncPid);
    EXPECT_LE(inst.FunctionProcess(FunctionZrn("two")), 0);
  }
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

// New code under the same function ZRN replaces the old tree whole: nothing of the version
// before stays. (An on-demand function: nothing of it runs while its code changes.)
TEST_F(DeploymentE2E, NewCodeUnderTheSameFunctionReplacesTheOldTreeWhole) {
  ASSERT_NO_FATAL_FAILURE(StartWithDeployed("d1"));
  for (const std::string d : {"d2", "d3"}) {
    SCOPED_TRACE(d);
    FunctionDef lazy = Deployed("lazy", d, {"idle", inst.results});
    lazy.pinned = false;
    const pid_t before = inst.Probe("one")->pid;
    ASSERT_NO_FATAL_FAILURE(Deploy(d, inst.GroupJson({one, lazy}, {}, kNoContainer, d)));
    ASSERT_TRUE(WaitForFinal(d));
    ASSERT_EQ(*Status(d), "Success");
    ASSERT_TRUE(WaitForReExecution("one", before));
    EXPECT_EQ(CodeOf("lazy"), d + ".txt");
    EXPECT_EQ(CodeOf("one"), "d1.txt");
  }
  EXPECT_EQ(LeftOver(), "");
}

// A daemon killed (kill -9) while a deployment downloads: the running group's code and group file
// are untouched, the next start runs the old group whole, and the deployment runs again when the
// cloud asks for it again.
TEST_F(DeploymentE2E, ADeploymentKilledWhileItDownloadsLeavesTheOldGroupWholeAndRunsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartWithDeployed("d1"));
  const std::string oldGroup = ReadFile(inst.GroupFile());

  // d2: new code for "one" (fetched and unpacked), then "two", whose download stalls.
  const std::string v2 = inst.GroupJson({Deployed("one", "d2", {"idle", inst.results}),
                                         Deployed("two", "d2", {"idle", inst.results})},
                                        {}, kNoContainer, "d2");
  const size_t calls = host->CallCount();
  host->Replies().Push(fakes::ScriptedReply::Own());  // the group file
  host->Replies().Push(fakes::ScriptedReply::Own());  // one's zip
  host->Replies().Push(fakes::ArtifactFault::StallMidBody(100, 60s));
  ASSERT_NO_FATAL_FAILURE(Deploy("d2", v2));
  // The artifacts come one after the other: "one" is fetched and unpacked once "two" is asked for.
  ASSERT_TRUE(WaitFor([&] { return host->CallCount() == calls + 3; }, 60s));
  EXPECT_EQ(CodeOf("one"), "d1.txt");
  daemon.Kill();

  Daemon next;
  ASSERT_NO_FATAL_FAILURE(StartAgain(next));
  EXPECT_EQ(ReadFile(inst.GroupFile()), oldGroup);
  EXPECT_EQ(CodeOf("one"), "d1.txt");
  ASSERT_TRUE(inst.WaitForProbe("one"));
  EXPECT_EQ(inst.FunctionProcess(FunctionZrn("two")), 0);

  // The cloud still asks for d2: it runs again and lands whole.
  const pid_t before = inst.Probe("one")->pid;
  ASSERT_TRUE(Redeliver("d2"));
  ASSERT_TRUE(WaitFor([&] { return ReportsOf("d2") >= 2; }, 60s));
  ASSERT_TRUE(WaitForFinal("d2"));
  EXPECT_EQ(*Status("d2"), "Success");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(inst.RuntimeLog()).find("Resuming the deployment that a stop of the daemon "
                                                                    "interrupted.") != std::string::npos; }, 30s));
  ASSERT_TRUE(WaitForReExecution("one", before));
  ASSERT_TRUE(inst.WaitForProbe("two", 60s));
  EXPECT_EQ(CodeOf("one"), "d2.txt");
  EXPECT_EQ(ReadFile(inst.GroupFile()), v2);
  EXPECT_EQ(LeftOver(), "");
  next.Terminate();
  EXPECT_EQ(next.WaitForExit(60s), 0);
}

// A daemon killed after the commit, while the deployment service takes its time over the
// "Success" report: the next start runs the new group whole and reports the deployment's
// success without running it again.
TEST_F(DeploymentE2E, ADeploymentKilledAfterItsCommitRunsTheNewGroupAndIsReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithDeployed("d1"));
  const std::string v2 = inst.GroupJson({Deployed("one", "d2", {"idle", inst.results}),
                                         Deployed("two", "d2", {"idle", inst.results})},
                                        {}, kNoContainer, "d2");
  host->Put("group-d2", v2);
  cloud.Deployments().AddDeployment("e2e", "d2", host->Url("group-d2"));
  // The service's answers, in the order the deployment asks, the last one (the "Success") late.
  auto& service = cloud.Deployments();
  const size_t asked = service.Calls().size();
  const size_t succeeded = Logged("Deployment succeeded.");
  service.Replies().Push({.status = 200, .body = "{}"});  // InProgress
  service.Replies().Push({.status = 200, .body = R"({"groupDefinitionUrl":")" + host->Url("group-d2") + R"("})"});
  service.Replies().Push({.status = 200,
                          .body = R"({"Artifacts":[{"artifactId":"one","artifactUrl":")" + host->Url("d2-one") +
                                  R"("},{"artifactId":"two","artifactUrl":")" + host->Url("d2-two") + R"("}]})"});
  service.Replies().Push({.status = 200, .body = "{}", .delay = 60s});  // Success
  const std::string delta = R"({"state":{"deploymentId":"d2","groupId":"e2e","deploymentType":"NewDeployment"}})";
  ASSERT_TRUE(WaitFor([&] {
    broker->Publish(cloud.Stranger(), kShadow + "update/delta", delta, 1);
    return service.Calls().size() >= asked + 4;
  }, 120s));
  ASSERT_TRUE(WaitFor([&] { return Logged("Deployment succeeded.") > succeeded; }, 30s));
  const size_t downloads = host->CallCount();
  daemon.Kill();

  Daemon next;
  ASSERT_NO_FATAL_FAILURE(StartAgain(next));
  EXPECT_EQ(ReadFile(inst.GroupFile()), v2);
  EXPECT_EQ(CodeOf("one"), "d2.txt");
  ASSERT_TRUE(inst.WaitForProbe("two", 60s));
  ASSERT_TRUE(Redeliver("d2"));
  ASSERT_TRUE(WaitFor([&] { return ReportsOf("d2") >= 1; }, 60s));
  EXPECT_EQ(*Status("d2"), "Success");
  EXPECT_EQ(ReportsOf("d2"), 1u);
  EXPECT_EQ(host->CallCount(), downloads);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(inst.RuntimeLog()).find("Reporting the deployment that was committed before "
                                                                    "the daemon stopped.") != std::string::npos; }, 30s));
  EXPECT_EQ(LeftOver(), "");
  next.Terminate();
  EXPECT_EQ(next.WaitForExit(60s), 0);
}

}  // namespace
}  // namespace fg::e2e
