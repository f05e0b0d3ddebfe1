// Runs the built daemon program and checks its statuses and outputs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "group/system/system_lumos.h"
#include "process/run.h"
#include "support/child_program.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kDaemon = std::string(FG_BIN_DIR) + "/daemon";

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the program to its end with both outputs captured; killed after a generous bound. With
// stopWhenStarted the daemon is told this process is its launcher, and once it signals a good
// start (SIGUSR1) it gets SIGTERM, after whileStarted has looked at it; a failed start (SIGUSR2)
// fails the test.
Outcome run(std::vector<std::string> args, bool stopWhenStarted = false,
            const std::function<void(pid_t)>& whileStarted = nullptr) {
  Outcome r;
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigaddset(&usr1, SIGUSR2);
  if (stopWhenStarted) {
    args.insert(args.begin(), "-ferngatedPid=" + std::to_string(getpid()));
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
  }
  std::vector<std::string> argv = {kDaemon};
  argv.insert(argv.end(), args.begin(), args.end());
  fg::testing::ChildOptions options;
  options.mergeErr = false;
  std::optional<fg::testing::ChildProgram> daemon;
  try {
    daemon.emplace(argv, options);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  if (stopWhenStarted && daemon) {
    const timespec bound{30, 0};
    const int sig = sigtimedwait(&usr1, nullptr, &bound);
    if (sig == SIGUSR2) ADD_FAILURE() << "daemon signalled a failed start";
    else if (sig != SIGUSR1) ADD_FAILURE() << "daemon did not signal its start";
    else if (whileStarted) whileStarted(daemon->Pid());
    daemon->Signal(SIGTERM);
  }
  if (stopWhenStarted) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!daemon) return r;

  if (!daemon->Wait(std::chrono::seconds(30)) || !daemon->WaitForOutputEnd(std::chrono::seconds(5))) {
    ADD_FAILURE() << "daemon did not end in time";
    daemon->Kill();
  }
  r.out = daemon->Output();
  r.err = daemon->Stderr();
  if (const auto ws = daemon->WaitStatus(); ws && WIFEXITED(*ws)) r.status = WEXITSTATUS(*ws);
  return r;
}

// A system function's flag is on by default only where this build holds its component.
std::string onByDefault(std::string_view runAs) {
  return fg::group::system::ComponentBuilt(runAs) ? " (default true)" : "";
}

const std::string kFlagList =
    "  -cloudSpooler\n"
    "    \tenable cloud spooler" + onByDefault("cloudSpooler") + "\n"
    "  -connectionManager\n"
    "    \tenable connection manager" + onByDefault("connectionManager") + "\n"
    "  -core-dir string\n"
    "    \tabsolute path of ferngate core package directory, which contains ferngate system "
    "components such as binary, runtime, etc.\n"
    "  -credbroker\n"
    "    \tenable credbroker" + onByDefault("credbroker") + "\n"
    "  -deviceCertificateManager\n"
    "    \tenable device certificate manager" + onByDefault("deviceCertificateManager") + "\n"
    "  -ferngatedPid int\n"
    "    \tupon a successful post-start check, Daemon will send SIGUSR1 to the process id specified\n"
    "  -port int\n"
    "    \tport number of the ferngate daemon (overridden by optional value in config) (default 8000)\n"
    "  -secretManager\n"
    "    \tenable secret manager" + onByDefault("secretManager") + "\n"
    "  -shadow\n"
    "    \tenable shadow service" + onByDefault("shadow") + "\n"
    "  -shadowSync\n"
    "    \tenable shadow sync" + onByDefault("shadowSync") + "\n"
    "  -version\n"
    "    \tFGC Version\n";

const std::string kUsage = "Usage: " + kDaemon + " [flags]\n" + kFlagList;

