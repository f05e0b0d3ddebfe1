// Plain-process workers with real processes: a function runs as nobody with its groups, its own
// session and controlling terminal, descriptors 0-6 and exactly its environment; a deployed
// LD_PRELOAD never runs as root; its lines reach their levels in the log file; SIGTERM, then
// SIGKILL, ends it.
#include "worker/plain_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "group/model/model.h"
#include "group/system/system_lumos.h"
#include "logging/file_appender.h"
#include "logging/log_writer.h"
#include "process/spawner.h"
#include "support/log_capture.h"
#include "worker/factory.h"
#include "worker/plain_process_fixture.h"

namespace fg::worker {
namespace {

using namespace std::chrono_literals;
using namespace plaintest;

constexpr uint32_t kExtraGroup = 4242;
const std::string kZrn = "zrn:zanth:lumo:eu-north-1:150987654321:function:probe:1";

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto nul = s.find('\0', start);
    if (nul == std::string::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// The value of a "Name:\t..." line of /proc/<pid>/status, split at white space.
std::vector<std::string> statusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + ":")) continue;
    std::istringstream words(line.substr(name.size() + 1));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  return {};
}

class PlainProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing a failed test started may outlive it.
    for (auto& p : started_) (void)p->destroy();
  }

  // A plain-process factory over the test's installation, its log files and no daemon proxies.
  std::shared_ptr<WorkerProcessFactory> makeFactory(Nearlog::AppenderMaker appenders,
                                                    std::string initProgram = "/proc/self/exe") {
    return NewPlainProcessFactory(PlainProcessFactoryDeps{
        .region = "eu-north-1",
        .group = std::make_shared<group::model::GroupConfig>(),
        .reaper = reaper,
        .dirs = inst.lib(),
        .process = WorkerProcessDeps{.appenderMaker = std::move(appenders),
                                     .daemonEnvLookup = [](const std::string&) -> std::optional<std::string> {
                                       return std::nullopt;
                                     },
                                     .daemonPort = plaintest::kDaemonPort},
        .initProgram = std::move(initProgram)});
  }

  registry::FunctionConfig function(std::vector<std::string> args) {
    registry::FunctionConfig c;
    c.FunctionZrn = kZrn;
    c.Priority = 1;  // a user function
    c.Executable = args.empty() ? "" : args.front();
    c.Args = std::move(args);
    c.Variables = {{"PATH", "/usr/bin:/bin"}, {"MY_VAR", "my value"}};
    c.LogGroupName = "probe";
    c.NearlogComponentType = "Lumo";
    c.WorkingDir = workDir;
    c.LifeCycle.DestructionTimeout = 300;
    c.Execution.IsolationMode = registry::kNoContainer;
    c.Execution.RunAs = registry::RunAs{kNobody, kNobody, {kExtraGroup, kNobody}};
    return c;
  }
  registry::FunctionConfig script(const std::string& text) { return function({"/bin/sh", "-c", text}); }

  // A started worker and the exit queue this test registered for it.
  struct Started {
    std::shared_ptr<WorkerProcess> proc;
    int pid = 0;
    std::shared_ptr<process::ExitChan> exit;
  };

  Started start(const registry::FunctionConfig& c, const std::string& workerId = "w-1") {
    Started s;
    auto made = factory->newWorkerProcess(c, "token-1", workerId);
    if (!made) {
      ADD_FAILURE() << "newWorkerProcess: " << made.error().Message();
      return s;
    }
    s.proc = *made;
    started_.push_back(s.proc);
    auto pid = s.proc->start([&](int p) { s.exit = reaper->waitChannel(p); });
    if (!pid) {
      ADD_FAILURE() << "start: " << pid.error().Message();
      return s;
    }
    s.pid = *pid;
    return s;
  }

  // Waits for the exit, then lets the worker collect its end and clean up (which drains the log
  // pipes into the log file).
  process::ProcessState finish(Started& s) {
    if (!s.exit) return {};
    auto state = s.exit->RecvFor(20s);
    EXPECT_TRUE(state) << "the function did not end";
    auto [own, err] = s.proc->wait();
    EXPECT_FALSE(err) << err->Message();
    return state.value_or(process::ProcessState{});
  }

  // The function's lines reach the file through the log writer: write out what it holds first.
  std::string logText() const {
    logging::FlushLogFiles();
    return ReadFile(logDir + "/probe.log");
  }
  bool logHas(const std::string& needle) const {
    return WaitUntil([&] { return logText().find(needle) != std::string::npos; });
  }

  Installation inst;
  std::string workDir = inst.openDir("work");
  std::string logDir = inst.openDir("logs");
  std::shared_ptr<process::Reaper> reaper = process::NewReaper({.tick = 5ms});
  Nearlog::AppenderMaker fileAppenders = [this](const group::model::GroupConfig&, const std::string& name,
                                                const std::string&) -> Result<std::shared_ptr<logging::LogAppender>> {
    auto a = logging::NewFileLogAppender(logDir + "/" + name + ".log");
    if (!a) return Fail(a.error());
    return std::shared_ptr<logging::LogAppender>(*a);
  };
  std::shared_ptr<WorkerProcessFactory> factory = makeFactory(fileAppenders);

 private:
  std::vector<std::shared_ptr<WorkerProcess>> started_;
};

