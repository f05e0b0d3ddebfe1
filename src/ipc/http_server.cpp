#include "ipc/http_server.h"

#include "ipc/http_server_boost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "ipc/service_tasks.h"
#include "logging/logging.h"

namespace fg::ipc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;
using logging::NamedErrorString;
using logging::String;

logging::Logger& Log() {
  static logging::Logger& l = logging::GetLogger("runtime");
  return l;
}

// TCP keep-alive period of accepted connections.
constexpr int kKeepAliveSeconds = 180;

// A request body kept in a string that grows as its bytes arrive. The parser's own string body
// reserves the announced length at once, which would let a header alone claim the memory.
struct GrowingStringBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A connected socket as a synchronous stream for Beast, each wait bounded by a deadline: either
// a fixed one (the header of a request) or one renewed at every call (progress of a body or a
// reply). The descriptor is non-blocking; waits are polls.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  void SetDeadline(SteadyClock::time_point deadline) {
    deadline_ = deadline;
    perCall_.reset();
  }
  void SetProgressTimeout(std::chrono::milliseconds d) { perCall_ = d; }

  // Waits until the socket is readable (data, end of stream or an error) before the deadline.
  bool WaitReadable(SteadyClock::time_point deadline) {
    beast::error_code ec;
    return wait(POLLIN, deadline, ec);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    iovec iov[16];
    const int count = fill(iov, buffers);
    if (count == 0) {
      ec = {};
      return 0;
    }
    const auto deadline = callDeadline();
    for (;;) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t r = ::recvmsg(fd_, &m, 0);
      if (r > 0) {
        ec = {};
        return static_cast<std::size_t>(r);
      }
      if (r == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!wait(POLLIN, deadline, ec)) return 0;
    }
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    iovec iov[16];
    const int count = fill(iov, buffers);
    if (count == 0) {
      ec = {};
      return 0;
    }
    const auto deadline = callDeadline();
    for (;;) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (r >= 0) {
        ec = {};
        return static_cast<std::size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!wait(POLLOUT, deadline, ec)) return 0;
    }
  }

 private:
  template <class BufferSequence>
  static int fill(iovec (&iov)[16], const BufferSequence& buffers) {
    int n = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && n < 16; ++it) {
      const auto b = *it;
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }

  SteadyClock::time_point callDeadline() const { return perCall_ ? SteadyClock::now() + *perCall_ : deadline_; }

  bool wait(short events, SteadyClock::time_point deadline, beast::error_code& ec) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
      if (r > 0) {
        ec = {};
        return true;
      }
    }
  }

  const int fd_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  std::optional<std::chrono::milliseconds> perCall_;
};

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Header values come from callers' data; a line break in one must not end the header early.
std::string headerValue(std::string v) {
  std::replace_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return v;
}

void writeRaw(FdStream& s, std::string_view text, std::chrono::milliseconds timeout) {
  s.SetProgressTimeout(timeout);
  beast::error_code ec;
  net::write(s, net::buffer(text.data(), text.size()), ec);
}

struct SockAddr {
  std::string address;
  uint16_t port = 0;
};

SockAddr fromSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return {buf, ntohs(a.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return {buf, ntohs(a.sin6_port)};
  }
  return {};
}

// Ends the sending side and reads what the peer still sends, for a short while, so that the
// answer already written reaches it before the connection is closed.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(500);
  std::size_t discarded = 0;
  char buf[16 * 1024];
  while (discarded < 4 * 1024 * 1024) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) return;
    if (n > 0) discarded += static_cast<std::size_t>(n);
  }
}

bool temporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ECONNRESET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

struct HttpServer::Conn {
  Conn(std::size_t id_, int fd_) : id(id_), fd(fd_) {}
  ~Conn() { ::close(fd); }

  const std::size_t id;
  const int fd;
  SockAddr peer;
  SockAddr local;
  // Fires when the peer closes while a handler runs, or when the server shuts down: the close
  // signal of the connection's requests.
  std::stop_source closed;
};

HttpServer::HttpServer(std::shared_ptr<HttpHandler> handler, HttpServerOptions options)
    : handler_(std::move(handler)),
      options_(options),
      wakefd_(detail::MakeWakeFd()),
      watcher_(std::make_unique<detail::CloseWatcher>()),
      tasks_(std::make_unique<detail::TaskGroup>()) {}

