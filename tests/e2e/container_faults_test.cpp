// Faults around container functions, with the real daemon: a daemon killed with SIGKILL while a
// container function runs leaves that function and its container's cgroups behind, and the
// next start of the daemon ends the one and removes the other; a start on a full disk fails,
// says why and leaves no daemon running. A test's installation leaves no cgroup of its containers
// on the host either, whichever of its objects goes first.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_harness.h"

namespace fg::e2e {
namespace {

// Whatever still runs in the cgroups goes, and so do they: the host keeps nothing of a failed
// run.
void removeCgroups(const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    std::istringstream procs(ReadFile(d + "/cgroup.procs"));
    for (pid_t pid; procs >> pid;) ::kill(pid, SIGKILL);
  }
  for (const auto& d : dirs) {
    WaitFor([&] { return ReadFile(d + "/cgroup.procs").empty(); }, 30s);
    ::rmdir(d.c_str());
  }
}

TEST(ContainerFaultsE2E, AKilledDaemonsContainerLeavesNoCgroupsAfterTheNextStart) {
  if (const auto why = ContainerSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Installation inst;
  inst.InstallSysparts(std::string(FG_BIN_DIR) + "/Sysparts");
  inst.Group({{.name = "left", .program = kProbe, .args = {"idle", inst.results}, .pinned = true,
               .isolation = kContainer}},
             {}, kContainer);

  Daemon first;
  ASSERT_TRUE(first.Launch(kDaemonBinary, inst, kSystemFunctionsOff));
  ASSERT_EQ(first.WaitForStart(60s), Daemon::Start::Ready) << first.Stderr();
  auto probe = inst.WaitForProbe("left");
  ASSERT_TRUE(probe) << "the container function did not start";
  const auto cgroups = inst.ContainerCgroups();
  ASSERT_FALSE(cgroups.empty()) << "no container state lists a cgroup";
  struct Cleanup {
    const std::vector<std::string>& dirs;
    ~Cleanup() { removeCgroups(dirs); }
  } cleanup{cgroups};
  for (const auto& d : cgroups) ASSERT_TRUE(std::filesystem::exists(d)) << d;

  // The daemon dies without a word; its container function lives on.
  first.Kill();
  ASSERT_TRUE(first.Exited());
  ASSERT_TRUE(ProcessRuns(probe->pid)) << "the container function ended with the daemon";

  Daemon second;
  ASSERT_TRUE(second.Launch(kDaemonBinary, inst, kSystemFunctionsOff));
  ASSERT_EQ(second.WaitForStart(60s), Daemon::Start::Ready) << second.Stderr();
  // The clean-up at start is done before the start is reported.
  EXPECT_FALSE(ProcessRuns(probe->pid)) << "the left-over function still runs";
  for (const auto& d : cgroups) {
    EXPECT_FALSE(std::filesystem::exists(d)) << d << " is left behind\n" << ReadFile(inst.RuntimeLog());
  }

  second.Terminate();
  EXPECT_EQ(second.WaitForExit(60s), 0) << second.Stderr();
}

// The launcher on a full disk: the start of the system functions fails on a record that cannot
// be written, and so does the pid file. The disk is a small tmpfs mounted over the write
// directory in a private mount namespace of the test's own, filled to its last byte; it goes
// with the namespace.
TEST(ContainerFaultsE2E, AStartOnAFullDiskSaysWhyAndLeavesNoDaemonRunning) {
  if (const auto why = ContainerSkipReason(); !why.empty()) GTEST_SKIP() << why;
  Installation inst;
  inst.InstallSysparts(kSysparts);
  // No user function: the system functions, in containers, are what the daemon starts.
  inst.Group({}, {}, kContainer);
  // The pid file on the same disk.
  const std::string run = inst.write + "/run";
  std::string config = ReadFile(inst.root + "/config/config.json");
  config.insert(1, R"("pidFileDirectory":")" + run + R"(",)");
  inst.RawConfig(config);
  // The core package's launcher and daemon.
  fs::copy_file(std::string(FG_BIN_DIR) + "/ferngated", inst.core + "/ferngated");
  fs::create_symlink(kDaemonBinary, inst.core + "/bin/daemon");
  // What the write directory holds now is copied onto the new disk before it is filled.
  const std::string prepared = inst.tmp + "/prepared";
  fs::rename(inst.write, prepared);
  fs::create_directories(inst.write);

  fg::testing::ChildOptions o;
  o.out = o.err = fg::testing::ChildOptions::Sink::File;
  o.mergeErr = false;
  o.outFile = inst.tmp + "/launcher.out";
  o.errFile = inst.tmp + "/launcher.err";
  const auto ran = fg::testing::RunProgram(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs -o size=4m,mode=0755 fg-full \"$1\" && cp -a \"$2\"/. \"$1\"/ && mkdir -p \"$3\" && "
       "{ cat /dev/zero >\"$1/fill\" 2>/dev/null; [ \"$(stat -f -c %a \"$1\")\" = 0 ] || exit 98; } && "
       "exec \"$4\" -i start",
       "sh", inst.write, prepared, run, inst.core + "/ferngated"},
      o, 120s);
  const std::string out = ReadFile(o.outFile), err = ReadFile(o.errFile);
  SCOPED_TRACE("--- stdout:\n" + out + "\n--- stderr:\n" + err);
  ASSERT_FALSE(ran.timedOut);
  EXPECT_EQ(ran.status, 1);
  // The daemon ran, could start no system function, and said why with its signal: a record it
  // could not write (the group's copy, a container's cgroups, whichever came first).
  const std::string started = "Ferngate daemon running with PID: ";
  ASSERT_THAT(out, ::testing::HasSubstr(started));
  const pid_t daemon = static_cast<pid_t>(std::stol(out.substr(out.find(started) + started.size())));
  EXPECT_THAT(out, ::testing::ContainsRegex("\nThe daemon could not start them: [^\n]*" + inst.write +
                                            "/[^\n]*: No space left on device[^\n]*\n"));
  // Its pid could not be recorded either: the launcher stopped it and said what it could not write.
  EXPECT_THAT(err, ::testing::ContainsRegex("Could not record the Ferngate daemon's pid: write " + run +
                                            "/ferngated.pid: write " + run +
                                            "/ferngated.pid.[0-9]+.tmp: No space left on device; "
                                            "(stopped|killed) the daemon \\(pid " + std::to_string(daemon) + "\\)"));
  EXPECT_TRUE(WaitFor([&] { return !ProcessRuns(daemon); }, 10s));
}

// A killed daemon's container function may end with it (a system component does once the daemon
// has gone): then no process names the container's cgroups, and only the installation's clean-up
// can find them. Whether the test's Daemon or its Installation goes first, none remains.
TEST(ContainerFaultsE2E, NoCgroupOfAContainerOutlivesTheTestWhicheverObjectGoesFirst) {
  if (const auto why = ContainerSkipReason(); !why.empty()) GTEST_SKIP() << why;
  for (const bool daemonFirst : {true, false}) {
    SCOPED_TRACE(daemonFirst ? "the daemon goes first" : "the installation goes first");
    std::optional<Installation> inst(std::in_place);
    // The container set-up's canary runs the system-components program.
    inst->InstallSysparts(kSysparts);
    inst->Group({{.name = "left", .program = kProbe, .args = {"idle", inst->results}, .isolation = kContainer}}, {},
                kContainer);
    std::optional<Daemon> daemon(std::in_place);
    ASSERT_TRUE(daemon->Launch(kDaemonBinary, *inst, kSystemFunctionsOff));
    ASSERT_EQ(daemon->WaitForStart(60s), Daemon::Start::Ready) << daemon->Stderr() << ReadFile(inst->RuntimeLog());
    const auto probe = inst->WaitForProbe("left");
    ASSERT_TRUE(probe) << "the container function did not start";
    const auto cgroups = inst->ContainerCgroups();
    // Memory and devices.
    ASSERT_EQ(cgroups.size(), 2u) << ::testing::PrintToString(cgroups);
    // Whatever this test leaves, it removes itself: a failure here leaves the host as it was.
    struct Cleanup {
      const std::vector<std::string>& dirs;
      ~Cleanup() { removeCgroups(dirs); }
    } cleanup{cgroups};
    for (const auto& d : cgroups) ASSERT_TRUE(std::filesystem::exists(d)) << d;

    if (daemonFirst) {
      daemon.reset();
      // The orphan is this process's child now (the installation made it a subreaper).
      ::kill(probe->pid, SIGKILL);
      ASSERT_TRUE(WaitFor([&] { return !ProcessRuns(probe->pid); }));
      ::waitpid(probe->pid, nullptr, WNOHANG);
      inst.reset();
    } else {
      inst.reset();
      daemon.reset();
    }
    for (const auto& d : cgroups) EXPECT_FALSE(std::filesystem::exists(d)) << d << " is left behind";
  }
}

}  // namespace
}  // namespace fg::e2e
