// Faults around container functions, with the real daemon: a daemon killed with SIGKILL while a
// container function runs leaves that function and its container's cgroups behind, and the
// next start of the daemon ends the one and removes the other.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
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

// The cgroup directories the daemon's containers hold now, as their state lists them (one
// "cgroups" file per container below .../var/worker/container).
std::vector<std::string> containerCgroups(const Installation& inst) {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           inst.write, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.filename() != "cgroups" || p.parent_path().parent_path().filename() != "container") continue;
    std::istringstream in(ReadFile(p.string()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("/sys/fs/cgroup/")) dirs.push_back(line);
    }
  }
  return dirs;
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
  const auto cgroups = containerCgroups(inst);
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

}  // namespace
}  // namespace fg::e2e
