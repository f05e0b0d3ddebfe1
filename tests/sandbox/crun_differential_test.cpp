#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>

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
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // crun runs from the thread that holds the overlay, like the daemon's own init.
    Started s;
    std::thread t([&] {
      if (!prepareRoot(id)) return;
      int pid = ::fork();
      if (pid == 0) {
        // crun refuses a host whose cgroup2 hierarchy has controllers beside the v1 ones; in
        // this private namespace it sees the v1 hierarchies alone.
        ::umount2("/sys/fs/cgroup/unified", MNT_DETACH);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execl(crun, crun, "--root", (tmp_ / "crun-state").c_str(), "run", "--bundle", bundle.c_str(), id.c_str(),
                nullptr);
        ::_exit(127);
      }
      s.pid = pid;
    });
    t.join();
    ::close(out[1]);
    ::close(err[1]);
    std::string stdoutText = readUntilEof(out[0]), stderrText = readUntilEof(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = s.pid > 0 ? waitExit(s.pid) : -1;
    if (status == -1 && s.pid > 0) {
      // Hung: it must not outlive the test.
      ::kill(s.pid, SIGKILL);
      waitExit(s.pid);
    }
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
