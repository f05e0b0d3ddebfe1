// The container runtime against the real kernel: namespaces, id maps, cgroups, mounts,
// capabilities and the system-call filter, seen from the host and from a probe program that
// runs as the function.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "sandbox/sandbox_fixture.h"

namespace fg::sandbox::testing {
namespace {

TEST_F(SandboxTest, HostSeesMapsCgroupsAndNamespacesThenDestroyRemovesThem) {
  const std::string id = "host-view";
  auto cfg = generate(probeFunction({probe_, "sleep"}), id);
  auto s = start(cfg, id);
  ASSERT_TRUE(s.run) << s.run.error().Message() << stderrOf();
  ASSERT_GT(s.pid, 1);
  EXPECT_EQ(s.container->Pid().value_or(0), s.pid);
  EXPECT_EQ(s.container->Status().value_or(ContainerStatus::Created), ContainerStatus::Running);

  const std::string proc = fmt::format("/proc/{}", s.pid);
  auto squash = [](std::string t) {
    std::string out;
    std::istringstream in(t);
    for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  EXPECT_EQ(squash(ReadFile(proc + "/uid_map")), fmt::format("0 {} 65536", kUid));
  EXPECT_EQ(squash(ReadFile(proc + "/gid_map")), "0 0 2147483647");

  const fs::path memory = fs::path("/sys/fs/cgroup/memory") / id, devices = fs::path("/sys/fs/cgroup/devices") / id;
  EXPECT_EQ(std::stoll(ReadFile(memory / "memory.limit_in_bytes")), int64_t{kMemoryKiB} * 1024);
  if (fs::exists(memory / "memory.memsw.limit_in_bytes")) {
    EXPECT_EQ(std::stoll(ReadFile(memory / "memory.memsw.limit_in_bytes")), int64_t{kMemoryKiB} * 1024);
  }
  EXPECT_THAT(ReadFile(memory / "cgroup.procs"), HasSubstr(std::to_string(s.pid)));
  EXPECT_THAT(ReadFile(devices / "cgroup.procs"), HasSubstr(std::to_string(s.pid)));
  // Deny-all leaves only the grants: the standard devices and the pseudo-terminals.
  const std::string list = ReadFile(devices / "devices.list");
  EXPECT_THAT(list, ::testing::Not(HasSubstr("a *:* rwm")));
  for (const char* grant : {"c 1:3 rwm", "c 1:5 rwm", "c 1:8 rwm", "c 1:9 rwm", "c 5:0 rwm", "c 136:* rwm"}) {
    EXPECT_THAT(list, HasSubstr(grant));
  }

  for (const char* ns : {"pid", "ipc", "uts", "user", "mnt"}) {
    EXPECT_NE(nsLink(proc, ns), nsLink("/proc/self", ns)) << ns;
  }
  EXPECT_EQ(nsLink(proc, "net"), nsLink("/proc/self", "net"));

  // A process still running keeps its container.
  EXPECT_FALSE(s.container->Destroy());
  ASSERT_TRUE(s.container->Signal(SIGKILL));
  int status = waitExit(s.pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(s.container->Status().value_or(ContainerStatus::Running), ContainerStatus::Stopped);
  ASSERT_TRUE(s.container->Destroy());
  EXPECT_FALSE(fs::exists(memory));
  EXPECT_FALSE(fs::exists(devices));
  EXPECT_FALSE(fs::exists(tmp_ / "state" / id));
}

class SandboxViewTest : public SandboxTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SandboxViewTest, FunctionSeesItsConfiguredView) {
  const std::string id = GetParam() ? "inside-view-chroot" : "inside-view";
  auto cfg = generate(probeFunction({probe_, "facts"}), id);
  cfg.Config.NoPivotRoot = GetParam();
  // This kernel may lack the configured masked paths; mask a file and a directory that exist.
  ASSERT_TRUE(fs::exists("/proc/cpuinfo") && fs::is_directory("/usr/share/doc"));
  cfg.Config.Spec.Linux->MaskedPaths.push_back("/proc/cpuinfo");
  cfg.Config.Spec.Linux->MaskedPaths.push_back("/usr/share/doc");
  auto s = start(cfg, id);
  ASSERT_TRUE(s.run) << s.run.error().Message() << stderrOf();
  const std::string out = stdoutOf();
  EXPECT_EQ(waitExit(s.pid), 0) << out << stderrOf();
  auto facts = parseFacts(out);

  const std::map<std::string, std::string> want = {
      {"hostname", "sandbox"},
      {"pid", "1"},
      {"uid", "0"},
      {"gid", std::to_string(kGid)},
      {"groups", "40 41"},
      {"uid_map", fmt::format("0 {} 65536", kUid)},
      {"gid_map", "0 0 2147483647"},
      {"CapEff", std::string(kCapMask)},
      {"CapPrm", std::string(kCapMask)},
      {"CapBnd", std::string(kCapMask)},
      {"CapInh", "0000000000000000"},
      {"CapAmb", "0000000000000000"},
      {"NoNewPrivs", "1"},
      {"Seccomp", "2"},
      {"cwd", "/lumo"},
      {"nofile", "1024/1024"},
      {"fds", "1111111000"},  // standard output, error and the four extra log pipes; nothing else
      {"env_prefix", "/"},
      // Read-only root, writable /tmp, masked and read-only kernel paths, working devices.
      {"write_root", "EROFS"},
      {"write_tmp", "ok"},
      {"mount:/", "ro"},
      {"mount:/tmp", "rw"},
      {"mount:/proc/sys", "ro"},
      {"mount:/proc/bus", "ro"},
      {"mount:/lumo", "ro"},
      {"mount:/runtime", "ro"},
      {"masked_file", "chardev"},
      {"masked_dir_entries", "0"},
      {"dev_null", "ok"},
      {"ipc_socket", "present"},
      // The system-call filter.
      {"unshare", "EPERM"},
      {"setns", "EPERM"},
      {"ptrace", "EPERM"},
      {"reboot", "EPERM"},
      {"personality", "EPERM"},
      {"socket_raw", "EPERM"},
      {"socket_packet", "EPERM"},
      {"socket_icmp", "EPERM"},
      {"socket_tcp", "ok"},
      {"socket_udp", "ok"},
      {"socket_netlink", "ok"},
      {"runtime_marker", "present"},
      // A session of its own, without a controlling terminal; the terminal device stays.
      {"session_leader", "yes"},
      {"group_leader", "yes"},
      {"dev_tty", "chardev"},
      {"tty_open", "ENXIO"},
      // Processes and threads, but no new namespaces: clone3 answers ENOSYS, so threads fall
      // back to clone.
      {"fork", "ok"},
      {"thread", "ok"},
      {"clone_newns", "EPERM"},
      {"clone_newcgroup", "EPERM"},
      {"clone_newuts", "EPERM"},
      {"clone_newipc", "EPERM"},
      {"clone_newuser", "EPERM"},
      {"clone_newpid", "EPERM"},
      {"clone_newnet", "EPERM"},
      {"clone3", "ENOSYS"},
      {"clone3_newuser", "ENOSYS"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(facts[key], value) << key << "\n" << out;
  EXPECT_THAT(out, HasSubstr("nsexec: seccomp filter enabled"));
  EXPECT_EQ(s.container->Status().value_or(ContainerStatus::Running), ContainerStatus::Stopped);
}

INSTANTIATE_TEST_SUITE_P(RootSwitch, SandboxViewTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoPivotRoot" : "PivotRoot"; });

TEST_F(SandboxTest, MemoryLimitEndsAnOverAllocatingFunction) {
  const std::string id = "oom";
  auto cfg = generate(probeFunction({probe_, "oom"}), id);
  auto s = start(cfg, id);
  ASSERT_TRUE(s.run) << s.run.error().Message() << stderrOf();
  const std::string out = stdoutOf();
  int status = waitExit(s.pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << " output " << out;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_THAT(out, ::testing::Not(HasSubstr("survived")));
}

TEST_F(SandboxTest, FailedInitStepIsReportedAndLeavesNoProcess) {
  struct Case {
    std::string name;
    std::function<void(ContainerConfigResult&)> mutate;
    std::function<void()> beforeRun;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing-mount-source",
       [](ContainerConfigResult& c) {
         c.Config.Spec.Mounts.push_back({"/data", "bind", "/nonexistent/fg-sandbox", {"bind", "ro"}});
       },
       {},
       "/nonexistent/fg-sandbox"},
      {"missing-program",
       [](ContainerConfigResult& c) { c.Process.Args = {"no-such-program-fg"}; },
       {},
       "executable file not found"},
      {"missing-working-directory",
       [](ContainerConfigResult& c) { c.Process.Cwd = "/no/such/dir"; },
       {},
       "chdir /no/such/dir"},
      // A filter that cannot be installed stops the container: nothing runs unfiltered.
      {"seccomp-refused", [](ContainerConfigResult&) {}, [] { ASSERT_TRUE(refuseSeccompOnThisThread()); },
       "prctl(SECCOMP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = generate(probeFunction({probe_, "facts"}), c.name);
    c.mutate(cfg);
    auto s = start(cfg, c.name, c.beforeRun);
    ASSERT_FALSE(s.run);
    EXPECT_THAT(s.run.error().Message(), HasSubstr(c.error));
    ASSERT_GT(s.pid, 1);
    // Already ended when Run returns: collecting it does not wait.
    int status = 0;
    ASSERT_EQ(::waitpid(s.pid, &status, WNOHANG), s.pid);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_THAT(stdoutOf(), ::testing::Not(HasSubstr("hostname=")));
    EXPECT_EQ(s.container->Status().value_or(ContainerStatus::Running), ContainerStatus::Stopped);
    EXPECT_TRUE(s.container->Destroy());
  }
}

TEST_F(SandboxTest, InitThatCannotStartIsReported) {
  auto factory = NewFactory({.StateRoot = (tmp_ / "state").string(), .InitArgs = {"/no/such/init", "containerInit"}});
  ASSERT_TRUE(factory);
  auto cfg = generate(probeFunction({probe_, "facts"}), "no-init");
  auto c = (*factory)->Create("no-init", cfg.Config);
  ASSERT_TRUE(c);
  containers_.push_back(*c);
  int pid = 0;
  auto st = (*c)->Run(cfg.Process, [&](int p) { pid = p; });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("exec container init"));
  ASSERT_GT(pid, 1);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), pid);
}

TEST_F(SandboxTest, CreateChecksIdsAndRunsOnce) {
  auto cfg = generate(probeFunction({probe_, "exit", "0"}), "once");
  for (std::string bad : {"", "a/b", ".", ".."}) {
    EXPECT_FALSE(factory_->Create(bad, cfg.Config)) << bad;
  }
  auto s = start(cfg, "once");
  ASSERT_TRUE(s.run) << s.run.error().Message();
  EXPECT_FALSE(factory_->Create("once", cfg.Config));
  EXPECT_FALSE(s.container->Run(cfg.Process, [](int) {}));
  EXPECT_EQ(waitExit(s.pid), 0);
  EXPECT_TRUE(s.container->Destroy());
  EXPECT_FALSE(s.container->Signal(SIGKILL));

  ContainerRuntimeConfig systemd = cfg.Config;
  systemd.SystemdCgroup = true;
  EXPECT_FALSE(factory_->Create("systemd", systemd));

  auto fresh = factory_->Create("never-run", cfg.Config);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->Status().value_or(ContainerStatus::Stopped), ContainerStatus::Created);
  EXPECT_FALSE((*fresh)->Pid());
  EXPECT_FALSE((*fresh)->Signal(SIGTERM));
  EXPECT_TRUE((*fresh)->Destroy());
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/memory/never-run"));
}

TEST_F(SandboxTest, LeftoversOfARunThatEndedWithoutDestroyAreRemoved) {
  // As after a crash of the daemon: the process ended, the container was never destroyed.
  auto cfg = generate(probeFunction({probe_, "exit", "0"}), "left");
  auto s = start(cfg, "left");
  ASSERT_TRUE(s.run) << s.run.error().Message();
  EXPECT_EQ(waitExit(s.pid), 0);
  ASSERT_TRUE(fs::exists("/sys/fs/cgroup/memory/left"));
  ASSERT_TRUE(fs::exists("/sys/fs/cgroup/devices/left"));

  EXPECT_TRUE(RemoveLeftovers((tmp_ / "state").string()).empty());
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/memory/left"));
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/devices/left"));
  // A list that names anything but the container's own cgroup directories is not acted on.
  fs::create_directories(tmp_ / "state" / "forged");
  fs::create_directories(tmp_ / "victim");
  std::ofstream(tmp_ / "state" / "forged" / "cgroups") << (tmp_ / "victim").string() << "\n"
                                                        << "/sys/fs/cgroup/memory\n/sys/fs/cgroup/memory/../devices\n";
  EXPECT_TRUE(RemoveLeftovers((tmp_ / "state").string()).empty());
  EXPECT_TRUE(fs::exists(tmp_ / "victim"));
}

TEST_F(SandboxTest, LeftoversStillRunningAreKilledAndTheirCgroupsRemoved) {
  // As after a kill -9 of the daemon: the container's processes run on. Their cgroups can only
  // go once they have ended, which takes the kernel a moment after the kill.
  const std::string id = uniqueId("running");
  auto cfg = generate(probeFunction({probe_, "sleep"}), id);
  auto s = start(cfg, id);
  ASSERT_TRUE(s.run) << s.run.error().Message() << stderrOf();

  auto kept = RemoveLeftovers((tmp_ / "state").string());
  EXPECT_TRUE(kept.empty()) << kept.front().Why.Message();
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/memory/" + id));
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/devices/" + id));
  const int status = waitExit(s.pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(SandboxTest, LeftoverCgroupsThatCannotGoAreReportedWithinTheTimeLimit) {
  const std::string id = uniqueId("stuck");
  const std::string memory = "/sys/fs/cgroup/memory/" + id;
  auto cfg = generate(probeFunction({probe_, "exit", "0"}), id);
  auto c = factory_->Create(id, cfg.Config);
  ASSERT_TRUE(c) << c.error().Message();
  containers_.push_back(*c);
  // A cgroup below the container's keeps it busy for good.
  ASSERT_TRUE(fs::create_directory(memory + "/inner"));
  struct Inner {
    std::string path;
    ~Inner() { ::rmdir(path.c_str()); }
  } inner{memory + "/inner"};
  auto kept = RemoveLeftovers((tmp_ / "state").string(), std::chrono::milliseconds(200));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Id, id);
  EXPECT_THAT(kept[0].Why.Message(), HasSubstr(memory));
  EXPECT_TRUE(fs::exists(memory));
  ::rmdir(inner.path.c_str());
  EXPECT_TRUE(RemoveLeftovers((tmp_ / "state").string()).empty());
  EXPECT_FALSE(fs::exists(memory));
}

TEST_F(SandboxTest, AFunctionCannotKillItsNeighbours) {
  // Two containers of the same user, as two functions run as the group's default user.
  const std::string victimId = uniqueId("victim"), hostileId = uniqueId("hostile");
  auto victimCfg = generate(probeFunction({probe_, "sleep"}), victimId);
  auto victim = start(victimCfg, victimId);
  ASSERT_TRUE(victim.run) << victim.run.error().Message() << stderrOf();
  auto victimPipes = std::move(pipes_);
  char line[16] = {};
  ASSERT_GT(::read(victimPipes->Info.ReadFile->Fd(), line, sizeof line - 1), 0);  // "sleeping"

  auto hostileCfg = generate(probeFunction({probe_, "killall"}), hostileId);
  auto hostile = start(hostileCfg, hostileId);
  ASSERT_TRUE(hostile.run) << hostile.run.error().Message() << stderrOf();
  const std::string out = stdoutOf();
  EXPECT_EQ(waitExit(hostile.pid), 0) << out;
  auto facts = parseFacts(out);
  // The signals reached the hostile container's own processes ...
  EXPECT_EQ(facts["kill_group"], "ok") << out;
  EXPECT_EQ(facts["child"], "signal 9") << out;
  EXPECT_EQ(facts["survived"], "yes") << out;
  // ... and nothing outside it.
  EXPECT_EQ(victim.container->Status().value_or(ContainerStatus::Stopped), ContainerStatus::Running);
  EXPECT_EQ(::waitpid(victim.pid, nullptr, WNOHANG), 0);
}

TEST_F(SandboxTest, AFunctionStartedFromATerminalCannotReachIt) {
  // The daemon may have been started from a terminal: here the process that starts the
  // container leads a session whose controlling terminal is a fresh pseudo-terminal.
  const std::string id = uniqueId("terminal");
  auto cfg = generate(probeFunction({probe_, "tty"}), id);
  auto created = factory_->Create(id, cfg.Config);
  ASSERT_TRUE(created) << created.error().Message();
  containers_.push_back(*created);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

  const pid_t starter = ::fork();
  if (starter == 0) {
    // Only this thread lives here: no test assertions, just an exit status and the report.
    ::close(report[0]);
    if (::setsid() < 0) ::_exit(10);
    const int terminal = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (terminal < 0) ::_exit(11);
    const int tty = ::open("/dev/tty", O_RDWR);
    if (tty < 0) ::_exit(12);
    ::close(tty);
    if (!prepareRoot(id)) ::_exit(13);
    int pid = 0;
    auto st = (*created)->Run(cfg.Process, [&](int p) { pid = p; });
    for (const auto* pair : pipes_->Pairs()) (void)pair->WriteFile->Close();
    const std::string out = st ? stdoutOf() : "run failed: " + st.error().Message();
    (void)!::write(report[1], out.data(), out.size());
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    ::_exit(0);
  }
  ASSERT_GT(starter, 0);
  ::close(report[1]);
  for (const auto* pair : pipes_->Pairs()) (void)pair->WriteFile->Close();
  const std::string out = readUntilEof(report[0]);
  ::close(report[0]);
  const int status = waitExit(starter);
  if (status < 0) {
    ::kill(starter, SIGKILL);
    waitExit(starter);
  }
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "starter status " << status << ": " << out;
  auto facts = parseFacts(out);
  EXPECT_EQ(facts["tty_open"], "ENXIO") << out;
  EXPECT_EQ(facts.count("tiocsti"), 0u) << out;
}

TEST_F(SandboxTest, AnInitThatDoesNotReportInTimeIsKilledAndTheRunFails) {
  // The init stops where it would mount, as behind a mount that never returns.
  const std::string id = uniqueId("stalled");
  auto cfg = generate(probeFunction({probe_, "facts"}), id);
  cfg.Config.StallInitForTests = true;
  auto s = start(cfg, id, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(s.run);
  EXPECT_THAT(s.run.error().Message(), HasSubstr("container init did not finish its set-up in time"));
  ASSERT_GT(s.pid, 1);
  // Killed, and already ended when Run returns.
  int status = 0;
  ASSERT_EQ(::waitpid(s.pid, &status, WNOHANG), s.pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(s.container->Status().value_or(ContainerStatus::Running), ContainerStatus::Stopped);
  EXPECT_TRUE(s.container->Destroy());
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/memory/" + id));
}

// An installation whose directory names are not valid UTF-8, and a variable whose value is not
// either: the container gets both byte for byte.
class SandboxBytesTest : public SandboxTest {
 protected:
  SandboxBytesTest() { rootName_ = "root\xff\xfe-\xc3\x28"; }
};

TEST_F(SandboxBytesTest, PathsAndValuesThatAreNotUtf8ReachTheFunctionUnchanged) {
  const std::string id = uniqueId("bytes");
  auto fc = probeFunction({probe_, "facts"});
  fc.Variables["FG_BYTES"] = "a\xff\xc3\x28\xed\xa0\x80z";
  auto cfg = generate(fc, id);
  auto s = start(cfg, id);
  ASSERT_TRUE(s.run) << s.run.error().Message() << stderrOf();
  const std::string out = stdoutOf();
  EXPECT_EQ(waitExit(s.pid), 0) << out;
  auto facts = parseFacts(out);
  EXPECT_EQ(facts["env_bytes"], "61ffc328eda0807a") << out;
  // /runtime is bound from the core package directory below that root.
  EXPECT_EQ(facts["runtime_marker"], "present") << out;
}

TEST_F(SandboxTest, CgroupsPathIsTheParentOfTheContainersCgroup) {
  auto cfg = generate(probeFunction({probe_, "exit", "0"}), "nested");
  cfg.Config.Spec.Linux->CgroupsPath = "/fg-sandbox-test";
  auto c = factory_->Create("nested", cfg.Config);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(fs::exists("/sys/fs/cgroup/memory/fg-sandbox-test/nested"));
  EXPECT_TRUE(fs::exists("/sys/fs/cgroup/devices/fg-sandbox-test/nested"));
  EXPECT_TRUE((*c)->Destroy());
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/memory/fg-sandbox-test/nested"));
  ::rmdir("/sys/fs/cgroup/memory/fg-sandbox-test");
  ::rmdir("/sys/fs/cgroup/devices/fg-sandbox-test");
}

}  // namespace
}  // namespace fg::sandbox::testing
