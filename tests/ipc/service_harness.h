#pragma once
// A whole IPC service on real sockets for the server tests: the real work manager and functions
// API over an in-memory worker table and registry, the HTTP server on an ephemeral loopback
// port and the socket server in a temporary directory, plus small blocking clients for both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commons/base64.h"
#include "commons/ipc/stream.h"
#include "ipc/service.h"
#include "utils/uuid.h"
#include "ipc/work_fakes.h"

namespace fg::ipc::servicetest {

using testing::FakeMonitor;
using testing::FakeWorkerManager;
using testing::WaitUntil;

inline constexpr std::string_view kUserFn = "zrn:zanth:lumo:us-west-2:123456789012:function:echo:1";
inline constexpr std::string_view kUserFn2 = "zrn:zanth:lumo:us-west-2:123456789012:function:other:1";
inline constexpr std::string_view kShadowFn = "zrn:zanth:lumo:::function:FGShadowService";

inline std::shared_ptr<const FunctionConfig> Config(std::string_view zrn, int32_t priority, bool pinned,
                                                    int64_t timeoutSeconds) {
  FunctionConfig c;
  c.FunctionZrn = std::string(zrn);
  c.Priority = priority;
  c.Pinned = pinned;
  c.Timeout = timeoutSeconds;
  return std::make_shared<const FunctionConfig>(std::move(c));
}
inline std::shared_ptr<const FunctionConfig> UserConfig(std::string_view zrn, int64_t timeoutSeconds = 30) {
  return Config(zrn, 1, false, timeoutSeconds);
}
inline std::shared_ptr<const FunctionConfig> SystemConfig(std::string_view zrn) { return Config(zrn, 0, true, 30); }

// The registry: configurations by ZRN, and aliases of user functions.
class FakeFunctions final : public ServiceRegistry {
 public:
  void Add(std::shared_ptr<const FunctionConfig> cfg) {
    std::lock_guard lk(mu_);
    configs_[cfg->FunctionZrn] = std::move(cfg);
  }
  void Alias(std::string name, std::string zrn) {
    std::lock_guard lk(mu_);
    aliases_[std::move(name)] = std::move(zrn);
  }
  std::vector<FunctionConfig> GetLumos(PriorityType priority, PinnedType pinned) const override {
    std::lock_guard lk(mu_);
    std::vector<FunctionConfig> out;
    for (const auto& [zrn, f] : configs_) {
      const bool prio = priority == PriorityType::All || (priority == PriorityType::System) == (f->Priority == 0);
      const bool pin = pinned == PinnedType::Both || (pinned == PinnedType::Pinned) == f->Pinned;
      if (prio && pin) out.push_back(*f);
    }
    return out;
  }
  Result<std::shared_ptr<const FunctionConfig>> GetConfiguration(std::string_view zrn) const override {
    std::lock_guard lk(mu_);
    auto it = configs_.find(std::string(zrn));
    if (it == configs_.end())
      return Fail(Error(fmt::format("Function [{}] can not be found", zrn))
                      .Tagged(kFunctionNotFoundErr, std::string(zrn)));
    return it->second;
  }
  std::pair<std::string, bool> ResolveAliasToFunctionZrn(std::string_view name) const override {
    std::lock_guard lk(mu_);
    auto it = aliases_.find(std::string(name));
    if (it == aliases_.end()) return {std::string(name), false};
    return {it->second, true};
  }
  // How functions run, for the uid authorizer; read once when the service is built.
  void SetExecutionConfigs(std::vector<ExecutionIdentity> e) {
    std::lock_guard lk(mu_);
    executions_ = std::move(e);
  }
  std::vector<ExecutionIdentity> GetAllExecutionConfigs() const override {
    std::lock_guard lk(mu_);
    return executions_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ExecutionIdentity> executions_;
  std::map<std::string, std::shared_ptr<const FunctionConfig>> configs_;
  std::map<std::string, std::string> aliases_;
};

// The worker table under the faces the service reads: tokens for the authorizers and the
// socket server, a listing for health, the state machine of the fake worker manager.
class Workers final : public WorkerTokenTable, public WorkerListing {
 public:
  Workers() : wm_(std::make_shared<FakeWorkerManager>()) {}