// The descriptors of a process, by number, with what each refers to.
std::map<int, std::string> descriptorsOf(int pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
  }
  return fds;
}

TEST_F(PlainProcessTest, RealFunctionRunsAsNobodyInItsOwnSessionWithDescriptorsAndExactEnvironment) {
  // The function's program itself, looked at from outside while it runs.
  auto s = start(function({"sleep", "1000"}));
  ASSERT_GT(s.pid, 1);
  const std::string proc = "/proc/" + std::to_string(s.pid);
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    // The new image's arguments are in place only a moment after its executable is.
    return std::filesystem::read_symlink(proc + "/exe", ec) == std::filesystem::canonical("/usr/bin/sleep") &&
           !ReadFile(proc + "/cmdline").empty();
  })) << "the init never became the function's program";
  // Descriptors 0 to 6 and nothing else: the terminal, then six distinct pipes. (The dynamic
  // loader may hold a library open for a moment while the program starts.)
  std::map<int, std::string> fds;
  EXPECT_TRUE(WaitUntil([&] {
    fds = descriptorsOf(s.pid);
    return fds.size() == 7 && fds.rbegin()->first == 6;
  })) << ::testing::PrintToString(fds);
  EXPECT_TRUE(fds[0].starts_with("/dev/pts/")) << fds[0];
  std::set<std::string> pipes;
  for (int fd = 1; fd <= 6; ++fd) {
    EXPECT_TRUE(fds[fd].starts_with("pipe:[")) << fd << " " << fds[fd];
    pipes.insert(fds[fd]);
  }
  EXPECT_EQ(pipes.size(), 6u);

  // User, group and supplementary groups.
  const std::string status = ReadFile(proc + "/status");
  const std::vector<std::string> nobody4(4, std::to_string(kNobody));
  EXPECT_EQ(statusField(status, "Uid"), nobody4);
  EXPECT_EQ(statusField(status, "Gid"), nobody4);
  EXPECT_EQ(statusField(status, "Groups"), (std::vector<std::string>{"4242", "65534"}));
  EXPECT_EQ(statusField(status, "CapEff"), std::vector<std::string>{"0000000000000000"});

  // Its own session and process group, whose controlling terminal is its standard input.
  const std::string stat = ReadFile(proc + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, ttyNr = 0;
  fields >> state >> ppid >> pgrp >> session >> ttyNr;
  EXPECT_EQ(session, s.pid);
  EXPECT_EQ(pgrp, s.pid);
  struct stat tty {};
  ASSERT_EQ(::stat(fds[0].c_str(), &tty), 0);
  EXPECT_EQ(static_cast<dev_t>(ttyNr), tty.st_rdev);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd").string(), workDir);

  // Exactly the environment the worker made: nothing of the daemon's, nothing of the init's.
  const std::string resourceDir = inst.lib()->LumoWriteDir() + "/w-1";
  const std::vector<std::string> want = {
      "MY_VAR=my value",
      "PATH=/usr/bin:/bin",
      "ZANTH_FG_RESOURCE_PREFIX=" + resourceDir,
      "ZANTH_CONTAINER_AUTHORIZATION_TOKEN=Basic dG9rZW4tMQ==",
      "ZANTH_CONTAINER_CREDENTIALS_FULL_URI=http://localhost:8123/2016-11-01/credentialprovider/",
      "FGC_MAX_INTERFACE_VERSION=1.5",
      "SECRETKEEP_FUNCTION_ZRN=zrn:zanth:lumo:::function:FGSecretManager:1",
      "ZANTH_REGION=eu-north-1",
      "ZANTH_DEFAULT_REGION=eu-north-1",
      "IPC_SOCK_FILE=" + inst.writeDir() + "/socket/ferngate_ipc.sock",
      "_FG_LOG_FD_TRACE=6",
      "_FG_LOG_FD_DEBUG=3",
      "_FG_LOG_FD_INFO=1",
      "_FG_LOG_FD_WARN=4",
      "_FG_LOG_FD_ERROR=2",
      "_FG_LOG_FD_FATAL=5",
      // Loopback, the local API among it, never through a proxy, whatever the process uses.
      "no_proxy=localhost,127.0.0.1,::1",
      "NO_PROXY=localhost,127.0.0.1,::1",
  };
  EXPECT_EQ(splitNul(ReadFile(proc + "/environ")), want);
  EXPECT_EQ(splitNul(ReadFile(proc + "/cmdline")), (std::vector<std::string>{"/usr/bin/sleep", "1000"}));

  EXPECT_TRUE(s.proc->destroy());
  auto exit = s.exit->RecvFor(1s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->String(), "signal: terminated");
  EXPECT_FALSE(std::filesystem::exists(resourceDir)) << "cleaned up";
}

