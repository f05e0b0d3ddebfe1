// The deployment agent over a recording lifecycle manager, a scripted download step and real
// directories: what a deployment stops, loads, starts and removes, and in which order; the reset's
// steps; the re-execution's arguments and its failure.
#include "deployment/agent/deployment_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment/commit/commit.h"
#include "group/system/system_lumos.h"
#include "lifecycle/manager.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::deployment::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Every fake in this fixture appends to this one `calls` list, so a single ElementsAre checks the
// order across the manager, the download step, the loader, the reset steps and the exec.
class RecordingLifecycle final : public lifecycle::Manager {
 public:
  Status Start(bool userFirst) override {
    calls.push_back(userFirst ? "Start(true)" : "Start(false)");
    return startResult;
  }
  // The state stays kStarted even after Stop, so what the agent did shows in `calls` and never in
  // the state.
  lifecycle::State State() override { return lifecycle::kStarted; }
  Status Stop() override {
    calls.push_back("Stop");
    // The hook runs before Stop returns, so a test can look at the disk as it is at that moment,
    // ahead of whatever the caller does next.
    if (onStop) onStop();
    return stopResult;
  }
  std::vector<std::string> calls;
  std::function<void()> onStop;
  Status startResult = Ok(), stopResult = Ok();
};

class ScriptedStep final : public DeploymentStep {
 public:
  // Both results are fixed at construction. `calls` is held by reference and must outlive the
  // step; here it is the fixture's own list.
  ScriptedStep(std::vector<std::string>& calls, Status setupResult, Status executeResult, std::function<void()> stage)
      : calls_(calls), setup_(std::move(setupResult)), execute_(std::move(executeResult)), stage_(std::move(stage)) {}
  Status setup() override {
    calls_.push_back("setup");
    return setup_;
  }
  Status execute() override {
    calls_.push_back("execute");
    // Staging happens whatever `execute_` holds, so a step can stage and still fail. The check is
    // needed because calling an empty std::function throws.
    if (stage_) stage_();
    return execute_;
  }

 private:
  std::vector<std::string>& calls_;
  Status setup_, execute_;
  std::function<void()> stage_;
};

// The marker lies beside the artifact, not inside it: "/d" and "fn" give "/d/.done_fn". Deleting
// the artifact's folder therefore leaves the marker, which has to be removed separately.
std::string confirmation(const std::string& dir, const std::string& name) { return dir + "/.done_" + name; }

class Agent : public ::testing::Test {
 protected:
  // `record` and `beforeReExec` are read here, so a test sets them before calling Make. `group`,
  // `groupLoads`, `failingStep` and `stage` are read through `this` when the agent calls back, and
  // may change until then. The agent holds pointers into the fixture and must not outlive it.
  std::shared_ptr<agent::Agent> Make(Status setup = Ok(), Status execute = Ok()) {
    DeploymentAgentDeps deps;
    deps.deploymentConfig = {.TmpDirectory = dir / "tmp",
                             .ArtifactTmpDirectory = dir / "tmp/artifacts",
                             .SaveDirectory = dir / "group",
                             .FileName = "group.json",
                             .UserLumoSaveDirectory = dir / "lumos",
                             .UserMLModelSaveDirectory = dir / "models",
                             .UserMLModelPublicSaveDirectory = dir / "models-public",
                             .DeploymentRecordFile = record};
    deps.lifeCycleManager = &lifecycle;
    // The two results are captured by value because Make's parameters are gone by the time Deploy
    // asks for the step.
    deps.newGroupDownloaderStep = [this, setup, execute](const std::string& d, const std::string& g) {
      lifecycle.calls.push_back("download " + d + " " + g);
      return std::make_unique<ScriptedStep>(lifecycle.calls, setup, execute, stage);
    };
    deps.loadGroup = [this](const std::string& path) -> Result<group::model::GroupConfig> {
      // Only the file name is recorded, since the temporary directory in front of it is no fixed
      // text to compare with.
      lifecycle.calls.push_back("load " + fs::path(path).filename().string());
      if (!groupLoads) return Fail("bad group");
      return group;
    };
    deps.reloadLogging = [this](const group::model::GroupConfig&) { lifecycle.calls.push_back("reload logging"); };
    deps.confirmationFile = confirmation;
    // The steps are filled in by position. The names are just labels for `calls`; the wording in a
    // reset's error, such as "unable to delete user logs", comes from the agent.
    deps.resetSteps = {[this] { return step("reset group"); }, [this] { return step("delete lumos"); },
                       [this] { return step("delete logs"); }, [this] { return step("delete state"); }};
    deps.coreDir = "/opt/fg/packages/1.11.6";
    deps.port = 8642;
    deps.restartLock = &restartLock;
    deps.stopping = &stopping;
    deps.beforeReExec = beforeReExec;
    // A real exec that succeeds would replace the test process. This one keeps the arguments and
    // fails, so control comes back and the test can look at them.
    deps.exec = [this](const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>&) {
      lifecycle.calls.push_back("exec " + path);
      execArgs = args;
      return Status(Fail("exec refused"));
    };
    return NewDeploymentAgent(std::move(deps));
  }
  Status step(const std::string& name) {
    // The name is recorded before the failure is decided, so a failing step still appears, as the
    // last entry.
    lifecycle.calls.push_back(name);
    return name == failingStep ? Status(Fail("disk on fire")) : Ok();
  }
  void Artifact(const std::string& parent, const std::string& name, bool confirmed) {
    const std::string path = dir / parent + "/" + name;
    fs::create_directories(path);
    fg::testing::WriteFile(path + "/payload", "x");
    if (confirmed) fg::testing::WriteFile(confirmation(dir / parent, name), "");
  }

