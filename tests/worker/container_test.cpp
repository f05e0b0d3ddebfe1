// Container workers. The mount set-up runs for real in a private mount namespace, with a fake
// runtime layer whose "container" is a plain child of the test (made through the spawner, so the
// real reaper collects it): the host's root shows through the overlay with the installation
// masked, nothing leaks to the host, exits reach the reaper's queues, destruction goes SIGTERM then
// SIGKILL and the clean-up removes the worker's private directory. With the real runtime layer
// available, the canary and a container function run end to end.
#include "worker/container.h"
#include "worker/container_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "dir/dir_library.h"
#include "dir/lumo_dir.h"
#include "commons/path.h"
#include "group/model/model.h"
#include "dns/dns.h"
#include "process/spawner.h"
#include "registry/lumo_paths.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "worker/canary.h"
#include "worker/container_init.h"
#include "worker/plain_process_fixture.h"

namespace fg::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plaintest::kNobody;
using plaintest::ReadFile;
using plaintest::WaitUntil;

// The real runtime layer re-executes "/proc/self/exe containerInit", and /proc/self/exe is this
// test program: started that way, it is the container's init and nothing else.
[[maybe_unused]] const bool kRunsAsContainerInit = [] {
  // The command line arrives as NUL-separated arguments, so the stream is read as raw bytes to its
  // end. This runs while the program's globals are initialised, before main and thus before any
  // test could start in a container's init.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The first NUL ends argument 0. Without one there is no argument 1 to compare, and the program
  // goes on as the test.
  const auto first = all.find('\0');
  if (first == std::string::npos) return false;
  const auto second = all.find('\0', first + 1);
  // Takes argument 1 alone. For "/proc/self/exe", NUL, "containerInit", NUL, first is 14 and
  // second is 28, so the cut is 13 characters from offset 15. If no second NUL follows, the rest
  // of the text counts as the argument.
  if (all.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1) != kContainerInitArg)
    return false;
  // The lambda has no return after this call, so it relies on InitContainer not coming back: it
  // must turn into the function's program or end the process.
  InitContainer();
}();

// Below /var/tmp: a container's /tmp is a mount of its own, which would hide an installation
// below /tmp from a look inside. Open to the functions' users.
const fg::testing::TempDirOptions kReachable{.parent = std::string(fg::testing::kOutsideContainerTmp), .mode = 0755};

// The mode is set by chmod so that the umask cannot narrow it. Only the last directory of the path
// gets it; parents made on the way keep the default mode, which is why callers list each level
// that matters, from the outside in.
void makeDir(const std::string& p, mode_t mode = 0755) {
  fs::create_directories(p);
  ::chmod(p.c_str(), mode);
}

void writeFile(const std::string& p, const std::string& content) { fg::testing::WriteFile(p, content); }

// The leading space anchors the match to the start of a field, so this finds a mount at the path
// and also below it. It is a prefix match: "/x/merged" also matches "/x/merged2". /proc/self
// stands for the process's main thread, so mounts made in another thread's private namespace do
// not show here.
bool hostHasMountUnder(const std::string& path) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.find(" " + path) != std::string::npos) return true;
  }
  return false;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but has
