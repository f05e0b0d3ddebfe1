// The launcher's command line, start-up handshake and what it hands the daemon, run as real
// processes against the stand-in daemon.
#include <sys/stat.h>

#include <map>
#include <set>

#include "ferngated/launcher.h"
#include "harness.h"

namespace fg::ferngated::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kUsage =
    "\nUsage: ferngated [FLAGS] {start|stop|restart}\n\n[FLAGS]:\n"
    " -i, --insecure      Run FGC in insecure mode without hardlink/softlink protection, (highly discouraged "
    "for production use)\n"
    " -v, --version       Outputs the version of FGC.\n"
    " -h, --help          Prints this text.\n\n";

TEST(LauncherCommandLine, UsageForMissingOrUnknownAction) {
  Installation inst;
  struct Case {
    std::vector<std::string> args;
    bool crashLogEmptied;  // only runs that got past the version test touch the crash log
  };
  const Case cases[] = {
      {{}, false},
      {{"bogus"}, true},
      {{"-i", "-v"}, true},  // the last argument is the action
      {{"START"}, true},     // actions are case-sensitive
  };
  for (const auto& c : cases) {
    WriteFile(inst.crashLog, "from before\n");
    auto r = inst.Run(c.args);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(ReadFile(inst.crashLog), c.crashLogEmptied ? "" : "from before\n");
    EXPECT_FALSE(inst.HasRecord());
  }
}

TEST(LauncherCommandLine, VersionPrintsTheDaemonsVersionText) {
  Installation inst;
  inst.Standin({{"version", "FerngateCore 1.11.6"}});
  for (std::string first : {"--version", "-v"}) {
    auto r = inst.Run({first, "start"});  // anything after the version flag is ignored
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "FerngateCore 1.11.6 core-dir=" + inst.core + "\n\n");
    EXPECT_FALSE(fs::exists(inst.crashLog));  // the version path reads no configuration
  }
  // A daemon that cannot tell its version: the failure on standard error, status 1.
  inst.Standin({{"version", "x"}});
  fs::remove(inst.core + "/bin/daemon");
  auto r = inst.Run({"-v"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("Failed to get the version of the Ferngate daemon: " + inst.core +
                               "/bin/daemon cannot be run (No such file or directory); ferngated runs the daemon "
                               "from the folder bin beside itself, as a core package directory holds it\n"));
}

// The build folder holds the daemon as a core package does (bin/daemon beside the launcher) and
// a build text, so the launcher built there tells the version of the daemon built with it.
TEST(LauncherCommandLine, VersionWorksFromTheBuildFolder) {
  const std::string bin = FG_BIN_DIR;
  Installation inst;
  auto r = inst.Exec({bin + "/ferngated", "-v"}, {});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("FGC version: 1.11.6-RC2\n"));
  const std::string build = ReadFile(bin + "/.build");
  ASSERT_FALSE(build.empty());
  EXPECT_THAT(r.out, HasSubstr("\nBuild: " + build.substr(0, build.find('\n')) + "\n"));
}

// A bad flag or a help request ends the launcher before it stops or starts anything: a
// mistyped flag must not leave the core without its daemon.
TEST(LauncherCommandLine, BadFlagEndsWithStatus2BeforeTheStop) {
  Installation inst;
  auto first = inst.Run({"-i", "start"});
  ASSERT_EQ(first.status, 0) << Describe(first);
  const pid_t running = inst.RecordedPid();
  inst.Standin({});

  const struct {
    std::vector<std::string> args;
    int status;
    const char* error;  // the line before the usage on standard error; none for help
  } cases[] = {
      {{"-x", "start"}, 2, "ferngated: unknown flag: -x"},
      {{"--bogus", "restart"}, 2, "ferngated: unknown flag: -bogus"},
      {{"-x", "stop"}, 2, "ferngated: unknown flag: -x"},
      {{"-i=maybe", "start"}, 2, "ferngated: bad value \"maybe\" for flag -i: not true or false"},
      {{"-h", "start"}, 0, nullptr},
      {{"--help", "stop"}, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = inst.Run(c.args);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, c.status);
    if (c.error) {
      EXPECT_EQ(r.err, std::string(c.error) + "\n" + std::string(kUsage));
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out, kUsage);
      EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(Running(running));   // nothing was stopped
    EXPECT_FALSE(inst.HasRecord());  // nor started
    EXPECT_EQ(inst.PidInFile(), running);
  }

  // Parsing stops at the first word that is not a flag; the rest is ignored.
  auto o = inst.Run({"-i", "x", "-q", "start"});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_FALSE(Running(running));
  EXPECT_TRUE(inst.HasRecord());
  inst.Run({"stop"});
}

