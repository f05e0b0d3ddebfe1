// The launcher with the real daemon: the start-up signal and the stop between the two programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <map>
#include <sstream>
#include <string>

#include "harness.h"

namespace fg::ferngated::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fields of /proc/<pid>/stat after the command name: state, parent, process group.
struct ProcStat {
  pid_t parent = 0;
  pid_t group = 0;
};
std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  ProcStat st;
  if (!(rest >> state >> st.parent >> st.group)) return std::nullopt;
  return st;
}

// The pid the kernel handed out last (the last field of /proc/loadavg).
pid_t LastPid() {
  std::ifstream in("/proc/loadavg");
  std::string field, last;
  while (in >> field) last = field;
  return last.empty() ? 0 : static_cast<pid_t>(std::stol(last));
}

// The first pid the kernel does not hand out; past it the numbers start again from the bottom.
pid_t PidMax() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long max = 0;
  return in >> max ? static_cast<pid_t>(max) : 32768;
}

// Sends sig to the daemon the launcher is starting, the moment it shows: a child of the launcher
// that leads a process group of its own (the launcher's start makes one, right before the
// daemon's program runs). New pids are followed as the kernel hands them out, so the signal
// comes before the daemon can have done anything of its own. The daemon's pid, or nothing when
// none showed in time.
std::optional<pid_t> SignalTheDaemonAtOnce(pid_t launcher, int sig, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Pids that may be children of the launcher, not (yet) leading a group, with when each was
  // handed out. A pid is handed out a moment before its process shows in /proc: one that does not
  // show yet is looked at again, for a while.
  std::map<pid_t, std::chrono::steady_clock::time_point> children;
  const pid_t max = PidMax();
  pid_t seen = launcher;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    // Every pid handed out since the last look, across a wrap of the numbers too.
    for (const pid_t last = LastPid(); last > 0 && seen != last;) {
      seen = seen + 1 >= max ? 1 : seen + 1;
      children.emplace(seen, now);
    }
    for (auto it = children.begin(); it != children.end();) {
      const auto st = ReadProcStat(it->first);
      if (!st && now - it->second < std::chrono::seconds(1)) {
        ++it;
        continue;
      }
      if (!st || st->parent != launcher) {
        it = children.erase(it);
        continue;
      }
      if (st->group == it->first) {
        if (::kill(it->first, sig) != 0) return std::nullopt;
        return it->first;
      }
      ++it;
    }
    if (ReadProcStat(launcher) == std::nullopt) return std::nullopt;
  }
  return std::nullopt;
}

// The real daemon instead of the stand-in, with what it needs of a core: a configuration and a
// certificate (the core is identified by it). Gives the daemon's local port, a free one.
uint16_t UseTheRealDaemon(Installation& inst) {
  fs::remove(inst.core + "/bin/daemon");
  fs::create_symlink(std::string(FG_BIN_DIR) + "/daemon", inst.core + "/bin/daemon");
  const std::string certs = inst.root + "/certs";
  fs::create_directories(certs);
  EXPECT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=core "
                         "-days 1 -keyout " + certs + "/core.key -out " + certs + "/core.crt 2>/dev/null && cp " +
                         certs + "/core.crt " + certs + "/root.ca.pem")
                            .c_str()),
            0);
  const uint16_t port = FreePort();
  inst.Config(R"({"coreThing":{"caPath":"root.ca.pem","certPath":"core.crt","keyPath":"core.key",)"
              R"("thingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/launched-core",)"
              R"("ivrelHost":"x.ivrel.eu-north-1.zanthcloud.com","fgHost":"fg.eu-north-1.zanthcloud.com",)"
              R"("fgDaemonPort":)" + std::to_string(port) + R"(},)"
              R"("runtime":{"cgroup":{"useSystemd":"no"}},)"
              R"("writeDirectory":")" + inst.write + R"(","pidFileDirectory":")" + inst.run + R"("})");
  return port;
}

