// Stopping the daemon named by the pid file, and the host check, run as real processes.
#include <grp.h>

#include <fstream>

#include "clonebinary/clonebinary.h"

#include "harness.h"

namespace fg::ferngated::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The stop schedule shortened: a progress tick every 20 ms, SIGTERM every 200 ms, SIGKILL at 800 ms.
const RunOpts kFastStop = {.env = {{"FG_TEST_TICK_MS", "20"},
                                   {"FG_TEST_TERM_INTERVAL_MS", "200"},
                                   {"FG_TEST_KILL_TIMEOUT_MS", "800"}}};

TEST(LauncherStop, EndsTheDaemonAndRemovesThePidFile) {
  Installation inst;
  ASSERT_EQ(inst.Run({"-i", "start"}).status, 0);
  const pid_t daemon = inst.RecordedPid();

  auto r = inst.Run({"stop"}, kFastStop);
  SCOPED_TRACE(Describe(r));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("Waiting"));
  EXPECT_THAT(r.out, ::testing::EndsWith(" \nStopped ferngate daemon, exiting with success\n"));
  EXPECT_FALSE(Running(daemon));
  EXPECT_EQ(inst.TermsReceived(), 1);
  EXPECT_FALSE(inst.PidInFile());

  // Nothing left to stop: nothing to do.
  auto again = inst.Run({"stop"}, kFastStop);
  EXPECT_EQ(again.status, 0) << Describe(again);
  EXPECT_EQ(again.out, "");
}

TEST(LauncherStop, RepeatsSigtermUntilTheDaemonGoes) {
  Installation inst;
  inst.Standin({{"term", "2"}});  // ends on the second SIGTERM
  ASSERT_EQ(inst.Run({"-i", "start"}).status, 0);
  const pid_t daemon = inst.RecordedPid();

  auto r = inst.Run({"stop"}, kFastStop);
  SCOPED_TRACE(Describe(r));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("."));  // progress while waiting for the repeat
  EXPECT_THAT(r.out, HasSubstr("Stopped ferngate daemon, exiting with success\n"));
  EXPECT_EQ(inst.TermsReceived(), 2);
  EXPECT_FALSE(Running(daemon));
}

TEST(LauncherStop, KillsADaemonThatIgnoresSigterm) {
  Installation inst;
  inst.Standin({{"term", "ignore"}});
  ASSERT_EQ(inst.Run({"-i", "start"}).status, 0);
  const pid_t daemon = inst.RecordedPid();

  auto r = inst.Run({"stop"}, kFastStop);
  SCOPED_TRACE(Describe(r));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Process with pid " + std::to_string(daemon) +
                               " still alive after timeout of 800ms. Forced kill process, exiting with failure.\n"));
  EXPECT_TRUE(WaitFor([&] { return !Running(daemon); }));
  // SIGTERM at 0, 200, 400 and 600 ms (the last may meet the kill; a slow machine may merge two).
  EXPECT_GE(inst.TermsReceived(), 2);
  EXPECT_LE(inst.TermsReceived(), 5);
  EXPECT_EQ(inst.PidInFile(), daemon);  // the next stop finds it gone and clears it

  auto again = inst.Run({"stop"}, kFastStop);
  EXPECT_EQ(again.status, 0) << Describe(again);
  EXPECT_EQ(again.out, "Process with pid " + std::to_string(daemon) + " does not exist already\n");
  EXPECT_FALSE(inst.PidInFile());
}

TEST(LauncherStop, KillDuringRestartPreventsTheNewStart) {
  Installation inst;
  inst.Standin({{"term", "ignore"}});
  ASSERT_EQ(inst.Run({"-i", "start"}).status, 0);
  inst.Standin({});
  auto r = inst.Run({"-i", "restart"}, kFastStop);
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_FALSE(inst.HasRecord());
}

TEST(LauncherStop, PidFileNamingAnUnrelatedProcessNeverGetsItSignalled) {
  Installation inst;
  // A live process of someone else under the recorded pid.
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(WaitFor([&] {
    auto args = ReadCmdline(other);
    return args && !args->empty() && args->front() == "sleep";
  }));
  WriteFile(inst.pidFile, std::to_string(other) + "\n");

  auto r = inst.Run({"-i", "start"}, kFastStop);
  SCOPED_TRACE(Describe(r));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Process with pid " + std::to_string(other) + " is not the Ferngate daemon"));
  EXPECT_TRUE(Running(other));
  EXPECT_EQ(inst.PidInFile(), inst.RecordedPid());
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A process started by the test under the given user, with a daemon's command line naming the
// core directory; returns once it runs the program.
pid_t startClaimant(const std::string& program, const std::string& coreDir, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "-core-dir", coreDir.c_str(), "-ferngatedPid", "0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_TRUE(WaitFor([&] {
    auto args = ReadCmdline(pid);
    return args && !args->empty() && args->front() == program;
  }));
  return pid;
}

