#pragma once
// The HTTP server of the local API. Each connection is served on a thread of its own, its
// requests one after the other: handlers of the functions API wait for as long as a long poll
// or a result wait lasts, and a fixed pool of threads would let enough waiting pollers starve
// the request that would feed them. While a handler runs, its connection is watched for the
// peer closing, which fires the request's close signal.
//
// A request is read whole before its handler runs (chunked bodies are joined, and a client
// waiting on "Expect: 100-continue" is told to go on). The reply is what the handler left in its
// HttpResponse, with header names in canonical form ("X-Zth-Invocationid").
//
// Reading a request is bounded in time (a header time-out from its first byte, an idle time-out
// between requests, a progress time-out for bodies and replies), never the handler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"
#include "commons/ipc/frames.h"
#include "ipc/http_request.h"

namespace fg::ipc {

namespace detail {
class TaskGroup;
class CloseWatcher;
}  // namespace detail

struct HttpServerOptions {
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // How long a connection may wait for its next request (and for its first).
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // The longest a body read or a reply write may go without moving a byte.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(60)};
  // Connections open at once; one more is answered 503 and closed.
  std::size_t maxConnections = 512;
  std::size_t headerLimit = 64 * 1024;
  // The largest request body; the socket's message limit.
  uint64_t bodyLimit = commons::ipc::kMaxMessageSize;
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<HttpHandler> handler, HttpServerOptions options = {});
  // Shuts the server down.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the TCP listener on the address ("127.0.0.1") and port (0 picks a free one). The
  // error reads as "listen tcp 127.0.0.1:8000: bind: Address already in use".
  Status Listen(const std::string& address, uint16_t port);
  // The port listened on; 0 before Listen.
  uint16_t Port() const { return port_; }

  // Accepts and serves connections until Shutdown (returns none) or until accepting fails for
  // good (returns that failure). Accepted connections get TCP keep-alive with a 180 s period.
  // Accept failures such as a lack of descriptors are retried after a growing pause.
  Status Serve();
  // Stops accepting, ends every connection (running handlers see their close signal) and
  // waits until every connection's task has ended. Idempotent.
  void Shutdown();

  // Connections now open.
  std::size_t OpenConnections() const;

  struct Conn;

 private:
  void serveConnection(std::shared_ptr<Conn> conn);
  void forget(const Conn* conn);

  const std::shared_ptr<HttpHandler> handler_;
  const HttpServerOptions options_;
  std::atomic<int> ln_{-1};
  uint16_t port_ = 0;
  int wakefd_ = -1;
  std::atomic<bool> shutdown_{false};
  std::mutex serveMu_;
  bool serving_ = false;
  std::condition_variable_any serveCv_;
  mutable std::mutex connsMu_;
  std::size_t nextConnId_ = 0;
  std::map<std::size_t, std::weak_ptr<Conn>> conns_;
  std::unique_ptr<detail::CloseWatcher> watcher_;
  // Last, so it is destroyed first: it waits for every task, which use the rest.
  std::unique_ptr<detail::TaskGroup> tasks_;
};

// Routes a request by the longest registered prefix that its path (the raw target up to any
// "?") starts with; a path that starts with none gets 404 "404 page not found".
class HttpMux final : public HttpHandler {
 public:
  void Handle(std::string prefix, std::shared_ptr<HttpHandler> handler);
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<HttpHandler>>> routes_;
};

// A header name in canonical form: the first letter and every letter after a hyphen in upper
// case, the others in lower case. A name holding a byte that no header name may hold is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace fg::ipc