TEST(LauncherCommandLine, InsecureBeforeStopIsAcceptedAndIgnored) {
  Installation inst;
  auto r = inst.Run({"-i", "stop"});
  EXPECT_EQ(r.status, 0) << Describe(r);
}

// With no action at all, a help request, an unknown flag or the known flags alone.
TEST(LauncherCommandLine, FlagsWithoutAnAction) {
  Installation inst;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* error;
  } cases[] = {
      {{"-h"}, 0, nullptr},
      {{"--help"}, 0, nullptr},
      {{"-help"}, 0, nullptr},
      {{"-i", "--help"}, 0, nullptr},
      {{"--bogus"}, 2, "ferngated: unknown flag: -bogus"},
      {{"-i", "-x"}, 2, "ferngated: unknown flag: -x"},
      {{"-i"}, 1, nullptr},
  };
  for (const auto& c : cases) {
    WriteFile(inst.crashLog, "from before\n");
    auto r = inst.Run(c.args);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, c.status);
    if (c.error) {
      EXPECT_EQ(r.err, std::string(c.error) + "\n" + std::string(kUsage));
    } else {
      EXPECT_EQ(r.out, kUsage);
    }
    // Only a run that gets to its action (here: none, the usage) empties the crash log.
    EXPECT_EQ(ReadFile(inst.crashLog), c.status == 1 ? "" : "from before\n");
    EXPECT_FALSE(inst.HasRecord());
  }
}

// The usage names the program as it was called.
TEST(LauncherCommandLine, UsageNamesTheProgram) {
  Installation inst;
  const std::string renamed = inst.core + "/fgctl";
  fs::copy_file(inst.launcherPath, renamed);
  auto r = inst.Exec({renamed, "bogus"}, {});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("\nUsage: fgctl [FLAGS] {start|stop|restart}\n"));
}