TEST(LauncherStop, PidFileNamingAnotherCoresDaemonIsKeptAndNothingStarts) {
  Installation inst;
  Installation other;  // a second core on the same host, its daemon running
  ASSERT_EQ(other.Run({"-i", "start"}).status, 0);
  const pid_t foreign = other.RecordedPid();
  // The pid file of this core names that daemon (two cores sharing one pid file directory).
  WriteFile(inst.pidFile, std::to_string(foreign));

  for (const std::vector<std::string>& args : {std::vector<std::string>{"-i", "start"}, {"stop"}}) {
    auto r = inst.Run(args, kFastStop);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("The pid file " + inst.pidFile + " names process " + std::to_string(foreign) +
                                 ", which runs as root for another core package directory (" + other.core +
                                 "): left it running and kept the pid file."));
    EXPECT_EQ(inst.PidInFile(), foreign);
    EXPECT_FALSE(inst.HasRecord());  // no second daemon
  }
  EXPECT_TRUE(Running(foreign));
  EXPECT_EQ(other.TermsReceived(), 0);
  // Its own launcher still reaches it.
  auto stopped = other.Run({"stop"}, kFastStop);
  EXPECT_EQ(stopped.status, 0) << Describe(stopped);
  EXPECT_FALSE(Running(foreign));
}

TEST(LauncherStop, OnlyThisCoresDaemonRunningAsRootIsSignalled) {
  struct Case {
    const char* what;
    bool copyOfTheProgram;  // else the core's bin/daemon itself
    uid_t uid;
    int status;
    bool pidFileKept;
    std::string message;
  };
  const Case cases[] = {
      // Whatever it runs, a process of another user is not the daemon: the pid was reused, the
      // file is stale and the start goes on.
      {"unprivileged bin/daemon", false, 65534, 0, false, "is not the Ferngate daemon of "},
      // Root and naming this core but running another program: may be a daemon all the same.
      {"root impostor", true, 0, 1, true, "which runs as root for the core package directory "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    std::string program = inst.core + "/bin/daemon";
    if (c.copyOfTheProgram) {
      program = inst.tmp + "/impostor";
      fs::copy_file(FG_STANDIN_DAEMON, program);
    }
    const pid_t claimant = startClaimant(program, inst.core, c.uid);
    if (c.uid == 0) {
      ASSERT_TRUE(WaitFor([&] { return inst.HasRecord(); }));  // what it wrote is not a start
      fs::remove(inst.record);
    }
    WriteFile(inst.pidFile, std::to_string(claimant));

    auto r = inst.Run({"-i", "start"}, kFastStop);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.message));
    EXPECT_TRUE(Running(claimant));
    EXPECT_EQ(inst.TermsReceived(), 0);
    if (c.pidFileKept) {
      EXPECT_THAT(r.err, HasSubstr(inst.core + " but not its daemon " + inst.core + "/bin/daemon"));
      EXPECT_EQ(inst.PidInFile(), claimant);
      EXPECT_FALSE(inst.HasRecord());
    } else {
      ASSERT_TRUE(inst.HasRecord());
      EXPECT_EQ(inst.PidInFile(), inst.RecordedPid());
    }
  }
}

// A process that runs a sealed copy of the core's program, as the daemon and its helpers do,
// with the given command line (its program name first); returns once it runs the copy.
pid_t startFromCopy(const std::string& program, std::vector<std::string> args) {
  auto copy = clonebinary::cloneBinary(program);
  EXPECT_TRUE(copy) << copy.error().Message();
  if (!copy) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(*copy);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(*copy);
  EXPECT_TRUE(WaitFor([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string().starts_with("/memfd:");
  }));
  return pid;
}

