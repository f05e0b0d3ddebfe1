// One device connection on the event loop: TLS handshake, reading and splitting packets,
// handing them to their handlers, the outbound queue and its writer, closing and cleanup.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "components/connmanager/deviceserver/transport_internal.h"

namespace fg::components::connmanager::deviceserver {

using logging::String;

namespace {

// Calls into the translator and the registry a connection may have outstanding before it reads
// on: enough to keep the pool busy, few enough that a fast publisher is held back by TCP.
constexpr int kMaxPendingCalls = 16;
// What one write takes from the outbound queue, and how much a connection reads or writes
// before the others get their turn.
constexpr size_t kWriteBatchBytes = 64 * 1024;
constexpr int kWriteTurn = 16;
constexpr int kReadTurn = 16;

std::string peerText(const tcp::socket& s, const std::string& address) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  return fmt::format("{}:{}", address, ep.port());
}

// Dead peers are found by TCP itself: the server does not supervise the MQTT keep-alive.
void setKeepAlive(tcp::socket& s) {
  int fd = s.native_handle();
  int one = 1, idle = 60, intvl = 15, cnt = 4;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}


}  // namespace

std::string PeerAddress(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

void ConnTerminator::Send(TerminateMessage m) {
  if (auto c = c_.lock()) {
    // Only a registered connection has a terminator: its lines are a device's.
    LogRepeatable(c->svr_.deviceLimits().terminated, logging::LogLevel::Debug, "Terminate self received.",
                  String("address", c->peer()));
    c->safeClose();
  }
  if (m.R) m.R->Close();
}

IncomingConn::IncomingConn(ServerImpl& svr, tcp::socket socket, std::string address, SSL_CTX* ctx, bool asyncKey)
    : svr_(svr),
      address_(std::move(address)),
      peer_(peerText(socket, address_)),
      sock_(std::move(socket)),
      ctx_(ctx),
      asyncKey_(asyncKey),
      connectTimer_(svr.io()),
      session_(*this, svr.sessionShared(), std::max<uint32_t>(1, svr.listen().MaxConnectLength)),
      calls_(asio::make_strand(svr.pool())) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
}

IncomingConn::~IncomingConn() {
  if (ssl_) SSL_free(ssl_);
}

std::string IncomingConn::describe() const { return fmt::format("{{IncomingConn: {}}}", session_.ClientId()); }

void IncomingConn::NameQueue(const std::string& clientId) {
  std::lock_guard lk(qmu_);
  qClientId_ = clientId;
}

void IncomingConn::Register(const std::string& clientId) {
  svr_.connected(this);
  connectTimer_.cancel();
  terminator_ = std::make_shared<ConnTerminator>(weak_from_this());
  auto self = shared_from_this();
  offLoop([self, id = clientId] { self->svr_.addConnection(self, id); });
}