TEST(LauncherWithTheDaemon, StartsAFreshCoreAndStopsIt) {
  Installation inst(FG_LAUNCHER);
  // The daemon's local port is a setting of the core thing; a free one, never a fixed one.
  const uint16_t port = UseTheRealDaemon(inst);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // A fresh core runs the fallback group: nothing to start, so the daemon reports a full start.
  auto started = inst.RunSecure({"start"});
  SCOPED_TRACE(Describe(started));
  ASSERT_EQ(started.status, 0);
  const auto pid = inst.PidInFile();
  ASSERT_TRUE(pid.has_value());
  EXPECT_THAT(started.out, HasSubstr("\nFerngate successfully started with PID: " + std::to_string(*pid) + "\n"));
  // A start without anything to report leaves nothing on the daemon's standard error.
  EXPECT_THAT(started.out, Not(HasSubstr("The daemon reported")));
  EXPECT_TRUE(Running(*pid));
  // The daemon's log writer may still hold the line for a moment.
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile(inst.write + "/var/log/system/runtime.log").find("Ferngate Version: ") != std::string::npos; },
      10s));
  EXPECT_THAT(ReadFile(inst.write + "/var/log/system/runtime.log"), HasSubstr("Ferngate Version: "));
  EXPECT_TRUE(WaitFor([&] { return Listening(port); }, 10s)) << "nothing listens on the configured port " << port;

  auto stopped = inst.Run({"stop"});
  SCOPED_TRACE(Describe(stopped));
  EXPECT_EQ(stopped.status, 0);
  EXPECT_TRUE(WaitFor([&] { return !Running(*pid); }, 10s));
  EXPECT_THAT(ReadFile(inst.write + "/var/log/system/runtime.log"), HasSubstr("Shutting down daemon."));

  // A group file the daemon refuses: it starts on the default group, and the launcher says so
  // after its start line, with where the reason is (not the reason: the crash log is readable
  // by everyone, the group file is not).
  const std::string groupFile = inst.write + "/deployment/group/group.json";
  WriteFile(groupFile, "{\"Version\": \"secret-looking\", not json");
  auto refused = inst.RunSecure({"start"});
  SCOPED_TRACE(Describe(refused));
  ASSERT_EQ(refused.status, 0);
  const auto pid2 = inst.PidInFile();
  ASSERT_TRUE(pid2.has_value());
  EXPECT_THAT(refused.out, HasSubstr("\nFerngate successfully started with PID: " + std::to_string(*pid2) +
                                     "\nThe daemon reported while starting (also in " + inst.crashLog + "):\n"
                                     "The group file " + groupFile + " was refused: the daemon runs the default "
                                     "group, without functions, until a deployment brings a valid one. The reason "
                                     "is in " + inst.write + "/var/log/system/runtime.log"));
  EXPECT_THAT(refused.out, Not(HasSubstr("secret-looking")));
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(inst.write + "/var/log/system/runtime.log").find("Falling back to default group configuration") !=
           std::string::npos;
  }, 10s));
  auto stoppedAgain = inst.Run({"stop"});
  EXPECT_EQ(stoppedAgain.status, 0) << Describe(stoppedAgain);
}

// A package upgrade replaces bin/daemon while the daemon runs on from its sealed copy of the
// program it started from: stop still ends it, and restart runs the new program.
TEST(LauncherWithTheDaemon, AfterAnUpgradeInPlaceStopsTheDaemonAndRestartRunsTheNewProgram) {
  Installation inst(FG_LAUNCHER);
  UseTheRealDaemon(inst);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The package's own file, which the upgrade replaces, not the build's.
  const std::string program = inst.core + "/bin/daemon";
  fs::remove(program);
  fs::copy_file(std::string(FG_BIN_DIR) + "/daemon", program);
  // A new build: the same program with one byte more, put in place as a package manager does.
  const auto upgrade = [&] {
    const std::string next = program + ".new";
    fs::copy_file(program, next);
    std::ofstream(next, std::ios::app) << '\n';
    fs::rename(next, program);
    return fs::file_size(program);
  };
  // The size of the program the process runs, as its copy shows it.
  const auto runningSize = [](pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) == 0 ? static_cast<uintmax_t>(st.st_size) : 0;
  };

  auto started = inst.RunSecure({"start"});
  ASSERT_EQ(started.status, 0) << Describe(started);
  const auto first = inst.PidInFile();
  ASSERT_TRUE(first.has_value());
  upgrade();
  auto stopped = inst.Run({"stop"});
  SCOPED_TRACE(Describe(stopped));
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.out, HasSubstr("Stopped ferngate daemon, exiting with success\n"));
  EXPECT_TRUE(WaitFor([&] { return !Running(*first); }, 10s));
  EXPECT_FALSE(inst.PidInFile());

  auto again = inst.RunSecure({"start"});
  ASSERT_EQ(again.status, 0) << Describe(again);
  const auto second = inst.PidInFile();
  ASSERT_TRUE(second.has_value());
  const auto newSize = upgrade();
  ASSERT_NE(runningSize(*second), newSize);
  auto restarted = inst.RunSecure({"restart"});
  SCOPED_TRACE(Describe(restarted));
  ASSERT_EQ(restarted.status, 0);
  EXPECT_THAT(restarted.out, HasSubstr("Stopped ferngate daemon, exiting with success\n"));
  EXPECT_TRUE(WaitFor([&] { return !Running(*second); }, 10s));
  const auto third = inst.PidInFile();
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, *second);
  EXPECT_EQ(runningSize(*third), newSize);
  auto last = inst.Run({"stop"});
  EXPECT_EQ(last.status, 0) << Describe(last);
}