// not been reaped still exists, so true means the reaper has collected it too. A refusal for lack
// of permission does not count as gone.
bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A whole installation for container workers: core package and write directories (the write
// directory inside the root, or elsewhere), the directories the daemon's start-up makes, and the
// overlay tmpfs mounts under the overlay directories. Everything is undone when it goes.
class ContainerInstallation {
 public:
  // Works outwards in: the base directories come first, the layout is computed from them, then
  // come the directories the layout names, and the mounts last, because their mount points must
  // exist by then.
  explicit ContainerInstallation(bool writeInsideRoot) {
    root_ = rootDir_.path();
    coreDir_ = root_ + "/fgc/packages/1.11.6";
    if (writeInsideRoot) {
      writeDir_ = root_ + "/write";
    } else {
      // The second temporary directory is held in a member, so it lives as long as the
      // installation. In this case the write directory is not below the root and needs a mask of
      // its own.
      otherDir_.emplace("fg-cwrite", kReachable);
      writeDir_ = otherDir_->path() + "/write";
    }
    // Each level is named separately because makeDir opens only the last directory of a path, and
    // a closed parent would keep the functions' users out.
    for (const auto& d : {root_ + "/fgc", root_ + "/fgc/packages", coreDir_, coreDir_ + "/runtime",
                          coreDir_ + "/lumo", writeDir_})
      makeDir(d);

    lib_ = plaintest::LayoutOf(coreDir_, writeDir_);
    const auto& lib = lib_;

    const std::string wc = lib->WriteCoreDirectory();
    for (const auto& d : {lib->WritePackagesDirectory(), wc, lib->DnsResolutionLowerDir(), lib->CoreVarDir(),
                          lib->LumoWriteDir(), lib->UserLumosDir(), fs::path(lib->SocketFile()).parent_path().string()})
      makeDir(d);
    for (const auto& d : {lib->WorkerDir(), lib->ContainerOverlaysDir(), lib->UserMLModelDir(),
                          lib->ContainerOverlayRootfsDir(), lib->ContainerOverlayMergedDir(), lib->StateDir()})
      makeDir(d, 0700);
    // An empty ordinary file stands in at the socket's path; nothing listens on it.
    writeFile(lib->SocketFile(), "");

    // From here on these two directories are covered by their own mounts. Tests that put files
    // below them, such as the DNS mirror's resolv.conf, must do so after construction, or the
    // mount would hide the files.
    overlays_.mountPoints = {lib->DnsResolutionLowerDir(), lib->ContainerOverlaysDir()};
    overlays_.mountFunc = mountTmpfsWithSamePermissions;
    overlays_.unmountFunc = unmountTmpfs;
    // A constructor cannot use the ASSERT macros, since they return a value-less result from the
    // function. A failure is recorded here and the test goes on.
    const auto st = overlays_.SetUp();
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  }

  // The unmounting happens in the destructor's body, before any member is destroyed. The temporary
  // directories are therefore removed only after the mounts inside them are gone.
  ~ContainerInstallation() {
    overlays_.TearDown();
  }

  const std::string& root() const { return root_; }
  const std::string& coreDir() const { return coreDir_; }
  const std::string& writeDir() const { return writeDir_; }
  const std::shared_ptr<const dir::DirLibrary>& lib() const { return lib_; }

 private:
  const fg::testing::TempDir rootDir_{"fg-croot", kReachable};
  std::optional<fg::testing::TempDir> otherDir_;
  std::string root_, coreDir_, writeDir_;
  std::shared_ptr<const dir::DirLibrary> lib_;
  overlayManager overlays_;
};

// A container whose process is an ordinary child of the test, made through the spawner.
class FakeContainer final : public sandbox::Container {
 public:
  FakeContainer(std::string id, std::shared_ptr<process::Reaper> reaper)
      : id_(std::move(id)), reaper_(std::move(reaper)) {}

  // Runs first in Run, on the calling thread (so inside the worker's mount namespace).
  std::function<fg::Status(const sandbox::ContainerProcess&)> inside;
  // Left empty, Run succeeds without making a process, and the container goes on reporting
  // Created.
  std::optional<process::SpawnOptions> child;
  std::optional<Error> runError;  // after the child, if any, was made
  std::optional<Result<sandbox::ContainerStatus>> status;  // replaces the derived status
  std::atomic<bool> ran{false}, destroyed{false};

  const std::string& ID() const override { return id_; }
  // The order of the checks matters: a status forced by the test wins over everything, then
  // destruction, then the lack of a process. Only after that is the child asked whether it has
  // ended.
  Result<sandbox::ContainerStatus> Status() override {
    if (status) return *status;
    if (destroyed) return Fail("container " + id_ + " does not exist");
    if (!watch_) return sandbox::ContainerStatus::Created;
    return watch_->Exited() ? sandbox::ContainerStatus::Stopped : sandbox::ContainerStatus::Running;
  }
  // The flag is set before anything can fail, so it tells whether Run was reached, not whether it
  // worked. A failing "inside" returns before a child exists, while runError comes after the spawn
  // and leaves a live child for the caller to deal with. The deadline is ignored.
  fg::Status Run(const sandbox::ContainerProcess& process, const std::function<void(int)>& onSpawned,
                 sandbox::Deadline) override {
    ran = true;
    if (inside) {
      if (auto st = inside(process); !st) return st;
    }
    if (child) {
      // onSpawned is handed on to the spawner, so a caller that registers an exit queue in it does
      // so through the same path as with a real process.
      auto c = process::Spawn(*reaper_, *child, onSpawned);
      if (!c) return Fail(c.error());
      watch_ = c->Watch;
    }
    if (runError) return Fail(*runError);
    return Ok();
  }
  Result<int> Pid() const override {
    if (!watch_) return Fail("container " + id_ + " has no process");
    return watch_->Pid();
  }
  fg::Status Signal(int sig) override { return watch_ ? watch_->Signal(sig) : Fail("no process"); }
  // Refuses while the child is alive. A test that finds "destroyed" set after a run with a
  // long-lived child has therefore also shown that the child was ended and seen to end first.
  // Without a child it succeeds, and a status forced by the test is not looked at.
  fg::Status Destroy() override {
    if (watch_ && !watch_->Exited()) return Fail("container " + id_ + " is running");
    destroyed = true;
    return Ok();
  }

 private:
  const std::string id_;
  const std::shared_ptr<process::Reaper> reaper_;
  std::shared_ptr<process::ChildWatch> watch_;
};

// Keeps the newest container and its configuration so that tests can look at them after the worker
// was made. "prepare" runs before the container is handed out, so it must be set before the worker
// is created; later changes go through "last", which each further Create replaces.
class FakeSandboxFactory final : public sandbox::Factory {
 public:
  explicit FakeSandboxFactory(std::shared_ptr<process::Reaper> reaper) : reaper_(std::move(reaper)) {}
  std::function<void(FakeContainer&)> prepare;
  std::shared_ptr<FakeContainer> last;
  std::optional<sandbox::ContainerRuntimeConfig> config;

  Result<std::shared_ptr<sandbox::Container>> Create(const std::string& id,
                                                     const sandbox::ContainerRuntimeConfig& c) override {
    config = c;
    last = std::make_shared<FakeContainer>(id, reaper_);
    if (prepare) prepare(*last);
    return std::shared_ptr<sandbox::Container>(last);
  }

 private:
  std::shared_ptr<process::Reaper> reaper_;
};

// The environment holds PATH alone, so nothing of the test's own environment reaches the script. A
// test that needs more adds it to Env.
process::SpawnOptions shell(const std::string& script) {
  process::SpawnOptions o;
  o.Path = "/bin/sh";
  o.Args = {"/bin/sh", "-c", script};
  o.Env = {"PATH=/usr/bin:/bin"};
  return o;
}

class ContainerTest : public ::testing::Test {
 protected:
  // Not part of SetUp, because some tests need no installation and others choose its shape. A test
  // that loops resets inst_ at the end of each round: plain assignment would build the new
  // installation before the old one is torn down.
  void install(bool writeInsideRoot = true) { inst_ = std::make_unique<ContainerInstallation>(writeInsideRoot); }

  // The installation's layout.
  const dir::DirLibrary& layout() const { return *inst_->lib(); }

  // A new set on each call, so a test can change its copy before moving it into a factory. Without
  // an installation the layout stays unset, which is enough for tests that replace the steps
  // needing it. The process dependencies capture the fixture, so a factory must not outlive it.
  lumoContainerFactory::Members members() {
    lumoContainerFactory::Members m;
    m.groupConf = std::make_shared<group::model::GroupConfig>();
    if (inst_) m.dirs = inst_->lib();
    m.region = plaintest::kRegion;
    m.sandboxFactory = sandboxes;
    m.process = process();
    m.reaper = reaper;
    m.defaultUid = kNobody;
    m.defaultGid = kNobody;
    return m;
  }

  // The workers' appender is the test's capture; the daemon has no proxies.
  WorkerProcessDeps process() {
    WorkerProcessDeps d;
    d.appenderMaker = [this](const group::model::GroupConfig&, const std::string&,
                             const std::string&) -> Result<std::shared_ptr<logging::LogAppender>> {
      return std::shared_ptr<logging::LogAppender>(appender);
    };
    d.daemonEnvLookup = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    d.daemonPort = plaintest::kDaemonPort;
    return d;
  }

  // Defaults describe a user function that exits at once. The tests pass priority 0 for a system
  // function, and a shorter destruction time-out where they wait for the kill.
  registry::FunctionConfig function(int32_t priority = 10, int64_t destructionTimeout = 300) const {
    registry::FunctionConfig c;
    c.FunctionZrn = "zrn:zanth:lumo:eu-north-1:150987654321:function:probe:1";
    c.Priority = priority;
    c.Executable = "/bin/sh";
    c.Args = {"/bin/sh", "-c", "exit 0"};
    c.Variables = {{"PATH", "/usr/bin:/bin"}};
    c.LogGroupName = "probe";
    c.NearlogComponentType = "Lumo";
    c.WorkingDir = "/lumo";
    c.MemorySize = 16384;
    c.LifeCycle.DestructionTimeout = destructionTimeout;
    c.Execution.IsolationMode = registry::kContainer;
    c.Execution.RunAs = registry::RunAs{kNobody, kNobody, {}};
    return c;
  }

  // Records a failure and returns null instead of ending the test, because ASSERT cannot be used
  // in a function that returns a value. Callers check the pointer before they use it. The cast
  // gives access to members that the general worker interface does not offer.
  std::shared_ptr<lumoContainer> make(lumoContainerFactory& f, const registry::FunctionConfig& c,
                                      const std::string& workerId = "worker-1") {
    auto p = f.newWorkerProcess(c, "secret-token", workerId);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return nullptr;
    return std::dynamic_pointer_cast<lumoContainer>(*p);
  }

  // Declared before the sandbox factory because that member's initialiser takes it; members are
  // initialised in the order they are declared. The short tick keeps the tests from waiting long
  // for an exit to be noticed.
  std::shared_ptr<process::Reaper> reaper =
      process::NewReaper(process::ReaperOptions{.clock = nullptr, .tick = 5ms, .waitFunc = {}});
  std::shared_ptr<FakeSandboxFactory> sandboxes = std::make_shared<FakeSandboxFactory>(reaper);
  std::shared_ptr<fg::testing::CaptureAppender> appender = std::make_shared<fg::testing::CaptureAppender>();
  std::unique_ptr<ContainerInstallation> inst_;
  // The threads of the private-namespace runs below; last, so they end first.
  commons::TaskGroup mountTasks;
};

// What the process in the private namespace sees, gathered on the namespace's thread.
struct Seen {
  // Failed checks are joined into one text, and an empty text means all of them held. There is no
  // lock: the test reads it only after the start or the result channel has shown that the work in
  // the namespace is over.
  std::string errors;
  void check(bool ok, const std::string& what) {
    if (!ok) errors += what + "; ";
  }
};

// Uses lstat, so a symbolic link to the device does not pass. Character device 1:3 is Linux's null
// device, and the mask 07777 leaves only the permission bits, which must all be off.
bool isNullDevice(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
         minor(st.st_rdev) == 3 && (st.st_mode & 07777) == 0;
}

TEST_F(ContainerTest, MountSetUpShowsTheHostRootWithTheInstallationMasked) {
  struct Case {
    const char* name;
    bool writeInsideRoot;
    int32_t priority;
  };
  // The two cases vary the place of the write directory and the priority together, so each mask
  // rule and the state directory's binding is seen once in a worker.
  for (const Case& tc : {Case{"user function, write directory inside the root", true, 10},
                         Case{"system function, write directory elsewhere", false, 0}}) {
    SCOPED_TRACE(tc.name);
    install(tc.writeInsideRoot);
    // Written after the installation's mounts are up, so it lies on the mounted layer. Its text
    // differs from what a host would normally have, so reading it back through the merged view
    // tells which layer won.
    writeFile(layout().DnsResolutionLowerDir() + "/etc/resolv.conf", "nameserver 127.0.0.53\n");
    auto lib = inst_->lib();
    writeFile(lib->StateDir() + "/marker", "state");

    // The merged view repeats the host's paths below itself: with merged "/m" and root
    // "/var/tmp/r", the worker sees the root at "/m/var/tmp/r". That is why the checks simply join
    // the two paths.
    const std::string merged = layout().ContainerOverlayMergedDir();
    const std::string root = commons::CleanPath(layout().FerngateRootDir());
    const std::string write = inst_->writeDir();
    auto seen = std::make_shared<Seen>();
    // Called while the worker is made, whereas "inside" runs later, during start, where the mounts
    // are visible. Locals captured by reference are fine because both happen within this round of
    // the loop.
    sandboxes->prepare = [&, seen](FakeContainer& c) {
      c.inside = [&, seen](const sandbox::ContainerProcess&) -> Status {
        seen->check(fs::exists(merged + "/bin/sh"), "the host root does not show through");
        seen->check(ReadFile(merged + "/etc/resolv.conf") == "nameserver 127.0.0.53\n",
                    "the DNS mirror is not the top lower layer");
        seen->check(isNullDevice(merged + root), "the root is not masked");
        // A device file can have no entries below it, so once the root is masked, a write
        // directory inside it cannot be reached at all and the lookup must fail. Elsewhere nothing
        // hides it but its own mask.
        if (tc.writeInsideRoot) {
          struct stat st {};
          seen->check(::lstat((merged + write).c_str(), &st) != 0, "the write directory shows below the masked root");
        } else {
          seen->check(isNullDevice(merged + write), "the write directory elsewhere is not masked");
        }
        seen->check(fs::is_directory(layout().ContainerOverlayTmpDir()), "no tmp directory");
        // A system function's state directory is bound where its container mount expects it.
        seen->check(fs::exists(layout().ContainerOverlayStateDir() + "/marker") == (tc.priority == 0),
                    "the state directory binding is wrong");
        return Ok();
      };
      c.child = shell("exit 3");
    };

    lumoContainerFactory f(members());
    auto w = make(f, function(tc.priority));
    ASSERT_TRUE(w);
    const std::string privateDir = layout().ContainerOverlayPrivateDir("worker-1");

    // The caller's own exit queue, registered while the reaper is paused: a process that ends at
    // once still reaches it.
    std::shared_ptr<process::ExitChan> callerQueue;
    auto pid = w->start([&](int p) { callerQueue = reaper->waitChannel(p); });
    ASSERT_TRUE(pid) << pid.error().Message();
    EXPECT_GT(*pid, 1);
    EXPECT_EQ(seen->errors, "");
    EXPECT_TRUE(fs::is_directory(privateDir));
    // Nothing mounted for the worker is visible to the host.
    EXPECT_FALSE(hostHasMountUnder(merged));
    EXPECT_FALSE(hostHasMountUnder(layout().ContainerOverlayRootfsDir()));

    // The worker waits on its own queue and the caller on another, and both must get the same
    // exit: one delivery must not use up the other.
    auto [state, err] = w->wait();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->String(), "exit status 3");
    EXPECT_FALSE(err) << ErrorText(err);
    ASSERT_TRUE(callerQueue);
    auto callerState = callerQueue->RecvFor(10s);
    ASSERT_TRUE(callerState);
    EXPECT_EQ(callerState->ExitCode(), 3);

    // The clean-up destroyed the stopped container and removed the private directory.
    EXPECT_TRUE(sandboxes->last->destroyed);
    EXPECT_FALSE(fs::exists(privateDir));
    // The clean-up already ran as part of the wait, so another call has nothing left to do and
    // reports no errors.
    EXPECT_TRUE(w->cleanup().Empty());
    // Takes down this round's mounts and directories before the next round builds its own.
    inst_.reset();
  }
}