HttpServer::~HttpServer() {
  Shutdown();
  if (wakefd_ >= 0) ::close(wakefd_);
}

Status HttpServer::Listen(const std::string& address, uint16_t port) {
  const std::string where = fmt::format("{}:{}", address, port);
  auto fail = [&](std::string_view op, int err) {
    return Failf("listen tcp {}: {}: {}", where, op, std::strerror(err));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return fail("address", EINVAL);
  const int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ln < 0) return fail("socket", errno);
  const int one = 1;
  ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(ln);
    return fail("bind", err);
  }
  if (::listen(ln, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(ln);
    return fail("listen", err);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(ln, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  if (const int old = ln_.exchange(ln); old >= 0) ::close(old);
  return Ok();
}

Status HttpServer::Serve() {
  {
    std::lock_guard lk(serveMu_);
    if (shutdown_.load() || ln_.load() < 0) return Ok();
    serving_ = true;
  }
  const int ln = ln_.load();
  detail::AcceptBackoff backoff;
  Status result = Ok();
  for (;;) {
    if (shutdown_.load() || detail::WaitReadable(ln, wakefd_, -1) < 0) break;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const int fd = ::accept4(ln, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      if (shutdown_.load()) break;
      const Error e = Error::WithCause(fmt::format("accept tcp 127.0.0.1:{}: {}", port_, std::strerror(err)),
                                       Error::FromErrno(err));
      if (!temporaryAcceptError(err)) {
        result = Fail(e);
        break;
      }
      const auto delay = backoff.Next();
      Log().Warnf("HTTP server failed to accept a connection; retrying.", NamedErrorString("errorString", e),
                  logging::Duration("retryIn", delay));
      if (detail::WaitReadable(-1, wakefd_, static_cast<int>(delay.count())) < 0) break;
      continue;
    }
    backoff.Reset();
    const int on = 1, period = kKeepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);

    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lk(connsMu_);
      if (conns_.size() < options_.maxConnections) {
        conn = std::make_shared<Conn>(nextConnId_++, fd);
        conns_.emplace(conn->id, conn);
      }
    }
    if (!conn) {
      // Over the cap: a short answer beats leaving the caller in the backlog.
      static const std::string kBusy = [] {
        const std::string body = "too many open connections\n";
        return fmt::format(
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
            body.size(), body);
      }();
      [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    conn->peer = fromSockaddr(peer);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) conn->local = fromSockaddr(local);
    if (!tasks_->Spawn([this, conn] { serveConnection(conn); })) forget(conn.get());
  }
  {
    std::lock_guard lk(serveMu_);
    serving_ = false;
  }
  serveCv_.notify_all();
  return result;
}

void HttpServer::Shutdown() {
  shutdown_.store(true);
  if (wakefd_ >= 0) detail::Wake(wakefd_);
  {
    std::unique_lock lk(serveMu_);
    serveCv_.wait(lk, [&] { return !serving_; });
  }
  if (const int ln = ln_.exchange(-1); ln >= 0) ::close(ln);
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(connsMu_);
    for (auto& [id, weak] : conns_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) {
    c->closed.request_stop();
    ::shutdown(c->fd, SHUT_RDWR);
  }
  open.clear();
  tasks_->Wait();
}

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lk(connsMu_);
  return conns_.size();
}

void HttpServer::forget(const Conn* conn) {
  std::lock_guard lk(connsMu_);
  conns_.erase(conn->id);
}

