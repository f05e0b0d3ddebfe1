/*
 * Turns a method, path, headers and body into request text, sends it over a held socket and parses
 * the answer into a status, headers and body. Do drives the exchange: it opens a socket if none is
 * held, sends, then has the reply parsed by helpers that take bytes from a shared buffer and
 * receive more when it runs short. The socket, that buffer and the deadline are members without a
 * lock, so one connection serves one call at a time. Connect and send failures come back as a
 * reply with status 0 and a text.
 */
#pragma once
// A small blocking HTTP/1.1 client over one loopback TCP connection, kept alive between
// requests and opened again when the server closed it. Enough for the daemon's local API (long
// polls included) and for a raw round trip to compare it with; no TLS, no redirects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fg::e2e {

struct HttpReply {
  int status = 0;                              // 0: no reply (the text is in error)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port) : port_(port) {}
  ~HttpConnection() { Close(); }
  // The object owns its descriptor; a copy would close the same one a second time.
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // May be called repeatedly. Emptying buf_ matters as much as closing: bytes left from the old
  // connection would otherwise be parsed as the start of a reply on the next one.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  // One request and its reply; the whole exchange is bounded by timeout.
  HttpReply Do(const std::string& method, const std::string& path, const HttpHeaders& headers = {},
               const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // Set once, before the loop, so a second attempt gets only the time the first one left.
    deadline_ = std::chrono::steady_clock::now() + timeout;
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    req += body;
    // A kept connection the server has closed meanwhile fails on first use: try once more anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = fd_ >= 0;
      if (!reused && !open()) return fail("connect: " + std::string(std::strerror(errno)));
      if (!sendAll(req)) {
        Close();
        if (reused) continue;
        return fail("send: " + std::string(std::strerror(errno)));
      }
      HttpReply r = readReply();
      // Sends again only when a reused connection ended with nothing left unread. A time-out is
      // not retried, since the server may already be acting on the request.
      if (r.status == 0 && reused && buf_.empty() && r.error == "closed") {
        Close();
        continue;
      }
      // After a failed read the rest of that reply could still arrive and be taken for the next
      // one, so the connection is dropped.
      if (r.status == 0 || r.Header("connection") == "close") Close();
      return r;
    }
    return fail("connection closed twice");
  }

 private:
  HttpReply fail(std::string text) {
    Close();
    HttpReply r;
    r.error = std::move(text);
    return r;
  }

  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Close may overwrite errno, from which Do builds its message.
      const int e = errno;
      Close();
      errno = e;
      return false;
    }
    return true;
  }

  int msLeft() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // Clamped to 0 because poll takes a negative time-out as waiting without limit.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }

  bool sendAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which by default ends the process.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // More bytes into buf_; false on close, error or time-out (error says which).
  bool fill(std::string& error) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft());
    if (r == 0) {
      error = "timed out";
      return false;
    }
    if (r < 0) {
      // True here means "try again", not "bytes arrived": callers recheck buf_ and the next poll
      // gets a freshly computed time-out.
      if (errno == EINTR) return true;
      error = "poll: " + std::string(std::strerror(errno));
      return false;
    }
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n == 0) {
      error = "closed";
      return false;
    }
    if (n < 0) {
      error = "recv: " + std::string(std::strerror(errno));
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // Takes one line without its CRLF and leaves the rest: "ab\r\ncd" gives "ab" and keeps "cd". An
  // empty line is a success with "".
  bool readLine(std::string& line, std::string& error) {
    for (;;) {
      auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        line = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return true;
      }
      if (!fill(error)) return false;
    }
  }

  // Appends to out instead of replacing it, so successive chunks add up in the body.
  bool readExactly(size_t n, std::string& out, std::string& error) {
    while (buf_.size() < n) {
      if (!fill(error)) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  HttpReply readReply() {
    HttpReply r;
    std::string line, error;
    if (!readLine(line, error)) {
      r.error = error;
      return r;
    }
    // "HTTP/1.1 200 OK"
    auto sp = line.find(' ');
    if (sp == std::string::npos) {
      r.error = "bad status line: " + line;
      return r;
    }
    // Kept apart from r.status until the whole reply is read, so each early return leaves 0 there.
    // For "HTTP/1.1 200 OK" the space is at 8 and parsing starts at "200".
    const int status = std::atoi(line.c_str() + sp + 1);
    for (;;) {
      if (!readLine(line, error)) {
        r.error = error;
        return r;
      }
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // emplace keeps the first value when a header name repeats.
      r.headers.emplace(std::move(name), std::move(value));
    }
    if (r.Header("transfer-encoding") == "chunked") {
      for (;;) {
        if (!readLine(line, error)) {
          r.error = error;
          return r;
        }
        // The size is hexadecimal and parsing stops at the first other character: "1a;x=y" gives
        // 26.
        const size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          readLine(line, error);  // the empty trailer
          break;
        }
        std::string crlf;
        // The CRLF behind the chunk data must be consumed too, or the next size line would read as
        // empty.
        if (!readExactly(size, r.body, error) || !readExactly(2, crlf, error)) {
          r.error = error;
          return r;
        }
      }
    } else if (r.headers.count("content-length")) {
      if (!readExactly(std::stoul(r.Header("content-length")), r.body, error)) {
        r.error = error;
        return r;
      }
    } else if (status != 204 && status != 304) {
      // Delimited by the close.
      while (fill(error)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      // Makes Do close the socket, as no further reply can follow on it.
      r.headers["connection"] = "close";
    }
    r.status = status;
    return r;
  }

  uint16_t port_;
  int fd_ = -1;
  // Received but not yet parsed; may hold bytes beyond the current line or body.
  std::string buf_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace fg::e2e