TEST(LauncherStart, HandshakeWritesThePidFileAndHandsTheDaemonItsSetting) {
  Installation inst;
  inst.Standin({{"stderr", "daemon says hello"}});
  auto r = inst.RunSecure({"start"}, {.env = {{"FG_LAUNCHER_TEST_MARK", "kept"},
                                              {"HTTP_PROXY", "http://proxy.local:3128"},
                                              {"no_proxy", "gw.local"}}});
  SCOPED_TRACE(Describe(r));
  ASSERT_EQ(r.status, 0);
  const Record rec = inst.ReadRecord();
  const pid_t daemon = inst.RecordedPid();

  EXPECT_THAT(r.out, HasSubstr("Setting up ferngate daemon\n"));
  EXPECT_THAT(r.out, HasSubstr("Validating hardlink/softlink protection\n"));
  EXPECT_THAT(r.out, HasSubstr("\nFerngate successfully started with PID: " + std::to_string(daemon) + "\n"));
  // What the daemon wrote to its standard error while it started, after the start line.
  EXPECT_THAT(r.out, HasSubstr("PID: " + std::to_string(daemon) + "\nThe daemon reported while starting (also in " +
                               inst.crashLog + "):\ndaemon says hello\n"));

  // The pid file: the decimal pid, no newline, mode 0644.
  EXPECT_EQ(ReadFile(inst.pidFile), std::to_string(daemon));
  struct stat st {};
  ASSERT_EQ(::stat(inst.pidFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Its command line, process group, descriptors, signal mask and inherited environment.
  const std::string launcherPid = rec.One("ppid");
  EXPECT_EQ(rec.All("arg"), (std::vector<std::string>{inst.core + "/bin/daemon", "-core-dir", inst.core,
                                                      "-ferngatedPid", launcherPid}));
  EXPECT_EQ(rec.One("pgid"), rec.One("pid"));
  EXPECT_EQ(rec.One("fd0"), "/dev/null");
  EXPECT_EQ(rec.One("fd1"), "/dev/null");
  EXPECT_EQ(rec.One("fd2"), inst.crashLog);
  // Only the signals the daemon waits for itself are held from its first instruction: SIGHUP,
  // SIGINT and SIGTERM.
  EXPECT_EQ(rec.One("sigblk"), "0000000000004003");
  auto env = rec.All("env");
  EXPECT_NE(std::find(env.begin(), env.end(), "FG_LAUNCHER_TEST_MARK=kept"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HTTP_PROXY=http://proxy.local:3128"), env.end());
  // A proxy it inherits is never asked for loopback, whatever no_proxy said.
  EXPECT_EQ(std::count(env.begin(), env.end(), "no_proxy=localhost,127.0.0.1,::1,gw.local"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "NO_PROXY=localhost,127.0.0.1,::1,gw.local"), 1);
  EXPECT_THAT(ReadFile(inst.crashLog), HasSubstr("daemon says hello\n"));
  EXPECT_TRUE(Running(daemon));
}

TEST(LauncherStart, PartialStartOfTheDaemonStillSucceedsAndSaysWhy) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> standin;
    std::string said;  // after the start line; empty: nothing
  };
  const Case cases[] = {
      {"no cause", {{"signal", "usr2"}}, ""},
      {"the cause the daemon queued with the signal",
       {{"signal", "usr2"}, {"cause", "write /w/var/state/containers/c1/cgroups: No space left on device"}},
       "The daemon could not start them: write /w/var/state/containers/c1/cgroups: No space left on device\n"},
      {"control bytes in it are shown escaped",
       {{"signal", "usr2"}, {"cause", "bad\x1b[2Jtext\r"}}, "The daemon could not start them: bad\\x1b[2Jtext\\x0d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    inst.Standin(c.standin);
    auto r = inst.Run({"-i", "start"});
    SCOPED_TRACE(Describe(r));
    ASSERT_EQ(r.status, 0);
    const pid_t daemon = inst.RecordedPid();
    const std::string line = "\nFerngate daemon running with PID: " + std::to_string(daemon) +
                             ". Some system components failed to start. Check 'runtime.log' for errors\n";
    EXPECT_THAT(r.out, HasSubstr(line + c.said));
    if (c.said.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr("could not start them")));
    }
    // The daemon wrote nothing, and the launcher's own warning in the crash log is not the daemon's.
    EXPECT_THAT(r.out, Not(HasSubstr("The daemon reported")));
    EXPECT_EQ(inst.PidInFile(), daemon);
  }
}

TEST(LauncherStart, DaemonDyingDuringStartFailsWithTheCrashLog) {
  Installation inst;
  inst.Standin({{"stderr", "fatal: cannot load the group"}, {"die", "1"}});
  auto r = inst.Run({"-i", "start"});
  SCOPED_TRACE(Describe(r));
  EXPECT_EQ(r.status, 1);
  const pid_t daemon = inst.RecordedPid();
  // The whole crash log on standard error: the launcher's lines and the daemon's own.
  EXPECT_THAT(r.err, HasSubstr("Warning! You are running in insecure mode, this is highly discouraged!\n"));
  EXPECT_THAT(r.err, HasSubstr("fatal: cannot load the group\n"));
  EXPECT_THAT(r.err, HasSubstr("The Ferngate daemon process with [pid = " + std::to_string(daemon) + "] died\n"));
  EXPECT_FALSE(inst.PidInFile());
}

TEST(LauncherStart, TimeoutKeepsThePidSoTheNextStartStopsThatDaemon) {
  Installation inst;
  inst.Config(R"({"writeDirectory":")" + inst.write + R"(","pidFileDirectory":")" + inst.run +
              R"(","runtime":{"postStartHealthCheckTimeout":0}})");
  // The stand-in records its start only after the grace has ended, as a daemon on a busy
  // machine may: the launcher gives up first and the test still learns the stuck daemon's pid.
  inst.Standin({{"signal", "none"}, {"record_delay_ms", "600"}});
  auto r = inst.Run({"-i", "start"}, {.env = {{"FG_TEST_STARTUP_GRACE_MS", "300"}}});
  SCOPED_TRACE(Describe(r));
  EXPECT_EQ(r.status, 1);
  const pid_t stuck = inst.RecordedPid();
  EXPECT_THAT(r.out, HasSubstr("Waiting for up to 300ms for Daemon to start\n"));
  EXPECT_THAT(r.err, HasSubstr("Ferngate daemon " + std::to_string(stuck) + " failed to start"));
  EXPECT_TRUE(Running(stuck));  // not signalled
  EXPECT_EQ(inst.PidInFile(), stuck);

  inst.Standin({});
  auto again = inst.Run({"-i", "start"});
  SCOPED_TRACE(Describe(again));
  ASSERT_EQ(again.status, 0);
  EXPECT_FALSE(Running(stuck));
  const pid_t fresh = inst.RecordedPid();
  EXPECT_NE(fresh, stuck);
  EXPECT_EQ(inst.PidInFile(), fresh);
}