// A signal that reaches the daemon the moment the launcher has started it, long before the daemon
// could take one: a hang-up leaves it running (said in its log once it waits for signals), and
// SIGTERM or SIGINT stop it in order once it is up, as they do later. Never the default action,
// which ended the daemon while it copied itself, and the launcher reported that it died.
TEST(LauncherWithTheDaemon, ASignalAtTheDaemonsFirstInstructionIsTakenOnceItIsUp) {
  struct Case {
    int sig;
    int rounds;
    const char* logged;
    bool keepsRunning;
  };
  const Case cases[] = {
      {SIGHUP, 3, "Ignoring signal hangup", true},
      {SIGTERM, 1, "Daemon received signal: terminated.", false},
      {SIGINT, 1, "Daemon received signal: interrupt.", false},
  };
  Installation inst(FG_LAUNCHER);
  UseTheRealDaemon(inst);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string runtimeLog = inst.write + "/var/log/system/runtime.log";
  const auto logged = [&](const std::string& text) { return ReadFile(runtimeLog).find(text) != std::string::npos; };

  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; round++) {
      SCOPED_TRACE(std::string(sigabbrev_np(c.sig)) + " round " + std::to_string(round));
      std::error_code ec;
      fs::remove(runtimeLog, ec);
      fg::testing::ChildOptions o;
      o.out = o.err = fg::testing::ChildOptions::Sink::File;
      o.mergeErr = false;
      o.outFile = inst.tmp + "/stdout";
      o.errFile = inst.tmp + "/stderr";
      fg::testing::ChildProgram launcher(inst.LinkSettingsCommand("1\n", "1\n", {"start"}), o);
      const auto daemon = SignalTheDaemonAtOnce(launcher.Pid(), c.sig, 60s);
      const auto status = launcher.Wait(60s);
      const std::string said = "--- launcher's output:\n" + ReadFile(o.outFile) + ReadFile(o.errFile) +
                               "\n--- crash log:\n" + ReadFile(inst.crashLog);
      ASSERT_TRUE(daemon.has_value()) << "no daemon showed\n" << said;
      ASSERT_TRUE(status.has_value()) << said;
      EXPECT_TRUE(WaitFor([&] { return logged(c.logged); }, 30s)) << said << "\n" << ReadFile(runtimeLog);
      if (c.keepsRunning) {
        EXPECT_EQ(*status, 0) << said;
        EXPECT_THAT(ReadFile(o.outFile), HasSubstr("Ferngate successfully started with PID: " + std::to_string(*daemon)));
        EXPECT_TRUE(Running(*daemon));
        auto stopped = inst.Run({"stop"});
        EXPECT_EQ(stopped.status, 0) << Describe(stopped);
      }
      EXPECT_TRUE(WaitFor([&] { return !Running(*daemon); }, 30s));
      EXPECT_TRUE(WaitFor([&] { return logged("Shutting down daemon."); }, 10s)) << ReadFile(runtimeLog);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace fg::ferngated::testing