// What another process of a user reaches of a process under /proc, tried as a hostile plain
// function would: its environment (its token), its memory map, its memory, its standard output
// (opened to forge its log lines, or only named), its working directory, and the descriptors it
// holds. Tried from a child that runs as that user and writes its findings on a pipe (the test's
// reaper collects its exit); each bit set is a success, -1: nothing learnt.
enum Reach : int { kEnviron = 1, kMem = 2, kFd = 4, kMaps = 8, kFdWrite = 16, kCwd = 32, kFdList = 64, kCwdUp = 128 };
int reachAs(uint32_t uid, int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string environ = proc + "/environ", mem = proc + "/mem", fd1 = proc + "/fd/1", maps = proc + "/maps",
                    cwd = proc + "/cwd/.", cwdUp = proc + "/cwd/..", fds = proc + "/fd";
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // System calls only: the test process has threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(64);
    unsigned char reached = 0;
    char buf[64];
    const auto readable = [&](const std::string& path) {
      const int f = ::open(path.c_str(), O_RDONLY);
      if (f < 0) return false;
      const bool got = ::read(f, buf, sizeof buf) > 0;
      ::close(f);
      return got;
    };
    if (readable(environ)) reached |= kEnviron;
    if (readable(maps)) reached |= kMaps;
    if (const int f = ::open(mem.c_str(), O_RDONLY); f >= 0) {
      reached |= kMem;
      ::close(f);
    }
    if (::readlink(fd1.c_str(), buf, sizeof buf) > 0) reached |= kFd;
    if (const int f = ::open(fd1.c_str(), O_WRONLY); f >= 0) {
      reached |= kFdWrite;
      ::close(f);
    }
    if (const int f = ::open(cwd.c_str(), O_RDONLY | O_DIRECTORY); f >= 0) {
      reached |= kCwd;
      ::close(f);
    }
    if (const int f = ::open(cwdUp.c_str(), O_RDONLY | O_DIRECTORY); f >= 0) {
      reached |= kCwdUp;
      ::close(f);
    }
    if (const int f = ::open(fds.c_str(), O_RDONLY | O_DIRECTORY); f >= 0) {
      reached |= kFdList;
      ::close(f);
    }
    ::_exit(::write(report[1], &reached, 1) == 1 ? 0 : 1);
  }
  ::close(report[1]);
  unsigned char reached = 0;
  const bool got = child > 0 && ::read(report[0], &reached, 1) == 1;
  ::close(report[0]);
  return got ? reached : -1;
}