TEST(LauncherStart, RestartReplacesTheDaemon) {
  Installation inst;
  auto r = inst.RunSecure({"start"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const pid_t first = inst.RecordedPid();

  inst.Standin({});
  auto re = inst.RunSecure({"restart"});
  SCOPED_TRACE(Describe(re));
  ASSERT_EQ(re.status, 0);
  EXPECT_THAT(re.out, HasSubstr("Stopped ferngate daemon, exiting with success\n"));
  const pid_t second = inst.RecordedPid();
  EXPECT_NE(first, second);
  EXPECT_FALSE(Running(first));
  EXPECT_TRUE(Running(second));
  EXPECT_EQ(inst.PidInFile(), second);
}

TEST(LauncherStart, ProxyConfigurationGivesTheDaemonOnlyTheEightProxyVariables) {
  Installation inst;
  inst.Config(R"({"writeDirectory":")" + inst.write + R"(","pidFileDirectory":")" + inst.run +
              R"(","coreThing":{"networkProxy":{"noProxyAddresses":"10.1.2.3,gw.local",)"
              R"("proxy":{"url":"http://proxy.local:3128","username":"op","password":"s3:cr@t"}}}})");
  auto r = inst.RunSecure({"start"}, {.env = {{"FG_LAUNCHER_TEST_MARK", "dropped"}}});
  SCOPED_TRACE(Describe(r));
  ASSERT_EQ(r.status, 0);
  auto env = inst.ReadRecord().All("env");
  const std::string url = "http://op:s3%3Acr%40t@proxy.local:3128";
  const std::set<std::string> want = {
      "no_proxy=localhost,127.0.0.1,::1,10.1.2.3,gw.local", "NO_PROXY=localhost,127.0.0.1,::1,10.1.2.3,gw.local",
      "all_proxy=" + url,                     "ALL_PROXY=" + url,
      "http_proxy=" + url,                    "HTTP_PROXY=" + url,
      "https_proxy=" + url,                   "HTTPS_PROXY=" + url,
  };
  EXPECT_EQ(env.size(), 8u);
  EXPECT_EQ(std::set<std::string>(env.begin(), env.end()), want);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3:cr@t")));
}

TEST(LauncherStart, ProxyUrlWithoutASchemeReachesTheDaemonAsAnHttpProxy) {
  Installation inst;
  inst.Config(R"({"writeDirectory":")" + inst.write + R"(","pidFileDirectory":")" + inst.run +
              R"(","coreThing":{"networkProxy":{"proxy":{"url":"proxy.local:3128","username":"op","password":"pw"}}}})");
  auto r = inst.Run({"-i", "start"});
  SCOPED_TRACE(Describe(r));
  ASSERT_EQ(r.status, 0);
  auto env = inst.ReadRecord().All("env");
  for (const char* name : {"all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), std::string(name) + "=http://op:pw@proxy.local:3128"), env.end())
        << name;
  }
}

TEST(LauncherStart, BadProxyUrlIsReportedWithItsPasswordMasked) {
  Installation inst;
  inst.Config(R"({"writeDirectory":")" + inst.write + R"(","pidFileDirectory":")" + inst.run +
              R"(","coreThing":{"networkProxy":{"proxy":{"url":"http://op:topsecret@proxy.local:port"}}}})");
  auto r = inst.Run({"-i", "start"});
  SCOPED_TRACE(Describe(r));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Cannot start Ferngate daemon\n"));
  EXPECT_THAT(r.err, HasSubstr("invalid proxy URL provided: could not parse url: URL \"http://xxxxx@proxy.local:port\""));
  EXPECT_THAT(r.err, Not(HasSubstr("topsecret")));
  EXPECT_THAT(ReadFile(inst.crashLog), Not(HasSubstr("topsecret")));
  EXPECT_FALSE(inst.HasRecord());
}