// The block names the machine the daemon runs on and the architecture it was built for.
std::string versionBlock(const std::string& build) {
  struct utsname u {};
  EXPECT_EQ(::uname(&u), 0);
#if defined(__x86_64__)
  const std::string arch = "amd64";
#elif defined(__aarch64__)
  const std::string arch = "arm64";
#elif defined(__arm__)
  const std::string arch = "arm";
#else
  const std::string arch = "unknown";
#endif
  return "FGC version: 1.11.6-RC2\nTarget: linux-" + std::string(u.machine) + "\nArchitecture: " + arch +
         "\nOS: linux\nBuild: " + build + "\n";
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = root_ / "core";
    fs::create_directory(core_);
  }
  const fg::testing::TempDir dir_{"fg-daemon"};
  const fs::path root_ = dir_.path();
  fs::path core_;
};

TEST_F(DaemonTest, HelpPrintsTheFlagListAndExits0) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    Outcome r = run({"-port=1", arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.err, kUsage) << arg;
    EXPECT_EQ(r.out, "") << arg;
  }
}

TEST_F(DaemonTest, BadCommandLinesExit2WithTheErrorAndUsage) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nope"}, "unknown flag: -nope"},
      {{"-port=abc"}, "bad value \"abc\" for flag -port: not a whole number"},
      {{"-port=4294967296"}, "bad value \"4294967296\" for flag -port: out of range"},
      {{"-core-dir"}, "flag -core-dir needs a value"},
      {{"-secretManager=no"}, "bad value \"no\" for flag -secretManager: not true or false"},
  };
  for (const auto& [args, line] : cases) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.err, line + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DaemonTest, VersionPrintsTheBlockAndExits0WithoutAnyConfig) {
  Outcome plain = run({"-version"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, versionBlock(""));
  EXPECT_EQ(plain.err, "");

  // The launcher's form, with a build file behind a linked core directory.
  std::ofstream(core_ / ".build") << "b42\n\n";
  fs::create_symlink(core_, root_ / "link");
  Outcome linked = run({"--version", "--core-dir", (root_ / "link").string()});
  EXPECT_EQ(linked.status, 0);
  EXPECT_EQ(linked.out, versionBlock("b42"));
  EXPECT_EQ(linked.err, "");

  Outcome missing = run({"-version", "-core-dir", (root_ / "missing").string()});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, versionBlock(""));
}

