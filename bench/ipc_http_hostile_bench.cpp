// The local HTTP API under callers that do not play along, measured on the whole IPC service
// (real HTTP server, functions API and work manager over an in-memory worker table), in this
// process, so its memory is the service's:
//   - memory (VmRSS before, VmHWM at the peak, VmRSS after) around 6 parallel uploads of
//     256 MiB without a token, and around 6 uploads of 30 MiB with a token that workers then
//     take;
//   - memory around 64 uploads of 31 MiB with a token held in flight at once, and whether a
//     small invocation of another caller is served meanwhile;
//   - the time a function with a token needs to get its work (invoke, worker's long poll
//     answered) while N idle connections are open, with the server's threads beside it.
// Each benchmark runs once (Iterations(1)); the figures are counters. Run each on its own
// (--benchmark_filter) for memory figures that do not start where another benchmark ended.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commons/base64.h"
#include "ipcwire/stream.h"
#include "ipc/fakes.h"
#include "ipc/held_uploads.h"
#include "ipc/live_service.h"
#include "support/ports.h"
#include "ipc/service.h"
#include "support/self_status.h"
#include "support/waiting.h"

namespace {

using namespace fg;
using namespace fg::ipc;

constexpr uint64_t kMiB = 1024 * 1024;
const std::string kTarget = "zrn:zanth:lumo:us-west-2:150987654321:function:target:1";
const std::string kCallerFn = "zrn:zanth:lumo:us-west-2:150987654321:function:caller:1";

// A user function's configuration.
std::shared_ptr<const FunctionConfig> Config(const std::string& zrn) { return ipc::testing::Config(zrn, 1, false, 600); }

using fg::testing::ResetPeakMemory;
using fg::testing::StatusKb;

double MiB(uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

// A TCP connection to the loopback port, without Nagle's delay; -1 when refused.
int DialTcp(uint16_t port) { return fg::testing::DialLoopback(port).Release(); }

std::string FunctionsHead(std::string_view method, std::string_view path, const std::string& token, uint64_t length,
                          std::string_view extra = {}) {
  return fmt::format("{} /2016-11-01/functions/{} HTTP/1.1\r\nHost: localhost\r\n{}{}Content-Length: {}\r\n\r\n", method,
                     path, token.empty() ? "" : fmt::format("Authorization: Basic {}\r\n", commons::Base64Encode(token)),
                     extra, length);
}

// Reads one reply's status and body length (and invocation id), dropping the body as it comes;
// -1 on failure.
int ReadReply(int fd, uint64_t* bodyLength = nullptr, std::string* invocationId = nullptr) {
  std::string head;
  char buf[64 * 1024];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const int status = std::atoi(head.c_str() + 9);
  uint64_t length = 0;
  if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos && at < end)
    length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
  uint64_t have = head.size() - end - 4;
  while (have < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    have += static_cast<uint64_t>(n);
  }
  if (bodyLength) *bodyLength = length;
  if (auto at = head.find("\r\nX-Zth-Invocationid: "); invocationId && at != std::string::npos && at < end)
    *invocationId = head.substr(at + 22, head.find("\r\n", at + 22) - at - 22);
  return status;
}

// Sends the header and then the body from one shared block for as long as the server reads it,
// and stops at the answer; returns its status, -1 without one.
int Upload(uint16_t port, const std::string& header, uint64_t length) {
  static const std::string block(kMiB, 'u');
  const int fd = DialTcp(port);
  if (fd < 0 || !commons::WriteAll(fd, header)) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < length ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
    const ssize_t r = ::send(fd, block.data(), std::min<uint64_t>(block.size(), length - sent), MSG_NOSIGNAL);
    if (r > 0) sent += static_cast<uint64_t>(r);
    if (r < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int status = ReadReply(fd);
  ::close(fd);
  return status;
}

// The whole service over the fakes, with a caller's token, the descriptor limit raised for the
// idle connections.
struct LiveService : servicetest::LiveService {
  std::string caller;

  explicit LiveService(const std::function<void(ServiceSettings&)>& tune = {})
      : servicetest::LiveService("fg-http-bench") {
    if (tune) tune(settings);
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < 65536) {
      r.rlim_cur = r.rlim_max = std::max<rlim_t>(r.rlim_max, 65536);
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
    functions->Add(Config(kTarget));
    functions->Add(Config(kCallerFn));
    caller = workers->Add("caller", Config(kCallerFn));
    if (!Start()) std::abort();
  }
};

// Six parallel uploads of 256 MiB to the functions route without a token.
void BM_UploadsWithoutAToken(benchmark::State& state) {
  LiveService s;
  const uint64_t length = static_cast<uint64_t>(state.range(0)) * kMiB;
  const std::string header = FunctionsHead("POST", kTarget, "", length, "X-Zth-Invocation-Type: Event\r\n");
  for (auto _ : state) {
    const uint64_t before = StatusKb("VmRSS");
    ResetPeakMemory();
    std::vector<std::future<int>> uploads;
    for (int i = 0; i < 6; ++i) uploads.push_back(std::async(std::launch::async, [&] { return Upload(s.Port(), header, length); }));
    int answered400 = 0;
    for (auto& u : uploads) answered400 += u.get() == 400;
    state.counters["rss_before_MiB"] = MiB(before);
    state.counters["rss_peak_MiB"] = MiB(StatusKb("VmHWM"));
    state.counters["rss_after_MiB"] = MiB(StatusKb("VmRSS"));
    state.counters["answered_400"] = answered400;
  }
}
BENCHMARK(BM_UploadsWithoutAToken)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Six uploads with a token (Event invocations, each to a function of its own, as large as one
// function's queue may hold; one refused for want of room among the bodies being read is sent
// again), then each function's worker takes its item: the bodies are buffered because the API
// needs them, and the memory comes back once they are gone.
void BM_UploadsWithATokenTakenByWorkers(benchmark::State& state) {
  LiveService s;
  const uint64_t length = static_cast<uint64_t>(state.range(0)) * kMiB;
  std::vector<std::string> functions, workers;
  for (int i = 0; i < 6; ++i) {
    functions.push_back(fmt::format("{}-{}", kTarget, i));
    s.functions->Add(Config(functions.back()));
    workers.push_back(s.workers->Add(fmt::format("worker-{}", i), Config(functions.back())));
  }
  for (auto _ : state) {
    const uint64_t before = StatusKb("VmRSS");
    ResetPeakMemory();
    std::vector<std::future<int>> uploads;
    for (int i = 0; i < 6; ++i) {
      uploads.push_back(std::async(std::launch::async, [&, i] {
        // Refused for want of room among the bodies being read, an upload is sent again a little
        // later, as a client would.
        int status = 503;
        for (int attempt = 0; attempt < 600 && status == 503; ++attempt) {
          if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          status = Upload(s.Port(), FunctionsHead("POST", functions[i], s.caller, length, "X-Zth-Invocation-Type: Event\r\n"),
                          length);
        }
        return status;
      }));
    }
    int accepted = 0;
    std::vector<bool> queuedItem;
    for (auto& u : uploads) {
      queuedItem.push_back(u.get() == 202);
      accepted += queuedItem.back();
    }
    const uint64_t queued = StatusKb("VmRSS");
    int taken = 0;
    for (int i = 0; i < 6; ++i) {
      if (!queuedItem[static_cast<std::size_t>(i)]) continue;  // nothing to take: the poll would wait for ever
      // The worker takes its item and answers it, which ends the item.
      const int fd = DialTcp(s.Port());
      uint64_t got = 0;
      std::string id;
      if (commons::WriteAll(fd, FunctionsHead("GET", functions[i] + "/work", workers[i], 0)) &&
          ReadReply(fd, &got, &id) == 200 && got == length &&
          commons::WriteAll(fd, FunctionsHead("POST", functions[i] + "/work", workers[i], 4,
                                                   fmt::format("X-Zth-InvocationId: {}\r\n", id)) +
                                         "done"))
        taken += ReadReply(fd) == 200;
      ::close(fd);
    }
    // The server hands memory back at most every 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["rss_before_MiB"] = MiB(before);
    state.counters["rss_peak_MiB"] = MiB(StatusKb("VmHWM"));
    state.counters["rss_queued_MiB"] = MiB(queued);
    state.counters["rss_after_MiB"] = MiB(StatusKb("VmRSS"));
    state.counters["accepted"] = accepted;
    state.counters["taken"] = taken;
  }
}
BENCHMARK(BM_UploadsWithATokenTakenByWorkers)->Arg(30)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 64 uploads of 31 MiB at once from eight workers (results, which the API reads before it can
// judge them), held in flight with all but their last MiB sent; meanwhile another caller invokes
// a function with a small body. The server holds the bodies its room allows; the rest wait for
// room unread (the held ones do not end while the uploads are held), then are answered 503, past
// the waiting list at once. Figures: VmRSS before, VmHWM while the uploads are held and its
// growth, the small invocation's status, and how the uploads were answered.
void BM_LargeBodiesInFlight(benchmark::State& state) {
  // The held bodies stand still on purpose; the server would drop them after a few seconds.
  LiveService s([](ServiceSettings& settings) { settings.http.bodyStallTimeout = std::chrono::minutes(2); });
  constexpr uint64_t kLength = 31 * kMiB;
  std::vector<std::string> headers;
  std::vector<std::string> uploaders;
  for (int i = 0; i < 8; ++i) uploaders.push_back(s.workers->Add(fmt::format("uploader-{}", i), Config(kTarget)));
  for (int i = 0; i < state.range(0); ++i) {
    headers.push_back(FunctionsHead("POST", kTarget + "/work", uploaders[static_cast<std::size_t>(i) % uploaders.size()],
                                    kLength, fmt::format("X-Zth-InvocationId: {}\r\n", i)));
  }
  for (auto _ : state) {
    const uint64_t before = StatusKb("VmRSS");
    ResetPeakMemory();
    uint64_t peak = 0;
    int small = -1;
    auto uploads = servicetest::RunHeldUploads(s.Port(), headers, kLength, [&] {
      const int fd = DialTcp(s.Port());
      if (commons::WriteAll(fd, FunctionsHead("POST", kTarget, s.caller, 5, "X-Zth-Invocation-Type: Event\r\n") + "small"))
        small = ReadReply(fd);
      ::close(fd);
      peak = StatusKb("VmHWM");
    });
    state.counters["rss_before_MiB"] = MiB(before);
    state.counters["rss_peak_MiB"] = MiB(peak);
    state.counters["rss_growth_MiB"] = MiB(peak - std::min(peak, before));
    state.counters["small_status"] = small;
    state.counters["all_in_flight"] = uploads.allSettled;
    state.counters["answered_503"] = uploads.statuses[503];
    state.counters["read_and_answered_400"] = uploads.statuses[400];
  }
}
BENCHMARK(BM_LargeBodiesInFlight)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// N idle connections are opened first; then a worker polls and a caller invokes. The figure is
// the time from the invoke to the worker holding its work.
void BM_WorkBesideIdleConnections(benchmark::State& state) {
  LiveService s;
  const std::string worker = s.workers->Add("worker", Config(kTarget));
  for (auto _ : state) {
    const std::size_t threadsBefore = fg::testing::ThreadCount();
    std::vector<int> idle;
    for (int i = 0; i < state.range(0); ++i) {
      const int fd = DialTcp(s.Port());
      if (fd >= 0) idle.push_back(fd);
    }
    // Wait until the server has taken every connection in (or let the oldest go).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int poll = DialTcp(s.Port());
    // A request that does not get out shows as a failed reply below.
    (void)commons::WriteAll(poll, FunctionsHead("GET", kTarget + "/work", worker, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    const int invoke = DialTcp(s.Port());
    (void)commons::WriteAll(invoke, FunctionsHead("POST", kTarget, s.caller, 4, "X-Zth-Invocation-Type: Event\r\n") + "work");
    const int posted = ReadReply(invoke);
    const int got = ReadReply(poll);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["ms_to_work"] = ms;
    state.counters["posted"] = posted;
    state.counters["work_status"] = got;
    state.counters["server_threads_added"] = static_cast<double>(fg::testing::ThreadCount()) - static_cast<double>(threadsBefore);
    state.counters["evicted"] = static_cast<double>(s.service->HttpStats().Evicted);
    ::close(invoke);
    ::close(poll);
    for (int fd : idle) ::close(fd);
  }
}
BENCHMARK(BM_WorkBesideIdleConnections)->Arg(512)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// FG_BENCH_MMAP_THRESHOLD=<bytes> fixes the allocator's mmap threshold for the run (as a daemon
// could at start-up), so that large payloads go back to the system as soon as they are freed.
int main(int argc, char** argv) {
  if (const char* t = std::getenv("FG_BENCH_MMAP_THRESHOLD")) ::mallopt(M_MMAP_THRESHOLD, std::atoi(t));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
