#pragma once
// A small HTTP/1.1 server on an ephemeral loopback port for the client tests: keep-alive
// connections, Content-Length bodies, a handler that may also never answer or stall midway.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/fd.h"
#include "proxy/testpeers.h"
#include "support/ports.h"

namespace fg::testpeers {

// The test program's one PKI (making one takes a dozen openssl runs).
inline Pki& ProgramPki() {
  static Pki p;
  return p;
}

struct HttpReq {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection it came on, from 1

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    return std::nullopt;
  }
};

struct HttpReply {
  std::string bytes;       // written as is
  bool stallAfter = false; // then keep the connection open without a word until the server stops
};

class HttpServer {
 public:
  // No reply: the request is never answered.
  using Handler = std::function<std::optional<HttpReply>(const HttpReq&)>;

  explicit HttpServer(Handler h) : handler_(std::move(h)), fd_(ListenLoopback()) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpServer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  int Port() const { return PortOf(fd_); }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }
  int Accepted() const { return accepted_; }
  std::vector<HttpReq> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  static HttpReply Reply(int status, const std::string& body, const std::string& extraHeaders = {}) {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                extraHeaders + "\r\n" + body,
            false};
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard l(mu_);
      if (stop_) {
        close(c);
        return;
      }
      conns_.push_back(c);
      int n = ++accepted_;
      workers_.emplace_back([this, c, n] { serve(c, n); });
    }
  }

  static bool readByte(int c, char& ch) { return recv(c, &ch, 1, 0) == 1; }

  void serve(int c, int n) {
    for (;;) {
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (!readByte(c, ch)) return;
        head.push_back(ch);
      }
      HttpReq req;
      req.connection = n;
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      for (size_t pos = lineEnd + 2; pos < head.size();) {
        size_t end = head.find("\r\n", pos);
        if (end == pos) break;
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        req.headers.emplace_back(line.substr(0, colon), v);
        pos = end + 2;
      }
      if (auto len = req.Header("Content-Length")) {
        size_t want = std::stoul(*len);
        req.body.resize(want);
        size_t got = 0;
        while (got < want) {
          ssize_t r = recv(c, req.body.data() + got, want - got, 0);
          if (r <= 0) return;
          got += static_cast<size_t>(r);
        }
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      auto reply = handler_(req);
      if (!reply || reply->stallAfter) {
        if (reply) send(c, reply->bytes.data(), reply->bytes.size(), MSG_NOSIGNAL);
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_; });
        return;
      }
      if (send(c, reply->bytes.data(), reply->bytes.size(), MSG_NOSIGNAL) != ssize_t(reply->bytes.size())) return;
    }
  }

  Handler handler_;
  int fd_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::atomic<int> accepted_{0};
  std::vector<HttpReq> requests_;
};

// A server that answers every connection by resetting it: after reading the request's head and
// writing part of a reply (the client is reading), or after reading the head and some of the
// body (the client is still writing a large one). A reset is a close with SO_LINGER 0.
class ResettingServer {
 public:
  enum class When { WhileClientReads, WhileClientWrites };

  explicit ResettingServer(When when) : when_(when), listener_(ListenLoopback()) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ResettingServer() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    close(listener_);
  }
  int Port() const { return PortOf(listener_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/"; }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      fg::commons::UniqueFd c(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.Valid()) return;
      fg::testing::SetSocketTimeouts(c.Get(), std::chrono::milliseconds(5000));
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(c.Get(), &ch, 1, 0) == 1) head.push_back(ch);
      if (when_ == When::WhileClientReads) {
        const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe start of it";
        (void)::send(c.Get(), partial.data(), partial.size(), MSG_NOSIGNAL);  // the reset follows either way
      } else {
        std::string some(64 * 1024, '\0');
        std::size_t got = 0;
        while (got < some.size()) {
          ssize_t n = ::recv(c.Get(), some.data(), some.size() - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
      }
      linger l{1, 0};
      ::setsockopt(c.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }

  When when_;
  int listener_;
  std::jthread thread_;
};

// A peer that speaks plain HTTP at once, whatever arrives: a TLS client meets no TLS.
class PlainGreeter {
 public:
  PlainGreeter() : listener_(ListenLoopback()) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        fg::commons::UniqueFd c(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.Valid()) return;
        fg::testing::SetSocketTimeouts(c.Get(), std::chrono::milliseconds(2000));
        const std::string hello = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c.Get(), hello.data(), hello.size(), MSG_NOSIGNAL);  // the client's failure is the point
        char sink[4096];
        while (::recv(c.Get(), sink, sizeof sink, 0) > 0) {
        }
      }
    });
  }
  ~PlainGreeter() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    close(listener_);
  }
  int Port() const { return PortOf(listener_); }

 private:
  int listener_;
  std::jthread thread_;
};

}  // namespace fg::testpeers