TEST_F(DaemonTest, StartUpFailuresExit1WithTheirLine) {
  Outcome noDir = run({});
  EXPECT_EQ(noDir.status, 1);
  EXPECT_EQ(noDir.err, "Core Package Directory not set. Use -core-dir option\n");

  Outcome emptyDir = run({"-core-dir="});
  EXPECT_EQ(emptyDir.status, 1);
  EXPECT_EQ(emptyDir.err, "Core Package Directory not set. Use -core-dir option\n");

  Outcome badDir = run({"-core-dir", (root_ / "missing").string()});
  EXPECT_EQ(badDir.status, 1);
  EXPECT_THAT(badDir.err, StartsWith("Failed to resolve link for -core-dir: "));
  EXPECT_THAT(badDir.err, HasSubstr("No such file or directory"));

  // A good core dir without a configuration file stops at the configuration.
  fs::create_symlink(core_, root_ / "link");
  Outcome linked = run({"-core-dir", (root_ / "link").string(), "-shadow=false"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_THAT(linked.err, StartsWith("runtime configuration error: "));
}

// An installed core: <root>/config/config.json, <root>/certs, the core package directory at
// <root>/fgc/packages/1.11.6 and a write directory of its own.
class InstalledDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    core_ = root_ / "fgc" / "packages" / "1.11.6";
    write_ = root_ / "write";
    fs::create_directories(core_);
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "certs");
    // The registry identifies the core by its certificate, so it must be a real one.
    const std::string certs = (root_ / "certs").string();
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=core -days 1 -keyout " + certs +
                           "/core.key -out " + certs + "/core.crt 2>/dev/null && cp " + certs + "/core.crt " + certs +
                           "/root.ca.pem")
                              .c_str()),
              0);
    std::ofstream(root_ / "config" / "config.json")
        << R"({"coreThing":{"caPath":"root.ca.pem","certPath":"core.crt","keyPath":"core.key",)"
        << R"("thingZrn":"zrn:zanth:ivrel:aa-east-1:150987654321:thing/core-1",)"
        << R"("ivrelHost":"a1b2c3.ivrel.aa-east-1.zanthcloud.com","fgHost":"fg.aa-east-1.zanthcloud.com",)"
        // Never the default port, which another run may hold.
        << R"("fgDaemonPort":)" << fg::testing::FreePort() << "},"
        << R"("runtime":{"cgroup":{"useSystemd":"no"},"onSystemComponentsFailure":"exit"},)"
        // Deployments download below the test's own folder, never the default below /tmp.
        << R"("system":{"tmpDirectory":")" << (write_ / "deployment-tmp").string() << R"("},)"
        << R"("writeDirectory":")" << write_.string() << R"("})";
  }
  fs::path groupFile() const { return write_ / "deployment" / "group" / "group.json"; }
  void writeGroup(const std::string& text) const {
    fs::create_directories(groupFile().parent_path());
    std::ofstream(groupFile()) << text;
  }
  std::string runtimeLog() const {
    std::ifstream in(write_ / "var" / "log" / "system" / "runtime.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path write_;
};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A group file that cannot be loaded: start-up falls back to the fallback group, and that is the
// group that starts. Under the exit policy the daemon must neither signal a failed start nor end.
TEST_F(InstalledDaemonTest, AGroupFileThatFailsToLoadStartsTheFallbackGroup) {
  for (const std::string bad : {"{not json", "", R"({"Cores": [{"ThingZrn": "x"}], "GroupDefinitions": 7})"}) {
    SCOPED_TRACE(bad);
    fs::remove_all(write_ / "var" / "log");
    writeGroup(bad);
    Outcome r = run({"-core-dir", core_.string()}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = runtimeLog();
    EXPECT_EQ(count(log, "Falling back to default group configuration due to failure parsing existing group "
                         "configuration."),
              1u)
        << log;
    EXPECT_LT(log.find("Falling back to default group configuration"), log.find("Ferngate Version: ")) << log;
    EXPECT_EQ(log.find("runtime failed to start"), std::string::npos) << log;
    EXPECT_NE(log.find("Daemon received signal: terminated."), std::string::npos) << log;
  }
}

// A group without a core keeps its functions as the file gave them, so one may have no user or
// group. The group loads, nothing of it runs, and the function is reported, not the daemon ended.
TEST_F(InstalledDaemonTest, AGroupWithoutACoreMayHoldAFunctionWithoutRunAs) {
  writeGroup(R"({"GroupDefinitions": {"Lumos": {"Content": [
      {"FunctionZrn": "zrn:zanth:lumo:aa-east-1:150987654321:function:Hello:1",
       "ArtifactZrn": "zrn:zanth:ferngate:aa-east-1:150987654321:/ferngate/groups/g1/deployments/d1/artifacts/lumo/a1",
       "DeploymentConfiguration": {"Priority": 1, "Pinned": true, "Runtime": "python3.8", "Handler": "main.handler",
                                   "Timeout": 3, "MemorySize": 16384,
                                   "Environment": {"Execution": {"IsolationMode": "NoContainer"}}}}]}}})");
  Outcome r = run({"-core-dir", core_.string()}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = runtimeLog();
  EXPECT_EQ(log.find("Falling back to default group configuration"), std::string::npos) << log;
  EXPECT_NE(log.find("Function without a user or group to run as is not loaded.\t{\"functionZrn\": "
                     "\"zrn:zanth:lumo:aa-east-1:150987654321:function:Hello:1\"}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Daemon received signal: terminated."), std::string::npos) << log;
}