std::string IncomingConn::sslError(int ret, int err) const {
  if (err == SSL_ERROR_SYSCALL) {
    if (errno != 0 && ret < 0) return Error::FromErrno(errno).Message();
    return "connection ended";
  }
  unsigned long e = ERR_get_error(), next;
  while ((next = ERR_get_error()) != 0) e = next;
  if (!e) return fmt::format("TLS error {}", err);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

void IncomingConn::waitThen(tcp::socket::wait_type w, void (IncomingConn::*f)()) {
  sock_.async_wait(w, [self = shared_from_this(), f](const boost::system::error_code& ec) {
    if (self->done_) return self->closeNow();
    if (ec) {
      LogRepeatable(self->limit(&LogLimits::closedReading), logging::LogLevel::Debug, "Connection closed while reading.",
                    String("address", self->peer_), String("error", ec.message()));
      return self->closeNow();
    }
    ((*self).*f)();
  });
}

void IncomingConn::start() {
  setKeepAlive(sock_);
  auto self = shared_from_this();
  // Handshake and CONNECT within the limit, or the connection goes.
  connectTimer_.expires_after(svr_.listen().ConnectTimeout);
  connectTimer_.async_wait([self](const boost::system::error_code& ec) {
    if (ec || self->session_.Connected() || self->done_) return;
    LogRepeatable(self->limit(&LogLimits::noConnect), logging::LogLevel::Info, "Connection closed: no CONNECT in time.",
                  String("address", self->peer_));
    self->closeNow();
  });
  // Nothing is made for the TLS session until the peer sends: a connection that only holds its
  // socket costs no more than that.
  waitThen(tcp::socket::wait_read, &IncomingConn::beginHandshake);
}

void IncomingConn::beginHandshake() {
  char b;
  const ssize_t n = ::recv(sock_.native_handle(), &b, 1, MSG_PEEK);
  if (n == 0) {
    LogRepeatable(limit(&LogLimits::eof), logging::LogLevel::Debug, "Received EOF while reading from the connection",
                  String("address", peer_));
    return closeNow();
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return waitThen(tcp::socket::wait_read, &IncomingConn::beginHandshake);
  // Anything else, the handshake reports.
  ssl_ = SSL_new(ctx_);
  BIO* bio = ssl_ ? NewSocketBio(sock_.native_handle()) : nullptr;
  if (!bio) {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    LogRepeatable(limit(&LogLimits::handshake), logging::LogLevel::Error,
                  "MQTT connection error: unable to perform tls handshake.", String("address", peer_),
                  String("error", "no TLS session"));
    return closeNow();
  }
  SSL_set_bio(ssl_, bio, bio);  // the SSL object owns the BIO; the socket stays the loop's
  if (asyncKey_) {
    SSL_set_mode(ssl_, SSL_MODE_ASYNC);
    if (SSL_set_async_callback(ssl_, &IncomingConn::asyncReady) != 1 || SSL_set_async_callback_arg(ssl_, this) != 1)
      SSL_clear_mode(ssl_, SSL_MODE_ASYNC);  // then the key's wait is the loop's, as without async jobs
  }
  doHandshake();
}

void IncomingConn::doHandshake() {
  ERR_clear_error();
  errno = 0;
  int r = SSL_accept(ssl_);
  if (r == 1) {
    // Reading and writing never reach the key: no job for them.
    if (asyncKey_) SSL_clear_mode(ssl_, SSL_MODE_ASYNC);
    return onHandshake({});
  }
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_ASYNC) {
    // The key's operation runs elsewhere; asyncReady brings the handshake back to the loop.
    asyncWaiting_ = true;
    asyncHold_ = shared_from_this();
    asyncWork_.emplace(svr_.io().get_executor());
    return;
  }
  if (done_) return;  // closed while its job was paused: the job has ended now
  if (e == SSL_ERROR_WANT_READ) return waitThen(tcp::socket::wait_read, &IncomingConn::doHandshake);
  if (e == SSL_ERROR_WANT_WRITE) return waitThen(tcp::socket::wait_write, &IncomingConn::doHandshake);
  sslFailed_ = true;
  onHandshake(sslError(r, e));
}

int IncomingConn::asyncReady(SSL*, void* arg) {
  auto* c = static_cast<IncomingConn*>(arg);
  // The connection is alive: while its job is paused it holds itself, and the job goes on only
  // after this has returned.
  asio::post(c->svr_.io(), [self = c->shared_from_this()] { self->onAsyncReady(); });
  return 1;
}

void IncomingConn::onAsyncReady() {
  if (!asyncWaiting_) return;  // the operation was done before the job had to pause
  asyncWaiting_ = false;
  auto hold = std::move(asyncHold_);
  asyncWork_.reset();
  doHandshake();
  if (closedWaiting_ && !asyncWaiting_) {
    closedWaiting_ = false;
    svr_.closedJobEnded();
  }
}

void IncomingConn::onHandshake(const std::string& error) {
  if (done_) return closeNow();
  if (!error.empty()) {
    LogRepeatable(limit(&LogLimits::handshake), logging::LogLevel::Error,
                  "MQTT connection error: unable to perform tls handshake.", String("address", peer_),
                  String("error", error));
    return closeNow();
  }
  std::string fingerprint;
  if (X509* cert = SSL_get0_peer_certificate(ssl_)) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n > 0) fingerprint = Fingerprint(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
  }
  session_.Handshaken(std::move(fingerprint));
  readMore();
}

