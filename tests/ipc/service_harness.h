#pragma once
// A whole IPC service on real sockets for the server tests: the real work manager and functions
// API over the in-memory worker table and registry of fakes.h, the HTTP server on an ephemeral
// loopback port and the socket server in a temporary directory, plus small blocking clients for
// both.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commons/base64.h"
#include "ipcwire/stream.h"
#include "ipc/fakes.h"
#include "ipc/service.h"
#include "support/http_exchange.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "commons/uuid.h"

namespace fg::ipc::servicetest {

using fg::testing::HttpReply;
using fg::testing::TempDir;
using testing::Config;
using testing::FakeFunctions;
using testing::FakeMonitor;
using testing::FakeWorkerManager;
using testing::kShadowFn;
using testing::kUserFn;
using testing::kUserFn2;
using testing::SystemConfig;
using testing::UserConfig;
using testing::WaitUntil;
using Workers = testing::FakeWorkerTable;

struct Harness {
  TempDir dir{"fg-ipc"};
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  std::shared_ptr<FakeFunctions> functions = std::make_shared<FakeFunctions>();
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  std::vector<group::model::SubscriptionDefinition> subscriptions;
  ServiceSettings settings;
  std::unique_ptr<Service> service;
  std::shared_ptr<commons::Chan<Error>> errors;

  Harness() {
    settings.port = 0;
    settings.socketFile = dir.path() + "/socket/ferngate_ipc.sock";
    settings.socket.dsTimeout = std::chrono::milliseconds(500);
  }

  void Start() {
    ServiceDeps deps;
    deps.workerManager = workers->Manager();
    deps.workerTokens = workers;
    deps.workerListing = workers;
    deps.registry = functions;
    deps.monitor = monitor;
    deps.subscriptions = subscriptions;
    deps.lifecycleStop = [](const Error&) {};
    auto svc = NewService(std::move(deps), settings);
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    service = std::move(*svc);
    auto ch = service->Serve();
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    errors = *ch;
  }

  uint16_t Port() const { return service->HttpPort(); }
};

// A loopback port that was free a moment ago, for a service whose uid check must know its
// port before it listens.
using fg::testing::FreePort;

// ---- clients ----

inline constexpr std::chrono::seconds kClientTimeout{20};

inline void SetTimeouts(int fd, std::chrono::milliseconds d) { fg::testing::SetSocketTimeouts(fd, d); }

// A connected TCP socket to 127.0.0.1:port, or to the Unix socket at path, whose blocking calls
// give up after 20 s; -1 on failure.
inline int DialTcp(uint16_t port) {
  auto fd = fg::testing::DialLoopback(port);
  if (fd.Valid()) SetTimeouts(fd.Get(), kClientTimeout);
  return fd.Release();
}
inline int DialUnix(const std::string& path) {
  auto fd = fg::testing::DialUnix(path);
  if (fd.Valid()) SetTimeouts(fd.Get(), kClientTimeout);
  return fd.Release();
}

inline bool SendAll(int fd, std::string_view data) { return commons::WriteAll(fd, data).has_value(); }

// Everything the peer sends until it closes (or the receive time-out passes).
inline std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer has closed: a read gives end of stream (or a reset) before the time-out.
inline bool PeerClosed(int fd, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  SetTimeouts(fd, within);
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Reads one reply from a connection; nothing when the peer closed or timed out first.
inline std::optional<HttpReply> ReadReply(int fd, std::string& pending) {
  auto r = fg::testing::ReadHttpReply(fd, pending, commons::DeadlineAfter(kClientTimeout));
  if (r.status == 0) return std::nullopt;
  return r;
}

// One request on a new connection, "Connection: close" unless the request says otherwise.
inline std::optional<HttpReply> Exchange(uint16_t port, const std::string& request) {
  auto r = fg::testing::HttpExchange(port, request, kClientTimeout);
  if (r.status == 0) return std::nullopt;
  return r;
}

inline std::string BasicAuth(const std::string& token) { return "Basic " + commons::Base64Encode(token); }

// A request of the functions API: method, path below "/2016-11-01/functions/", extra header
// lines (each ending in CRLF) and a body.
inline std::string FunctionsRequest(std::string_view method, std::string_view path, const std::string& token,
                                    std::string_view extraHeaders = {}, std::string_view body = {},
                                    bool close = true) {
  return fmt::format(
      "{} /2016-11-01/functions/{} HTTP/1.1\r\nHost: localhost\r\nAuthorization: {}\r\n{}{}Content-Length: "
      "{}\r\n\r\n{}",
      method, path, BasicAuth(token), extraHeaders, close ? "Connection: close\r\n" : "", body.size(), body);
}

// The 16 token bytes of a start frame.
inline ipcwire::StartConnRequest StartFrame(const std::string& token) {
  ipcwire::StartConnRequest s;
  if (auto bytes = commons::UUIDToBytes(token)) std::copy(bytes->begin(), bytes->end(), s.Token.begin());
  return s;
}

// A socket connection after an accepted start frame; -1 when refused.
inline int OpenIpc(const std::string& path, const std::string& token) {
  const int fd = DialUnix(path);
  if (fd < 0) return -1;
  if (!ipcwire::WriteStartRequest(fd, StartFrame(token))) {
    ::close(fd);
    return -1;
  }
  auto reply = ipcwire::ReadStartResponse(fd);
  if (!reply || reply->ResponseCode != 200) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace fg::ipc::servicetest