// The group's logging rules decide what reaches runtime.log: the fallback group's rule keeps
// DEBUG lines, a group without logging rules gets the INFO rule, and no rule at all keeps nothing.
// The log directories are made by the rotating file alone: 0700 with the set-group-id bit.
TEST_F(InstalledDaemonTest, TheGroupsLoggingRulesDecideWhatRuntimeLogKeeps) {
  struct Case {
    std::string name, group;
    bool info, debug;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"fallback group", "", true, false},
      {"no logging section", "{}", true, false},
      {"WARN and up", R"({"GroupDefinitions": {"Logging": {"Content": [
           {"Type": "FileSystem", "Component": "FerngateSystem", "Level": "WARN", "Space": 64},
           {"Type": "ZANTHSkylog", "Component": "FerngateSystem", "Level": "DEBUG"}]}}})",
       false, false},
      {"no rule", R"({"GroupDefinitions": {"Logging": {"Content": []}}})", false, false},
      // The fallback for a refused group keeps its local rule, at INFO.
      {"a refused group's DEBUG rule", R"({"GroupDefinitions": {"Logging": {"Content": [
           {"Type": "FileSystem", "Component": "FerngateSystem", "Level": "DEBUG", "Space": 64},
           {"Type": "Elsewhere", "Component": "FerngateSystem", "Level": "DEBUG"}]}}})",
       true, false, true},
  };
  const mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(write_ / "var" / "log");
    fs::remove(groupFile());
    if (!c.group.empty()) writeGroup(c.group);
    Outcome r = run({"-core-dir", core_.string()}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = runtimeLog();
    EXPECT_EQ(log.find("[INFO]-Ferngate Version: ") != std::string::npos, c.info) << log;
    EXPECT_EQ(log.find("[DEBUG]-") != std::string::npos, c.debug) << log;
    EXPECT_EQ(log.find("[ERROR]-Falling back to default group configuration") != std::string::npos, c.refused)
        << log;
    for (const fs::path& d : {write_ / "var" / "log", write_ / "var" / "log" / "system"}) {
      struct stat st {};
      ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_mode & 07777, 02700u) << d;
    }
  }
  ::umask(mask);
}