TEST_F(ContainerTest, WorkerConfigurationNamesTheContainerAfterTheWorker) {
  install();
  lumoContainerFactory f(members());
  auto w = make(f, function(), "0d9c1d6e-0000-4000-8000-000000000001");
  ASSERT_TRUE(w);
  ASSERT_TRUE(sandboxes->config);
  EXPECT_EQ(sandboxes->config->CgroupName, "0d9c1d6e-0000-4000-8000-000000000001");
  EXPECT_EQ(sandboxes->last->ID(), "0d9c1d6e-0000-4000-8000-000000000001");
  ASSERT_TRUE(w->process);
  EXPECT_EQ(w->process->Args, (std::vector<std::string>{"/bin/sh", "-c", "exit 0"}));
  EXPECT_EQ(w->getToken(), "secret-token");
  EXPECT_TRUE(w->cleanup().Errors().size() == 1);  // a container that never ran has not stopped
}

TEST_F(ContainerTest, MountFailureLeavesNoContainer) {
  install();
  // The container root directory is a file: the private directory cannot be bound onto it.
  fs::remove_all(layout().ContainerOverlayRootfsDir());
  // A file cannot be the mount point of a directory, so the binding fails without any help from
  // the fake.
  writeFile(layout().ContainerOverlayRootfsDir(), "not a directory");

  lumoContainerFactory f(members());
  auto w = make(f, function());
  ASSERT_TRUE(w);
  bool spawned = false;
  auto pid = w->start([&](int) { spawned = true; });
  ASSERT_FALSE(pid);
  // Only the start of the message is compared, because the rest depends on how the failing mount
  // step words its error.
  EXPECT_TRUE(pid.error().Message().starts_with("process start failed: failed to initialize container mounts: "))
      << pid.error().Message();
  // The container object already exists once the worker is made, but Run comes after the mounts. A
  // failed set-up must therefore destroy a container whose Run was never called, and must not call
  // the spawn callback.
  EXPECT_FALSE(sandboxes->last->ran);
  EXPECT_TRUE(sandboxes->last->destroyed);
  EXPECT_FALSE(spawned);
}