  fg::testing::TempDir dir{"fg-agent"};
  RecordingLifecycle lifecycle;
  group::model::GroupConfig group;
  bool groupLoads = true;
  std::string failingStep;
  std::mutex restartLock;
  std::atomic<bool> stopping{false};
  std::vector<std::string> execArgs;
  // The deployment record, and what the download step stages (both none unless a test sets them).
  std::string record;
  std::function<void()> stage;
  std::function<void()> beforeReExec;
};

TEST_F(Agent, AFailedDownloadLeavesTheRunningFunctionsAlone) {
  auto a = Make(Ok(), Fail("no such deployment"));
  auto st = a->Deploy("d1", "g1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Ferngate deployment error: unable to execute download step in deployment. no such deployment");
  // The list is exact: with no "Stop" in it, the failed download never reached the running
  // functions.
  EXPECT_THAT(lifecycle.calls, ElementsAre("download d1 g1", "setup", "execute"));
}

TEST_F(Agent, ADeploymentStopsLoadsStartsAndRemovesWhatTheNewGroupNoLongerNames) {
  group::model::LumoDefinition kept;
  // The folder name is the ZRN with its colons turned into dots: "...:function:kept:1" is stored
  // as "....function.kept.1".
  kept.FunctionZrn = "zrn:zanth:lumo:eu-north-1:150987654321:function:kept:1";
  group.GroupDefinitions.Lumos.Content = std::vector<group::model::LumoDefinition>{kept};
  Artifact("lumos", "zrn.zanth.lumo.eu-north-1.150987654321.function.kept.1", true);
  Artifact("lumos", "zrn.zanth.lumo.eu-north-1.150987654321.function.gone.1", true);
  // The new group does not name this one either, but it has no marker, and only confirmed
  // artifacts are removed.
  Artifact("lumos", "unconfirmed", false);
  Artifact("models", "old-model", true);
  // A generic archive the group still names shares the model directories and stays.
  group::model::ResourceDefinition archive;
  archive.Type = std::string(group::model::kStorixObjectGenericArchive);
  archive.Data.StorixZrn = "zrn:zanth:storix:::bucket/data.tar.gz";
  archive.Data.StorixMetadata.LastModifiedTime = 7;
  group.GroupDefinitions.Resources.Content = std::vector<group::model::ResourceDefinition>{archive};
  // The name is taken from the definition itself, so the folder matches what the agent works out
  // for the same resource.
  const std::string archiveName = *archive.GetArtifactName();
  Artifact("models-public", archiveName, true);
  fg::testing::WriteFile(dir / "lumos/plain-file", "x");

  ASSERT_TRUE(Make()->Deploy("d2", "g1"));
  // "Stop" follows "execute", so the old functions run throughout the download; the new group is
  // loaded only after they have stopped.
  EXPECT_THAT(lifecycle.calls, ElementsAre("download d2 g1", "setup", "execute", "Stop", "load group.json",
                                           "reload logging", "Start(true)"));
  EXPECT_TRUE(fs::exists(dir / "lumos/zrn.zanth.lumo.eu-north-1.150987654321.function.kept.1"));
  EXPECT_FALSE(fs::exists(dir / "lumos/zrn.zanth.lumo.eu-north-1.150987654321.function.gone.1"));
  EXPECT_FALSE(fs::exists(confirmation(dir / "lumos", "zrn.zanth.lumo.eu-north-1.150987654321.function.gone.1")));
  EXPECT_TRUE(fs::exists(dir / "lumos/unconfirmed"));
  EXPECT_TRUE(fs::exists(dir / "lumos/plain-file"));
  EXPECT_FALSE(fs::exists(dir / "models/old-model"));
  EXPECT_TRUE(fs::exists(dir / "models-public" + "/" + archiveName));
}

