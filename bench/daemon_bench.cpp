// The daemon as a whole, run as a real program on a throw-away installation (root needed):
//   - start-up: from exec to the start-up signal (SIGUSR1) on the fallback group;
//   - function to function: a message published by one function, routed to a second that
//     publishes it back, received by the first (one round trip is two routed messages and
//     six local API requests), next to a raw loopback HTTP round trip to a minimal server;
//   - a request-response invocation of a pinned function (post, then fetch its result);
//   - the daemon's resident memory while it runs the demo group with its functions as plain
//     processes.
// The benchmark acts as a function by borrowing the token of an idle probe function, the same
// way the end-to-end tests do. Latency figures are per round trip; p50/p99 are counters.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"

namespace {

using namespace fg::e2e;
using Clock = std::chrono::steady_clock;

const bool kSignalsBlocked = (BlockStartSignals(), true);
const std::string kDaemonBinary = std::string(FG_BIN_DIR) + "/daemon";
const std::string kProbe = std::string(FG_BIN_DIR) + "/e2e_probe";

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// ---- start-up ------------------------------------------------------------------------------

void BM_DaemonStartUpSignal(benchmark::State& state) {
  for (auto _ : state) {
    Installation inst;
    Daemon d;
    if (!d.Launch(kDaemonBinary, inst, kSystemFunctionsOff) || d.WaitForStart(60s) != Daemon::Start::Ready) {
      state.SkipWithError(("daemon did not start: " + d.Stderr()).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(d.StartUpTime()).count());
    d.Terminate();
    d.WaitForExit(60s);
  }
}
BENCHMARK(BM_DaemonStartUpSignal)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// ---- function to function ------------------------------------------------------------------

// One daemon for the routing benchmarks: "front" (idle, its token borrowed by the benchmark),
// "pong" (publishes each message it gets back to front) and "echo" (answers invocations).
struct RoutingDaemon {
  Installation inst;
  Daemon daemon;
  std::unique_ptr<FunctionClient> front;
  std::string error;

  RoutingDaemon() {
    inst.Group({{.name = "front", .program = kProbe, .args = {"idle", inst.results}},
                {.name = "pong", .program = kProbe, .args = {"pong", inst.results, "bench/pong"}},
                {.name = "echo", .program = kProbe, .args = {"echo", inst.results}}},
               {{FunctionZrn("front"), "bench/ping", FunctionZrn("pong")},
                {FunctionZrn("pong"), "bench/pong", FunctionZrn("front")}});
    if (!daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff) || daemon.WaitForStart(60s) != Daemon::Start::Ready) {
      error = "daemon did not start: " + daemon.Stderr();
      return;
    }
    auto id = inst.WaitForProbe("front");
    if (!id || !inst.WaitForProbe("pong") || !inst.WaitForProbe("echo")) {
      error = "the probe functions did not start";
      return;
    }
    front = std::make_unique<FunctionClient>(inst.port, id->authorization, FunctionZrn("front"));
  }
  ~RoutingDaemon() {
    front.reset();
    daemon.Terminate();
    daemon.WaitForExit(60s);
  }
};

RoutingDaemon& routing() {
  static RoutingDaemon d;
  return d;
}

void BM_FunctionToFunctionPingPong(benchmark::State& state) {
  auto& d = routing();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const std::string payload = "{\"n\":42}";
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto p = d.front->Publish("bench/ping", payload);
    auto w = d.front->GetWork(10s);
    if (p.status != 202 || w.status != 200 || w.body != payload) {
      state.SkipWithError(("round trip failed: " + std::to_string(p.status) + " " + std::to_string(w.status) + " " +
                           w.error + w.body).c_str());
      return;
    }
    auto r = d.front->PostResult(w.Header("x-zth-invocationid").value_or(""), "ok");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.status != 200) {
      state.SkipWithError("posting the result failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);  // two routed messages per round trip
  percentiles(state, us);
}
BENCHMARK(BM_FunctionToFunctionPingPong)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

void BM_RequestResponseInvocation(benchmark::State& state) {
  auto& d = routing();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto p = d.front->Invoke(FunctionZrn("echo"), "RequestResponse", "ping");
    auto r = d.front->GetResult(FunctionZrn("echo"), p.Header("x-zth-invocationid").value_or(""), 10s);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (p.status != 200 || r.body != "echo:ping") {
      state.SkipWithError(("invocation failed: " + std::to_string(p.status) + " " + r.error + r.body).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  percentiles(state, us);
}
BENCHMARK(BM_RequestResponseInvocation)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// The peer: a minimal keep-alive HTTP server on loopback that answers every request with its
// body, one connection at a time.
class RawHttpServer {
 public:
  RawHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RawHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string buf;
    char tmp[16384];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      size_t length = 0;
      auto at = buf.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(buf.substr(at + 16));
      while (buf.size() < end + 4 + length) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      const std::string body = buf.substr(end + 4, length);
      buf.erase(0, end + 4 + length);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RawLoopbackHttpRoundTrip(benchmark::State& state) {
  RawHttpServer server;
  HttpConnection http(server.Port());
  const std::string payload = "{\"n\":42}";
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = http.Do("POST", "/echo", {{"X-Zth-Invocation-Type", "Event"}}, payload);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.status != 200 || r.body != payload) {
      state.SkipWithError(("raw round trip failed: " + r.error).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  percentiles(state, us);
}
BENCHMARK(BM_RawLoopbackHttpRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// ---- idle memory ---------------------------------------------------------------------------

long vmRssKiB(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_DaemonIdleRssDemoGroup(benchmark::State& state) {
  Installation inst;
  // The demo group with both functions as plain processes, and the demo's programs.
  const std::string group = ReadFile(std::string(FG_SOURCE_DIR) + "/demo/group.json");
  inst.RawGroup(std::regex_replace(group, std::regex("\"FerngateContainer\""), "\"NoContainer\""));
  for (const char* f : {"publisher", "subscriber"})
    inst.InstallProgram(f, std::string(FG_SOURCE_DIR) + "/demo/functions/" + f + ".sh");
  Daemon d;
  if (!d.Launch(kDaemonBinary, inst, kSystemFunctionsOff) || d.WaitForStart(60s) != Daemon::Start::Ready) {
    state.SkipWithError(("daemon did not start: " + d.Stderr()).c_str());
    return;
  }
  // Idle once the messages flow: the subscriber has printed a few.
  WaitFor([&] { return ReadFile(inst.UserLog("subscriber")).find("\"counter\":3") != std::string::npos; }, 30s);
  long rss = 0;
  for (auto _ : state) rss = vmRssKiB(d.Pid());
  state.counters["VmRSS_KiB"] = static_cast<double>(rss);
  d.Terminate();
  d.WaitForExit(60s);
}
BENCHMARK(BM_DaemonIdleRssDemoGroup)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