TEST_F(ContainerTest, FailedRunDestroysTheContainer) {
  struct Case {
    const char* name;
    std::optional<process::SpawnOptions> child;
  };
  // With "exec" the shell is replaced by sleep, so the reported pid is the sleeper itself and no
  // second process is left behind when it is killed.
  for (const Case& tc : {Case{"no process made", std::nullopt}, Case{"process made", shell("exec sleep 1000")}}) {
    SCOPED_TRACE(tc.name);
    install();
    sandboxes->prepare = [&](FakeContainer& c) {
      c.child = tc.child;
      c.runError = Error("init did not report back");
    };
    lumoContainerFactory f(members());
    auto w = make(f, function());
    ASSERT_TRUE(w);
    int spawnedPid = -1;
    auto pid = w->start([&](int p) { spawnedPid = p; });
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().Message(), "process start failed: failed to run container sandbox: init did not report back");
    // A process already made does not outlive its container.
    if (tc.child) {
      // Guards the check below it: had the callback not run, the pid would still be -1, and kill
      // takes -1 to mean every process the caller may signal.
      ASSERT_GT(spawnedPid, 1);
      EXPECT_TRUE(WaitUntil([&] { return processGone(spawnedPid); }));
    }
    EXPECT_TRUE(sandboxes->last->destroyed);
    inst_.reset();
  }
}

TEST_F(ContainerTest, PostStartHookFailureDestroysTheWorker) {
  install();
  sandboxes->prepare = [](FakeContainer& c) { c.child = shell("exec sleep 1000"); };
  lumoContainerFactory f(members());
  auto w = make(f, function());
  ASSERT_TRUE(w);
  // The hook fails when the process is already running, so the start has to undo a complete
  // worker: the process, the container and the private directory.
  w->postStartHooks.AddHook([] { return commons::ErrorAggregator().Add(Error("hook failed")); });
  int spawnedPid = -1;
  auto pid = w->start([&](int p) { spawnedPid = p; });
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().Message(), "process start failed: hook failed");
  // Checked once without waiting: the failed start must return only after the process has been
  // ended and reaped.
  EXPECT_TRUE(processGone(spawnedPid));
  EXPECT_TRUE(sandboxes->last->destroyed);
  EXPECT_FALSE(fs::exists(layout().ContainerOverlayPrivateDir("worker-1")));
}

TEST_F(ContainerTest, DestroySendsTermThenKill) {
  struct Case {
    const char* name;
    std::string script;
    std::string ending;
  };
  // The ready file is touched after the trap is set. Otherwise SIGTERM could reach the second
  // script while it still has the default action, and the case would end as "terminated". An empty
  // trap makes the shell ignore the signal, so only SIGKILL ends it.
  for (const Case& tc : {Case{"ends on SIGTERM", "touch $READY; exec sleep 1000", "signal: terminated"},
                         Case{"ignores SIGTERM", "trap '' TERM; touch $READY; while :; do sleep 0.05; done",
                              "signal: killed"}}) {
    SCOPED_TRACE(tc.name);
    install();
    const std::string ready = inst_->root() + "/ready";
    sandboxes->prepare = [&](FakeContainer& c) {
      c.child = shell(tc.script);
      c.child->Env.push_back("READY=" + ready);
    };
    lumoContainerFactory f(members());
    auto w = make(f, function(10, 200));
    ASSERT_TRUE(w);
    std::shared_ptr<process::ExitChan> callerQueue;
    auto pid = w->start([&](int p) { callerQueue = reaper->waitChannel(p); });
    ASSERT_TRUE(pid) << pid.error().Message();
    // Destroying before this point could hit the shell before its script has got anywhere, and
    // then the ending would say nothing about the case.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }));

    EXPECT_TRUE(w->destroy());
    auto state = callerQueue->RecvFor(10s);
    ASSERT_TRUE(state);
    // The ending names the signal that did the work, which is how the test tells a stop by SIGTERM
    // alone from one that went on to SIGKILL.
    EXPECT_EQ(state->String(), tc.ending);
    EXPECT_TRUE(sandboxes->last->destroyed);
    EXPECT_FALSE(fs::exists(layout().ContainerOverlayPrivateDir("worker-1")));
    inst_.reset();
  }
}