  // A waiting worker of the function; returns its token.
  std::string Add(const std::string& workerId, std::shared_ptr<const FunctionConfig> cfg) {
    const uint64_t n = ++n_;
    const std::string token = fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n * 7919);
    wm_->AddWorker(workerId, std::move(cfg), kWorkerWaiting);
    std::lock_guard lk(mu_);
    tokens_[token] = workerId;
    ids_.push_back(workerId);
    return token;
  }
  const std::shared_ptr<FakeWorkerManager>& Manager() const { return wm_; }

  std::optional<std::string> IsAuthenticated(const std::string& token) override {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<AuthWorker> LookupWorker(const std::string& workerId) override {
    auto w = wm_->GetWorker(workerId);
    if (!w) return std::nullopt;
    return AuthWorker{w->FunctionZrn(), w->FunctionConfig().Priority};
  }
  std::vector<WorkerInfo> ListWorkers() override {
    std::lock_guard lk(mu_);
    std::vector<WorkerInfo> out;
    for (const auto& id : ids_) {
      if (auto w = wm_->GetWorker(id)) out.push_back(WorkerInfo{w->FunctionZrn(), id, 0, std::string(worker::WorkerStateText(w->State()))});
    }
    return out;
  }
  std::vector<WorkerInfo> ListZrnToFreeWorkers() override { return {}; }
  std::vector<std::string> ListFreeLRU() override { return {}; }

 private:
  std::shared_ptr<FakeWorkerManager> wm_;
  std::mutex mu_;
  uint64_t n_ = 0;
  std::map<std::string, std::string> tokens_;
  std::vector<std::string> ids_;
};

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fg-ipc-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Harness {
  TempDir dir;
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
// port before it listens; 0 when none could be had.
inline uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// ---- clients ----

inline void SetTimeouts(int fd, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = d.count() / 1000;
  tv.tv_usec = (d.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected TCP socket to 127.0.0.1:port; -1 on failure.
inline int DialTcp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  SetTimeouts(fd, std::chrono::seconds(20));
  return fd;
}

inline int DialUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  SetTimeouts(fd, std::chrono::seconds(20));
  return fd;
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

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names exactly as sent
  std::string body;
  std::string raw;  // status line and header block as received

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// Reads one reply (a Content-Length body, or none) from a connection; nothing when the peer
// closed or timed out first.
inline std::optional<HttpReply> ReadReply(int fd, std::string& pending) {
  auto fill = [&]() {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpReply r;
  r.raw = pending.substr(0, end + 4);
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  r.status = std::atoi(statusLine.substr(9, 3).c_str());
  size_t length = 0;
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    std::string name = line.substr(0, colon);
    if (name == "Content-Length") length = std::stoul(value);
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  while (pending.size() < length) {
    if (!fill()) return std::nullopt;
  }
  r.body = pending.substr(0, length);
  pending.erase(0, length);
  return r;
}

// One request on a new connection, "Connection: close" unless the request says otherwise.
inline std::optional<HttpReply> Exchange(uint16_t port, const std::string& request) {
  const int fd = DialTcp(port);
  if (fd < 0) return std::nullopt;
  std::string pending;
  std::optional<HttpReply> r;
  if (SendAll(fd, request)) r = ReadReply(fd, pending);
  ::close(fd);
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
inline commons::ipc::StartConnRequest StartFrame(const std::string& token) {
  commons::ipc::StartConnRequest s;
  if (auto bytes = utils::UUIDToBytes(token)) std::copy(bytes->begin(), bytes->end(), s.Token.begin());
  return s;
}

// A socket connection after an accepted start frame; -1 when refused.
inline int OpenIpc(const std::string& path, const std::string& token) {
  const int fd = DialUnix(path);
  if (fd < 0) return -1;
  if (!commons::ipc::WriteStartRequest(fd, StartFrame(token))) {
    ::close(fd);
    return -1;
  }
  auto reply = commons::ipc::ReadStartResponse(fd);
  if (!reply || reply->ResponseCode != 200) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace fg::ipc::servicetest