// What the download step staged goes into place only once the functions are stopped.
TEST_F(Agent, TheStagedDeploymentIsCommittedWhileTheFunctionsAreStopped) {
  record = dir / "group/deployment.json";
  const std::string fn = dir / "lumos/fn";
  fg::testing::WriteFile(fn + "/run.sh", "old");
  // ASSERT_TRUE inside the lambda leaves only the lambda. If Stage fails, the test is marked
  // failed but Deploy carries on.
  stage = [&] {
    fg::testing::WriteFile(deployment::commit::StagedPath(fn) + "/run.sh", "new");
    // The id has to be the one given to Deploy, because a commit accepts only the staged record of
    // its own deployment.
    ASSERT_TRUE(deployment::commit::Stage(record, "d6", "g1", {deployment::commit::MoveIn(fn)}, {}));
  };
  std::string atStop;
  // The commit leaves no entry in `calls`, so its place is shown by content: "old" read during
  // Stop proves that execute had not yet moved anything in.
  lifecycle.onStop = [&] { atStop = fg::testing::ReadFile(fn + "/run.sh"); };
  ASSERT_TRUE(Make()->Deploy("d6", "g1"));
  EXPECT_EQ(atStop, "old");
  EXPECT_EQ(fg::testing::ReadFile(fn + "/run.sh"), "new");
  EXPECT_THAT(lifecycle.calls, ElementsAre("download d6 g1", "setup", "execute", "Stop", "load group.json",
                                           "reload logging", "Start(true)"));
  auto r = deployment::commit::ReadRecord(record);
  // Two levels are checked: the read succeeded, and there is a record at all.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->State, deployment::commit::kCommitted);
}

// A commit that gives up with nothing moved leaves the previous group whole: it runs again.
TEST_F(Agent, ACommitThatCannotBeMadeStartsThePreviousGroupAgain) {
  record = dir / "group/deployment.json";
  auto st = Make()->Deploy("d7", "g1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Ferngate deployment error: unable to commit the deployment. no staged deployment d7 to commit");
  // "load group.json" and "reload logging" are missing: the previous group starts without the
  // group file being read again, and Deploy still reports the failure.
  EXPECT_THAT(lifecycle.calls, ElementsAre("download d7 g1", "setup", "execute", "Stop", "Start(true)"));
}

TEST_F(Agent, AnInvalidNewGroupLeavesTheFunctionsStopped) {
  groupLoads = false;
  auto st = Make()->Deploy("d3", "g1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Invalid group config: bad group");
  // No Start follows the failed load, unlike after a commit that gave up with nothing moved.
  EXPECT_THAT(lifecycle.calls, ElementsAre("download d3 g1", "setup", "execute", "Stop", "load group.json"));
}

TEST_F(Agent, ResetRunsItsStepsInOrderAndStopsAtTheFirstFailure) {
  ASSERT_TRUE(Make()->Reset());
  EXPECT_THAT(lifecycle.calls, ElementsAre("Stop", "reset group", "delete lumos", "delete logs", "delete state",
                                           "Start(true)"));
  // The list belongs to the fixture, so the first reset's entries would otherwise precede those of
  // the second agent.
  lifecycle.calls.clear();
  failingStep = "delete logs";
  auto st = Make()->Reset();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to reset ferngate: unable to delete user logs: disk on fire");
  // Neither "delete state" nor "Start(true)" follows the failure, so the functions remain stopped
  // after a partial reset.
  EXPECT_THAT(lifecycle.calls, ElementsAre("Stop", "reset group", "delete lumos", "delete logs"));
}