// Every function's program runs from a copy its user may execute but not read, so the process is
// non-dumpable from its exec on: from its first instruction no other process of its user (another
// plain function) reaches its environment (its token), its memory or its descriptors. A system
// function executes an in-memory copy; a user function's copy is bound over its program's path,
// so it still sees its program where it was. The program here (sleep) never protects itself.
TEST_F(PlainProcessTest, AFunctionIsOutOfItsUsersReachFromItsFirstInstruction) {
  const std::string sleep = std::filesystem::canonical("/usr/bin/sleep").string();
  const std::string sh = std::filesystem::canonical("/bin/sh").string();
  // Scripts: what runs, and is protected, is the interpreter, also one that "env" finds.
  const std::string script = workDir + "/loop.sh", viaEnv = workDir + "/env-loop.sh";
  fg::testing::WriteFile(script, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755);
  fg::testing::WriteFile(viaEnv, "#!/usr/bin/env sh\nwhile :; do sleep 1; done\n", 0755);
  struct Case {
    int32_t priority;
    std::vector<std::string> args;
    std::string exe;  // what /proc/<pid>/exe names
  };
  const Case cases[] = {
      {0, {sleep, "1000"}, "/memfd:system:sleep (deleted)"},
      {1, {sleep, "1000"}, sleep},
      {1, {script}, sh},
      {1, {viaEnv}, sh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto config = function(c.args);
    config.Priority = c.priority;
    auto s = start(config, "w-" + std::to_string(&c - cases));
    ASSERT_GT(s.pid, 1);
    const std::string proc = "/proc/" + std::to_string(s.pid);
    std::string exe;
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code ec;
      exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
      return exe == c.exe;
    })) << "the init never became the function's program: " << exe;
    EXPECT_EQ(reachAs(kNobody, s.pid), 0);
    if (c.args.front() == sleep) {
      // It runs as its arguments say, and without the descriptor it was executed from (a shell
      // holds its script open).
      EXPECT_EQ(splitNul(ReadFile(proc + "/cmdline")), c.args);
      std::map<int, std::string> fds;
      EXPECT_TRUE(WaitUntil([&] {
        fds = descriptorsOf(s.pid);
        return fds.size() == 7 && fds.rbegin()->first == 6;
      })) << ::testing::PrintToString(fds);
    }
    EXPECT_TRUE(s.proc->destroy());
  }
}

// The stream processor's launcher becomes the Java runtime on its PATH with its token in its
// environment: the runtime runs from a bound copy too, so it is out of reach of the other
// processes of its user from its exec on, and keeps its token where it reads it. A program a user
// function executes itself is not protected: it is as reachable as any process of its user.
TEST_F(PlainProcessTest, TheStreamProcessorsJavaRuntimeIsOutOfItsUsersReach) {
  const std::string jdk = inst.openDir("jdk/bin");
  const std::string java = jdk + "/java";
  std::filesystem::copy_file("/usr/bin/sleep", java);
  ::chmod(java.c_str(), 0755);
  struct Case {
    std::string zrn;
    int32_t priority;
    bool reached;
  };
  const Case cases[] = {
      {std::string(group::system::kStreamManagerZrn), 0, false},
      {kZrn, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zrn);
    auto config = function({"/bin/sh", "-c", "exec java 1000"});
    config.FunctionZrn = c.zrn;
    config.Priority = c.priority;
    config.Variables["PATH"] = jdk + ":/usr/bin:/bin";
    auto s = start(config, "w-" + std::to_string(c.priority));
    ASSERT_GT(s.pid, 1);
    const std::string proc = "/proc/" + std::to_string(s.pid);
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code ec;
      return std::filesystem::read_symlink(proc + "/exe", ec).string() == java;
    })) << "the launcher never became the runtime";
    const int reached = reachAs(kNobody, s.pid);
    if (c.reached) {
      EXPECT_NE(reached & kEnviron, 0) << reached;
    } else {
      EXPECT_EQ(reached, 0);
    }
    // Its token is where it reads it.
    EXPECT_NE(ReadFile(proc + "/environ").find("ZANTH_CONTAINER_AUTHORIZATION_TOKEN="), std::string::npos);
    EXPECT_TRUE(s.proc->destroy());
  }
}

// What a user function sees of itself with its protection: its program under its path (as its
// runtime finds its home and its libraries through it), its environment, its memory map; it may
// execute its program again. Reading its program's bytes is refused, and so is its own
// environment under /proc (the kernel gives a non-dumpable process's entries to root): the
// price of keeping its token from the other processes of its user.
TEST_F(PlainProcessTest, AProtectedUserFunctionSeesItsProgramAndEnvironmentAsBefore) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  const std::string out = inst.openDir("seen") + "/seen";
  const std::string probe = R"py(
import os, subprocess, sys
lines = [os.readlink("/proc/self/exe"), os.environ["MY_VAR"], str(len(open("/proc/self/maps").read(4)))]
lines.append(subprocess.run([sys.executable, "-c", "print('again')"], capture_output=True, text=True).stdout.strip())
for path, name in ((sys.executable, "program"), ("/proc/self/environ", "environ")):
    try:
        open(path, "rb").read(1)
        lines.append(name + " read")
    except PermissionError:
        lines.append(name + " refused")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
)py";
  auto s = start(function({python, "-c", probe, out}));
  const auto state = finish(s);
  EXPECT_TRUE(state.Success()) << state.String() << logText();
  EXPECT_EQ(ReadFile(out), std::filesystem::canonical(python).string() +
                               "\nmy value\n4\nagain\nprogram refused\nenviron refused\n");
}

