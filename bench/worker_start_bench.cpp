// Start latency of a trivial plain function: from asking the plain-process factory for a worker
// until the function's first line has come through its INFO pipe (resource directory, six log
// pipes, pseudo-terminal, environment, the spawn, the init step's change of user and its exec of
// the program). Next to it, the floor: posix_spawn of the same program with a pipe on its
// standard output, until the same line has been read; between them the daemon's spawner
// starting that program directly; and posix_spawn of the daemon's program as the init with the
// program, the start in two executions that the daemon's "plainProcessInit" mode still offers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "dir/dir_library.h"
#include "group/model/model.h"
#include "process/spawner.h"
#include "worker/factory.h"
#include "worker/plain_process.h"

extern char** environ;

namespace {

using namespace fg;
using namespace std::chrono_literals;

constexpr uint32_t kNobody = 65534;

// Wakes the benchmark when a line has arrived.
class LineAppender final : public logging::LogAppender {
 public:
  void Close() override {}
  void Flush() override {}
  Status ReloadConfig(const logging::AppenderConfig&) override { return Ok(); }
  void LogAppend(const logging::LogRecordT&) override {
    std::lock_guard lk(mu_);
    ++lines_;
    cv_.notify_all();
  }
  bool WaitFor(int64_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return lines_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t lines_ = 0;
};

// A throw-away installation for the workers' resource directories.
class Installation {
 public:
  Installation() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fg-startbench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::chmod(root_.c_str(), 0755);
    const std::string core = root_ + "/fgc/packages/1.11.6", write = root_ + "/write";
    std::filesystem::create_directories(core);
    auto lib = std::make_shared<dir::DirLibrary>(dir::NewDirLibrary(core));
    lib->SetWriteDir(write);
    lib_ = lib;
    std::filesystem::create_directories(lib_->LumoWriteDir());
  }
  ~Installation() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  const std::shared_ptr<const dir::DirLibrary>& lib() const { return lib_; }

 private:
  std::string root_;
  std::shared_ptr<const dir::DirLibrary> lib_;
};

void BM_PlainFunctionStart(benchmark::State& state) {
  Installation inst;
  auto reaper = process::NewReaper({.tick = 1ms});
  auto appender = std::make_shared<LineAppender>();
  auto factory = worker::NewPlainProcessFactory(worker::PlainProcessFactoryDeps{
      .region = "eu-north-1",
      .group = std::make_shared<group::model::GroupConfig>(),
      .reaper = reaper,
      .dirs = inst.lib(),
      .process = worker::WorkerProcessDeps{
          .appenderMaker = [appender](const auto&, const auto&,
                                      const auto&) -> Result<std::shared_ptr<logging::LogAppender>> {
            return std::shared_ptr<logging::LogAppender>(appender);
          }}});

  registry::FunctionConfig c;
  c.FunctionZrn = "zrn:zanth:lumo:eu-north-1:150987654321:function:echo:1";
  c.Executable = "/bin/echo";
  c.Args = {"/bin/echo", "ready"};
  c.Variables = {{"PATH", "/usr/bin:/bin"}};
  c.LogGroupName = "echo";
  c.NearlogComponentType = "Lumo";
  c.WorkingDir = inst.root();
  c.Execution.IsolationMode = registry::kNoContainer;
  c.Execution.RunAs = registry::RunAs{kNobody, kNobody, {kNobody}};

  int64_t n = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto proc = factory->newWorkerProcess(c, "token", "w-" + std::to_string(n));
    if (!proc) {
      state.SkipWithError(proc.error().Message().c_str());
      return;
    }
    auto pid = (*proc)->start({});
    if (!pid || !appender->WaitFor(++n)) {
      state.SkipWithError(pid ? "no line arrived" : pid.error().Message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    (*proc)->wait();  // collects the exit and cleans up, outside the measured time
  }
}
BENCHMARK(BM_PlainFunctionStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One timed start with posix_spawn: the program's standard output on a pipe (and extraFd on
// extraTarget when extraFd >= 0), until its first line has been read. False when it failed.
bool timedSpawn(benchmark::State& state, const char* path, char** argv, char** env, int extraFd, int extraTarget) {
  const auto began = std::chrono::steady_clock::now();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, extraTarget);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path, &fa, nullptr, argv, env);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  char buf[64];
  const ssize_t got = rc == 0 ? ::read(p[0], buf, sizeof buf) : -1;
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  ::close(p[0]);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got > 0;
}

void BM_PosixSpawnSameProgram(benchmark::State& state) {
  char arg0[] = "/bin/echo", arg1[] = "ready";
  char* argv[] = {arg0, arg1, nullptr};
  for (auto _ : state) {
    if (!timedSpawn(state, "/bin/echo", argv, environ, -1, -1)) {
      state.SkipWithError("posix_spawn");
      return;
    }
  }
}
BENCHMARK(BM_PosixSpawnSameProgram)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The two steps alone: posix_spawn of this program as the init (its environment file on
// descriptor 7) changing to the same user and executing the same program, until the same line
// has been read. What a plain function start costs beyond this is the worker's own set-up.
void BM_PosixSpawnThroughInit(benchmark::State& state) {
  const int envFile = static_cast<int>(::memfd_create("env", MFD_CLOEXEC));
  const char entries[] = "PATH=/usr/bin:/bin";
  if (envFile < 0 || ::write(envFile, entries, sizeof entries) != static_cast<ssize_t>(sizeof entries)) {
    state.SkipWithError("memfd");
    return;
  }
  const std::string uid = std::to_string(kNobody), init(worker::kPlainProcessInitArg);
  char arg0[] = "/proc/self/exe", arg3[] = "/bin/echo", arg4[] = "ready";
  char* argv[] = {arg0, const_cast<char*>(init.c_str()), const_cast<char*>(uid.c_str()), arg3, arg4, nullptr};
  char* noEnv[] = {nullptr};
  for (auto _ : state) {
    if (!timedSpawn(state, "/proc/self/exe", argv, noEnv, envFile, worker::kInitEnvFd)) {
      state.SkipWithError("posix_spawn");
      break;
    }
  }
  ::close(envFile);
}
BENCHMARK(BM_PosixSpawnThroughInit)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Between the two: the daemon's own spawner (its clone under the fork lock and the reaper's pause)
// starting the same program directly, without the init.
void BM_SpawnerSameProgram(benchmark::State& state) {
  auto reaper = process::NewReaper({.tick = 1ms});
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    process::SpawnOptions o;
    o.Path = "/bin/echo";
    o.Args = {"/bin/echo", "ready"};
    o.Files = {-1, p[1]};
    auto child = process::Spawn(*reaper, o);
    ::close(p[1]);
    char buf[64];
    const ssize_t got = child ? ::read(p[0], buf, sizeof buf) : -1;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    ::close(p[0]);
    if (!child || got <= 0) {
      state.SkipWithError("spawn");
      return;
    }
    child->Watch->Channel()->RecvFor(10s);
  }
}
BENCHMARK(BM_SpawnerSameProgram)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The plain function's init is this program started again ("/proc/self/exe plainProcessInit").
  if (argc > 1 && argv[1] == worker::kPlainProcessInitArg) worker::InitPlainProcess(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