TEST(LauncherStart, CrashLogIsWorldReadableWhateverTheUmaskAndKeepsEveryLine) {
  Installation inst;
  inst.Standin({{"stderr", "line from the daemon"}});
  auto r = inst.Run({"-i", "start"}, {.umask = 077});
  ASSERT_EQ(r.status, 0) << Describe(r);
  struct stat st {};
  ASSERT_EQ(::stat(inst.crashLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The launcher's line written first is not overwritten by the daemon's standard error.
  EXPECT_EQ(ReadFile(inst.crashLog),
            "Warning! You are running in insecure mode, this is highly discouraged!\nline from the daemon\n");
}

// A daemon whose pid cannot be recorded could be reached by no later stop: the launcher stops
// it and says what could not be written, on a full disk too.
TEST(LauncherStart, PidFileThatCannotBeWrittenStopsTheDaemonItStarted) {
  struct Case {
    const char* what;
    bool fullDisk;
    std::string pidDir;  // empty: on the full disk
    std::string cause;   // what the write met, after the file's name
  };
  const Case cases[] = {
      // Nothing can be created under /proc, not even by root.
      {"a directory that cannot be made", false, "/proc/fg-launcher-test/run",
       "create {}/ferngated.pid.[0-9]+.tmp: No such file or directory"},
      {"a full disk", true, "", "write {}/ferngated.pid.[0-9]+.tmp: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    const std::string disk = inst.tmp + "/disk";
    const std::string pidDir = c.fullDisk ? disk + "/run" : c.pidDir;
    const std::string write = c.fullDisk ? disk + "/write" : inst.write;
    inst.Config(R"({"writeDirectory":")" + write + R"(","pidFileDirectory":")" + pidDir + R"("})");
    auto r = c.fullDisk ? inst.Exec(inst.FullDiskCommand(disk, {"write/var/log", "run"}, {"-i", "start"}), {})
                        : inst.Run({"-i", "start"});
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(inst.HasRecord());
    const pid_t daemon = inst.RecordedPid();
    std::string cause = c.cause;
    cause.replace(cause.find("{}"), 2, pidDir);
    EXPECT_THAT(r.err, ::testing::ContainsRegex(
                           "\nCould not record the Ferngate daemon's pid: write " + pidDir + "/ferngated.pid: " +
                           cause + "; stopped the daemon \\(pid " + std::to_string(daemon) +
                           "\\) it started, which no pid file names\n"));
    if (!c.fullDisk) {
      EXPECT_THAT(r.err, ::testing::StartsWith("error while creating parent directories for pidFile " + pidDir +
                                               "/ferngated.pid: mkdir /proc/fg-launcher-test: No such file or directory"));
    }
    EXPECT_EQ(inst.TermsReceived(), 1);
    EXPECT_TRUE(WaitFor([&] { return !Running(daemon); }));
    EXPECT_FALSE(fs::exists(pidDir + "/ferngated.pid"));
  }
}

TEST(LauncherStart, NotRootIsRefused) {
  Installation inst;
  // Let an unprivileged user through the installation so the refusal is the root check's.
  for (const auto& e : fs::recursive_directory_iterator(inst.tmp)) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown(inst.tmp.c_str(), 65534, 65534);
  for (const char* action : {"stop", "start"}) {
    auto r = inst.Run({"-i", action}, {.uid = 65534});
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("The script needs to be run using sudo\n"));
    EXPECT_FALSE(inst.HasRecord());
  }
}

TEST(LauncherDefaults, ProductWaits) {
  const Timings t;
  EXPECT_EQ(t.Tick, std::chrono::seconds(1));
  EXPECT_EQ(t.TermInterval, std::chrono::seconds(20));
  EXPECT_EQ(t.KillTimeout, std::chrono::seconds(60));
  EXPECT_EQ(t.StartupGrace, std::chrono::seconds(10));
}

TEST(LauncherDefaults, StartUpWaitOfTheShippedLauncher) {
  Installation inst(FG_LAUNCHER);
  auto r = inst.RunSecure({"start"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Waiting for up to 1m10s for Daemon to start\n"));

  inst.Config(R"({"writeDirectory":")" + inst.write + R"(","pidFileDirectory":")" + inst.run +
              R"(","runtime":{"postStartHealthCheckTimeout":0}})");
  auto again = inst.RunSecure({"restart"});
  ASSERT_EQ(again.status, 0) << Describe(again);
  EXPECT_THAT(again.out, HasSubstr("Waiting for up to 10s for Daemon to start\n"));
}

TEST(LauncherConfig, UnreadableConfigurationEndsBeforeTheCrashLog) {
  Installation inst;
  fs::remove(inst.root + "/config/config.json");
  auto r = inst.Run({"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Couldn't find " + inst.root + "/config/config.json.\n");
  EXPECT_FALSE(fs::exists(inst.crashLog));
}

}  // namespace
}  // namespace fg::ferngated::testing