// A system function whose program is a script cannot be protected (the interpreter must read
// it): it runs from its file as before.
TEST_F(PlainProcessTest, ASystemFunctionScriptRunsFromItsFile) {
  const std::string program = inst.openDir("program") + "/component.sh";
  fg::testing::WriteFile(program, "#!/bin/sh\necho script ran\n", 0755);
  auto config = function({program});
  config.Priority = 0;
  auto s = start(config);
  EXPECT_TRUE(finish(s).Success());
  EXPECT_TRUE(logHas("script ran"));
}

TEST_F(PlainProcessTest, LinesOnEachDescriptorReachTheirLevelInTheLogFile) {
  auto s = start(script("echo to-info; echo to-error >&2; echo to-debug >&3; echo to-warn >&4; "
                        "echo to-fatal >&5; echo to-trace >&6"));
  EXPECT_TRUE(finish(s).Success());

  const std::string text = logText();
  for (const auto& [level, line] : std::vector<std::pair<std::string, std::string>>{{"INFO", "to-info"},
                                                                                   {"ERROR", "to-error"},
                                                                                   {"DEBUG", "to-debug"},
                                                                                   {"WARN", "to-warn"},
                                                                                   {"FATAL", "to-fatal"},
                                                                                   {"TRACE", "to-trace"}}) {
    EXPECT_NE(text.find("][" + level + "]-" + line + "\n"), std::string::npos) << level << "\n" << text;
  }
}

TEST_F(PlainProcessTest, InitFailureLandsOnTheErrorPipe) {
  // The start succeeds; the process ends with the init's status and its message in the log, and
  // the daemon's log names the program that could not be run.
  const std::string notExecutable = workDir + "/not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ::chmod(notExecutable.c_str(), 0644);
  // A binary only its owner, root, may execute: its protected copy must not let the function run it.
  const std::string rootsOnly = workDir + "/roots-only";
  std::filesystem::copy_file("/usr/bin/true", rootsOnly);
  ::chmod(rootsOnly.c_str(), 0700);
  const struct {
    std::string program, message, reason;
  } cases[] = {
      {"/nonexistent/program", "exec returned error: No such file or directory", "No such file or directory"},
      {notExecutable, "exec returned error: Permission denied", "Permission denied"},
      {rootsOnly, "exec returned error: Permission denied", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    fg::testing::LogCapture cap("runtime");
    const std::string id = "w-" + std::to_string(&c - cases);
    auto s = start(function({c.program, "x"}), id);
    ASSERT_GT(s.pid, 1);
    const auto state = finish(s);
    EXPECT_EQ(state.ExitCode(), 2);
    EXPECT_NE(logText().find("[ERROR]-" + c.message + "\n"), std::string::npos) << logText();
    EXPECT_TRUE(cap.Contains(fmt::format(
        R"(Could not run the function's program.	{{"funcZrn": "{}", "workerId": "{}", "program": "{}", "errorString": "exec {}: {}"}})",
        kZrn, id, c.program, c.program, c.reason)))
        << ::testing::PrintToString(cap.Lines());
  }
  // A program that runs says nothing of the kind.
  fg::testing::LogCapture cap("runtime");
  auto ok = start(function({"/bin/sh", "-c", "exit 0"}), "w-ok");
  EXPECT_TRUE(finish(ok).Success());
  EXPECT_FALSE(cap.Contains("Could not run the function's program."));
}

// A shared library whose constructor leaves a file named after the user it runs as.
std::string buildMarkerLibrary(process::Reaper& reaper, const std::string& dir) {
  const char* compilers[] = {"/usr/bin/cc", "/usr/bin/gcc"};
  const auto cc = std::find_if(std::begin(compilers), std::end(compilers),
                               [](const char* p) { return ::access(p, X_OK) == 0; });
  if (cc == std::end(compilers)) return {};
  const std::string src = dir + "/marker.c", lib = dir + "/libmarker.so";
  std::ofstream(src) << R"(#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
  const char* dir = getenv("MARK_DIR");
  char path[4096];
  if (!dir) return;
  snprintf(path, sizeof path, "%s/ran-as-%u", dir, (unsigned)geteuid());
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
)";
  process::SpawnOptions o;
  o.Path = *cc;
  o.Args = {*cc, "-shared", "-fPIC", "-o", lib, src};
  o.Env = {"PATH=/usr/bin:/bin"};
  auto child = process::Spawn(reaper, o);
  if (!child) return {};
  auto exit = child->Watch->Channel()->RecvFor(60s);
  if (!exit || !exit->Success()) return {};
  ::chmod(lib.c_str(), 0755);
  return lib;
}