void IncomingConn::readMore() {
  if (done_ || paused_ || closeAfterWrite_ || readWaiting_) return;
  auto& buf = svr_.readBuf();
  for (int turn = 0; turn < kReadTurn; ++turn) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      if (!consume(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      readWaiting_ = true;
      sock_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         self->readWaiting_ = false;
                         if (self->done_) return self->closeNow();
                         if (ec) {
                           LogRepeatable(self->limit(&LogLimits::closedReading), logging::LogLevel::Debug,
                                         "Connection closed while reading.", String("address", self->peer_),
                                         String("error", ec.message()));
                           return self->closeNow();
                         }
                         self->readMore();
                       });
      return;
    }
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
      if (e != SSL_ERROR_ZERO_RETURN) sslFailed_ = true;
      LogRepeatable(limit(&LogLimits::eof), logging::LogLevel::Debug, "Received EOF while reading from the connection",
                    String("address", peer_));
      return closeNow();
    }
    sslFailed_ = true;
    LogRepeatable(limit(&LogLimits::decode), logging::LogLevel::Error,
                  "MQTT message decoding error: unable to decode received MQTT message.", String("address", peer_),
                  String("error", sslError(n, e)));
    return closeNow();
  }
  // Its turn is over: the other connections read before it goes on.
  asio::post(svr_.io(), [self = shared_from_this()] { self->readMore(); });
}

bool IncomingConn::consume(std::string_view in) {
  while (!in.empty() && !done_ && !closeAfterWrite_) {
    if (pending_ >= kMaxPendingCalls) {
      paused_ = true;
      leftover_.assign(in);
      return false;
    }
    if (!session_.Receive(in)) break;
  }
  return !done_ && !closeAfterWrite_ && !paused_;
}

void IncomingConn::resume() {
  paused_ = false;
  if (!leftover_.empty()) {
    std::string l = std::move(leftover_);
    leftover_ = std::string();
    if (!consume(l)) return;
  }
  readMore();
}

void IncomingConn::offLoop(std::function<void()> f) {
  ++pending_;
  auto self = shared_from_this();
  asio::post(calls_, [self, f = std::move(f)] {
    f();
    asio::post(self->svr_.io(), [self] {
      --self->pending_;
      if (self->paused_ && self->pending_ < kMaxPendingCalls && !self->done_) self->resume();
    });
  });
}

void IncomingConn::NoteDrop(DropKind kind, std::string_view clientId) { svr_.noteDrop(kind, clientId); }

void IncomingConn::submit(const fg::mqtt::Packet& p) {
  std::string bytes;
  if (auto st = fg::mqtt::EncodeTo(p, bytes); !st) {
    std::unique_lock lk(qmu_);
    std::string id = qClientId_;
    lk.unlock();
    svr_.noteDrop(DropKind::Unencodable, id);
    return;
  }
  submitBytes(std::move(bytes));
}

void IncomingConn::submitBytes(std::string bytes) {
  std::unique_lock lk(qmu_);
  if (jobsClosed_ || jobs_.size() >= kConnectionQueueCapacity ||
      jobBytes_ + bytes.size() > kConnectionQueueBytes) {
    // Gone (nothing is written any more), or full.
    const DropKind kind = jobsClosed_ ? DropKind::ConnectionClosed : DropKind::ConnectionQueueFull;
    std::string id = qClientId_;
    lk.unlock();
    svr_.noteDrop(kind, id);
    return;
  }
  jobBytes_ += bytes.size();
  jobs_.push_back(std::move(bytes));
  if (kickPosted_) return;
  kickPosted_ = true;
  lk.unlock();
  asio::post(svr_.io(), [self = shared_from_this()] { self->kickWriter(); });
}

