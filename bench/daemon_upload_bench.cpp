// What the cloud log upload costs the message path: the round trip and eight publishers on a
// daemon whose group uploads its system and function records at INFO, beside one whose group
// uploads nothing, in paired rounds with both event loops on one CPU (daemon_routing.h).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon_harness.h"
#include "daemon_routing.h"

namespace {

using namespace fg::daemonbench;

// The daemon's thread of that name (its event loop is "HTTP server") pinned to cpu, or to every
// CPU this process may use when cpu < 0. False when the thread is not found or cannot be moved.
bool pinThread(pid_t pid, const std::string& name, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0) {
    CPU_SET(cpu, &set);
  } else if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return false;
  }
  bool pinned = false;
  for (pid_t tid : ThreadsNamed(pid, name)) pinned = ::sched_setaffinity(tid, sizeof set, &set) == 0 || pinned;
  return pinned;
}

// Every thread of this process (the publishers, the stand-in cloud) kept off cpu, or allowed on
// every CPU in mask again when cpu < 0.
void keepOff(int cpu, const cpu_set_t& mask) {
  cpu_set_t set = mask;
  if (cpu >= 0 && CPU_COUNT(&set) > 1) CPU_CLR(cpu, &set);
  for (pid_t tid : TasksOf(0)) (void)::sched_setaffinity(tid, sizeof set, &set);
}

// Upload on beside off, in pairs: each round pins the event loop of both daemons to the same CPU
// (the next one of this process's CPUs, round by round) and runs the eight publishers, then the
// one-publisher round trip, on each daemon in turn (which goes first alternates). On this virtual
// machine some CPUs run the loop 30-40 % slower than others for minutes at a time; rounds that
// let the scheduler place the loops measure where it put them more than the upload. The ratios
// of each pair are counters, so the medians over the rounds are the medians of the ratios.
void BM_UploadOnBesideOff(benchmark::State& state) {
  RoutingDaemon& on = Routing();
  RoutingDaemon& off = RoutingUploadOff();
  for (const RoutingDaemon* d : {&on, &off}) {
    if (!d->error.empty()) {
      state.SkipWithError(d->error.c_str());
      return;
    }
  }
  static int round = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.empty()) {
    state.SkipWithError("no CPU to pin the event loops to");
    return;
  }
  const std::string payload = "{\"n\":42}";
  for (auto _ : state) {
    const int cpu = cpus[static_cast<size_t>(round) % cpus.size()];
    const bool onFirst = round % 2 == 0;
    ++round;
    if (!pinThread(on.daemon.Pid(), "HTTP server", cpu) || !pinThread(off.daemon.Pid(), "HTTP server", cpu)) {
      state.SkipWithError("could not pin the daemons' event loops");
      return;
    }
    keepOff(cpu, allowed);
    // Short turns in the order on, off, off, on (or the reverse), twice over: a drift in the
    // machine's speed within the round falls on both alike.
    struct Figures {
      double trips = 0, seconds = 0, loopSeconds = 0;
      std::vector<double> us;
    } figures[2];
    const auto onLoop = ThreadsNamed(on.daemon.Pid(), "HTTP server");
    const auto offLoop = ThreadsNamed(off.daemon.Pid(), "HTTP server");
    std::string failed;
    const auto t0 = Clock::now();
    auto turnIsOn = [&](int turn) { return ((turn % 4 == 0 || turn % 4 == 3) == onFirst); };
    for (int turn = 0; turn < 8 && failed.empty(); ++turn) {
      RoutingDaemon& d = turnIsOn(turn) ? on : off;
      Figures& f = figures[turnIsOn(turn) ? 0 : 1];
      std::vector<size_t> trips(kPublishers, 0);
      std::vector<std::string> errors(kPublishers);
      std::atomic<bool> stop{false};
      const auto& loops = turnIsOn(turn) ? onLoop : offLoop;
      const pid_t loop = loops.empty() ? 0 : loops.front();
      const double loopBefore = loop ? CpuSeconds(d.daemon.Pid(), loop) : 0;
      const auto began = Clock::now();
      std::vector<std::thread> publishers;
      for (int i = 0; i < kPublishers; ++i) {
        publishers.emplace_back([&, i] {
          while (!stop && errors[i].empty()) {
            if (errors[i] = PingPong(*d.fronts[i], PingTopic(i), payload); errors[i].empty()) ++trips[i];
          }
        });
      }
      std::this_thread::sleep_for(1s);
      stop = true;
      for (auto& t : publishers) t.join();
      f.seconds += std::chrono::duration<double>(Clock::now() - began).count();
      if (loop) f.loopSeconds += CpuSeconds(d.daemon.Pid(), loop) - loopBefore;
      for (int i = 0; i < kPublishers; ++i) {
        if (!errors[i].empty()) failed = errors[i];
        f.trips += static_cast<double>(trips[i]);
      }
    }
    for (int turn = 0; turn < 8 && failed.empty(); ++turn) {
      RoutingDaemon& d = turnIsOn(turn) ? on : off;
      Figures& f = figures[turnIsOn(turn) ? 0 : 1];
      const auto until = Clock::now() + 500ms;
      while (failed.empty() && Clock::now() < until) {
        const auto t = Clock::now();
        failed = PingPong(*d.front, PingTopic(0), payload);
        f.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
    }
    double rate[2], p50[2];
    for (int i = 0; i < 2; ++i) {
      rate[i] = figures[i].seconds > 0 ? figures[i].trips * 2 / figures[i].seconds : 0;
      auto& us = figures[i].us;
      std::sort(us.begin(), us.end());
      p50[i] = us.empty() ? 0 : us[us.size() / 2];
    }
    (void)pinThread(on.daemon.Pid(), "HTTP server", -1);
    (void)pinThread(off.daemon.Pid(), "HTTP server", -1);
    keepOff(-1, allowed);
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.counters["cpu"] = cpu;
    state.counters["on_msgs_per_s"] = rate[0];
    state.counters["off_msgs_per_s"] = rate[1];
    state.counters["msgs_ratio"] = rate[1] > 0 ? rate[0] / rate[1] : 0;
    // The event loop's CPU time per routed message, eight publishers.
    for (int i = 0; i < 2; ++i) {
      const double us = figures[i].trips > 0 ? figures[i].loopSeconds * 1e6 / (figures[i].trips * 2) : 0;
      state.counters[i == 0 ? "on_loop_us_per_msg" : "off_loop_us_per_msg"] = us;
    }
    state.counters["on_p50_us"] = p50[0];
    state.counters["off_p50_us"] = p50[1];
    state.counters["p50_ratio"] = p50[1] > 0 ? p50[0] / p50[1] : 0;
  }
}
BENCHMARK(BM_UploadOnBesideOff)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