std::string procText(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Run from its in-memory copy, the daemon still shows as "daemon" (ps, top and ss read the
// process name) and its command line is the one it was started with.
TEST_F(InstalledDaemonTest, TheRunningDaemonShowsAsDaemon) {
  Outcome r = run({"-core-dir", core_.string()}, true, [&](pid_t pid) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(),
              "/memfd:fgc_cloned:/proc/self/exe (deleted)");
    EXPECT_EQ(procText(pid, "comm"), "daemon\n");
    std::string cmdline = procText(pid, "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline, kDaemon + " -ferngatedPid=" + std::to_string(getpid()) + " -core-dir " + core_.string() + " ");
    // No thread shows the in-memory copy's name: each carries the process's name, or that of
    // the task it runs (top -H and ps -L then say what each thread is for).
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      // A short-lived thread can end between the listing and the read.
      if (!std::getline(in, name) && !fs::exists(task.path())) continue;
      EXPECT_FALSE(name.empty()) << task.path();
      EXPECT_EQ(name.find("memfd"), std::string::npos) << task.path() << ": " << name;
      EXPECT_EQ(name.find("fgc_cloned"), std::string::npos) << task.path() << ": " << name;
    }
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// The daemon proper runs with its cloud module, loaded from a sealed memory file and not from
// any file on disk, and OpenSSL with it.
TEST_F(InstalledDaemonTest, TheRunningDaemonHasItsCloudModuleFromMemory) {
  Outcome r = run({"-core-dir", core_.string()}, true, [&](pid_t pid) {
    const std::string maps = procText(pid, "maps");
    EXPECT_THAT(maps, HasSubstr(" /memfd:fg_cloud_module (deleted)\n"));
    EXPECT_THAT(maps, HasSubstr("/libssl.so.3\n"));
    EXPECT_THAT(maps, ::testing::Not(HasSubstr("daemon-cloud.so")));
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(InstalledDaemonTest, DirectorySetUpGivesEveryPathItsModeTwiceInARow) {
  const fs::path wc = write_ / "packages" / "1.11.6";
  // Leftovers that every start clears, and a group file that must survive.
  fs::create_directories(wc / "dns" / "etc");
  std::ofstream(wc / "dns" / "etc" / "resolv.conf") << "nameserver 127.0.0.1\n";
  fs::create_directories(wc / "var" / "lumo" / "old");

  const std::vector<std::pair<fs::path, mode_t>> dirs = {
      {write_, 0755},
      {write_ / "packages", 0755},
      {wc, 0755},
      {wc / "dns", 0755},
      {wc / "var", 0755},
      {wc / "var" / "lumo", 0755},
      {wc / "var" / "worker", 0700},
      {wc / "var" / "worker" / "overlays", 0700},
      {write_ / "deployment", 0755},
      {write_ / "deployment" / "group", 0700},
      {write_ / "deployment" / "lumo", 0755},
      {write_ / "deployment" / "mlmodel", 0700},
      {write_ / "var", 0700},
      {write_ / "socket", 0755},
      {wc / "rootfs", 0700},
      {wc / "rootfs" / "merged", 0700},
  };
  const fs::path groupFile = write_ / "deployment" / "group" / "group.json";
  for (int round = 0; round < 2; round++) {
    // A fresh installation runs the fallback group: no function, a good start, a clean stop.
    Outcome r = run({"-core-dir", core_.string()}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& [p, mode] : dirs) {
      struct stat st {};
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
      EXPECT_EQ(st.st_mode & 07777, mode) << p;
      EXPECT_EQ(st.st_uid, geteuid()) << p;
      EXPECT_EQ(st.st_gid, getegid()) << p;
    }
    EXPECT_TRUE(fs::is_empty(wc / "dns"));
    EXPECT_TRUE(fs::is_empty(wc / "var" / "lumo"));
    struct stat gst {};
    ASSERT_EQ(lstat(groupFile.c_str(), &gst), 0);
    EXPECT_EQ(gst.st_mode & 07777, 0600u);
    std::ifstream in(groupFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (round == 0) {
      EXPECT_THAT(text, HasSubstr("\"test group version\""));
      // A group file that exists is never overwritten.
      std::ofstream(groupFile) << "{}";
    } else {
      EXPECT_EQ(text, "{}");
    }
  }
}

// The daemon to stop the moment it signals its start, from the signal handler itself, so that
// the SIGTERM follows the SIGUSR1 as closely as this process can make it.
std::atomic<pid_t> stopOnStart{0};
extern "C" void sendStopOnStart(int) {
  const pid_t pid = stopOnStart.load();
  if (pid > 0) ::kill(pid, SIGTERM);
}

// A SIGTERM that comes while the daemon is still starting, before or right as it tells its
// launcher of the start, is held until the daemon waits for it and then stops it in order: exit
// 0, never the default action. Each round stops one start at one of two moments: once the banner
// is in the runtime log (the handler is not in place yet), or straight from this process's
// SIGUSR1 handler.
TEST_F(InstalledDaemonTest, ASigtermDuringStartUpStopsTheDaemonInOrder) {
  struct sigaction onStart {}, old {};
  onStart.sa_handler = sendStopOnStart;
  sigemptyset(&onStart.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &onStart, &old), 0);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);

  for (int round = 0; round < 6; round++) {
    const bool atBanner = round % 2 == 0;
    SCOPED_TRACE(atBanner ? "stopped at the banner" : "stopped at the start signal");
    fs::remove_all(write_ / "var" / "log");
    // Held while the daemon and this object's readers start, so that only this thread takes the
    // start signal, and only once the daemon's pid is known.
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
    fg::testing::ChildOptions options;
    options.mergeErr = false;
    std::optional<fg::testing::ChildProgram> daemon;
    try {
      daemon.emplace(std::vector<std::string>{kDaemon, "-ferngatedPid=" + std::to_string(getpid()), "-core-dir",
                                              core_.string()},
                     options);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    if (daemon && !atBanner) stopOnStart = daemon->Pid();
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    if (!daemon) break;
    if (atBanner) {
      EXPECT_TRUE(fg::testing::WaitUntil([&] { return runtimeLog().find("Ferngate Version: ") != std::string::npos; },
                                         std::chrono::seconds(30)));
      ::kill(daemon->Pid(), SIGTERM);
    }

    const bool ended = daemon->Wait(std::chrono::seconds(30)).has_value();
    stopOnStart = 0;
    if (!ended || !daemon->WaitForOutputEnd(std::chrono::seconds(5))) {
      ADD_FAILURE() << "daemon did not end in time";
      daemon->Kill();
      break;
    }
    const auto ws = daemon->WaitStatus();
    ASSERT_TRUE(ws.has_value());
    EXPECT_TRUE(WIFEXITED(*ws) && WEXITSTATUS(*ws) == 0)
        << "wait status " << *ws << (WIFSIGNALED(*ws) ? " (ended by a signal)" : "") << "\n"
        << daemon->Stderr();
    const std::string log = runtimeLog();
    EXPECT_NE(log.find("Daemon received signal: terminated."), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down daemon."), std::string::npos) << log;
  }
  sigaction(SIGUSR1, &old, nullptr);
}

// Whether a signal sent to the process still waits to be taken by one of its threads.
bool signalPending(pid_t pid, int sig) {
  std::istringstream in(procText(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("ShdPnd:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;  // no status: the process is gone
}

// SIGHUP neither ends the daemon nor stops it: one that comes while the daemon is still starting
// is held until it waits for signals, and a later SIGTERM still stops it in order. A hang-up is
// logged as ignored, but a stream of them is not logged one line each: each of fifty more (each
// taken by the daemon before the next is sent) is held back within the interval.
TEST_F(InstalledDaemonTest, ASighupIsLoggedAndIgnoredAndAStreamOfThemIsLoggedOnce) {
  const std::string ignored = "Ignoring signal hangup: the daemon keeps running; SIGTERM or SIGINT stops it.";
  fg::testing::ChildOptions options;
  options.mergeErr = false;
  std::optional<fg::testing::ChildProgram> daemon;
  try {
    daemon.emplace(std::vector<std::string>{kDaemon, "-core-dir", core_.string()}, options);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  // At the banner the handler is not in place yet.
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return runtimeLog().find("Ferngate Version: ") != std::string::npos; },
                                     std::chrono::seconds(30)));
  ASSERT_EQ(::kill(daemon->Pid(), SIGHUP), 0);
  EXPECT_TRUE(fg::testing::WaitUntil([&] { return count(runtimeLog(), ignored) == 1; }, std::chrono::seconds(30)))
      << runtimeLog();
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(::kill(daemon->Pid(), SIGHUP), 0);
    ASSERT_TRUE(fg::testing::WaitUntil([&] { return !signalPending(daemon->Pid(), SIGHUP); }, std::chrono::seconds(30)));
  }
  const std::string stat = procText(daemon->Pid(), "stat");
  const auto state = stat.find(") ");
  ASSERT_NE(state, std::string::npos) << "the daemon ended on SIGHUP";
  EXPECT_NE(stat[state + 2], 'Z') << "the daemon ended on SIGHUP";

  // Every hang-up taken is handled before the SIGTERM that follows.
  ASSERT_EQ(::kill(daemon->Pid(), SIGTERM), 0);
  if (!daemon->Wait(std::chrono::seconds(30))) {
    daemon->Kill();
    FAIL() << "daemon did not end in time";
  }
  const auto ws = daemon->WaitStatus();
  ASSERT_TRUE(ws.has_value());
  EXPECT_TRUE(WIFEXITED(*ws) && WEXITSTATUS(*ws) == 0) << "wait status " << *ws << "\n" << daemon->Stderr();
  const std::string log = runtimeLog();
  EXPECT_NE(log.find("Daemon received signal: terminated."), std::string::npos) << log;
  // Once per interval: a second line only if this run outlasted one (and then with the count of
  // those held back), never one per signal.
  const size_t lines = count(log, ignored);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u) << log;
}

// The daemon runs from a sealed in-memory copy of itself. Its standard output is a pipe that is
// already full, so it blocks printing its version and can be looked at while it runs.
TEST_F(DaemonTest, RunsFromASealedCopyWithTheSamePid) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  const int cap = fcntl(p[1], F_GETPIPE_SZ);
  std::string fill(static_cast<size_t>(cap), 'x');
  ASSERT_EQ(write(p[1], fill.data(), fill.size()), cap);
  ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char* argv[] = {const_cast<char*>(kDaemon.c_str()), const_cast<char*>("-version"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, kDaemon.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);

  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::string target;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    target = fs::read_symlink(exe, ec).string();
    if (target.rfind("/memfd:", 0) == 0) break;
    usleep(10000);
  }
  EXPECT_EQ(target, "/memfd:fgc_cloned:/proc/self/exe (deleted)");
  // Same pid: the process we started is the one running the copy.
  EXPECT_EQ(kill(pid, 0), 0);
  int wfd = open(exe.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_LT(wfd, 0);
  if (wfd >= 0) close(wfd);
  EXPECT_NE(truncate(exe.c_str(), 0), 0);

  // Drain the pipe so the daemon finishes printing.
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  EXPECT_EQ(all.substr(static_cast<size_t>(cap)), versionBlock(""));
}

// The function inits are the daemon re-executed from its copy; until each becomes the function
// it shows by its role. Given a pipe where each reads first (the environment of a plain process,
// the instructions of a container init), each ends before becoming anything else, and its name
// is read from what is left of it before it is reaped.
TEST_F(DaemonTest, FunctionInitsShowByTheirRole) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int fd;  // where the init reads first
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"plain-init", {"plainProcessInit", "65534", "/bin/true"}, 7, {}},
      {"container-init", {"containerInit"}, 3, {"_FG_SANDBOX_SYNC_FD=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], c.fd);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(kDaemon.c_str())};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kDaemon.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    close(p[1]);

    // Ended, but not reaped yet.
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
      ended = info.si_pid == pid;
      if (!ended) usleep(10000);
    }
    EXPECT_TRUE(ended);
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    EXPECT_EQ(comm, c.name);

    if (!ended) kill(pid, SIGKILL);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) != 0) << ws;
  }
}

// The plain-process init mode as a program of its own: the function's environment comes on
// descriptor 7 and nowhere else, the init takes the function's user and becomes its program,
// with the signal mask the init was started with (empty), not the one the daemon's program holds
// from its first instruction.
TEST_F(DaemonTest, ThePlainInitBecomesTheProgramUnderItsUserWithTheHandedOverEnvironment) {
  const int env = static_cast<int>(::syscall(SYS_memfd_create, "env", MFD_CLOEXEC));
  ASSERT_GE(env, 0);
  static constexpr char kEntries[] = "MY_VAR=my value\0PATH=/usr/bin:/bin\0";
  ASSERT_EQ(::pwrite(env, kEntries, sizeof kEntries - 1, 0), static_cast<ssize_t>(sizeof kEntries - 1));
  fg::process::SpawnOptions o;
  o.Path = kDaemon;
  o.Args = {kDaemon, "plainProcessInit", "65534", "/bin/sh", "-c",
            "echo \"uid=$(id -u) var=$MY_VAR daemon's=$FROM_THE_DAEMON $(grep SigBlk /proc/$$/status)\""};
  // The daemon's own environment must not reach the program.
  o.Env = {"FROM_THE_DAEMON=1"};
  o.Files = {-1, -1, STDERR_FILENO, -1, -1, -1, -1, env};
  auto ran = fg::process::Run(o, {.Limit = std::chrono::seconds(60)});
  close(env);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  const int ws = ran->Status;
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_EQ(ran->Out, "uid=65534 var=my value daemon's= SigBlk:\t0000000000000000\n");
}

TEST_F(DaemonTest, FunctionInitsComeBeforeTheCoreDirCheck) {
  // Without a parent runtime to instruct it the container init fails at once.
  Outcome container = run({"-secretManager=false", "containerInit", "-notAFlagHere"});
  EXPECT_EQ(container.status, 1) << container.err;
  EXPECT_THAT(container.err, ::testing::Not(HasSubstr("Core Package Directory")));
  // The plain-process init takes over and judges its own arguments (it needs a uid and a program).
  Outcome plain = run({"-secretManager=false", "plainProcessInit", "-notAFlagHere"});
  EXPECT_EQ(plain.status, 2);
  EXPECT_TRUE(plain.err.starts_with("invalid command line provided to process init [")) << plain.err;
  EXPECT_TRUE(plain.err.ends_with(" plainProcessInit -notAFlagHere]\n")) << plain.err;
  // Only the exact word selects an init.
  Outcome other = run({"containerinit"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "Core Package Directory not set. Use -core-dir option\n");
}

}  // namespace
