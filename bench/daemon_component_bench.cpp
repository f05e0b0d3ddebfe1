// A system component: a work item through the daemon to a Sysparts component (the test
// component, run by the daemon as the shadow service) and its result back, next to a raw
// Unix-socket ping-pong between two threads; and the Pss of that component while idle.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon_harness.h"

namespace {

using namespace fg::daemonbench;

const std::string kComponent = std::string(FG_BIN_DIR) + "/e2e_component";
constexpr const char* kShadowZrn = "zrn:zanth:lumo:::function:FGShadowService";

// A daemon whose shadow service is the test component, and an idle function whose token the
// benchmark borrows to invoke it.
struct ComponentDaemon {
  Installation inst;
  Daemon daemon;
  std::unique_ptr<FunctionClient> front;
  pid_t component = 0;
  std::string error;

  ComponentDaemon() {
    inst.InstallSysparts(kComponent);
    inst.Group({{.name = "front", .program = kProbe, .args = {"idle", inst.results}}});
    if (!daemon.Launch(kDaemonBinary, inst, SystemFunctionsOffBut("shadow")) || daemon.WaitForStart(60s) != Daemon::Start::Ready) {
      error = "daemon did not start: " + daemon.Stderr();
      return;
    }
    auto id = inst.WaitForProbe("front");
    if (!id) {
      error = "the front function did not start";
      return;
    }
    front = std::make_unique<FunctionClient>(inst.port, id->authorization, FunctionZrn("front"));
    component = inst.FunctionProcess(kShadowZrn);
    if (component == 0) error = "the component did not start";
  }
  ~ComponentDaemon() {
    front.reset();
    daemon.Terminate();
    daemon.WaitForExit(60s);
  }
};

ComponentDaemon& componentDaemon() {
  static ComponentDaemon d;
  return d;
}

void BM_ComponentWorkItem(benchmark::State& state) {
  auto& d = componentDaemon();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  InvokeInALoop(state, *d.front, kShadowZrn, "component:ping");
}
BENCHMARK(BM_ComponentWorkItem)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// The peer: 64-byte messages echoed by a thread over a Unix socket pair.
void BM_RawUnixSocketPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  auto exchange = [](int fd, char* buf, bool first) {
    size_t done = 0;
    auto io = [&](bool writing) {
      for (done = 0; done < 64;) {
        const ssize_t n = writing ? ::write(fd, buf + done, 64 - done) : ::read(fd, buf + done, 64 - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      return true;
    };
    return first ? io(true) && io(false) : io(false) && io(true);
  };
  std::thread echo([&] {
    char buf[64];
    while (exchange(fds[1], buf, false)) {
    }
  });
  char buf[64] = {};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!exchange(fds[0], buf, true)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, us);
}
BENCHMARK(BM_RawUnixSocketPingPong)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

void BM_IdleComponentPss(benchmark::State& state) {
  auto& d = componentDaemon();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  long pss = 0, rss = 0;
  for (auto _ : state) {
    pss = StatusKiB(d.component, "smaps_rollup", "Pss:");
    rss = StatusKiB(d.component, "status", "VmRSS:");
  }
  state.counters["Pss_KiB"] = static_cast<double>(pss);
  state.counters["VmRSS_KiB"] = static_cast<double>(rss);
  state.counters["threads"] = static_cast<double>(SettledThreadsOf(d.component));
}
BENCHMARK(BM_IdleComponentPss)->Iterations(1);

}  // namespace