// The daemon runs from a sealed copy of the program it started from, which a package upgrade
// does not change: after the core's bin/daemon is replaced, the daemon of this core is still
// stopped, and what only looks like it is still left alone.
TEST(LauncherStop, ThisCoresDaemonIsStoppedAfterItsProgramIsReplaced) {
  enum Outcome { Stopped, RefusedKept, LeftRemoved };
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the program name; CORE stands for the core directory
    Outcome outcome;
    std::string said;
  };
  const Case cases[] = {
      {"this core's daemon", {"-core-dir", "CORE", "-ferngatedPid", "0"}, Stopped, "Stopped ferngate daemon"},
      {"this core's daemon after a deployment", {"-core-dir=CORE", "-port=8000", "-fda=true"}, Stopped,
       "Stopped ferngate daemon"},
      {"another core's daemon", {"-core-dir", "/elsewhere/1.11.6"}, RefusedKept,
       "which runs as root for another core package directory (/elsewhere/1.11.6)"},
      {"the leftover clean-up", {"-core-dir", "CORE", "removeLeftovers"}, RefusedKept,
       "which runs as root for the core package directory CORE but not its daemon"},
      {"a function's init with the core on its command line",
       {"plainProcessInit", "0", "/bin/f", "-core-dir", "CORE"}, RefusedKept,
       "which runs as root for the core package directory CORE but not its daemon"},
      {"a container's init", {"containerInit"}, LeftRemoved, "is not the Ferngate daemon of CORE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    const auto core = [&](std::string text) {
      for (auto at = text.find("CORE"); at != std::string::npos; at = text.find("CORE", at + inst.core.size())) {
        text.replace(at, 4, inst.core);
      }
      return text;
    };
    std::vector<std::string> args = {"/proc/self/exe"};
    for (const auto& a : c.args) args.push_back(core(a));
    const pid_t claimant = startFromCopy(inst.core + "/bin/daemon", args);
    ASSERT_GT(claimant, 0);
    // The stand-in records a start wherever its command line names this core: not a start here.
    if (CmdlineNamesCoreDir(args, inst.core)) {
      ASSERT_TRUE(WaitFor([&] { return inst.HasRecord(); }));
      fs::remove(inst.record);
    }
    // The upgrade: a new program in the package, a byte longer.
    std::ofstream(inst.core + "/bin/daemon", std::ios::app) << '\n';
    WriteFile(inst.pidFile, std::to_string(claimant));

    auto r = inst.Run({"stop"}, kFastStop);
    SCOPED_TRACE(Describe(r));
    EXPECT_THAT(r.out + r.err, HasSubstr(core(c.said)));
    switch (c.outcome) {
      case Stopped:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(inst.TermsReceived(), 1);
        EXPECT_TRUE(WaitFor([&] { return !Running(claimant); }));
        EXPECT_FALSE(inst.PidInFile());
        break;
      case RefusedKept:
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Running(claimant));
        EXPECT_EQ(inst.PidInFile(), claimant);
        break;
      case LeftRemoved:
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(Running(claimant));
        EXPECT_FALSE(inst.PidInFile());
        break;
    }
    if (c.outcome != Stopped) {
      EXPECT_EQ(inst.TermsReceived(), 0);
    }
    ::kill(claimant, SIGKILL);
    ::waitpid(claimant, nullptr, 0);
  }
}

TEST(LauncherStop, ZombieOrVanishedPidCountsAsGone) {
  Installation inst;
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(WaitFor([&] {
    auto st = ExamineProc(zombie);
    return st && *st == ProcState::Zombie;
  }));
  pid_t vanished = ::fork();
  if (vanished == 0) ::_exit(0);
  ::waitpid(vanished, nullptr, 0);

  for (pid_t pid : {zombie, vanished}) {
    WriteFile(inst.pidFile, std::to_string(pid));
    auto r = inst.Run({"stop"}, kFastStop);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Process with pid " + std::to_string(pid) + " does not exist already\n");
    EXPECT_FALSE(inst.PidInFile());
  }
  ::waitpid(zombie, nullptr, 0);
}

