// Faults around container functions, with the real daemon: a daemon killed with SIGKILL while a
// container function runs leaves that function and its container's cgroups behind, and the
// next start of the daemon ends the one and removes the other. A test's installation leaves no
// cgroup of its containers on the host either, whichever of its objects goes first.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/daemon_harness.h"

namespace fg::e2e {
namespace {

// Containers need root and the cgroup v1 memory and devices hierarchies.
std::string containerSkipReason() {
  if (::geteuid() != 0) return "containers need root";
#if defined(__SANITIZE_ADDRESS__)
  // The container's init is the daemon; instrumented, it outgrows a function's memory limit
  // while it loads, and the kernel ends it.
  return "an instrumented daemon does not fit a function's memory limit as a container init";
#endif
  if (!std::filesystem::exists("/sys/fs/cgroup/memory/cgroup.procs") ||
      !std::filesystem::exists("/sys/fs/cgroup/devices/cgroup.procs")) {
    return "containers need the cgroup v1 memory and devices hierarchies";
  }
  return "";
}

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
  if (const auto why = containerSkipReason(); !why.empty()) GTEST_SKIP() << why;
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

// A killed daemon's container function may end with it (a system component does once the daemon
// has gone): then no process names the container's cgroups, and only the installation's clean-up
// can find them. Whether the test's Daemon or its Installation goes first, none remains.
TEST(ContainerFaultsE2E, NoCgroupOfAContainerOutlivesTheTestWhicheverObjectGoesFirst) {
  if (const auto why = containerSkipReason(); !why.empty()) GTEST_SKIP() << why;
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