TEST_F(PlainProcessTest, DeployedPreloadLibraryNeverRunsAsRoot) {
  const std::string dir = inst.openDir("preload");
  const std::string lib = buildMarkerLibrary(*reaper, dir);
  if (lib.empty()) GTEST_SKIP() << "no C compiler to build the marker library";

  // The probe works: a root process given the same environment leaves a root marker.
  process::SpawnOptions asRoot;
  asRoot.Path = "/bin/true";
  asRoot.Args = {"true"};
  asRoot.Env = {"LD_PRELOAD=" + lib, "MARK_DIR=" + dir};
  auto root = process::Spawn(*reaper, asRoot);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->Watch->Channel()->RecvFor(20s));
  ASSERT_TRUE(std::filesystem::exists(dir + "/ran-as-0"));
  std::filesystem::remove(dir + "/ran-as-0");

  auto c = function({"/bin/true"});
  c.Variables["LD_PRELOAD"] = lib;
  c.Variables["MARK_DIR"] = dir;
  auto s = start(c);
  EXPECT_TRUE(finish(s).Success());
  EXPECT_TRUE(std::filesystem::exists(dir + "/ran-as-65534")) << "the function itself loads it";
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran-as-0")) << "the init loaded the function's library as root";
}

TEST_F(PlainProcessTest, DestroySendsTermThenKillAfterTheTimeout) {
  struct Case {
    std::string name, script, ended;
    bool killed;
  } cases[] = {
      {"ends on SIGTERM", "echo ready; exec sleep 1000", "signal: terminated", false},
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 1000", "signal: killed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fg::testing::LogCapture cap("runtime");
    const std::string workerId = "w-" + std::to_string(&c - cases);
    auto s = start(script(c.script), workerId);
    ASSERT_GT(s.pid, 1);
    ASSERT_TRUE(WaitUntil([&] {
      const auto t = logText();
      return std::count(t.begin(), t.end(), '\n') > (&c - cases);  // this case's "ready"
    }));

    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.proc->destroy());
    const auto took = std::chrono::steady_clock::now() - began;
    auto exit = s.exit->RecvFor(1s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->String(), c.ended);
    if (c.killed) {
      EXPECT_GE(took, 300ms) << "SIGKILL only once the destruction time-out has passed";
    }
    // The kill is said at WARN, naming the function and the worker.
    const auto warnings = cap.appender().Messages(logging::LogLevel::Warn);
    const auto killLine = std::find_if(warnings.begin(), warnings.end(), [](const std::string& m) {
      return m.starts_with("Killing the process: it did not end within its destruction time-out after SIGTERM.");
    });
    if (c.killed) {
      ASSERT_NE(killLine, warnings.end()) << ::testing::PrintToString(warnings);
      EXPECT_NE(killLine->find(kZrn), std::string::npos) << *killLine;
      EXPECT_NE(killLine->find("\"workerId\": \"" + workerId + "\""), std::string::npos) << *killLine;
    }
    EXPECT_TRUE(cap.Contains("Process ended."));
    EXPECT_FALSE(std::filesystem::exists(inst.lib()->LumoWriteDir() + "/" + workerId)) << "cleaned up";
    EXPECT_TRUE(s.proc->cleanup().Empty()) << "clean-up runs once";
  }
}

TEST_F(PlainProcessTest, DestroyingAnEndedProcessOnlyCleansUp) {
  fg::testing::LogCapture cap("runtime");
  auto s = start(function({"/bin/true"}));
  ASSERT_TRUE(s.exit);
  ASSERT_TRUE(s.exit->RecvFor(20s));
  EXPECT_TRUE(s.proc->destroy());
  EXPECT_FALSE(cap.Contains("Process ended.")) << "nothing was signalled or waited for";
  EXPECT_FALSE(std::filesystem::exists(inst.lib()->LumoWriteDir() + "/w-1"));
  EXPECT_EQ(s.proc->signal(SIGTERM).error().Errno(), ESRCH);
}

