#pragma once
// The fixture of the container runtime tests: the configuration the container workers generate
// for a probe function, and a container root that is an overlay of the host's root, assembled
// in a private mount namespace the way the workers do it. Needs root and the cgroup v1 memory
// and devices hierarchies; there is no reaper, so the tests collect their children themselves.
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "dir/dir_library.h"
#include "dir/lumo_dir.h"
#include "sandbox/runtime_config.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/container_config.h"
#include "worker/log_pipes.h"

namespace fg::sandbox::testing {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
// The configuration comes from the container workers' generator, as it does in the daemon.
using worker::ContainerConfigSettings;
using worker::containerConfigGenerator;
using worker::ContainerConfigResult;
using worker::CreateLogPipes;
using worker::LogPipesCreated;

constexpr std::string_view kZrn = "zrn:zanth:lumo:us-east-1:123:function:probe:1";
constexpr uint32_t kUid = 1234, kGid = 2345;
constexpr int32_t kMemoryKiB = 32768;
// CAP_KILL (5), CAP_NET_BIND_SERVICE (10), CAP_AUDIT_WRITE (29).
constexpr std::string_view kCapMask = "0000000020000420";

using fg::testing::ReadFile;

// Key=value lines of the probe.
inline std::map<std::string, std::string> parseFacts(const std::string& out) {
  std::map<std::string, std::string> facts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

// Waits (bounded) for a child to end and collects it; there is no reaper in these tests.
inline int waitExit(int pid, int timeoutMs = 30000) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
    ::close(pidfd);
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return -1;
  return status;
}

// Everything written to a pipe until all writers are gone (bounded).
inline std::string readUntilEof(int fd, int timeoutMs = 30000) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return out + "<timeout>";
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

inline std::string nsLink(const std::string& proc, const char* ns) {
  std::error_code ec;
  return fs::read_symlink(fs::path(proc) / "ns" / ns, ec).string();
}

// A filter on the calling thread that refuses the seccomp system call, so a filter installed
// by any process started from this thread fails.
inline bool refuseSeccompOnThisThread() {
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(prog)), prog};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/sys/fs/cgroup/memory/cgroup.procs") || !fs::exists("/sys/fs/cgroup/devices/cgroup.procs")) {
      GTEST_SKIP() << "needs the cgroup v1 memory and devices hierarchies";
    }
    // Not below /tmp: the container has a private /tmp, and the probe must be reachable in it.
    // The init works as the function's user: the paths to its root must be open to it.
    dir_.emplace("fg-sandbox", fg::testing::TempDirOptions{.parent = std::string(fg::testing::kOutsideContainerTmp),
                                                          .mode = 0755});
    tmp_ = dir_->path();
    core_ = tmp_ / rootName_ / "fgc/packages/1.0.0";
    write_ = tmp_ / "write";
    fs::create_directories(core_ / "runtime");
    std::ofstream(core_ / "runtime" / "marker").put('\n');
    // The build folder may itself lie below /tmp: the function runs a copy of the probe.
    probe_ = (tmp_ / "sandbox_probe").string();
    fs::copy_file(SANDBOX_PROBE, probe_);
    // The init too: it is executed as the function's user, to whom the build folder may be closed.
    const std::string init = (tmp_ / "sandbox_test_init").string();
    fs::copy_file(SANDBOX_TEST_INIT, init);
    fs::create_directories(write_);
    auto lib = std::make_shared<dir::DirLibrary>(dir::NewDirLibrary(core_));
    lib->SetWriteDir(write_);
    lib_ = lib;
    fs::create_directories(fs::path(lib_->UserLumosDir()) / dir::FunctionDirName(kZrn));
    fs::create_directories(lib_->ContainerOverlayTmpDir());
    ASSERT_EQ(::chown(lib_->ContainerOverlayTmpDir().c_str(), kUid, kGid), 0);
    fs::create_directories(lib_->ContainerOverlayMergedDir());
    fs::create_directories(fs::path(lib_->SocketFile()).parent_path());
    std::ofstream(lib_->SocketFile()).put('\n');

    auto factory =
        NewFactory({.StateRoot = (tmp_ / "state").string(), .InitArgs = {init, "containerInit"}});
    ASSERT_TRUE(factory) << factory.error().Message();
    factory_ = *factory;
  }

  void TearDown() override {
    for (int pid : pids_) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
    }
    for (auto& c : containers_) (void)c->Destroy();
  }

  std::string probe_;
  // The installation's layout.
  std::shared_ptr<const dir::DirLibrary> lib_;

  // A container id no other run of these tests on this host uses at the same time (cgroups
  // are named after it).
  static std::string uniqueId(const std::string& base) { return base + "-" + std::to_string(::getpid()); }

  // The installation's root directory below the temporary one.
  std::string rootName_ = "root";

  static registry::FunctionConfig probeFunction(std::vector<std::string> args) {
    registry::FunctionConfig c;
    c.FunctionZrn = std::string(kZrn);
    c.Priority = 4;
    c.MemorySize = kMemoryKiB;
    c.Args = std::move(args);
    c.Execution.IsolationMode = registry::kContainer;
    c.Execution.RunAs = {kUid, kGid, {40, 41}};
    return c;
  }

  // The configuration the container workers would give this function.
  ContainerConfigResult generate(const registry::FunctionConfig& fc, const std::string& id) {
    auto pipes = CreateLogPipes(kUid, kGid);
    EXPECT_TRUE(pipes) << pipes.error().Message();
    pipes_ = std::make_unique<LogPipesCreated>(*pipes);
    containerConfigGenerator gen(ContainerConfigSettings{.dirs = lib_, .targetZANTHRegion = "us-east-1"});
    auto result = gen.createContainerConfig(fc, "token", id, *pipes_);
    EXPECT_TRUE(result) << result.error().Message();
    return *result;
  }

  // On the calling thread: a private mount namespace whose container root is an overlay of the
  // host's root with a writable layer of its own, as the container workers assemble it.
  fg::Status prepareRoot(const std::string& name) {
    auto fail = [&](const std::string& what) { return Fail(Error::Wrap(what, Error::FromErrno(errno))); };
    const fs::path scratch = tmp_ / ("overlay-" + name);
    fs::create_directories(scratch);
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
    // The writable layer may not lie on the lower file system.
    if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, nullptr) != 0) return fail("tmpfs");
    fs::create_directories(scratch / "upper");
    fs::create_directories(scratch / "work");
    std::string data = fmt::format("lowerdir=/,upperdir={}/upper,workdir={}/work", scratch.string(), scratch.string());
    if (::mount("no_source", lib_->ContainerOverlayMergedDir().c_str(), "overlay", 0, data.c_str()) != 0) {
      return fail("overlay");
    }
    // As the workers do: the function's user owns the top of its root, so its init can make
    // the mount points there.
    if (::chown(lib_->ContainerOverlayMergedDir().c_str(), kUid, kGid) != 0) return fail("chown root");
    return Ok();
  }

  struct Started {
    std::shared_ptr<Container> container;
    int pid = 0;
    fg::Status run;
  };

  // Creates and runs the container from a thread of its own in a private mount namespace that
  // holds the overlay root, as the container workers do. beforeRun runs on that thread. The
  // init has the default time to report, or the given one.
  Started start(const ContainerConfigResult& cfg, const std::string& id, std::function<void()> beforeRun = {},
                std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    Started s;
    auto created = factory_->Create(id, cfg.Config);
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return s;
    s.container = *created;
    containers_.push_back(s.container);
    const fs::path scratch = tmp_ / ("overlay-" + id);
    fs::create_directories(scratch);
    std::thread t([&] {
      if (auto st = prepareRoot(id); !st) {
        s.run = st;
        return;
      }
      if (beforeRun) beforeRun();
      const Deadline deadline = std::chrono::steady_clock::now() + limit.value_or(kDefaultStartTimeout);
      s.run = s.container->Run(
          cfg.Process,
          [&](int pid) {
            s.pid = pid;
            pids_.push_back(pid);
          },
          deadline);
    });
    t.join();
    // The daemon's copies of the write ends, so that the probe's end is the last one.
    for (const auto* pair : pipes_->Pairs()) (void)pair->WriteFile->Close();
    return s;
  }

  std::string stdoutOf() { return readUntilEof(pipes_->Info.ReadFile->Fd()); }
  std::string stderrOf() { return readUntilEof(pipes_->Error.ReadFile->Fd(), 2000); }

  std::optional<fg::testing::TempDir> dir_;
  fs::path tmp_, core_, write_;
  std::shared_ptr<Factory> factory_;
  std::unique_ptr<LogPipesCreated> pipes_;
  std::vector<std::shared_ptr<Container>> containers_;
  std::vector<int> pids_;
};

}  // namespace fg::sandbox::testing
