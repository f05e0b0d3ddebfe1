// The IPC service end to end on this machine: the real HTTP server, socket server, functions API
// and work manager over an in-memory worker table. Each figure stands next to a plain peer in the
// same run:
//   - the socket round trip (post an Event, take it as the worker, post its result: three
//     request/reply exchanges on two connections) next to a raw Unix-socket ping-pong of one
//     exchange;
//   - the HTTP invoke round trip (post a request-response invocation, take it, post the result,
//     fetch the result: four exchanges on two keep-alive connections) next to a minimal Beast
//     HTTP echo server of one exchange;
//   - the same HTTP round trip while 0 or 500 other workers hold long polls open, with the p50
//     and p99 of the round trip printed as counters (microseconds).
// "us_per_exchange" is the wall time of one request/reply exchange, so the peers compare
// directly. A socket request is answered on the thread that read it; for the worker's
// GetWorkItem, which can wait, the reading of its connection passes to another thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "asio/beast.h"
#include "commons/base64.h"
#include "ipcwire/stream.h"
#include "group/system/system_lumos.h"
#include "ipc/service.h"
#include "commons/uuid.h"
#include "ipc/fakes.h"
#include "ipc/live_service.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

using namespace fg;
using namespace fg::ipc;
using ipcwire::IpcMsg;
using ipcwire::RequestMethodType;

const std::string kBusy = "zrn:zanth:lumo:us-west-2:150987654321:function:busy:1";
const std::string kCallerFn = "zrn:zanth:lumo:us-west-2:150987654321:function:caller:1";
const std::string kIdle = "zrn:zanth:lumo:us-west-2:150987654321:function:idle:1";
const std::string kShadow(group::system::kShadowServiceZrn);
const std::string kSpooler(group::system::kCloudSpoolerZrn);

// A function's configuration; the system functions (priority 0) are pinned.
std::shared_ptr<const FunctionConfig> Config(const std::string& zrn, int32_t priority) {
  return ipc::testing::Config(zrn, priority, priority == 0, 600);
}

void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// A TCP connection to the loopback port, without Nagle's delay; -1 when refused.
int DialTcp(uint16_t port) { return fg::testing::DialLoopback(port).Release(); }

int DialUnix(const std::string& path) { return fg::testing::DialUnix(path).Release(); }

// One keep-alive HTTP/1.1 connection: a request out, one Content-Length reply in.
class HttpConn {
 public:
  explicit HttpConn(uint16_t port) : fd_(DialTcp(port)) {}
  ~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  struct Reply {
    int status = 0;
    std::string invocationId;
    std::string body;
  };
  std::optional<Reply> Do(const std::string& request) {
    if (!commons::WriteAll(fd_, request)) return std::nullopt;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    r.status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos) length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    if (auto at = head.find("\r\nX-Zth-Invocationid: "); at != std::string::npos)
      r.invocationId = head.substr(at + 22, head.find("\r\n", at + 22) - at - 22);
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }
  int fd() const { return fd_; }

 private:
  bool fill() {
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string pending_;
};

std::string FunctionsRequest(std::string_view method, std::string_view path, const std::string& token,
                             std::string_view extra = {}, std::string_view body = {}) {
  return fmt::format(
      "{} /2016-11-01/functions/{} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic {}\r\n{}Content-Length: "
      "{}\r\n\r\n{}",
      method, path, commons::Base64Encode(token), extra, body.size(), body);
}

ipcwire::StartConnRequest StartFrame(const std::string& token) {
  ipcwire::StartConnRequest s;
  if (auto bytes = commons::UUIDToBytes(token)) std::copy(bytes->begin(), bytes->end(), s.Token.begin());
  return s;
}