// A destroy that gives up while the process's end has not been collected (the reaper held up)
// releases nothing: a container that has not stopped would stay behind. The wait it left running
// releases it all once the end is collected, and a later destroy finds the process gone.
// The one reaper of the process here (another would collect the child first): no fixture's.
TEST(PlainProcessEnd, ADestroyThatGivesUpLeavesTheCleanUpToTheProcesssEnd) {
  Installation inst;
  const std::string logDir = inst.openDir("logs");
  commons::FakeClock reaperClock;
  auto heldUp = process::NewReaper({.clock = &reaperClock});
  auto f = NewPlainProcessFactory(PlainProcessFactoryDeps{
      .region = "eu-north-1",
      .group = std::make_shared<group::model::GroupConfig>(),
      .reaper = heldUp,
      .dirs = inst.lib(),
      .process = WorkerProcessDeps{.appenderMaker = [&](const group::model::GroupConfig&, const std::string& name,
                                                        const std::string&) -> Result<std::shared_ptr<logging::LogAppender>> {
                                     auto a = logging::NewFileLogAppender(logDir + "/" + name + ".log");
                                     if (!a) return Fail(a.error());
                                     return std::shared_ptr<logging::LogAppender>(*a);
                                   },
                                   .daemonEnvLookup = [](const std::string&) -> std::optional<std::string> {
                                     return std::nullopt;
                                   },
                                   .daemonPort = plaintest::kDaemonPort},
      .initProgram = "/proc/self/exe"});
  registry::FunctionConfig c;
  c.FunctionZrn = kZrn;
  c.Priority = 1;
  c.Executable = "/bin/sh";
  c.Args = {"/bin/sh", "-c", "exec sleep 1000"};
  c.Variables = {{"PATH", "/usr/bin:/bin"}};
  c.LogGroupName = "probe";
  c.NearlogComponentType = "Lumo";
  c.WorkingDir = inst.openDir("work");
  c.LifeCycle.DestructionTimeout = 100;
  c.Execution.IsolationMode = registry::kNoContainer;
  c.Execution.RunAs = registry::RunAs{kNobody, kNobody, {kNobody}};
  auto made = f->newWorkerProcess(c, "token-1", "w-held");
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<process::ExitChan> exit;
  auto pid = (*made)->start([&](int p) { exit = heldUp->waitChannel(p); });
  ASSERT_TRUE(pid) << pid.error().Message();
  const std::string resources = inst.lib()->LumoWriteDir() + "/w-held";
  ASSERT_TRUE(std::filesystem::exists(resources));

  auto st = (*made)->destroy();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(fmt::format("process {} did not stop", *pid)), std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(std::filesystem::exists(resources)) << "released before the process's end was in";

  // It has ended; its end is collected at the reaper's next tick.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT), 0);
  reaperClock.Advance(200ms);
  ASSERT_TRUE(exit->RecvFor(10s));
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(resources); }));
  EXPECT_TRUE((*made)->destroy());
}

TEST_F(PlainProcessTest, BeforeItsStartAProcessHasNoPidAndTakesNoSignal) {
  auto made = factory->newWorkerProcess(function({"/bin/true"}), "token-1", "w-1");
  ASSERT_TRUE(made);
  auto [pid, err] = (*made)->pid();
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(ErrorText(err), "process has not started yet");
  EXPECT_EQ((*made)->signal(0).error().Message(), "process has not started yet");
  EXPECT_EQ((*made)->getToken(), "token-1");
  EXPECT_TRUE((*made)->cleanup().Empty());
  EXPECT_FALSE(std::filesystem::exists(inst.lib()->LumoWriteDir() + "/w-1"));
}

TEST_F(PlainProcessTest, FailedStartRunsThePostStartHooksAndReportsTheChild) {
  auto c = function({"/bin/true"});
  c.WorkingDir = inst.root() + "/missing";
  auto made = factory->newWorkerProcess(c, "token-1", "w-1");
  ASSERT_TRUE(made);
  auto pid = (*made)->start({});
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().Message().starts_with("process start failed: start /proc/self/exe: chdir " +
                                                c.WorkingDir + ": No such file or directory"))
      << pid.error().Message();
  EXPECT_EQ((*made)->pid().first, -1);
  EXPECT_TRUE((*made)->cleanup().Empty());
}

// The numbers of this process's open descriptors. Threads of earlier tests may still close
// theirs meanwhile, so a leak shows as a number that was not open before, not as a count.
std::set<int> openDescriptors() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
  return fds;
}

// The descriptors open now that were not open before.
std::vector<int> newDescriptors(const std::set<int>& before) {
  std::vector<int> added;
  for (int fd : openDescriptors())
    if (!before.contains(fd)) added.push_back(fd);
  return added;
}