TEST_F(Agent, ResetWritesExactlyTwoBytesToTheGroupFile) {
  const std::string file = dir / "group.json";
  // The old content is longer than "{}", so a write that did not truncate would leave its tail
  // behind and fail the comparison.
  fg::testing::WriteFile(file, R"({"Version":"old","a long":"group"})");
  ASSERT_TRUE(agent::ResetGroupConfigFile(file));
  EXPECT_EQ(fg::testing::ReadFile(file), "{}");
  ::unlink(file.c_str());
  ASSERT_TRUE(agent::ResetGroupConfigFile(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The expected mode follows the umask of the run: 022 gives 0644, 077 gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(fg::testing::ReadFile(file), "{}");
}

TEST_F(Agent, TheRestartReExecutesTheSealedCopyWithTheFlagsEvenWhenTheStopFails) {
  lifecycle.stopResult = Fail("a worker would not stop");
  beforeReExec = [this] { lifecycle.calls.push_back("before re-execution"); };
  Make()->RestartDaemon("d4");
  // What runs before the re-execution (the last telemetry) comes once the functions are stopped.
  EXPECT_THAT(lifecycle.calls, ElementsAre("Stop", "before re-execution", "exec /proc/self/exe"));
  // The first argument names the installed daemon, although the file executed is /proc/self/exe,
  // the running image.
  std::vector<std::string> expected = {"/opt/fg/packages/1.11.6/bin/daemon", "-core-dir=/opt/fg/packages/1.11.6",
                                       "-port=8642"};
  for (const auto& l : group::system::SystemLumos()) expected.push_back("-" + l.Name + (l.Enabled ? "=true" : "=false"));
  EXPECT_EQ(execArgs, expected);
  // Both lists derive from SystemLumos(), so they would agree even if it came back short; the
  // separate count catches that.
  EXPECT_EQ(execArgs.size(), 3 + group::system::kSystemLumoCount);
  // A failed replacement gives the lock back.
  EXPECT_TRUE(restartLock.try_lock());
  // A successful try_lock takes the mutex, and destroying it with the fixture while locked would
  // be undefined.
  restartLock.unlock();
}

// A stop signal that came in while the restart stopped the functions belongs to the shutdown,
// which waits for the restart's lock: the process must not be replaced under it.
TEST_F(Agent, ARestartDuringAStopLeavesTheProcessToTheShutdown) {
  stopping = true;
  beforeReExec = [this] { lifecycle.calls.push_back("before re-execution"); };
  Make()->RestartDaemon("d5");
  // The functions are still stopped, but neither the hook nor the exec runs once `stopping` is
  // set.
  EXPECT_THAT(lifecycle.calls, ElementsAre("Stop"));
  EXPECT_TRUE(restartLock.try_lock());
  restartLock.unlock();
}

// An artifact the new group no longer names goes however deep its archive made it: here a
// chain of 100,000 folders, made relative to the last one.
TEST(RemoveUnusedArtifacts, ADeepArtifactGoesWithItsConfirmationAndAKeptOneStays) {
  // /dev/shm is held in memory, so the long chain of folders is not written to disk.
  fg::testing::TempDir dir("fg-artifacts", {.parent = "/dev/shm"});
  // Both artifacts start with a marker, so the list of names to keep is all that tells them apart.
  for (const char* name : {"old", "kept"}) {
    ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0);
    fg::testing::WriteFile(dir / (std::string(".done_") + name), "");
  }
  // The chain is built from a descriptor because its full path would be over 200,000 bytes, far
  // beyond the 4096 of PATH_MAX.
  const int fd = ::open((dir / "old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t made = fg::testing::MakeFolderChain(fd, 100000);
  ::close(fd);
  // A shorter chain would let the test pass without trying the depth it is about.
  ASSERT_EQ(made, 100000u);

  RemoveUnusedArtifacts(dir.path(), {"kept"},
                        [](const std::string& d, const std::string& name) { return d + "/.done_" + name; });
  EXPECT_FALSE(fs::exists(dir / "old"));
  EXPECT_FALSE(fs::exists(dir / ".done_old"));
  EXPECT_TRUE(fs::exists(dir / "kept"));
  EXPECT_TRUE(fs::exists(dir / ".done_kept"));
}

}  // namespace
}  // namespace fg::deployment::agent
