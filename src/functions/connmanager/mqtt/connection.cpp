// One device connection on the event loop: TLS handshake, reading and splitting packets,
// handing them to their handlers, the outbound queue and its writer, closing and cleanup.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include "functions/connmanager/mqtt/server_internal.h"

namespace fg::functions::connmanager::mqtt {

using logging::String;

namespace {

// Calls into the translator and the registry a connection may have outstanding before it reads
// on: enough to keep the pool busy, few enough that a fast publisher is held back by TCP.
constexpr int kMaxPendingCalls = 16;
// What one write takes from the outbound queue.
constexpr size_t kWriteBatchPackets = 64;
constexpr size_t kWriteBatchBytes = 256 * 1024;

// The error-code form is used because a client may be gone before its address is read; the text is
// then "unknown" instead of an exception. IPv4 clients that arrive on an IPv6 socket are shown in
// dotted form.
std::string peerText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Dead peers are found by TCP itself: the server does not supervise the MQTT keep-alive.
void setKeepAlive(tcp::socket& s) {
  int fd = s.native_handle();
  // A silent peer is probed after 60 idle seconds, then every 15 seconds up to 4 times, so a dead
  // one is noticed after about 60 + 4 * 15 = 120 seconds.
  int one = 1, idle = 60, intvl = 15, cnt = 4;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A client that drops TCP without the TLS closing message gives stream_truncated; it is treated as
// an ordinary end, not as an error.
bool isEof(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// Holds the connection weakly, so a terminator kept elsewhere does not keep it alive. R is closed
// even if the connection has gone, and it signals that the close was requested, not finished, as
// safeClose only posts it.
void ConnTerminator::Send(TerminateMessage m) {
  if (auto c = c_.lock()) {
    Log().Debugf("Terminate self received.", String("address", c->peer()));
    c->safeClose();
  }
  if (m.R) m.R->Close();
}

// peer_ must be declared before stream_ in the class, because the address is read from the socket
// before the socket is moved. The strand runs this connection's pool calls one at a time, in the
// order posted.
IncomingConn::IncomingConn(ServerImpl& svr, tcp::socket socket, asio::ssl::context& ctx)
    : svr_(svr),
      peer_(peerText(socket)),
      stream_(std::move(socket), ctx),
      connectTimer_(svr.io()),
      calls_(asio::make_strand(svr.pool())) {}

IncomingConn::~IncomingConn() = default;

std::string IncomingConn::describe() const { return fmt::format("{{IncomingConn: {}}}", clientid_); }

// Needs an owning shared_ptr to exist already, so it cannot be called from the constructor.
void IncomingConn::start() {
  setKeepAlive(stream_.next_layer());
  auto self = shared_from_this();
  // Handshake and CONNECT within the limit, or the connection goes.
  connectTimer_.expires_after(svr_.listen().ConnectTimeout);
  // Cancelling reports an error here, but an expiry already queued arrives without one; the check
  // of connected_ covers a CONNECT that was accepted in between.
  connectTimer_.async_wait([self](const boost::system::error_code& ec) {
    if (ec || self->connected_ || self->done_) return;
    Log().Infof("Connection closed: no CONNECT in time.", String("address", self->peer_));
    self->closeNow();
  });
  stream_.async_handshake(asio::ssl::stream_base::server,
                          [self](const boost::system::error_code& ec) { self->onHandshake(ec); });
}

void IncomingConn::onHandshake(const boost::system::error_code& ec) {
  // safeClose may have set done_ while the handshake was running.
  if (done_) return closeNow();
  if (ec) {
    Log().Errorf("MQTT connection error: unable to perform tls handshake.", String("address", peer_),
                 String("error", ec.message()));
    return closeNow();
  }
  handshaken_ = true;
  // This call does not add a reference, so the certificate is not freed here. Without a
  // certificate fingerprint_ stays empty, and onConnect refuses the client with code 5.
  if (X509* cert = SSL_get0_peer_certificate(stream_.native_handle())) {
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. On
    // failure n is not positive and the fingerprint stays empty.
    int n = i2d_X509(cert, &der);
    if (n > 0) fingerprint_ = Fingerprint(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
  }
  readMore();
}

// Starts at most one read at a time, and none while the connection is paused, closing or waiting
// for its last write.
void IncomingConn::readMore() {
  if (done_ || reading_ || paused_ || closeAfterWrite_) return;
  reading_ = true;
  auto self = shared_from_this();
  stream_.async_read_some(asio::buffer(rbuf_), [self](const boost::system::error_code& ec, size_t n) {
    self->reading_ = false;
    if (self->done_) return self->closeNow();
    if (ec) {
      if (isEof(ec))
        Log().Debugf("Received EOF while reading from the connection", String("address", self->peer_));
      else if (ec == asio::error::operation_aborted)
        Log().Debugf("Connection closed while reading.", String("address", self->peer_),
                     String("error", ec.message()));
      else
        Log().Errorf("MQTT message decoding error: unable to decode received MQTT message.",
                     String("address", self->peer_), String("error", ec.message()));
      return self->closeNow();
    }
    // The new bytes replace the old ones from the start of rbuf_, so a read may start only after
    // pump() has used up the previous ones.
    self->rbegin_ = 0;
    self->rend_ = n;
    self->pump();
  });
}

void IncomingConn::pump() {
  while (!done_ && !closeAfterWrite_ && rbegin_ < rend_) {
    // The unread bytes stay in rbuf_ and no read is started. offLoop calls pump() again once a
    // call finishes and the count drops from 16 to 15.
    if (pending_ >= kMaxPendingCalls) {
      paused_ = true;
      return;
    }
    std::string_view in(rbuf_ + rbegin_, rend_ - rbegin_);
    auto ev = framer_.Feed(in);
    // Feed shortens in by what it consumed: with rend_ at 100 and 70 bytes left in the view, the
    // next round starts at 30.
    rbegin_ = rend_ - in.size();
    if (!ev) {
      Log().Errorf("MQTT message decoding error: unable to decode received MQTT message.",
                   String("address", peer_), logging::Err(ev.error()));
      return closeNow();
    }
    if (ev->kind == Framer::Event::Kind::Skipped) {
      Log().Errorf("MQTT message too large: the PUBLISH is discarded.", String("clientId", clientid_),
                   String("address", peer_), logging::Uint("size", ev->skipped));
      continue;
    }
    // No complete packet yet, so the loop ends and the rest has to come from the next read.
    if (ev->kind != Framer::Event::Kind::Packet) break;
    auto p = fg::mqtt::DecodePacket(ev->first, ev->body);
    if (!p) {
      Log().Errorf("MQTT message decoding error: unable to decode received MQTT message.",
                   String("address", peer_), logging::Err(p.error()));
      return closeNow();
    }
    dispatch(*p);
  }
  if (rbegin_ >= rend_) readMore();
}

void IncomingConn::dispatch(fg::mqtt::Packet& p) {
  using fg::mqtt::PacketType;
  PacketType t = fg::mqtt::TypeOf(p);
  // A refused CONNECT leaves connected_ false too, but closeAfterWrite_ then stops pump() before
  // another packet gets here.
  if (!connected_ && t != PacketType::Connect) {
    // Nothing but CONNECT is taken from a client that has not connected.
    Log().Errorf("MQTT protocol error: the first packet must be CONNECT.", String("address", peer_),
                 String("packet", fg::mqtt::PacketName(p)));
    return closeNow();
  }
  switch (t) {
    case PacketType::Connect: return onConnect(std::get<fg::mqtt::Connect>(p));
    case PacketType::Publish: return onPublish(std::get<fg::mqtt::Publish>(p));
    case PacketType::Subscribe: return onSubscribe(std::get<fg::mqtt::Subscribe>(p));
    case PacketType::Unsubscribe: return onUnsubscribe(std::get<fg::mqtt::Unsubscribe>(p));
    case PacketType::Pingreq: return onPingreq();
    case PacketType::Disconnect: return onDisconnect();
    // Any packet type without a handler above ends the connection.
    default:
      Log().Error("Reader: unknown message type: {}", fg::mqtt::PacketName(p));
      return closeNow();
  }
}

// Runs f on the pool so that a slow call does not hold up the event loop, and counts it as pending
// until it is done. f has to return normally, because the count is lowered only after it.
void IncomingConn::offLoop(std::function<void()> f) {
  ++pending_;
  auto self = shared_from_this();
  asio::post(calls_, [self, f = std::move(f)] {
    f();
    // Posted back so that pending_ and paused_ are changed on the event loop and not by the pool
    // thread.
    asio::post(self->svr_.io(), [self] {
      --self->pending_;
      if (self->paused_ && self->pending_ < kMaxPendingCalls) {
        self->paused_ = false;
        self->pump();
      }
    });
  });
}

// A packet that cannot be encoded is logged and dropped; the connection stays open.
void IncomingConn::submit(const fg::mqtt::Packet& p) {
  std::string bytes;
  if (auto st = fg::mqtt::EncodeTo(p, bytes); !st) {
    Log().Errorf("MQTT message encoding error: unable to convert payload to bytes.", logging::Err(st.error()));
    return;
  }
  submitBytes(std::move(bytes));
}

// Takes qmu_ and leaves the writing to the event loop, so it can be called from other threads.
// When the queue is full, by packets or by bytes, the new packet is dropped and the connection
// goes on.
void IncomingConn::submitBytes(std::string bytes) {
  std::unique_lock lk(qmu_);
  if (jobsClosed_) return;  // the connection has gone: nothing is written any more
  if (jobs_.size() >= kConnectionQueueCapacity || jobBytes_ + bytes.size() > kConnectionQueueBytes) {
    // Copied under the lock, which also guards the write of qClientId_ in onConnect, and the lock
    // is released before logging.
    std::string id = qClientId_;
    lk.unlock();
    Log().Errorf("MQTT client error: the client failed to submit message.", String("clientId", id));
    return;
  }
  jobBytes_ += bytes.size();
  jobs_.push_back(std::move(bytes));
  // One posted kick serves all packets queued before it runs: ten quick submits cost a single
  // post.
  if (kickPosted_) return;
  kickPosted_ = true;
  lk.unlock();
  asio::post(svr_.io(), [self = shared_from_this()] { self->kickWriter(); });
}

void IncomingConn::kickWriter() {
  {
    std::lock_guard lk(qmu_);
    // Cleared before the queue is drained. If it were cleared afterwards, a packet queued in
    // between would find the flag set, post no kick and be left waiting.
    kickPosted_ = false;
  }
  // If a write is running, its completion calls writeNext, which picks up the new packets.
  if (!writing_) writeNext();
}

void IncomingConn::writeNext() {
  if (done_) return;
  {
    std::lock_guard lk(qmu_);
    size_t bytes = 0;
    // The byte limit is tested before a packet is taken, so a batch may pass it by one packet:
    // after 200 KiB a packet of 100 KiB is still added, and the batch ends at 300 KiB.
    while (!jobs_.empty() && inflight_.size() < kWriteBatchPackets && bytes < kWriteBatchBytes) {
      bytes += jobs_.front().size();
      jobBytes_ -= jobs_.front().size();
      inflight_.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
    }
  }
  // For a refused client the first pass writes the CONNACK; its completion comes back here, finds
  // nothing left and closes.
  if (inflight_.empty()) {
    if (closeAfterWrite_) closeNow();  // a refused CONNECT: its CONNACK is out
    return;
  }
  writing_ = true;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(inflight_.size());
  // The buffers only point into inflight_, so its strings must stay untouched until the completion
  // handler clears them.
  for (const auto& b : inflight_) bufs.push_back(asio::buffer(b));
  auto self = shared_from_this();
  asio::async_write(stream_, bufs, [self](const boost::system::error_code& ec, size_t) {
    self->writing_ = false;
    self->inflight_.clear();
    if (ec) {
      if (!self->done_ && ec != asio::error::operation_aborted)
        Log().Errorf("MQTT message encoding error: unable to send MQTT message.", String("address", self->peer_),
                     String("error", ec.message()));
      return self->closeNow();
    }
    self->writeNext();
  });
}

// Only the first caller posts the close. done_ is set at once, so handlers on the loop stop before
// closeNow has run.
void IncomingConn::safeClose() {
  if (done_.exchange(true)) return;
  asio::post(svr_.io(), [self = shared_from_this()] { self->closeNow(); });
}

void IncomingConn::closeNow() {
  done_ = true;
  // done_ cannot serve as this guard, since safeClose sets it before closeNow runs. cleaned_ keeps
  // the cleanup to one run, although the aborted read, write and handshake handlers also end up
  // here.
  if (cleaned_) return;
  cleaned_ = true;
  connectTimer_.cancel();
  boost::system::error_code ec;
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  // Closing makes the outstanding operations complete with an error; their handlers hold a
  // shared_ptr, so the object lives until the last one has run.
  stream_.lowest_layer().close(ec);
  Log().Debugf("Closed connection", String("address", peer_));
  cleanup();
}

void IncomingConn::cleanup() {
  {
    std::lock_guard lk(qmu_);
    // Set under the same lock that submitBytes takes, so no packet can enter the queue after it is
    // cleared.
    jobsClosed_ = true;  // packets still queued are not written
    jobs_.clear();
    jobBytes_ = 0;
  }
  if (connected_) {
    auto self = shared_from_this();
    // Goes through the same strand as the addConnection call from onConnect, so the removal runs
    // after the registration even if the client leaves at once. The pointer goes along because the
    // id alone would not tell two connections of one client apart.
    asio::post(calls_, [self, id = clientid_] { self->svr_.removeConnection(id, self.get()); });
  }
  svr_.forget(this);
  Log().Debugf("Closed and cleaned up connection.", String("address", peer_));
}

}  // namespace fg::functions::connmanager::mqtt
