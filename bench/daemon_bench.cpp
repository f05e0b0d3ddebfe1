// The daemon as a whole, run as a real program on a throw-away installation (root needed). This
// file holds the start-up benchmarks and main(); the others, by what they measure:
//   - daemon_message_bench.cpp: function to function round trips, one and eight concurrent
//     publishers (routed messages per second, the daemon's CPU per message), fan-out, a
//     request-response invocation;
//   - daemon_upload_bench.cpp: the round trip and eight publishers with the cloud log upload on
//     beside a daemon whose group uploads nothing, in paired rounds;
//   - daemon_floor_bench.cpp: the floors under the message path (a raw loopback HTTP round trip,
//     a minimal epoll echo server);
//   - daemon_memory_bench.cpp: the daemon's memory on the demo group, the whole core idle, the
//     daemon's threads per running function;
//   - daemon_component_bench.cpp: a work item to a system component beside a raw Unix-socket
//     ping-pong, and the component's memory;
//   - daemon_harness.h and daemon_routing.h: what they share (the stand-in cloud, /proc readers,
//     the demo group, the routing daemons).
// Start-up: from exec to the start-up signal (SIGUSR1) on the fallback group and on the demo
// group (its system components off, and every one on), beside "daemon -version" and posix_spawn
// of /bin/true.
// The daemons of the message path and of the demo group talk to a stand-in cloud in this process
// (its broker, token exchange and log service) with the cloud log upload on, and telemetry on (it
// runs wherever the daemon has a cloud connection). The benchmark acts as a function by borrowing
// the token of an idle probe function, the same way the end-to-end tests do.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon_harness.h"

namespace {

using namespace fg::daemonbench;

// Each iteration one posix_spawn of the program with its output to /dev/null, waited for.
void spawnAndWait(benchmark::State& state, const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError((program + " failed").c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  posix_spawn_file_actions_destroy(&fa);
}

// The floor under any start-up: "daemon -version", which makes the in-memory copy, executes it
// and ends, so it pays the self-copy and both executions and nothing of the daemon's own work.
void BM_DaemonExecFloor(benchmark::State& state) { spawnAndWait(state, kDaemonBinary, {"daemon", "-version"}); }
BENCHMARK(BM_DaemonExecFloor)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The floor under that: one execution of a program that does nothing.
void BM_PosixSpawnTrue(benchmark::State& state) { spawnAndWait(state, "/bin/true", {"true"}); }
BENCHMARK(BM_PosixSpawnTrue)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_DaemonStartUpSignal(benchmark::State& state) { MeasureStartUp(state, nullptr); }
BENCHMARK(BM_DaemonStartUpSignal)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The demo group's daemon with its system components off, and with every one of them on (the
// whole core the launcher starts on a device).
void BM_DaemonStartUpSignalDemoGroup(benchmark::State& state) { MeasureStartUp(state, InstallDemoGroup); }
void BM_DaemonStartUpSignalDemoCore(benchmark::State& state) { MeasureStartUp(state, InstallDemoGroup, {}); }
BENCHMARK(BM_DaemonStartUpSignalDemoGroup)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonStartUpSignalDemoCore)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  EnterCloudNamespace();  // before any thread, which would keep the namespace from being left
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  LeaveCloudFiles();
  return 0;
}