void IncomingConn::kickWriter() {
  {
    std::lock_guard lk(qmu_);
    kickPosted_ = false;
  }
  if (!writing_) writeNext();
}

void IncomingConn::writeNext() {
  if (done_ || !session_.Handshaken() || writing_) return;
  for (int turn = 0; turn < kWriteTurn; ++turn) {
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      std::lock_guard lk(qmu_);
      while (!jobs_.empty() && out_.size() < kWriteBatchBytes) {
        out_ += jobs_.front();
        jobBytes_ -= jobs_.front().size();
        jobs_.pop_front();
      }
    }
    if (out_.empty()) {
      if (out_.capacity() > 16 * 1024) out_ = std::string();  // an idle connection keeps no batch buffer
      if (closeAfterWrite_) closeNow();                     // a refused CONNECT: its CONNACK is out
      return;
    }
    while (outOff_ < out_.size()) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_write(ssl_, out_.data() + outOff_, static_cast<int>(std::min<size_t>(out_.size() - outOff_, 1 << 30)));
      if (n > 0) {
        outOff_ += static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        writing_ = true;
        sock_.async_wait(e == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->writing_ = false;
                           if (self->done_) return self->closeNow();
                           if (ec) return self->closeNow();
                           self->writeNext();
                         });
        return;
      }
      sslFailed_ = true;
      if (!done_)
        LogRepeatable(limit(&LogLimits::sendError), logging::LogLevel::Error,
                      "MQTT message encoding error: unable to send MQTT message.", String("address", peer_),
                      String("error", sslError(n, e)));
      return closeNow();
    }
  }
  // Its turn is over: the other connections write before it goes on.
  asio::post(svr_.io(), [self = shared_from_this()] { self->writeNext(); });
}

bool IncomingConn::gone() {
  if (done_) return true;
  std::lock_guard lk(sockMu_);
  if (done_ || !sock_.is_open()) return true;
  // Only what the kernel already knows of the peer: reading is the loop's, which may not have
  // come to the end of the stream yet (its reading paused, or not its turn).
  pollfd p{sock_.native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void IncomingConn::safeClose() {
  if (done_.exchange(true)) return;
  asio::post(svr_.io(), [self = shared_from_this()] { self->closeNow(); });
}

void IncomingConn::closeNow() {
  done_ = true;
  if (cleaned_) return;
  cleaned_ = true;
  connectTimer_.cancel();
  if (session_.Handshaken() && !sslFailed_) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);  // close_notify, as far as the socket takes it now
    ERR_clear_error();
  }
  // A handshake paused on its key goes on later: not on this descriptor number, which the next
  // connection may get.
  if (ssl_) DetachSocketBio(SSL_get_rbio(ssl_));
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  {
    std::lock_guard lk(sockMu_);
    sock_.close(ec);  // ends the pending waits
  }
  LogRepeatable(limit(&LogLimits::closed), logging::LogLevel::Debug, "Closed connection", String("address", peer_));
  cleanup();
}

void IncomingConn::cleanup() {
  size_t unwritten = 0;
  {
    std::lock_guard lk(qmu_);
    jobsClosed_ = true;  // packets still queued are not written
    unwritten = jobs_.size();
    jobs_.clear();
    jobBytes_ = 0;
  }
  if (unwritten) svr_.noteDrop(DropKind::ConnectionClosed, session_.ClientId(), unwritten);
  if (session_.Connected()) {
    auto self = shared_from_this();
    asio::post(calls_, [self, id = session_.ClientId()] { self->svr_.removeConnection(id, self.get()); });
  }
  svr_.forget(this);
  LogRepeatable(limit(&LogLimits::cleaned), logging::LogLevel::Debug, "Closed and cleaned up connection.",
                String("address", peer_));
}

}  // namespace fg::components::connmanager::deviceserver
