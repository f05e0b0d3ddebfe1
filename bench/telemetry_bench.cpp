// Telemetry's costs: what one event costs the code that sends it (a worker's supervisor, a
// log-pipe reader, the work manager's time-out) beside a bare mutex-and-deque push, one
// aggregation run over a full queue of 1,000 events, and the host scan of every aggregation run
// beside `ps -e -o pcpu,nlwp`, which reads the same per-process figures.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "hostmetrics/hostmetrics.h"
#include "telemetryagent/agent.h"

extern char** environ;

namespace {

using fg::telemetryagent::AgentDeps;
using fg::telemetryagent::MetricsMap;
using fg::telemetryagent::NewTelemetryAgent;

constexpr const char* kZrn = "zrn:zanth:lumo:eu-west-1:150987654321:function:fn:1";

// An event sent and taken into the queue; every 1,000 the queue is emptied outside the timing.
void BM_TelemetryEventToProducer(benchmark::State& state) {
  auto agent = NewTelemetryAgent(AgentDeps{.addSystemMetrics = [](MetricsMap&) {}});
  int n = 0;
  for (auto _ : state) {
    agent->SendTelemetryEvent(kZrn, "LumoError");
    if (++n == static_cast<int>(fg::telemetryagent::kEventQueueCapacity)) {
      state.PauseTiming();
      agent->aggregate();
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_TelemetryEventToProducer);

// A telemetry line from a function's error pipe: parsed, put under the function's namespace,
// queued.
void BM_TelemetryLineToProducer(benchmark::State& state) {
  auto agent = NewTelemetryAgent(AgentDeps{.addSystemMetrics = [](MetricsMap&) {}});
  const std::string line = R"({"TS":"1700000000000","NS":"mine","M":[{"N":"Hits","V":1,"U":"Count"}]})";
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent->AcceptTelemetryLogLine(line, kZrn));
    if (++n == static_cast<int>(fg::telemetryagent::kEventQueueCapacity)) {
      state.PauseTiming();
      agent->aggregate();
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_TelemetryLineToProducer);

// The floor: one lock and one push of a small record.
void BM_MutexDequePush(benchmark::State& state) {
  struct small {
    int64_t ts;
    const char* ns;
    const char* metric;
  };
  std::mutex mu;
  std::deque<small> q;
  for (auto _ : state) {
    {
      std::lock_guard l(mu);
      q.push_back(small{1, kZrn, "LumoError"});
    }
    if (q.size() == fg::telemetryagent::kEventQueueCapacity) q.clear();
  }
}
BENCHMARK(BM_MutexDequePush);

// One aggregation run over 1,000 queued events of 10 functions and 3 metric names (host scan
// left out; it is measured below).
void BM_AggregateThousandEvents(benchmark::State& state) {
  auto agent = NewTelemetryAgent(AgentDeps{.addSystemMetrics = [](MetricsMap&) {}});
  const char* metrics[] = {"LumoError", "LumoTimeout", "LumoUngracefullyKilled"};
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) {
      agent->SendTelemetryEvent(std::string(kZrn) + std::to_string(i % 10), metrics[i % 3]);
    }
    state.ResumeTiming();
    agent->aggregate();
  }
}
BENCHMARK(BM_AggregateThousandEvents)->Unit(benchmark::kMicrosecond);

// The host metrics of one aggregation run: every process's CPU and descriptors, and memory.
void BM_HostScan(benchmark::State& state) {
  std::size_t procs = 0;
  for (auto _ : state) {
    MetricsMap m;
    fg::telemetryagent::AddSystemMetrics(m);
    benchmark::DoNotOptimize(m);
  }
  if (auto s = fg::hostmetrics::ScanProcesses()) procs = s->Processes;
  state.counters["processes"] = static_cast<double>(procs);
}
BENCHMARK(BM_HostScan)->Unit(benchmark::kMillisecond);

// The same figures from procps: `ps -e -o pcpu,nlwp`, its output thrown away.
void BM_PsPcpuNlwp(benchmark::State& state) {
  char ps[] = "ps", e[] = "-e", o[] = "-o", cols[] = "pcpu,nlwp";
  char* argv[] = {ps, e, o, cols, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ps", &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("ps cannot be started");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_PsPcpuNlwp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