// A pid file a power cut left empty, or one edited by hand, names no daemon: both actions treat
// it as stale and go on.
TEST(LauncherStop, PidFileThatNamesNoDaemonPidIsStale) {
  Installation inst;
  const std::pair<std::string, std::string> cases[] = {
      {"", "is empty"},
      {"\n", "is empty"},
      {"abc", "holds \"abc\", which is no process id"},
      {"12\n\n", "holds \"12\\x0a\\x0a\", which is no process id"},
      {" 12", "holds \" 12\", which is no process id"},
      {"-", "holds \"-\", which is no process id"},
      {"99999999999999999999", "holds \"99999999999999999999\", which is no process id"},
      {"0", "holds 0, which cannot be the daemon's pid"},
      {"1", "holds 1, which cannot be the daemon's pid"},
      {"-1", "holds -1, which cannot be the daemon's pid"},
      {"4294967297", "holds 4294967297, which cannot be the daemon's pid"},
  };
  for (const auto& [content, reason] : cases) {
    const std::string line = "The pid file " + inst.pidFile + " " + reason + ": removed it as stale\n";
    WriteFile(inst.pidFile, content);
    auto stop = inst.Run({"stop"}, kFastStop);
    SCOPED_TRACE(content + "\n" + Describe(stop));
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, line);
    EXPECT_FALSE(fs::exists(inst.pidFile));

    WriteFile(inst.pidFile, content);
    auto start = inst.Run({"-i", "start"}, kFastStop);
    SCOPED_TRACE(Describe(start));
    EXPECT_EQ(start.status, 0);
    EXPECT_THAT(start.out, HasSubstr(line));
    EXPECT_THAT(start.err + start.out, Not(HasSubstr("syntax")));
    ASSERT_TRUE(inst.HasRecord());
    EXPECT_EQ(inst.PidInFile(), inst.RecordedPid());
    ASSERT_EQ(inst.Run({"stop"}, kFastStop).status, 0);
    inst.Standin({});
  }
}

// The pid file is written beside itself and renamed into place: nothing else stays behind.
TEST(LauncherStop, PidFileIsWrittenWhole) {
  Installation inst;
  ASSERT_EQ(inst.Run({"-i", "start"}, {.umask = 0}).status, 0);
  EXPECT_EQ(ReadFile(inst.pidFile), std::to_string(inst.RecordedPid()));
  EXPECT_EQ(fs::status(inst.pidFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(inst.run)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("ferngated.pid"));
}

// The two settings are bound over /proc/sys/fs inside a private mount namespace only.
TEST(LauncherHostCheck, LinkProtectionSettings) {
  Installation inst;
  const std::string hostHard = ReadFile("/proc/sys/fs/protected_hardlinks");
  const std::string hostSym = ReadFile("/proc/sys/fs/protected_symlinks");
  struct Case {
    std::string hard, sym;
    bool passes;
    std::string message;
  };
  const Case cases[] = {
      {"1", "1", true, ""},
      {"1\n", "1\n", true, ""},
      {"1\n", "0\n", false, "ZANTH Ferngate detected insecure OS configuration: No hardlink/softlink protection enabled."},
      {"0\n", "1\n", false, "ZANTH Ferngate detected insecure OS configuration: No hardlink/softlink protection enabled."},
      {"2\n", "1\n", false, "ZANTH Ferngate detected insecure OS configuration: No hardlink/softlink protection enabled."},
      {"yes\n", "1\n", false, "invalid value in /proc/sys/fs/protected_hardlinks: \"yes\" is not an integer"},
  };
  for (const auto& c : cases) {
    inst.Standin({});
    auto r = inst.RunWithLinkSettings(c.hard, c.sym, {"start"}, kFastStop);
    SCOPED_TRACE(c.hard + "/" + c.sym + "\n" + Describe(r));
    EXPECT_EQ(r.status, c.passes ? 0 : 1);
    EXPECT_EQ(inst.HasRecord(), c.passes);
    if (!c.passes) {
      EXPECT_THAT(r.err, HasSubstr(c.message + "\n"));
    }
    ASSERT_EQ(inst.Run({"stop"}, kFastStop).status, 0);
  }
  // Insecure mode skips the check and says so.
  auto r = inst.RunWithLinkSettings("0\n", "0\n", {"--insecure", "start"}, kFastStop);
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Warning! You are running in insecure mode, this is highly discouraged!\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Validating")));

  EXPECT_EQ(ReadFile("/proc/sys/fs/protected_hardlinks"), hostHard);
  EXPECT_EQ(ReadFile("/proc/sys/fs/protected_symlinks"), hostSym);
}

// Without help from a mount namespace: whatever this host's settings read.
TEST(LauncherHostCheck, RealHostSettings) {
  Installation inst;
  const bool secure = ReadFile("/proc/sys/fs/protected_hardlinks") == "1\n" &&
                      ReadFile("/proc/sys/fs/protected_symlinks") == "1\n";
  auto r = inst.Run({"start"}, kFastStop);
  SCOPED_TRACE(Describe(r));
  if (secure) {
    EXPECT_EQ(r.status, 0);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("ZANTH Ferngate detected insecure OS configuration"));
    EXPECT_FALSE(inst.HasRecord());
  }
}

}  // namespace
}  // namespace fg::ferngated::testing