TEST_F(PlainProcessTest, FailedCreationLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(registry::FunctionConfig&)> change;
    std::string error;
  } cases[] = {
      {"no arguments", [](auto& c) { c.Args.clear(); }, "no command provided"},
      {"empty program argument", [](auto& c) { c.Args = {""}; }, "no command provided"},
      {"relative path", [](auto& c) { c.Executable = "bin/tool"; },
       "cannot run relative path executable with more than one path component: bin/tool"},
      {"bare name not on PATH", [](auto& c) { c.Executable = "no-such-tool-here"; },
       "cannot find executable no-such-tool-here under any of the provided paths [/usr/bin /bin]"},
      {"model destination outside the resource directory",
       [](auto& c) { c.Resources = {{"ML_MODEL_STORIX_OBJECT", "/opt/m", "/../../escape/m", "ro", "", "r1"}}; },
       "fail to attach ml resources for function " + kZrn + ": fail to symlink from /opt/m to " +
           std::filesystem::path(inst.lib()->LumoWriteDir()).parent_path().string() +
           "/escape/m: the destination does not lie inside the resource directory"},
  };
  const std::set<int> before = openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = function({"/bin/true"});
    c.change(f);
    auto made = factory->newWorkerProcess(f, "token-1", "w-1");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(inst.lib()->LumoWriteDir() + "/w-1"));
  }

  // A failure after the pipes were made closes them again.
  auto failing = makeFactory([](const auto&, const auto&, const auto&) -> Result<std::shared_ptr<logging::LogAppender>> {
    return Fail("no log service");
  });
  auto made = failing->newWorkerProcess(function({"/bin/true"}), "token-1", "w-1");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "unable to create new log appender: no log service");
  EXPECT_FALSE(std::filesystem::exists(inst.lib()->LumoWriteDir() + "/w-1"));
  EXPECT_EQ(newDescriptors(before), std::vector<int>{});
}

TEST_F(PlainProcessTest, ModelsAreLinkedIntoEachWorkersOwnResourceDirectory) {
  auto c = script("echo \"prefix=$ZANTH_FG_RESOURCE_PREFIX\"");
  c.Resources = {{"ML_MODEL_STORIX_OBJECT", "/opt/models/m1", "/models/v1/model.bin", "ro", "", "r1"},
                 {"LOCAL_DEVICE", "/dev/null", "/dev/null", "rw", "", "r2"}};
  auto a = start(c, "w-a");
  auto b = start(c, "w-b");

  const std::string dirA = inst.lib()->LumoWriteDir() + "/w-a";
  for (const std::string& d : {dirA, dirA + "/models", dirA + "/models/v1"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    EXPECT_EQ(st.st_uid, kNobody) << d;
    EXPECT_EQ(st.st_gid, kNobody) << d;
  }
  EXPECT_EQ(std::filesystem::read_symlink(dirA + "/models/v1/model.bin"), "/opt/models/m1");
  EXPECT_FALSE(std::filesystem::exists(dirA + "/dev"));

  finish(a);
  finish(b);
  EXPECT_NE(logText().find("-prefix=" + dirA + "\n"), std::string::npos) << logText();
  EXPECT_NE(logText().find("-prefix=" + inst.lib()->LumoWriteDir() + "/w-b\n"), std::string::npos) << logText();
  EXPECT_FALSE(std::filesystem::exists(dirA));
}

TEST_F(PlainProcessTest, ALinkLeftInAResourceDirectoryIsNotFollowed) {
  // A worker restarted under the same id finds what its function left in its directory.
  const std::string outside = inst.openDir("outside");
  const std::string resourceDir = inst.lib()->LumoWriteDir() + "/w-1";
  std::filesystem::create_directories(resourceDir);
  ASSERT_EQ(::chown(resourceDir.c_str(), kNobody, kNobody), 0);
  ::chmod(resourceDir.c_str(), 0700);
  std::filesystem::create_directory_symlink(outside, resourceDir + "/models");

  auto c = function({"/bin/true"});
  c.Resources = {{"ML_MODEL_STORIX_OBJECT", "/opt/m", "/models/m", "ro", "", "r1"}};
  auto made = factory->newWorkerProcess(c, "token-1", "w-1");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "fail to attach ml resources for function " + kZrn + ": fail to create dir at " +
                                        resourceDir + "/models: Not a directory");
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(resourceDir));
}

}  // namespace
}  // namespace fg::worker