TEST_F(ContainerTest, CleanupRunsOnceAndKeepsAContainerThatHasNotStopped) {
  install();
  lumoContainerFactory f(members());
  auto w = make(f, function());
  ASSERT_TRUE(w);
  std::atomic<int> hookRuns{0};
  w->postDestroyHooks.AddHook([&] {
    ++hookRuns;
    return commons::ErrorAggregator();
  });

  // No process was ever made here. The forced status alone makes the worker believe its container
  // is still running.
  sandboxes->last->status = sandbox::ContainerStatus::Running;
  auto errs = w->cleanup();
  ASSERT_EQ(errs.Errors().size(), 1u);
  EXPECT_EQ(errs.Errors()[0].Message(), "container worker-1 has not stopped");
  EXPECT_TRUE(errs.Errors()[0].Is(kSandboxError));
  EXPECT_FALSE(sandboxes->last->destroyed);
  EXPECT_EQ(hookRuns, 1);  // the other steps still ran
  // A clean-up is spent even when it reported an error: the second call returns empty, runs no
  // hook again and does not retry the destruction.
  EXPECT_TRUE(w->cleanup().Empty());
  EXPECT_EQ(hookRuns, 1);

  // destroySandbox alone: a status that cannot be read, then a stopped container.
  sandboxes->last->status = Result<sandbox::ContainerStatus>(std::unexpected(Error("state.json: no such file")));
  // The error from reading the status comes back unchanged, and the container is left alone since
  // its state is unknown.
  EXPECT_EQ(w->destroySandbox().error().Message(), "state.json: no such file");
  sandboxes->last->status = sandbox::ContainerStatus::Stopped;
  EXPECT_TRUE(w->destroySandbox());
  EXPECT_TRUE(sandboxes->last->destroyed);
}

TEST_F(ContainerTest, StartWithoutProcessFails) {
  // Built directly, without the factory, so no process was ever assigned. The start must fail on
  // that before it touches the empty callback.
  lumoContainer w("t", 0, reaper);
  EXPECT_EQ(w.start({}).error().Message(), "Container Init process not defined.");
}

TEST_F(ContainerTest, MountAllBlockDevicesBindsOnlyBlockDeviceMounts) {
  const fg::testing::TempDir tmpDir("fg-blk", kReachable);
  const std::string tmp = tmpDir.path();
  const std::string root = tmp + "/root";
  const std::string data = tmp + "/data", boot = tmp + "/boot", proc = tmp + "/proc", nodev = tmp + "/nodev";
  for (const auto& d : {root, data, boot, proc, nodev}) makeDir(d);
  writeFile(data + "/file", "data");

  // The mount point is given twice, once on the entry and once in its Info, and the two must agree
  // as they would for a mount read from the system.
  auto entry = [](const std::string& mp, int major, int minor, uint64_t flag) {
    sandbox::MountEntry e;
    e.mountPoint = mp;
    e.flag = flag;
    e.Info.Major = major;
    e.Info.Minor = minor;
    e.Info.Mountpoint = mp;
    return e;
  };
  // Each entry stands for one rule. Only the data mount, 7:3, should be bound; "/" and "/boot" are
  // left out by their paths, the proc entry by its major number 0, and the last because 7:99 has
  // no device entry.
  sandbox::Mounts mounts;
  mounts.Entries["/"] = entry("/", 7, 1, 0);
  mounts.Entries["/boot"] = entry("/boot", 7, 2, 0);
  mounts.Entries[data] = entry(data, 7, 3, 2 /* nosuid */);
  mounts.Entries[proc] = entry(proc, 0, 4, 0);
  mounts.Entries[nodev] = entry(nodev, 7, 99, 0);  // no /dev/block entry

  auto seen = std::make_shared<Seen>();
  auto result = runInsideNewMountNamespace(mountTasks, [&, seen]() -> Status {
    // The device entries exist only in this private namespace.
    if (auto st = sandbox::doMount("tmpfs", "/dev", "tmpfs", 0, ""); !st) return st;
    fs::create_directories("/dev/block");
    // "0:4" gets an entry as well, so that mount can be refused only for its major number. 7:99 is
    // left out on purpose. Empty files are enough for a test of presence.
    for (const char* dev : {"7:1", "7:2", "7:3", "0:4"}) std::ofstream(std::string("/dev/block/") + dev) << "";
    if (auto st = MountAllBlockDevices(root, mounts); !st) return st;
    seen->check(ReadFile(root + data + "/file") == "data", "the block device mount is not bound");
    // Creating a file is the direct test of a read-only mount. EROFS is required by name, since a
    // refusal over permissions would also give a negative descriptor without proving anything.
    const int fd = ::open((root + data + "/new").c_str(), O_CREAT | O_WRONLY, 0600);
    seen->check(fd < 0 && errno == EROFS, "the bound mount is writable");
    if (fd >= 0) ::close(fd);
    seen->check(!fs::exists(root + "/bin"), "\"/\" was bound");
    seen->check(!fs::exists(root + "/boot"), "\"/boot\" was bound");
    seen->check(!fs::exists(root + proc), "a mount of major 0 was bound");
    seen->check(!fs::exists(root + nodev), "a mount without a /dev/block entry was bound");
    return Ok();
  });
  // Waits for the work to finish, which makes it right to read "seen" below. An empty result means
  // success.
  auto err = result->Recv();
  EXPECT_FALSE(err) << ErrorText(err);
  EXPECT_EQ(seen->errors, "");
  // Run from the test's own thread, this shows that the binding stayed in the private namespace.
  EXPECT_FALSE(hostHasMountUnder(root));
  EXPECT_FALSE(fs::exists("/dev/block/7:3"));
}