int OpenIpc(const std::string& path, const std::string& token) {
  const int fd = DialUnix(path);
  if (fd < 0) return -1;
  auto reply = ipcwire::WriteStartRequest(fd, StartFrame(token))
                   ? ipcwire::ReadStartResponse(fd)
                   : Result<ipcwire::StartConnResponse>(Fail("write failed"));
  if (!reply || reply->ResponseCode != 200) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The whole service with its fake worker table, plus the tokens of the workers the benchmarks use.
struct Bench : servicetest::LiveService {
  std::string socketFile;
  std::string caller, busy, spooler, shadow;
  std::vector<int> polls;

  explicit Bench(int longPolls) : servicetest::LiveService("fg-ipc-bench") {
    RaiseDescriptorLimit();
    socketFile = settings.socketFile;
    for (const auto& [zrn, prio] : std::vector<std::pair<std::string, int>>{
             {kBusy, 1}, {kCallerFn, 1}, {kIdle, 1}, {kShadow, 0}, {kSpooler, 0}})
      functions->Add(Config(zrn, prio));
    caller = workers->Add("caller", Config(kCallerFn, 1));
    busy = workers->Add("busy", Config(kBusy, 1));
    spooler = workers->Add("spooler", Config(kSpooler, 0));
    shadow = workers->Add("shadow", Config(kShadow, 0));

    settings.work.maxWorkItemCount = 1 << 20;
    if (auto started = Start(); !started) {
      fmt::print(stderr, "{}\n", started.error().Message());
      std::abort();
    }

    // Long polls of workers whose function never gets work; each waits inside the work manager.
    const uint64_t before = workers->TokenChecks();
    for (int i = 0; i < longPolls; ++i) {
      const std::string token = workers->Add(fmt::format("idle-{}", i), Config(kIdle, 1));
      const int fd = DialTcp(service->HttpPort());
      if (fd < 0 || !commons::WriteAll(fd, FunctionsRequest("GET", kIdle + "/work", token))) std::abort();
      polls.push_back(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (workers->TokenChecks() < before + static_cast<uint64_t>(longPolls)) {
      if (std::chrono::steady_clock::now() > deadline) {
        fmt::print(stderr, "long polls did not all arrive\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Bench() {
    for (int fd : polls) ::close(fd);
    service.reset();
  }
};

// One HTTP invoke round trip: the caller posts a request-response invocation, the worker takes
// it and posts its result, the caller fetches the result.
bool HttpRoundTrip(HttpConn& callerConn, HttpConn& workerConn, const Bench& b) {
  auto posted = callerConn.Do(FunctionsRequest("POST", kBusy, b.caller, "X-Zth-Invocation-Type: RequestResponse\r\n", "ping"));
  if (!posted || posted->status != 200) return false;
  auto work = workerConn.Do(FunctionsRequest("GET", kBusy + "/work", b.busy));
  if (!work || work->status != 200) return false;
  auto put = workerConn.Do(
      FunctionsRequest("POST", kBusy + "/work", b.busy, fmt::format("X-Zth-InvocationId: {}\r\n", work->invocationId), "pong"));
  if (!put || put->status != 200) return false;
  auto got = callerConn.Do(FunctionsRequest("GET", kBusy, b.caller, fmt::format("X-Zth-InvocationId: {}\r\n", posted->invocationId)));
  return got && got->status == 200 && got->body == "pong";
}

// The CPU time of the whole process (server and clients, every thread), in microseconds, and
// its threads' context switches.
struct ProcessUsage {
  double cpuUs = 0;
  double switches = 0;
};
ProcessUsage processUsage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(ru.ru_utime) + us(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// Wall time per request/reply exchange, in microseconds, the process's CPU time per exchange and
// its context switches per exchange (which other load on the machine moves least): started
// before the timed loop, reported after it.
class PerExchange {
 public:
  PerExchange(benchmark::State& state, int exchanges) : state_(state), exchanges_(exchanges) {}
  ~PerExchange() {
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_).count();
    state_.counters["us_per_exchange"] = benchmark::Counter(us / exchanges_, benchmark::Counter::kAvgIterations);
    const ProcessUsage now = processUsage();
    state_.counters["cpu_us_per_exchange"] =
        benchmark::Counter((now.cpuUs - startUsage_.cpuUs) / exchanges_, benchmark::Counter::kAvgIterations);
    state_.counters["switches_per_exchange"] =
        benchmark::Counter((now.switches - startUsage_.switches) / exchanges_, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  const int exchanges_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const ProcessUsage startUsage_ = processUsage();
};

void BM_HttpInvokeRoundTrip(benchmark::State& state) {
  Bench b(0);
  HttpConn callerConn(b.service->HttpPort()), workerConn(b.service->HttpPort());
  PerExchange per(state, 4);
  for (auto _ : state) {
    if (!HttpRoundTrip(callerConn, workerConn, b)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_HttpInvokeRoundTrip)->UseRealTime();

// The same round trip while other workers hold long polls open; p50 and p99 of the round trip.
void BM_HttpInvokeRoundTripBesideLongPolls(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)));
  HttpConn callerConn(b.service->HttpPort()), workerConn(b.service->HttpPort());
  std::vector<double> us;
  PerExchange per(state, 4);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!HttpRoundTrip(callerConn, workerConn, b)) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_HttpInvokeRoundTripBesideLongPolls)->Arg(0)->Arg(500)->UseRealTime();

// A minimal Beast HTTP/1.1 server on the loopback: one thread per connection, each request's
// body echoed back.
class BeastEcho {
 public:
  BeastEcho() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        sessions_.emplace_back([sock = std::move(s)]() mutable { serve(sock); });
      }
    });
  }
  ~BeastEcho() {
    stop_ = true;
    ::close(DialTcp(port_));  // wakes the accept
    accepting_.join();
    for (auto& t : sessions_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  static void serve(boost::asio::ip::tcp::socket& s) {
    namespace http = boost::beast::http;
    boost::asio::ip::tcp::no_delay nodelay(true);
    s.set_option(nodelay);
    boost::beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.keep_alive(req.keep_alive());
      res.body() = std::move(req.body());
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<std::thread> sessions_;
};

void BM_BeastEcho(benchmark::State& state) {
  BeastEcho server;
  {
    HttpConn conn(server.port());
    const std::string request = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nping";
    PerExchange per(state, 1);
    for (auto _ : state) {
      auto r = conn.Do(request);
      if (!r || r->body != "ping") {
        state.SkipWithError("echo failed");
        break;
      }
    }
  }
}
BENCHMARK(BM_BeastEcho)->UseRealTime();

// One exchange on the IPC socket: a request frame out, its reply frame in.
std::optional<ipcwire::ResponseFrame> Exchange(int fd, RequestMethodType method, uint64_t id, const IpcMsg& m) {
  if (!ipcwire::WriteRequest(fd, method, id, m)) return std::nullopt;
  auto r = ipcwire::ReadResponse(fd);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// One socket round trip: a system function posts an Event for the shadow service, whose worker
// takes it and posts its result.
void BM_SocketRoundTrip(benchmark::State& state) {
  Bench b(0);
  const int callerFd = OpenIpc(b.socketFile, b.spooler);
  const int workerFd = OpenIpc(b.socketFile, b.shadow);
  if (callerFd < 0 || workerFd < 0) {
    state.SkipWithError("socket start refused");
    return;
  }
  IpcMsg post;
  post.FunctionName = kShadow;
  post.InvocationType = "Event";
  post.Payload = std::string("ping");
  IpcMsg get;
  get.FunctionName = kShadow;
  IpcMsg result;
  result.FunctionName = kShadow;
  result.Payload = std::string("pong");
  uint64_t id = 0;
  {
    PerExchange per(state, 3);
    for (auto _ : state) {
      auto posted = Exchange(callerFd, RequestMethodType::PostWorkItem, ++id, post);
      auto work = Exchange(workerFd, RequestMethodType::GetWorkItem, ++id, get);
      if (!posted || posted->Header.ResponseCode != 202 || !work || work->Header.ResponseCode != 200) {
        state.SkipWithError("post or get failed");
        break;
      }
      auto item = ipcwire::UnmarshalIpcMsg(work->Body);
      result.InvocationId = item ? item->InvocationId : "";
      auto put = Exchange(workerFd, RequestMethodType::PostWorkResult, ++id, result);
      if (!put || put->Header.ResponseCode != 200) {
        state.SkipWithError("put result failed");
        break;
      }
    }
  }
  ::close(callerFd);
  ::close(workerFd);
}
BENCHMARK(BM_SocketRoundTrip)->UseRealTime();

// Threads of this process now.
long ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// The threads the socket server holds for each open connection with no request in progress:
// 16 connections, four of each of four workers, counted once each has its start reply.
void BM_SocketThreadsPerConnection(benchmark::State& state) {
  Bench b(0);
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) tokens.push_back(b.workers->Add(fmt::format("conn-{}", i), Config(kShadow, 0)));
  for (auto _ : state) {
    const long before = ThreadCount();
    std::vector<int> fds;
    for (const auto& t : tokens) {
      for (int j = 0; j < 4; ++j) fds.push_back(OpenIpc(b.socketFile, t));
    }
    const long after = ThreadCount();
    const bool refused = std::find(fds.begin(), fds.end(), -1) != fds.end();
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (refused) {
      state.SkipWithError("socket start refused");
      break;
    }
    state.counters["threads_per_connection"] = static_cast<double>(after - before) / static_cast<double>(fds.size());
  }
}
BENCHMARK(BM_SocketThreadsPerConnection)->Iterations(1);

// The peer of the socket round trip: 64 bytes out and back over a Unix stream socket to an
// echoing thread.
void BM_RawUnixPingPong(benchmark::State& state) {
  const fg::testing::TempDir dir("fg-ipc-bench");
  const std::string path = dir / "ping.sock";
  const int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 1) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread echo([ln] {
    const int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[64];
    while (commons::ReadFull(fd, buf) && commons::WriteAll(fd, std::string_view(buf, sizeof buf))) {
    }
    ::close(fd);
  });
  const int fd = DialUnix(path);
  char buf[64] = {};
  {
    PerExchange per(state, 1);
    for (auto _ : state) {
      if (!commons::WriteAll(fd, std::string_view(buf, sizeof buf)) || !commons::ReadFull(fd, buf)) {
        state.SkipWithError("ping-pong failed");
        break;
      }
    }
  }
  ::close(fd);
  echo.join();
  ::close(ln);
}
BENCHMARK(BM_RawUnixPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
