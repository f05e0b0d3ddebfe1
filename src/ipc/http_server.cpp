/*
 * Gives the HTTP server its public calls and picks the handler for a request's path. Listen opens
 * a socket and parks its descriptor in the shared State, Serve lends the calling thread to
 * State::run, and Shutdown, also run by the destructor, raises a flag, wakes the loop and waits
 * for it. The mux is a handler itself and passes admission on to the matching route.
 */
#include "ipc/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "ipc/http_server_internal.h"

namespace fg::ipc {

using httproutes::HttpHandler;
using httproutes::ServeRequest;
using httproutes::WritePlainText;

// --- the server -------------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<HttpHandler> handler, HttpServerOptions options)
    : st_(std::make_unique<State>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() { Shutdown(); }

uint16_t HttpServer::Port() const { return st_->port.load(); }

Status HttpServer::Listen(const std::string& address, uint16_t port) {
  const std::string where = fmt::format("{}:{}", address, port);
  auto fail = [&](std::string_view op, int err) {
    return Fail(SysError(fmt::format("listen tcp {}: {}", where, op), err));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only a dotted IPv4 text passes, so "localhost" fails here; inet_pton leaves errno unset for a
  // malformed text, hence the fixed EINVAL.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return fail("address", EINVAL);
  commons::UniqueFd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!ln.Valid()) return fail("socket", errno);
  const int one = 1;
  ::setsockopt(ln.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ln.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind", errno);
  if (::listen(ln.Get(), SOMAXCONN) != 0) return fail("listen", errno);
  // With port 0 the kernel picks the number at bind, so it is read back from the socket. State
  // changes only from here on: a failed call leaves an earlier listener and its port in place.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(ln.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  st_->port.store(ntohs(bound.sin_port));
  (void)commons::UniqueFd(st_->ln.exchange(ln.Release())).Close();  // a listener of an earlier call
  return Ok();
}

Status HttpServer::Serve() {
  {
    std::lock_guard lk(st_->serveMu);
    // Tested and set under one lock: as Shutdown raises its flag before taking this lock, either
    // the flag is seen here or Shutdown sees serving and waits.
    if (st_->shutdown.load() || st_->ln.load() < 0 || st_->serving) return Ok();
    st_->serving = true;
  }
  Status result = st_->run();
  {
    std::lock_guard lk(st_->serveMu);
    st_->serving = false;
  }
  st_->serveCv.notify_all();
  return result;
}

void HttpServer::Shutdown() {
  st_->shutdown.store(true);
  if (st_->inbox->wakefd.Valid()) detail::Wake(st_->inbox->wakefd.Get());
  {
    // Waiting first keeps the listener open until the loop has ended. A call from the loop's own
    // thread would wait forever, as serving is cleared only after run returns.
    std::unique_lock lk(st_->serveMu);
    st_->serveCv.wait(lk, [&] { return !st_->serving; });
  }
  // Tearing down: a listener that fails to close goes all the same.
  (void)commons::UniqueFd(st_->ln.exchange(-1)).Close();
  st_->tasks->Wait();
}

std::size_t HttpServer::OpenConnections() const { return st_->open.load(); }

// Each counter is loaded separately, so the figures may belong to slightly different moments.
HttpServerStats HttpServer::Stats() const {
  return HttpServerStats{st_->refused.load(), st_->evicted.load(), st_->timedOut.load(), st_->tooLarge.load(),
                         st_->heldBodyBytes.load(), st_->heldReplyBytes.load(), st_->waitingForRoom.load()};
}

// --- routing ----------------------------------------------------------------------------------

namespace {

class httpMux final : public HttpMux {
 public:
  void Handle(std::string prefix, std::shared_ptr<HttpHandler> handler) override;
  std::optional<HttpAdmission> Admit(HttpRequest& request, HttpResponse& response) override;
  void ServeHTTP(HttpRequest& request, HttpResponse& response) override;

 private:
  HttpHandler* route(const HttpRequest& request) const;

  // No lock guards this list, so routes must be in place before other threads route requests.
  std::vector<std::pair<std::string, std::shared_ptr<HttpHandler>>> routes_;
};

}  // namespace

std::shared_ptr<HttpMux> NewHttpMux() { return std::make_shared<httpMux>(); }

void httpMux::Handle(std::string prefix, std::shared_ptr<HttpHandler> handler) {
  routes_.emplace_back(std::move(prefix), std::move(handler));
}

HttpHandler* httpMux::route(const HttpRequest& request) const {
  HttpHandler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [prefix, handler] : routes_) {
    // For "/a/b/c", "/a/" (3) loses to "/a/b/" (5) in either order. Of equal prefixes the first
    // registered wins, and the null test lets an empty prefix match.
    if (request.Target.PathStartsWith(prefix) && (best == nullptr || prefix.size() > bestLen)) {
      best = handler.get();
      bestLen = prefix.size();
    }
  }
  return best;
}

std::optional<HttpAdmission> httpMux::Admit(HttpRequest& request, HttpResponse& response) {
  HttpHandler* handler = route(request);
  if (handler == nullptr) {
    WritePlainText(response, 404, "404 page not found");
    return std::nullopt;
  }
  return handler->Admit(request, response);
}

void httpMux::ServeHTTP(HttpRequest& request, HttpResponse& response) { ServeRequest(*this, request, response); }

}  // namespace fg::ipc
