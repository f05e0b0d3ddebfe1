#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "process/environment.h"
#include "process/run.h"
#include "sandbox/sandbox_fixture.h"

namespace fg::sandbox::testing {
namespace {

// The same generated configuration run by crun, an independent runtime that reads the standard
// bundle form, must give the function the same view (the system-call filter aside: the daemon's
// init installs it on its own, the configuration does not carry it).
using SandboxDifferentialTest = SandboxTest;

TEST_F(SandboxDifferentialTest, CrunGivesTheSameView) {
  const char* crun = nullptr;
  for (const char* p : {"/usr/bin/crun", "/usr/local/bin/crun"}) {
    if (::access(p, X_OK) == 0) crun = p;
  }
  if (!crun) GTEST_SKIP() << "crun is not installed";

  auto facts = [&](bool useCrun) {
    const std::string id = useCrun ? "diff-crun" : "diff-own";
    auto cfg = generate(probeFunction({probe_, "facts"}), id);
    cfg.Config.Spec.Linux->MaskedPaths.push_back("/proc/cpuinfo");
    if (!useCrun) {
      auto s = start(cfg, id);
      EXPECT_TRUE(s.run) << s.run.error().Message();
      std::string out = stdoutOf();
      waitExit(s.pid);
      return std::make_pair(out, std::string());
    }
    RuntimeSpec spec = cfg.Config.Spec;
    spec.Process->Args = cfg.Process.Args;
    spec.Process->Env = cfg.Process.Env;
    auto json = WriteRuntimeSpecJson(spec);
    EXPECT_TRUE(json);
    const fs::path bundle = tmp_ / "bundle";
    fs::create_directories(bundle);
    std::ofstream(bundle / "config.json") << *json;
    // crun runs from the thread that holds the overlay, like the daemon's own init.
    Result<process::RunOutput> ran = Fail("the root could not be prepared");
    std::thread t([&] {
      if (!prepareRoot(id)) return;
      // crun refuses a host whose cgroup2 hierarchy has controllers beside the v1 ones; in
      // this thread's private mount namespace it sees the v1 hierarchies alone.
      ::umount2("/sys/fs/cgroup/unified", MNT_DETACH);
      process::SpawnOptions o;
      o.Path = crun;
      o.Args = {crun, "--root", (tmp_ / "crun-state").string(), "run", "--bundle", bundle.string(), id};
      o.Env = process::EnvironmentOf();
      ran = process::Run(o, {.CollectErr = true, .Limit = std::chrono::seconds(30)});
    });
    t.join();
    const int status = ran && !ran->TimedOut ? ran->Status : -1;
    std::string stdoutText = ran ? ran->Out : std::string();
    std::string stderrText = ran ? ran->Err : ran.error().Message();
    if (status != 0) stderrText += fmt::format(" (crun exit status {})", status);
    return std::make_pair(stdoutText, status == 0 ? std::string() : stderrText);
  };

  auto [crunOut, crunErr] = facts(true);
  if (!crunErr.empty()) GTEST_SKIP() << "crun cannot run this configuration on this host: " << crunErr;
  auto [ownOut, ownErr] = facts(false);
  auto theirs = parseFacts(crunOut), ours = parseFacts(ownOut);
  ASSERT_EQ(theirs["hostname"], "sandbox") << crunOut;
  for (const char* key : {"hostname",
                          "pid",
                          "uid",
                          "gid",
                          "groups",
                          "CapInh",
                          "CapPrm",
                          "CapEff",
                          "CapBnd",
                          "CapAmb",
                          "NoNewPrivs",
                          "uid_map",
                          "gid_map",
                          "cwd",
                          "nofile",
                          "env_prefix",
                          "write_root",
                          "write_tmp",
                          "mount:/",
                          "mount:/tmp",
                          "mount:/proc/sys",
                          "mount:/proc/bus",
                          "mount:/lumo",
                          "mount:/runtime",
                          "masked_file",
                          "dev_null",
                          "ipc_socket",
                          "socket_tcp",
                          "socket_udp",
                          "socket_netlink"}) {
    EXPECT_EQ(ours[key], theirs[key]) << key << "\nours:\n" << ownOut << "\ncrun:\n" << crunOut;
  }
}

}  // namespace
}  // namespace fg::sandbox::testing
