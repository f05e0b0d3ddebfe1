#pragma once
// Real peers on loopback for the proxy and HTTP client tests: a throw-away PKI made with the
// openssl command, "openssl s_server", tinyproxy, a small SOCKS5 server and listeners that
// never answer. Every wait is bounded; every process started here is ended with its scope.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commons/base64.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace fg::testpeers {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using fg::testing::ReadFile;
using fg::testing::TempDir;
using fg::testing::WriteFile;

// A child process whose standard output and error are collected; ended by its own pid.
using Process = fg::testing::ChildProgram;

inline void Run(const std::vector<std::string>& argv, const std::string& cwd = {}) {
  Process p(argv, {.dir = cwd});
  if (p.Wait(60s) != 0) throw std::runtime_error(argv[0] + " failed: " + p.Output());
}

// A CA, a server certificate for 127.0.0.1/localhost/fg-target.test and a client certificate.
struct Pki {
  TempDir dir{"fg-peers"};
  std::string caCert, caKey, serverCert, serverKey, clientCert, clientKey, otherCaCert;

  Pki() {
    auto p = [&](const char* n) { return dir / n; };
    caCert = p("ca.pem"), caKey = p("ca.key"), serverCert = p("server.pem"), serverKey = p("server.key");
    clientCert = p("client.pem"), clientKey = p("client.key"), otherCaCert = p("other-ca.pem");
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> extra) {
      std::vector<std::string> a{"openssl", "req"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(), extra.begin(), extra.end());
      Run(a, dir.path());
    };
    req({"-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=fg-test-ca"});
    req({"-x509", "-keyout", "other-ca.key", "-out", "other-ca.pem", "-days", "2", "-subj", "/CN=fg-other-ca"});
    WriteFile(p("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:fg-target.test\n");
    req({"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
    Run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
        dir.path());
    req({"-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=fg-client"});
    Run({"openssl", "x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "client.pem", "-days", "2"},
        dir.path());
  }
};

// "openssl s_server -www" on an ephemeral loopback port; its output shows what it verified.
class TlsServer {
 public:
  TlsServer(const Pki& pki, bool requireClientCert, const std::string& alpn = {}) {
    std::vector<std::string> a{"stdbuf", "-o0", "openssl", "s_server", "-accept", "127.0.0.1:0",
                               "-cert", pki.serverCert, "-key", pki.serverKey, "-www"};
    if (requireClientCert) a.insert(a.end(), {"-CAfile", pki.caCert, "-Verify", "1"});
    if (!alpn.empty()) a.insert(a.end(), {"-alpn", alpn});
    proc_ = std::make_unique<Process>(a);
    auto at = proc_->WaitForOutput("ACCEPT 127.0.0.1:");
    if (!at) throw std::runtime_error("s_server did not start: " + proc_->Output());
    proc_->WaitForOutput("\n", 5s, *at);
    port_ = std::atoi(proc_->Output().c_str() + *at + std::strlen("ACCEPT 127.0.0.1:"));
  }
  int Port() const { return port_; }
  Process& Proc() { return *proc_; }

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

using fg::testing::FreePort;

// A name that is not this host's loopback by its text, so clients send it through their proxy,
// and that the proxies here resolve to 127.0.0.1 where the test servers listen.
inline constexpr const char* kProxiedHost = "fg-target.test";

// tinyproxy with basic authentication, on an ephemeral loopback port. It resolves kProxiedHost
// to 127.0.0.1: it runs in a mount namespace of its own whose /etc/hosts says so (the host's
// file stays as it is).
class Tinyproxy {
 public:
  Tinyproxy(const std::string& user, const std::string& password) {
    WriteFile(dir_ / "hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kProxiedHost + "\n");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      WriteFile(dir_ / "tinyproxy.conf", "Port " + std::to_string(port_) +
                                             "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                             "BasicAuth " + user + " " + password +
                                             "\nLogLevel Info\nDisableViaHeader Yes\n");
      proc_ = std::make_unique<Process>(std::vector<std::string>{
          "unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
          "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"", "sh", dir_ / "hosts", "tinyproxy", "-d", "-c",
          dir_ / "tinyproxy.conf"});
      if (proc_->WaitForOutput("Accepting connections")) return;
      proc_->Stop();
    }
    throw std::runtime_error("tinyproxy did not start: " + proc_->Output());
  }
  int Port() const { return port_; }
  Process& Proc() { return *proc_; }

 private:
  TempDir dir_{"fg-peers"};
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// A listening loopback socket owned by the caller.
inline int ListenLoopback(int backlog = 16) { return fg::testing::ListenLoopback(backlog).Release(); }
using fg::testing::PortOf;

// Accepts connections and reads what they send, but never answers.
class SilentListener {
 public:
  SilentListener() : fd_(ListenLoopback()) {}
  ~SilentListener() { close(fd_); }
  int Port() const { return PortOf(fd_); }

 private:
  int fd_;
};

// A listener whose accept queue is full: new connections are never completed, so a dial to
// it hangs until the dialer's own time limit.
class FullListener {
 public:
  FullListener() : fd_(ListenLoopback(0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(PortOf(fd_)));
    for (int i = 0; i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int Port() const { return PortOf(fd_); }

 private:
  int fd_;
  std::vector<int> fillers_;
};

// A loopback server that serves each connection on a thread of its own. A subclass starts it once
// its own members are set and stops it first thing in its destructor, so that no connection is
// still being served while the subclass is torn down.
class ThreadedServer {
 public:
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;
  virtual ~ThreadedServer() {
    Stop();
    close(fd_);
  }
  int Port() const { return PortOf(fd_); }

 protected:
  ThreadedServer() : fd_(ListenLoopback()) {}

  void Start() { acceptor_ = std::thread([this] { acceptLoop(); }); }
  void Stop() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard l(mu_);
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    workers_.clear();
    for (int c : conns_) close(c);
    conns_.clear();
  }

  virtual void serve(int c) = 0;

  // A connected socket to host:port, or -1.
  static int ConnectTo(const std::string& host, const std::string& port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    int up = -1;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      up = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(up, res->ai_addr, res->ai_addrlen) != 0) {
        close(up);
        up = -1;
      }
      freeaddrinfo(res);
    }
    return up;
  }

  // Copies bytes both ways until either side closes or the server stops, or until a has bytes to
  // send while dropA says the connection is to end there (then they go nowhere).
  void relay(int a, int b, const std::function<bool()>& dropA = {}) const {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      if (poll(p, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          if (i == 0 && dropA && dropA()) return;
          ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
          if (n <= 0) return;
          if (::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
      }
    }
  }

  std::mutex mu_;  // guards the connections and what a subclass records

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard l(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A ThreadedServer that relays tunnels and can end the ones open at a moment, as a proxy may close
// an idle kept-alive connection: the client meets the close only once it has chosen the
// connection.
class TunnelServer : public ThreadedServer {
 public:
  // Each tunnel open now is closed when the client next sends on it.
  void CloseTunnelsAtNextBytes() {
    std::lock_guard l(mu_);
    closeBelow_ = tunnels_;
  }
  // Tunnels closed that way so far.
  int Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 protected:
  // Counts the tunnel from client c to up, lets established answer the client, and relays until
  // either side closes or CloseTunnelsAtNextBytes ends it; closes up.
  void relayTunnel(int c, int up, const std::function<void()>& established) {
    int number = 0;
    {
      std::lock_guard l(mu_);
      number = tunnels_++;
    }
    established();
    relay(c, up, [&] {
      std::lock_guard l(mu_);
      if (number >= closeBelow_) return false;
      ++closed_;
      return true;
    });
    close(up);
    shutdown(c, SHUT_RDWR);
  }

 private:
  int tunnels_ = 0;
  int closeBelow_ = 0;
  int closed_ = 0;
};

// A small SOCKS5 server (no auth or user/password) that relays CONNECTs; names in hosts are
// resolved from that table, others with the resolver.
class Socks5Server : public TunnelServer {
 public:
  struct Seen {
    std::vector<int> methods;
    std::string user, password;
    int addressType = 0;
    std::string target;
  };

  explicit Socks5Server(std::optional<std::pair<std::string, std::string>> auth = std::nullopt,
                        std::map<std::string, std::string> hosts = {{kProxiedHost, "127.0.0.1"}})
      : auth_(std::move(auth)), hosts_(std::move(hosts)) {
    Start();
  }
  ~Socks5Server() override { Stop(); }
  std::vector<Seen> SeenList() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  static bool readN(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool writeN(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

  void serve(int c) override {
    Seen seen;
    unsigned char h[2];
    if (!readN(c, h, 2) || h[0] != 5) return;
    std::vector<unsigned char> methods(h[1]);
    if (!readN(c, methods.data(), methods.size())) return;
    seen.methods.assign(methods.begin(), methods.end());
    bool offersAuth = std::find(methods.begin(), methods.end(), 2) != methods.end();
    if (auth_) {
      if (!offersAuth) {
        record(seen);  // before the answer, so a caller that has it can read what was seen
        writeN(c, std::string("\x05\xff", 2));
        return;
      }
      writeN(c, std::string("\x05\x02", 2));
      unsigned char v[2];
      if (!readN(c, v, 2)) return;
      seen.user.resize(v[1]);
      if (!readN(c, seen.user.data(), v[1])) return;
      unsigned char plen;
      if (!readN(c, &plen, 1)) return;
      seen.password.resize(plen);
      if (!readN(c, seen.password.data(), plen)) return;
      bool ok = seen.user == auth_->first && seen.password == auth_->second;
      if (!ok) record(seen);  // before the answer, as above
      writeN(c, std::string("\x01", 1) + (ok ? '\0' : '\x01'));
      if (!ok) return;
    } else {
      writeN(c, std::string("\x05\x00", 2));
    }
    unsigned char r[4];
    if (!readN(c, r, 4)) return;
    seen.addressType = r[3];
    std::string host;
    if (r[3] == 1) {
      unsigned char a[4];
      if (!readN(c, a, 4)) return;
      char t[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a, t, sizeof t);
      host = t;
    } else if (r[3] == 3) {
      unsigned char n;
      if (!readN(c, &n, 1)) return;
      host.resize(n);
      if (!readN(c, host.data(), n)) return;
    } else {
      unsigned char a[16];
      if (!readN(c, a, 16)) return;
      char t[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, a, t, sizeof t);
      host = t;
    }
    unsigned char pb[2];
    if (!readN(c, pb, 2)) return;
    int port = pb[0] << 8 | pb[1];
    seen.target = host + ":" + std::to_string(port);
    record(seen);

    std::string ip = hosts_.count(host) ? hosts_[host] : host;
    int up = ConnectTo(ip, std::to_string(port));
    const std::string okReply("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
    const std::string refused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    if (up < 0) {
      writeN(c, refused);
      return;
    }
    relayTunnel(c, up, [&] { writeN(c, okReply); });
  }

  void record(const Seen& s) {
    std::lock_guard l(mu_);
    seen_.push_back(s);
  }

  std::optional<std::pair<std::string, std::string>> auth_;
  std::map<std::string, std::string> hosts_;
  std::vector<Seen> seen_;
};

// A small HTTP proxy that serves CONNECT only and checks the credentials of each request
// against a user name and password that may hold any byte (a "%" too, which tinyproxy's
// configuration cannot carry). It records the credentials each CONNECT carried, decoded from
// its basic authentication (none without one), refuses a wrong one with 407 and a reason that
// repeats them, and relays the tunnel of a right one; names in hosts are resolved from that
// table.
class CredentialProxy : public TunnelServer {
 public:
  CredentialProxy(std::string user, std::string password,
                  std::map<std::string, std::string> hosts = {{kProxiedHost, "127.0.0.1"}})
      : want_(std::move(user) + ":" + std::move(password)), hosts_(std::move(hosts)) {
    Start();
  }
  ~CredentialProxy() override { Stop(); }
  // "user:password" of each CONNECT in turn, none for one without basic authentication.
  std::vector<std::optional<std::string>> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  static bool send(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  void serve(int c) override {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && recv(c, &ch, 1, 0) == 1)
      head.push_back(ch);
    if (!head.starts_with("CONNECT ")) return;
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    std::optional<std::string> creds;
    std::string lower = head;
    for (char& k : lower) k = static_cast<char>(std::tolower(static_cast<unsigned char>(k)));
    if (size_t at = lower.find("\r\nproxy-authorization: basic "); at != std::string::npos) {
      at += std::strlen("\r\nproxy-authorization: basic ");
      auto decoded = commons::Base64Decode(head.substr(at, head.find("\r\n", at) - at));
      creds = decoded ? *decoded : std::string("(not base64)");
    }
    {
      std::lock_guard l(mu_);
      seen_.push_back(creds);
    }
    if (creds != want_) {
      send(c, "HTTP/1.1 407 Denied for " + creds.value_or("nobody") +
                  "\r\nProxy-Authenticate: Basic realm=\"fg\"\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const size_t colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (auto it = hosts_.find(host); it != hosts_.end()) host = it->second;
    int up = ConnectTo(host, target.substr(colon + 1));
    if (up < 0) {
      send(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    relayTunnel(c, up, [&] { send(c, "HTTP/1.1 200 Connection established\r\n\r\n"); });
  }

  std::string want_;
  std::map<std::string, std::string> hosts_;
  std::vector<std::optional<std::string>> seen_;
};

// A proxy user name and password as a proxy setting writes them, what a proxy that wants them gets,
// and whether the caller gets through.
struct CredentialCase {
  std::string userinfo;             // as the setting writes it
  std::string user, password;       // what the proxy wants
  std::optional<std::string> sent;  // what it gets, as user:password
  bool reaches;
};

// Escapes decoded once, an empty password and an empty user name (which sends none).
inline std::vector<CredentialCase> CredentialCases() {
  return {
      {"fguser:a%2541b%2525c@", "fguser", "a%41b%25c", "fguser:a%41b%25c", true},
      {"fg%40user:p%3Aw%2Fd%2B@", "fg@user", "p:w/d+", "fg@user:p:w/d+", true},
      {"fguser:@", "fguser", "", "fguser:", true},
      {":s3cretpw@", "", "s3cretpw", std::nullopt, false},
  };
}

// Sets environment variables for one scope and puts the old values back after it.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy"}) {
      save(n);
      unsetenv(n);
    }
    for (auto [n, v] : vars) {
      save(n);
      if (v) setenv(n, v, 1);
      else unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }

 private:
  void save(const char* n) {
    if (saved_.count(n)) return;
    const char* v = getenv(n);
    saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace fg::testpeers
