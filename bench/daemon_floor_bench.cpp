// The floors under the message path, measured in the same program as the daemon:
//   - a raw loopback HTTP round trip to a minimal keep-alive server, beside the function to
//     function round trip (daemon_message_bench.cpp);
//   - a minimal echo server on loopback with one or four epoll loops: its exchanges per second
//     and its CPU per exchange with one and eight clients, beside the routed messages of one and
//     eight publishers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "commons/fd.h"
#include "daemon_harness.h"
#include "daemon_routing.h"

namespace {

using namespace fg::daemonbench;

// A listening socket on a free loopback port (socket type flags as given), and that port.
int listenOnLoopback(int typeFlags, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | typeFlags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The answer of the peers below to the first request in buf, which it takes out of buf: a 200
// with the request's body. Nothing while buf does not yet hold the whole request.
std::optional<std::string> takeEchoReply(std::string& buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  size_t length = 0;
  const auto at = buf.find("Content-Length: ");
  if (at != std::string::npos && at < end) length = std::stoul(buf.substr(at + 16));
  if (buf.size() < end + 4 + length) return std::nullopt;
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + buf.substr(end + 4, length);
  buf.erase(0, end + 4 + length);
  return reply;
}

// The peer: a minimal keep-alive HTTP server on loopback that answers every request with its
// body, one connection at a time.
class RawHttpServer {
 public:
  RawHttpServer() : fd_(listenOnLoopback(0, port_)) { thread_ = std::thread([this] { run(); }); }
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
      std::optional<std::string> reply;
      while (!(reply = takeEchoReply(buf))) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      if (::send(c, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  uint16_t port_ = 0;
  int fd_ = -1;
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
  Percentiles(state, us);
}
BENCHMARK(BM_RawLoopbackHttpRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// The floor under the message path: a minimal HTTP echo server on loopback whose event loops
// (epoll, as the daemon's) do nothing but read a request and write its answer. What it pays
// per exchange is the kernel's loopback TCP and the wakes on both ends, which any local HTTP
// server pays here. A routed message is at least three exchanges for the daemon (the publish,
// the waiting poll's answer and the receiver's result), so three of these are its floor.
class RawEpollServer {
 public:
  explicit RawEpollServer(int loops) : ln_(listenOnLoopback(SOCK_NONBLOCK, port_)) {
    for (int i = 0; i < loops; ++i) epolls_.emplace_back(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{.events = EPOLLIN, .data = {.fd = ln_.Get()}};
    ::epoll_ctl(epolls_[0].Get(), EPOLL_CTL_ADD, ln_.Get(), &ev);
    for (int i = 0; i < loops; ++i) threads_.emplace_back([this, i] { run(i); });
  }
  ~RawEpollServer() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return port_; }
  long Served() const { return served_.load(); }
  // The CPU time of the loops' threads so far, in seconds.
  double CpuSeconds() {
    double s = 0;
    for (auto& t : threads_) {
      clockid_t id;
      timespec ts{};
      if (::pthread_getcpuclockid(t.native_handle(), &id) == 0 && ::clock_gettime(id, &ts) == 0)
        s += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    return s;
  }

 private:
  void run(int loop) {
    const int ep = epolls_[loop].Get();
    std::map<int, std::string> pending;
    epoll_event events[64];
    char tmp[16384];
    while (!stop_) {
      const int n = ::epoll_wait(ep, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == ln_.Get()) {
          // Connections are dealt to the loops in turn.
          const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) continue;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{.events = EPOLLIN, .data = {.fd = c}};
          ::epoll_ctl(epolls_[next_++ % epolls_.size()].Get(), EPOLL_CTL_ADD, c, &ev);
          continue;
        }
        const ssize_t got = ::read(fd, tmp, sizeof tmp);
        if (got <= 0) {
          ::close(fd);
          pending.erase(fd);
          continue;
        }
        std::string& buf = pending[fd];
        buf.append(tmp, static_cast<size_t>(got));
        while (auto reply = takeEchoReply(buf)) {
          ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
          ++served_;
        }
      }
    }
    for (auto& [fd, buf] : pending) ::close(fd);
  }

  uint16_t port_ = 0;
  fg::commons::UniqueFd ln_;
  std::vector<fg::commons::UniqueFd> epolls_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0};
  size_t next_ = 0;  // the accepting loop's own
};

// Clients in a request/answer loop against that server for a fixed time: exchanges per second
// and the server's CPU per exchange. Arguments: clients, loops.
void BM_RawLoopbackHttpServerFloor(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  RawEpollServer server(static_cast<int>(state.range(1)));
  const std::string payload = "{\"n\":42}";
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::string> errors(clients);
    std::vector<std::unique_ptr<HttpConnection>> connections;
    // Connected before the clock starts, so every loop has its share from the first exchange.
    for (int i = 0; i < clients; ++i) {
      connections.push_back(std::make_unique<HttpConnection>(server.Port()));
      connections.back()->Socket();
    }
    const double cpu0 = server.CpuSeconds();
    const long served0 = server.Served();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        while (!stop) {
          auto r = connections[i]->Do("POST", "/echo", {{"Content-Type", "application/json"}}, payload);
          if (r.status != 200 || r.body != payload) {
            errors[i] = "raw exchange failed: " + r.error;
            return;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double exchanges = static_cast<double>(server.Served() - served0);
    const double cpu = server.CpuSeconds() - cpu0;
    for (const auto& e : errors) {
      if (!e.empty()) {
        state.SkipWithError(e.c_str());
        return;
      }
    }
    state.SetIterationTime(seconds);
    state.counters["exchanges_per_s"] = exchanges / seconds;
    state.counters["cpu_us_per_exchange"] = exchanges > 0 ? cpu * 1e6 / exchanges : 0;
  }
}
BENCHMARK(BM_RawLoopbackHttpServerFloor)
    ->Args({1, 1})
    ->Args({kPublishers, 1})
    ->Args({kPublishers, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