TEST_F(ContainerTest, PrivateNamespaceRunReportsTheOperationsError) {
  auto result = runInsideNewMountNamespace(mountTasks, []() -> Status { return Fail("mount failed"); });
  auto err = result->Recv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "mount failed");
  EXPECT_FALSE(result->Recv());  // closed after the one result

  // The namespace is the thread's own: the caller's stays as it was.
  auto before = sandbox::GetCurrentMountNsName();
  std::string inside;
  // Capturing "inside" by reference is sound because the Recv below returns only after the work
  // has ended.
  result = runInsideNewMountNamespace(mountTasks, [&]() -> Status {
    inside = sandbox::GetCurrentMountNsName().value_or("");
    return Ok();
  });
  EXPECT_FALSE(result->Recv());
  ASSERT_TRUE(before);
  // Both names are compared: the work ran in another namespace, and afterwards the caller is still
  // in the one it began in.
  EXPECT_NE(inside, *before);
  EXPECT_EQ(sandbox::GetCurrentMountNsName().value_or(""), *before);
}

TEST_F(ContainerTest, PrivateNamespaceWorkThatThrowsReportsAnErrorAndReturns) {
  // As a writer that throws on a text it cannot encode: the daemon must not end, and the caller
  // must get its one result.
  const auto before = sandbox::GetCurrentMountNsName();
  std::string inside;
  auto result = runInsideNewMountNamespace(mountTasks, [&]() -> Status {
    inside = sandbox::GetCurrentMountNsName().value_or("");
    throw std::runtime_error("invalid UTF-8 byte at index 3: 0xFF");
  });
  std::optional<Error> err;
  // If the exception were lost on its thread, Recv would wait for ever. The bound turns that into
  // a failed test instead of a hanging one.
  fg::testing::FinishesWithin([&] { err = result->Recv(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "the work in a private mount namespace ended by an exception: invalid UTF-8 byte at index 3: 0xFF");
  EXPECT_FALSE(result->Recv());
  ASSERT_TRUE(before);
  EXPECT_NE(inside, *before);
  EXPECT_EQ(sandbox::GetCurrentMountNsName().value_or(""), *before);
}

TEST_F(ContainerTest, AStartStuckInItsMountSetUpFailsAtItsTimeLimitAndBlocksNobody) {
  install();
  // The child is there so that a wrongly continued start would show: Run would set "ran" and
  // spawning would set "spawned", and both are checked at the end.
  sandboxes->prepare = [](FakeContainer& c) { c.child = shell("exec sleep 1000"); };
  auto m = members();
  m.startTimeout = 300ms;
  lumoContainerFactory f(std::move(m));
  auto w = make(f, function());
  ASSERT_TRUE(w);
  // A mount that does not return until the test lets it.
  std::promise<void> release;
  // A shared future can be copied into the replaced mount step, so the thread left behind keeps
  // its own handle on it. "entered" is captured by reference, so this test must not end before
  // that thread does.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  w->initializeMountSetup = [released, &entered]() -> Status {
    entered = true;
    released.wait();
    return Ok();
  };
  // Taken once the factory and reaper exist and before the start adds threads, so a return to this
  // count means the starting thread and the abandoned one are both gone.
  const auto threadsBefore = fg::testing::ThreadCount();
  DefaultWorkerProxy proxy(w, function(), "worker-1", WorkerState::Starting);
  std::atomic<bool> done{false};
  Result<int> started = -1;
  bool spawned = false;
  // The start blocks its caller, so it gets a thread of its own and leaves the test free to look
  // at the proxy in the meantime.
  std::thread starter([&] {
    started = proxy.start([&](int) { spawned = true; });
    done = true;
  });
  // Makes sure the start is really stuck in the mount step before the listing is asked.
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));

  // The health listing answers while the start hangs.
  fg::testing::FinishesWithin([&] {
    // The listing must not wait for anything the hanging start holds. With no process yet, it
    // reports -1 as the pid.
    const auto json = proxy.ToJSON();
    EXPECT_EQ(json.WorkerState, "Starting");
    EXPECT_EQ(json.ProcessId, -1);
  });
  EXPECT_FALSE(done);

  // The start gives up at its time limit; what waits for it (a release, the canary's time-out)
  // goes on from there.
  fg::testing::FinishesWithin([&] { starter.join(); }, 30s);
  // Safe to read without a lock because the starter thread, which wrote it, has been joined.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "process start failed: the container did not start within 300ms");
  // The mount step is still blocked at this point, so the clean-up must not wait for it either.
  fg::testing::FinishesWithin([&] { (void)proxy.cleanup(); });

  // Once the mount returns, the abandoned thread ends without running the container.
  release.set_value();
  EXPECT_TRUE(WaitUntil([&] { return fg::testing::ThreadCount() <= threadsBefore; }));
  EXPECT_FALSE(sandboxes->last->ran);
  EXPECT_FALSE(spawned);
}

// ---------------------------------------------------------------------------------------------
// The factory's set-up and tear-down

class RecordingOverlays final : public OverlayManager {
 public:
  // Holds a reference to the test's list, which has to outlive this object. The DNS recorder
  // shares the same list, so the order across both can be compared.
  RecordingOverlays(std::vector<std::string>& calls, std::optional<Error> err) : calls_(calls), err_(std::move(err)) {}
  Status SetUp() override {
    // Recorded before the outcome is decided, so a step that fails still appears in the list.
    calls_.push_back("overlay SetUp");
    return err_ ? Status(Fail(*err_)) : Ok();
  }
  void TearDown() override { calls_.push_back("overlay TearDown"); }

 private:
  std::vector<std::string>& calls_;
  std::optional<Error> err_;
};

class RecordingDns final : public dns::IPlatDnsResolution {
 public:
  RecordingDns(std::vector<std::string>& calls, std::map<std::string, Error> errs)
      : calls_(calls), errs_(std::move(errs)) {}
  Status InitializeDnsResolv() override { return step("InitializeDnsResolv"); }
  Status StartDnsResolv() override { return step("StartDnsResolv"); }
  void StopDnsResolv() override { calls_.push_back("StopDnsResolv"); }