void HttpServer::serveConnection(std::shared_ptr<Conn> conn) {
  FdStream stream(conn->fd);
  beast::flat_buffer buffer;
  const std::stop_token closed = conn->closed.get_token();
  // Set when the connection ends with part of a request unread: the peer may still be
  // sending it, and closing at once would reset the connection before it read our answer.
  bool unread = false;

  while (!closed.stop_requested() && !shutdown_.load()) {
    // The idle wait, then the header, each with its own limit.
    if (buffer.size() == 0 && !stream.WaitReadable(SteadyClock::now() + options_.idleTimeout)) break;
    stream.SetDeadline(SteadyClock::now() + options_.headerTimeout);

    http::request_parser<GrowingStringBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.headerLimit, UINT32_MAX)));
    parser.body_limit(options_.bodyLimit);

    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    std::optional<Error> bodyError;
    bool keepAlive = true;
    if (ec == http::error::body_limit) {
      bodyError = Error("http: request body too large");
    } else if (ec == http::error::header_limit) {
      writeRaw(stream,
               "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\n\r\n431 Request Header Fields Too Large",
               options_.ioTimeout);
      unread = true;
      break;
    } else if (ec) {
      // A peer that closed, went quiet or broke off is simply let go; a malformed request is
      // told so.
      if (ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        writeRaw(stream,
                 "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Connection: close\r\n\r\n400 Bad Request",
                 options_.ioTimeout);
        unread = true;
      }
      break;
    }

    if (!bodyError) {
      const auto& head = parser.get();
      const bool hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
      if (head.version() >= 11 && hasBody && beast::iequals(head[http::field::expect], "100-continue")) {
        writeRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n", options_.ioTimeout);
      }
      stream.SetProgressTimeout(options_.ioTimeout);
      if (!parser.is_done()) http::read(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        bodyError = Error("http: request body too large");
      } else if (ec) {
        break;  // the peer went away or stalled mid-body: there is nobody to answer
      }
    }
    if (bodyError) {
      keepAlive = false;
      unread = true;
    }

    auto& msg = parser.get();
    keepAlive = keepAlive && msg.keep_alive();
    const bool isHead = msg.method() == http::verb::head;

    HttpRequest request;
    request.Method = std::string(msg.method_string());
    request.Target = std::string(msg.target());
    for (const auto& f : msg) request.Headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (!bodyError) request.Body = std::move(msg.body());
    request.BodyError = std::move(bodyError);
    request.PeerAddress = conn->peer.address;
    request.PeerPort = conn->peer.port;
    request.LocalAddress = conn->local.address;
    request.LocalPort = conn->local.port;
    request.CloseSignal = closed;

    HttpResponse response;
    const uint64_t watch = watcher_->Watch(conn->fd, conn->closed);
    bool failed = false;
    try {
      handler_->ServeHTTP(request, response);
    } catch (const std::exception& e) {
      failed = true;
      Log().Errorf("HTTP handler failed.", String("uri", request.Target), String("errorString", e.what()));
    } catch (...) {
      failed = true;
      Log().Errorf("HTTP handler failed.", String("uri", request.Target));
    }
    watcher_->Unwatch(watch);
    if (failed || shutdown_.load()) break;

    http::response<http::string_body> res;
    res.version(msg.version());
    const int status = (response.Status >= 100 && response.Status <= 999) ? response.Status : 500;
    res.result(static_cast<unsigned>(status));
    for (auto& [name, value] : response.Headers.Entries()) res.insert(CanonicalHeaderKey(name), headerValue(value));
    if (status / 100 != 1 && status != 204 && status != 304) res.body() = std::move(response.Body);
    // A peer that closed its side may still read this answer; after it the connection ends.
    if (closed.stop_requested()) keepAlive = false;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    stream.SetProgressTimeout(options_.ioTimeout);
    if (isHead) {
      http::response_serializer<http::string_body> sr(res);
      http::write_header(stream, sr, ec);
    } else {
      http::write(stream, res, ec);
    }
    if (ec || !keepAlive) break;
  }
  if (unread && !shutdown_.load()) lingerClose(conn->fd);
  ::shutdown(conn->fd, SHUT_RDWR);
  forget(conn.get());
}

void HttpMux::Handle(std::string prefix, std::shared_ptr<HttpHandler> handler) {
  routes_.emplace_back(std::move(prefix), std::move(handler));
}

void HttpMux::ServeHTTP(HttpRequest& request, HttpResponse& response) {
  const std::string_view target = request.Target;
  const std::string_view path = target.substr(0, target.find('?'));
  HttpHandler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [prefix, handler] : routes_) {
    if (path.starts_with(prefix) && (best == nullptr || prefix.size() > bestLen)) {
      best = handler.get();
      bestLen = prefix.size();
    }
  }
  if (best == nullptr) {
    WritePlainText(response, 404, "404 page not found");
    return;
  }
  best->ServeHTTP(request, response);
}

}  // namespace fg::ipc
