// The message path through the daemon, as functions use it:
//   - function to function: a message published by one function, routed to a second that
//     publishes it back, received by the first (one round trip is two routed messages and
//     six local API requests); its floor, the raw loopback HTTP round trip, is in
//     daemon_floor_bench.cpp;
//   - the same round trip from one and from eight concurrent publishers (each with its own
//     peer function): routed messages per second, and the daemon's CPU time per routed message
//     (utime + stime from /proc/<pid>/stat over the run); eight publishers also beside eight
//     processes that only spin, and with the group's system log at INFO;
//   - fan-out: the publish call with 1, 10 and 100 subscribers on one topic;
//   - a request-response invocation of a pinned function (post, then fetch its result).
// Latency figures are per round trip; p50/p99 are counters.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon_harness.h"
#include "daemon_routing.h"

namespace {

using namespace fg::daemonbench;

void functionToFunction(benchmark::State& state, RoutingDaemon& d) {
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const std::string payload = "{\"n\":42}";
  std::vector<double> us;
  const CpuPerMessage cpu(d.daemon.Pid());
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (auto failed = PingPong(*d.front, PingTopic(0), payload); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * 2);  // two routed messages per round trip
  state.counters["cpu_us_per_msg"] = cpu.Of(static_cast<double>(state.iterations()) * 2);
  Percentiles(state, us);
}
void BM_FunctionToFunctionPingPong(benchmark::State& state) { functionToFunction(state, Routing()); }
BENCHMARK(BM_FunctionToFunctionPingPong)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// Processes that each spin on a CPU until they are killed (with this one, if it ends first).
class BusyProcesses {
 public:
  explicit BusyProcesses(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Nothing of this process's held open by the child: its connections end when they end here.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  size_t Count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The same round trip from N publishers at once, each with its own pair, for a fixed time:
// routed messages per second over all of them, the round trip's p50/p99, and the daemon's CPU
// time per routed message. With busy > 0 that many spinning processes run beside it, for the
// run only.
void concurrentPublishers(benchmark::State& state, RoutingDaemon& d, int busy = 0) {
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const std::string payload = "{\"n\":42}";
  for (auto _ : state) {
    const BusyProcesses load(busy);
    if (static_cast<int>(load.Count()) != busy) {
      state.SkipWithError("could not start the busy processes");
      return;
    }
    std::vector<std::vector<double>> us(n);
    std::vector<std::string> errors(n);
    std::atomic<bool> stop{false};
    const CpuPerMessage cpu(d.daemon.Pid());
    const auto t0 = Clock::now();
    std::vector<std::thread> publishers;
    for (int i = 0; i < n; ++i) {
      publishers.emplace_back([&, i] {
        while (!stop) {
          const auto began = Clock::now();
          if (errors[i] = PingPong(*d.fronts[i], PingTopic(i), payload); !errors[i].empty()) return;
          us[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        }
      });
    }
    // FG_BENCH_PUBLISH_SECONDS lengthens the run, for a profiler attached to the daemon.
    const char* secs = std::getenv("FG_BENCH_PUBLISH_SECONDS");
    std::this_thread::sleep_for(std::chrono::seconds(secs && *secs ? std::max(1, std::atoi(secs)) : 3));
    stop = true;
    for (auto& t : publishers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (int i = 0; i < n; ++i) {
      if (!errors[i].empty()) {
        state.SkipWithError(errors[i].c_str());
        return;
      }
      all.insert(all.end(), us[i].begin(), us[i].end());
    }
    const double messages = static_cast<double>(all.size()) * 2;
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = messages / seconds;
    state.counters["cpu_us_per_msg"] = cpu.Of(messages);
    Percentiles(state, all);
  }
}

void BM_ConcurrentPublishers(benchmark::State& state) { concurrentPublishers(state, Routing()); }
void BM_ConcurrentPublishersLogAtInfo(benchmark::State& state) { concurrentPublishers(state, RoutingAtInfo()); }
// Beside as many spinning processes as there are publishers.
void BM_ConcurrentPublishersUnderLoad(benchmark::State& state) {
  concurrentPublishers(state, Routing(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ConcurrentPublishers)->Arg(1)->Arg(kPublishers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentPublishersLogAtInfo)->Arg(1)->Arg(kPublishers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentPublishersUnderLoad)->Arg(kPublishers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- fan-out -------------------------------------------------------------------------------

constexpr int kMaxSubscribers = 100;

// A daemon with an idle publisher "fan" and kMaxSubscribers echo functions; topic "fan/<N>"
// reaches the first N of them.
struct FanOutDaemon {
  Installation inst;
  Daemon daemon;
  std::unique_ptr<FunctionClient> publisher;
  std::string error;

  FanOutDaemon(const std::string& thing, const std::string& systemLogLevel) {
    if (error = UseCloud(inst, thing); !error.empty()) return;
    inst.systemLogLevel = systemLogLevel;
    std::vector<FunctionDef> functions = {{.name = "fan", .program = kProbe, .args = {"idle", inst.results}}};
    std::vector<SubscriptionDef> subscriptions;
    for (int i = 0; i < kMaxSubscribers; ++i) {
      const std::string name = "sub" + std::to_string(i);
      functions.push_back({.name = name, .program = kProbe, .args = {"echo", inst.results}});
      for (int n : {1, 10, 100})
        if (i < n) subscriptions.push_back({FunctionZrn("fan"), "fan/" + std::to_string(n), FunctionZrn(name)});
    }
    inst.Group(functions, subscriptions);
    inst.RawGroup(WithCloudLogs(inst.GroupJson(functions, subscriptions), true));
    if (!daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff) || daemon.WaitForStart(60s) != Daemon::Start::Ready) {
      error = "daemon did not start: " + daemon.Stderr();
      return;
    }
    auto id = inst.WaitForProbe("fan");
    for (int i = 0; id && i < kMaxSubscribers; ++i) {
      if (!inst.WaitForProbe("sub" + std::to_string(i))) {
        error = "the subscriber functions did not start";
        return;
      }
    }
    if (!id) {
      error = "the publisher function did not start";
      return;
    }
    publisher = std::make_unique<FunctionClient>(inst.port, id->authorization, FunctionZrn("fan"));
  }
  ~FanOutDaemon() {
    publisher.reset();
    daemon.Terminate();
    daemon.WaitForExit(60s);
  }
};

FanOutDaemon& fanOutDaemon() {
  static FanOutDaemon d("e2e-core-fan", "DEBUG");
  return d;
}
// The same group with its system log at INFO, where the routing's DEBUG records are not made.
FanOutDaemon& fanOutDaemonAtInfo() {
  static FanOutDaemon d("e2e-core-fan-info", "INFO");
  return d;
}

// The publish call (until its 202) on a topic with N subscribers, which take and answer every
// message meanwhile. Back to back, each publish also waits behind the loop's work for the
// previous message's deliveries, the subscribers' results and their next polls; settled, the
// next publish comes only once that traffic has had time to end (a pause of 1 ms and 100 us per
// subscriber, not timed), so the figure is the publish's own cost.
void publishFanOut(benchmark::State& state, bool settled, bool atInfo = false) {
  FanOutDaemon& d = atInfo ? fanOutDaemonAtInfo() : fanOutDaemon();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const std::string topic = "fan/" + std::to_string(state.range(0));
  const auto settle = std::chrono::microseconds(1000 + 100 * state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    if (settled) std::this_thread::sleep_for(settle);
    const auto t0 = Clock::now();
    auto p = d.publisher->Publish(topic, "{\"n\":42}");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (p.status != 202) {
      state.SkipWithError(("publish failed: " + std::to_string(p.status) + " " + p.error + p.body).c_str());
      return;
    }
  }
  state.counters["subscribers"] = static_cast<double>(state.range(0));
  Percentiles(state, us);
}
void BM_PublishFanOut(benchmark::State& state) { publishFanOut(state, false); }
void BM_PublishFanOutSettled(benchmark::State& state) { publishFanOut(state, true); }
void BM_PublishFanOutSettledLogAtInfo(benchmark::State& state) { publishFanOut(state, true, true); }
BENCHMARK(BM_PublishFanOut)->Arg(1)->Arg(10)->Arg(kMaxSubscribers)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishFanOutSettled)->Arg(1)->Arg(10)->Arg(kMaxSubscribers)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishFanOutSettledLogAtInfo)->Arg(1)->Arg(10)->Arg(kMaxSubscribers)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RequestResponseInvocation(benchmark::State& state) {
  auto& d = Routing();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  InvokeInALoop(state, *d.front, FunctionZrn("echo"), "echo:ping");
}
BENCHMARK(BM_RequestResponseInvocation)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

}  // namespace