 private:
  // A step succeeds unless the map holds an error under its name, so an empty map means everything
  // works.
  Status step(const std::string& name) {
    calls_.push_back(name);
    if (auto it = errs_.find(name); it != errs_.end()) return Fail(it->second);
    return Ok();
  }
  std::vector<std::string>& calls_;
  std::map<std::string, Error> errs_;
};

TEST_F(ContainerTest, SetUpStepsInOrderAndStopsAtTheFirstFailure) {
  const std::vector<std::string> all = {"overlay SetUp", "validate", "InitializeDnsResolv", "StartDnsResolv",
                                        "canary"};
  // Runs one round more than there are steps: in the last, failAt is 5, no step matches it, and
  // the whole set-up must succeed.
  for (std::size_t failAt = 0; failAt <= all.size(); ++failAt) {
    SCOPED_TRACE(failAt);
    std::vector<std::string> calls;
    const auto errFor = [&](std::size_t i) -> std::optional<Error> {
      if (i != failAt) return std::nullopt;
      return Error(all[i] + " failed");
    };
    auto m = members();
    m.overlayMgr = std::make_shared<RecordingOverlays>(calls, errFor(0));
    m.cgroupValidator = [&]() -> Status {
      calls.push_back("validate");
      if (auto e = errFor(1)) return Fail(*e);
      return Ok();
    };
    std::map<std::string, Error> dnsErrs;
    if (auto e = errFor(2)) dnsErrs.emplace("InitializeDnsResolv", *e);
    if (auto e = errFor(3)) dnsErrs.emplace("StartDnsResolv", *e);
    m.platformDnsResolvImpl = std::make_shared<RecordingDns>(calls, dnsErrs);
    // An unusual value, so that finding it in the canary's arguments shows it was passed on and
    // not replaced by a default.
    m.canaryTimeout = 1234ms;
    m.canary = [&](WorkerProcessFactory&, uint32_t uid, uint32_t gid, std::chrono::milliseconds timeout) -> Status {
      calls.push_back("canary");
      EXPECT_EQ(uid, kNobody);
      EXPECT_EQ(gid, kNobody);
      EXPECT_EQ(timeout, 1234ms);
      if (auto e = errFor(4)) return Fail(*e);
      return Ok();
    };
    lumoContainerFactory f(std::move(m));
    auto st = f.SetUp();
    if (failAt < all.size()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), all[failAt] + " failed");
      // The failing step is included and nothing after it. With failAt 2 the list is "overlay
      // SetUp", "validate", "InitializeDnsResolv", and the error is "InitializeDnsResolv failed".
      EXPECT_EQ(calls, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(failAt) + 1));
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(calls, all);
    }
    // Cleared so that only the tear-down's own calls are compared. The tear-down does the same two
    // steps in every round, DNS before the overlays, even when the set-up failed before reaching
    // DNS.
    calls.clear();
    f.TearDown();
    EXPECT_EQ(calls, (std::vector<std::string>{"StopDnsResolv", "overlay TearDown"}));
  }
}

TEST(ContainerFactoryDefault, TheContainerFactoryIsBuiltIn) {
  using Maker = Result<std::shared_ptr<WorkerProcessFactory>> (*)(const ContainerFactoryParams&);
  const WorkerProcessFactoryDeps deps;  // the target lives in it, so it must outlive the look
  // target gives null unless the stored callable has exactly this type, so the test works only
  // while the default is a plain function pointer and not a lambda around one.
  const Maker* maker = deps.containerFactory.target<Maker>();
  ASSERT_NE(maker, nullptr);
  EXPECT_EQ(*maker, &newLumoContainerFactory);
}

// ---------------------------------------------------------------------------------------------
// With the real runtime layer

bool realSandboxAvailable(std::string* why) {
  // Only asks whether a factory can be made. The temporary directory is gone once the inner lambda
  // returns, so the factory itself must not be used. The reason is written only on failure.
  auto f = [] {
    const fg::testing::TempDir dir("fg-sandbox-probe", kReachable);
    return sandbox::NewFactory(sandbox::FactoryOptions{dir.path(), {"/proc/self/exe", std::string(kContainerInitArg)}});
  }();
  if (!f) *why = f.error().Message();
  return f.has_value();
}

class RealContainerTest : public ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    std::string why;
    // The skip returns from SetUp at once, so no installation is mounted, and the test body does
    // not run.
    if (!realSandboxAvailable(&why)) GTEST_SKIP() << "the container runtime layer is not available: " << why;
#if defined(__SANITIZE_ADDRESS__)
    // The container's init is this program; instrumented, it outgrows the canary's and the
    // functions' memory limits while it loads, and the kernel ends it.
    GTEST_SKIP() << "an instrumented init does not fit a function's memory limit";
#endif
    install();
    // The user function's own code directory.
    makeDir(registry::LumoArtifactPathByParentDir(layout().UserLumosDir(), function().FunctionZrn));
  }

  // Goes through the same function the daemon's default uses, so the runtime layer is real.
  // Returns null after recording a failure, so callers check it first.
  std::shared_ptr<WorkerProcessFactory> realFactory() {
    ContainerFactoryParams p;
    p.group = std::make_shared<group::model::GroupConfig>();
    p.dirs = inst_->lib();
    p.region = plaintest::kRegion;
    p.reaper = reaper;
    p.canaryInitTimeout = 30s;
    p.defaultUid = kNobody;
    p.defaultGid = kNobody;
    // The installation already holds the overlay tmpfs mounts.
    p.overlayManager = std::make_shared<overlayManager>();
    p.process = process();
    auto f = newLumoContainerFactory(p);
    EXPECT_TRUE(f) << (f ? "" : f.error().Message());
    return f ? *f : nullptr;
  }
};

TEST_F(RealContainerTest, CanaryPassesOnThisHost) {
  const std::string sysparts = std::string(FG_BIN_DIR) + "/Sysparts";
  if (::access(sysparts.c_str(), X_OK) != 0) GTEST_SKIP() << "the Sysparts program is not built";
  // The canary's code directory holds the system-components program at the container path
  // its configuration names.
  const std::string code = registry::LumoArtifactPathByParentDir(inst_->coreDir() + "/lumo", kCanaryZrn);
  makeDir(code);
  fs::copy_file(sysparts, code + "/sysparts");

  // As the worker process factory's set-up leaves them: the state directories belong to the
  // default user, whom the container's root maps to.
  ASSERT_TRUE(setupSystemStateDirectories(layout(), kNobody, kNobody));

  auto f = realFactory();
  ASSERT_TRUE(f);
  auto st = f->SetUp();
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  f->TearDown();
}

