#pragma once
// A whole IPC service on real sockets for the server tests (live_service.h), a fixture with a
// caller of the user function, plus small blocking clients for both servers.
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
#include "ipc/live_service.h"
#include "ipc/service.h"
#include "support/http_exchange.h"
#include "support/log_capture.h"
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

// The live service for a test: the socket server gives up on a silent start frame after 500 ms,
// and a service that does not start fails the test.
struct Harness : LiveService {
  Harness() { settings.socket.dsTimeout = std::chrono::milliseconds(500); }

  void Start() {
    auto started = LiveService::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }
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

// A test of the HTTP server with the service behind it: the user function with a caller of its
// own, and the runtime's log captured.
class CallerTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    log_ = &CaptureLogger("runtime");
    h_.functions->Add(UserConfig(kUserFn));
    caller_ = h_.workers->Add("caller", UserConfig(kUserFn));
  }
  void TearDown() override {
    h_.service.reset();
    LoggingTest::TearDown();
  }

  // Starts a long poll of the worker on a new connection; returns the connection.
  int StartPoll(const std::string& token) {
    const int fd = DialTcp(h_.Port());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(SendAll(fd, FunctionsRequest("GET", std::string(kUserFn) + "/work", token)));
    return fd;
  }
  // The caller invokes the user function.
  std::optional<HttpReply> Invoke(std::string_view body, std::string_view type = "Event") {
    return Exchange(h_.Port(), FunctionsRequest("POST", kUserFn, caller_,
                                                fmt::format("X-Zth-Invocation-Type: {}\r\n", type), body));
  }

  Harness h_;
  std::string caller_;
  fg::testing::LogCapture* log_ = nullptr;
};

}  // namespace fg::ipc::servicetest
