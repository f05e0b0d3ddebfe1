// Container start latency: Create, Run and the exit of /bin/true in a function-shaped container
// (new pid, ipc, uts, user and mount namespaces, cgroups, the usual mounts, capabilities and the
// system-call filter), next to a plain fork and exec of the same program. Needs root and the
// cgroup v1 memory and devices hierarchies. This program is also its own container init.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "sandbox/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace fg;

// An overlay of the host's root in this process's own mount namespace, so the containers'
// mount points never touch the host.
std::string prepareRoot(const fs::path& scratch) {
  fs::create_directories(scratch);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", scratch.c_str(), "tmpfs", 0, nullptr) != 0) {
    return {};
  }
  for (const char* d : {"upper", "work", "merged"}) fs::create_directories(scratch / d);
  std::string data = fmt::format("lowerdir=/,upperdir={0}/upper,workdir={0}/work", scratch.string());
  if (::mount("no_source", (scratch / "merged").c_str(), "overlay", 0, data.c_str()) != 0) return {};
  return (scratch / "merged").string();
}

sandbox::ContainerRuntimeConfig benchConfig(const std::string& root) {
  sandbox::SpecLinux linux;
  linux.Namespaces = {{"pid"}, {"ipc"}, {"uts"}, {"user"}, {"mount"}};
  linux.UidMappings = {{0, 0, 65536}};
  linux.GidMappings = {{0, 0, 2147483647}};
  linux.MaskedPaths = {"/proc/kcore", "/proc/latency_stats", "/proc/timer_stats", "/proc/sched_debug"};
  linux.ReadonlyPaths = {"/proc/asound", "/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
  linux.Resources = sandbox::SpecResources{.Devices = {{false, "", std::nullopt, std::nullopt, "rwm"}},
                                  .Memory = sandbox::SpecMemory{64 << 20, std::nullopt}};
  sandbox::RuntimeSpec spec;
  spec.Root = {root, true};
  spec.Hostname = "sandbox";
  spec.Mounts = {
      {"/proc", "proc", "proc", {"nosuid", "nodev", "noexec", "relatime"}},
      {"/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}},
      {"/dev/pts", "devpts", "devpts", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}},
      {"/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}},
      {"/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}},
  };
  spec.Linux = linux;
  return {.CgroupName = "", .Spec = spec};
}

sandbox::ContainerProcess trueProcess() {
  sandbox::ContainerProcess p;
  p.Args = {"/bin/true"};
  p.Env = {"PATH=/usr/bin:/bin"};
  p.User = "0:0";
  p.Cwd = "/";
  std::vector<std::string> caps = {"CAP_AUDIT_WRITE", "CAP_KILL", "CAP_NET_BIND_SERVICE"};
  p.Capabilities = {caps, caps, {}, caps, {}};
  p.NoNewPrivileges = true;
  p.Rlimits = {{7, 1024, 1024}};
  return p;
}

void BM_ContainerStartTrue(benchmark::State& state) {
  const fs::path scratch = fs::temp_directory_path() / fmt::format("fg-sandbox-bench-{}", ::getpid());
  const std::string root = prepareRoot(scratch);
  if (root.empty()) return state.SkipWithError("cannot assemble the container root (needs root)");
  auto factory = sandbox::NewFactory({.StateRoot = (scratch / "state").string()});
  if (!factory) return state.SkipWithError(factory.error().Message().c_str());
  const auto config = benchConfig(root);
  const auto process = trueProcess();
  int n = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("bench-{}-{}", ::getpid(), n++);
    auto c = (*factory)->Create(id, config);
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    int pid = 0;
    auto st = (*c)->Run(process, [&](int p) { pid = p; });
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    (void)(*c)->Destroy();
    if (!st) return state.SkipWithError(st.error().Message().c_str());
  }
  ::umount2(root.c_str(), MNT_DETACH);
  ::umount2(scratch.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(scratch, ec);
}
BENCHMARK(BM_ContainerStartTrue)->Unit(benchmark::kMillisecond);

void BM_ForkExecTrue(benchmark::State& state) {
  for (auto _ : state) {
    int pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/true", "/bin/true", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_ForkExecTrue)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The runtime's init entry returns only when the container could not be finished; its parent
  // has been told why.
  if (argc > 1 && std::string(argv[1]) == "containerInit") {
    (void)sandbox::StartInitialization();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