// Real containers whose init stops where it would make its mounts, as behind a mount that never
// returns.
class StallingSandboxFactory final : public sandbox::Factory {
 public:
  explicit StallingSandboxFactory(std::shared_ptr<sandbox::Factory> real) : real_(std::move(real)) {}
  Result<std::shared_ptr<sandbox::Container>> Create(const std::string& id,
                                                     const sandbox::ContainerRuntimeConfig& c) override {
    // The configuration comes in as const, so a copy carries the changed flag; all else reaches
    // the real factory as the worker set it.
    sandbox::ContainerRuntimeConfig stalled = c;
    stalled.StallInitForTests = true;
    auto made = real_->Create(id, stalled);
    // Only ids of containers that were really made are kept. The canary's id is not chosen by the
    // test, so this is how the test learns it.
    if (made) ids.push_back(id);
    return made;
  }
  std::vector<std::string> ids;

 private:
  std::shared_ptr<sandbox::Factory> real_;
};

TEST_F(RealContainerTest, AnInitThatHangsFailsTheStartInTimeAndIsKilled) {
  // The init command re-executes this test program, and the check at the top of the program then
  // makes it the container's init.
  auto real = sandbox::NewFactory({layout().ContainerStateDir(), {"/proc/self/exe", std::string(kContainerInitArg)}});
  ASSERT_TRUE(real) << real.error().Message();
  auto stalling = std::make_shared<StallingSandboxFactory>(*real);
  auto m = members();
  m.sandboxFactory = stalling;
  m.startTimeout = 500ms;
  lumoContainerFactory f(std::move(m));
  // Its cgroups are named after it: no other run of this test may use the same id at once.
  const std::string id = "stalled-" + std::to_string(::getpid());
  auto w = make(f, function(), id);
  ASSERT_TRUE(w);
  int spawnedPid = -1;
  Result<int> pid = -1;
  // The outer bound is far above the 500ms limit of the start, so it trips only if the start
  // ignores its own limit.
  fg::testing::FinishesWithin([&] { pid = w->start([&](int p) { spawnedPid = p; }); }, 30s);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().Message(),
            "process start failed: failed to run container sandbox: container init did not finish its set-up in "
            "time; it was killed");
  // The callback has run, so the process existed before its init stalled. The failed start
  // therefore had something to kill, and the next check shows that it did.
  ASSERT_GT(spawnedPid, 1);
  EXPECT_TRUE(WaitUntil([&] { return processGone(spawnedPid); }));
  // Its container went with it: state and cgroups.
  EXPECT_FALSE(fs::exists(layout().ContainerStateDir() + "/" + id));
}

TEST_F(RealContainerTest, ACanaryWhoseInitHangsFailsTheSetUpWithinItsTimeLimits) {
  ASSERT_TRUE(setupSystemStateDirectories(layout(), kNobody, kNobody));
  auto real = sandbox::NewFactory({layout().ContainerStateDir(), {"/proc/self/exe", std::string(kContainerInitArg)}});
  ASSERT_TRUE(real) << real.error().Message();
  auto stalling = std::make_shared<StallingSandboxFactory>(*real);
  auto m = members();
  m.sandboxFactory = stalling;
  // The start's limit is longer than the canary's, so the canary's time-out is the one reported,
  // as the expected message with 200ms shows.
  m.startTimeout = 500ms;
  m.canaryTimeout = 200ms;
  lumoContainerFactory f(std::move(m));
  Status st = Ok();
  fg::testing::FinishesWithin([&] { st = f.SetUp(); }, 30s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith(canaryTimeoutMessage(200ms))) << st.error().Message();
  ASSERT_EQ(stalling->ids.size(), 1u);
  // Polled, because the container may still be on its way out when the set-up returns: the start
  // has its own, longer limit to run down first.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(layout().ContainerStateDir() + "/" + stalling->ids[0]); }));
  f.TearDown();
}

TEST_F(RealContainerTest, ContainerFunctionEndToEnd) {
  // Worker ids name cgroups, which the whole host shares: another run of this program must not
  // meet them.
  const std::string exitId = "e2e-exit-" + std::to_string(::getpid());
  const std::string destroyId = "e2e-destroy-" + std::to_string(::getpid());
  auto real = realFactory();
  ASSERT_TRUE(real);

  // The installation is masked inside: its root shows as a character device.
  auto c = function();
  const std::string root = commons::CleanPath(layout().FerngateRootDir());
  // The two exit codes keep the causes apart: 10 means that the root is not a character device
  // inside, and 3 that the mask was there and the script reached its end.
  c.Args = {"/bin/sh", "-c", "[ -c " + root + " ] || exit 10; exit 3"};
  auto p = real->newWorkerProcess(c, "token", exitId);
  ASSERT_TRUE(p) << p.error().Message();
  std::shared_ptr<process::ExitChan> callerQueue;
  auto pid = (*p)->start([&](int pid) { callerQueue = reaper->waitChannel(pid); });
  ASSERT_TRUE(pid) << pid.error().Message();
  auto [state, err] = (*p)->wait();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->String(), "exit status 3");
  EXPECT_FALSE(err) << ErrorText(err);
  EXPECT_FALSE(fs::exists(layout().ContainerOverlayPrivateDir(exitId)));

  // A function that ignores SIGTERM is killed after its destruction time-out.
  c.Args = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"};
  c.LifeCycle.DestructionTimeout = 300;
  // The same factory makes the second worker. It needs another id, since the id names the
  // container's cgroups and its private directory.
  p = real->newWorkerProcess(c, "token", destroyId);
  ASSERT_TRUE(p) << p.error().Message();
  pid = (*p)->start([&](int pid) { callerQueue = reaper->waitChannel(pid); });
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_TRUE((*p)->destroy());
  auto ended = callerQueue->RecvFor(10s);
  ASSERT_TRUE(ended);
  // Either ending is accepted. Unlike the test with the fake container, nothing here waits for the
  // script to set its trap, so an early SIGTERM may end the shell before it ignores the signal.
  EXPECT_TRUE(ended->String() == "signal: killed" || ended->String() == "signal: terminated") << ended->String();
  EXPECT_FALSE(fs::exists(layout().ContainerOverlayPrivateDir(destroyId)));
}

}  // namespace
}  // namespace fg::worker
