// The client's connection: everything below runs on the client's one event loop thread except
// the public entry points (which post to it, or read the atomic state) and the dispatcher.
// Lock order: DeliveryQueue::mu_ is a leaf; the loop holds no lock while it calls out.
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <vector>

#include "commons/demand_task.h"
#include "commons/quote.h"
#include "commons/task_group.h"
#include "commons/url.h"
#include "httpclient/httpclient.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "cloudmqtt/connection/asio_internal.h"
#include "cloudmqtt/connection/connection.h"
#include "mqtt/decoder.h"
#include "mqtt/packet.h"
#include "mqtt/topic.h"
#include "proxy/proxy.h"

namespace fg::cloudmqtt::connection {
// The packet codec this connection speaks.
using namespace fg::mqtt;
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kQueueDepth = 100;
constexpr auto kFirstBackoff = 1s;
constexpr size_t kWriteBatch = 64 * 1024;
// How long a DISCONNECT may take to be written before the socket is closed anyway.
constexpr auto kDisconnectWriteLimit = 2s;

enum class State : uint8_t { Disconnected, Connecting, Reconnecting, Connected, Disconnecting };

using HandlerPtr = std::shared_ptr<const MessageHandler>;

struct Delivery {
  Message msg;
  std::vector<HandlerPtr> handlers;
};

// The ordered hand-over from the loop to the dispatcher. The loop never blocks on it: a push
// into a full queue is refused and the queue calls onRoom once the dispatcher has made room.
// Every push, taken or refused, calls onPush, which makes sure the dispatcher runs: it runs only
// while messages wait.
class DeliveryQueue {
 public:
  DeliveryQueue(std::function<void()> onRoom, std::function<void()> onPush)
      : onRoom_(std::move(onRoom)), onPush_(std::move(onPush)) {}

  bool TryPush(Delivery& d) {
    bool taken = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return true;  // dropped: the client is going away
      if (items_.size() >= kQueueDepth) {
        wantRoom_ = true;
      } else {
        items_.push_back(std::move(d));
        taken = true;
      }
    }
    onPush_();
    return taken;
  }

  std::optional<Delivery> TryPop() {
    std::unique_lock l(mu_);
    if (closed_ || items_.empty()) return std::nullopt;
    Delivery d = std::move(items_.front());
    items_.pop_front();
    bool notify = std::exchange(wantRoom_, false);
    l.unlock();
    if (notify) onRoom_();
    return d;
  }

  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    items_.clear();
  }

 private:
  std::function<void()> onRoom_;
  std::function<void()> onPush_;
  std::mutex mu_;
  std::deque<Delivery> items_;
  bool wantRoom_ = false;
  bool closed_ = false;
};

struct Outgoing {
  std::string bytes;
  TokenPtr completeOnWrite;       // a QoS 0 publish
  std::function<void()> written;  // run once written
};

// One TCP+TLS connection, from the dial to its close. A new attempt makes a new one, so late
// completions of an old connection are recognised and ignored.
struct Conn {
  Conn(asio::io_context& io, SSL_CTX* ctx) : tls(ctx), stream(io, tls), timer(io) {}
  asio::ssl::context tls;  // owns the SSL_CTX
  asio::ssl::stream<tcp::socket> stream;
  asio::steady_timer timer;  // connect time-out, then the DISCONNECT write limit
  Decoder decoder;
  std::array<char, 16384> buf{};
  std::string pending;             // bytes read and not yet decoded
  std::optional<Delivery> blocked; // a message waiting for room in the queue
  bool paused = false;             // reading stopped while the queue is full
  bool reading = false;
  std::deque<Outgoing> out;
  bool writing = false;
  std::string batch;  // the bytes of the write under way
  bool closed = false;
  bool established = false;  // CONNACK 0 received
  TokenPtr connectToken;     // null for a reconnection
};
using ConnPtr = std::shared_ptr<Conn>;

struct Inflight {
  TokenPtr token;
  std::vector<std::string> filters;  // a subscribe's, in order
};

struct BrokerAddress {
  std::string host, port;
};

Result<BrokerAddress> parseBroker(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Failf("broker URL {} has no scheme", commons::QuoteUrl(url));
  std::string_view scheme = url.substr(0, sep), rest = url.substr(sep + 3);
  if (scheme != "tcps" && scheme != "ssl" && scheme != "tls" && scheme != "mqtts")
    return Failf("broker URL {}: unsupported scheme {} (MQTT over TLS only)", commons::QuoteUrl(url),
                 commons::QuoteCut(scheme, commons::kMaxShownUrl, "scheme"));
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  BrokerAddress a{"", "8883"};
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Failf("broker URL {}: bad host", commons::QuoteUrl(url));
    a.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (rest.starts_with(':')) a.port = std::string(rest.substr(1));
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(rest.substr(0, colon));
    a.port = std::string(rest.substr(colon + 1));
  } else {
    a.host = std::string(rest);
  }
  if (a.host.empty()) return Failf("broker URL {} has no host", commons::QuoteUrl(url));
  if (a.port.empty() || a.port.find_first_not_of("0123456789") != std::string::npos)
    return Failf("broker URL {}: bad port", commons::QuoteUrl(url));
  return a;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

class AsioClient final : public Client {
 public:
  AsioClient(ClientOptions o, BrokerAddress a)
      : o_(std::move(o)),
        host_(std::move(a.host)),
        port_(std::move(a.port)),
        address_(joinHostPort(host_, port_)),
        shown_(commons::CutToLine(address_, commons::kMaxShownUrl - commons::kMaxShownUrl / 4,
                                  commons::kMaxShownUrl / 4, "the broker address")),
        work_(asio::make_work_guard(io_)),
        keepAlive_(io_),
        pingTimer_(io_),
        reconnect_(io_),
        quiesce_(io_),
        queue_([this] { asio::post(io_, [this] { resume(); }); }, [this] { startDispatcher(); }) {
    tasks_ = std::make_unique<commons::TaskGroup>(commons::TaskGroup::Options{.name = "mqtt client"});
  }

  // Starts the event loop; the dispatcher starts with the first message to deliver.
  Status Start() { return tasks_->Start("mqtt event loop", [this](std::stop_token) { io_.run(); }); }

  ~AsioClient() override {
    shut_ = true;
    asio::post(io_, [this] {
      reconnect_.cancel();
      quiesce_.cancel();
      if (conn_) closeConn(conn_, Error("client closed"));
      conn_.reset();
      failInflight(Error("client closed"));
      io_.stop();
    });
    work_.reset();
    queue_.Close();
    // A handler under way finishes; the loop meanwhile fails what it waits for.
    dispatcher_.Stop();
    dispatcher_.Wait();
    tasks_->Wait();  // the loop and every handler task (the loop may start more)
    tasks_.reset();
  }

  bool IsConnected() const override {
    State s = state_.load();
    return s == State::Connected || s == State::Reconnecting;
  }
  bool IsConnectionOpen() const override { return state_.load() == State::Connected; }

  TokenPtr Connect() override {
    auto tok = std::make_shared<Token>(TokenKind::Connect);
    onLoop(tok, [this, tok] {
      State s = state_.load();
      if (s == State::Connected) return tok->Complete(Error("connect: already connected"));
      if (s == State::Connecting || s == State::Disconnecting || (s == State::Reconnecting && conn_))
        return tok->Complete(Error("connect: a connection attempt is under way"));
      reconnect_.cancel();  // a user's attempt replaces a waiting reconnection
      state_ = State::Connecting;
      attempt(tok);
    });
    return tok;
  }

  Status Disconnect(uint32_t quiesceMs) override {
    State expected = State::Connected;
    if (!state_.compare_exchange_strong(expected, State::Disconnecting)) {
      if (expected == State::Disconnected) return Ok();
      return Fail("disconnect: a connection change is under way");
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    if (shut_) return Ok();
    asio::post(io_, [this, quiesceMs, done] {
      disconnectDone_ = done;
      quiesceUntil(SteadyClock::now() + std::chrono::milliseconds(quiesceMs));
    });
    fut.wait();
    return Ok();
  }

  void ForceConnectionLost() override {
    if (shut_) return;
    asio::post(io_, [this] {
      if (conn_ && conn_->established && state_.load() == State::Connected)
        fail(conn_, Error("connection lost: forced by the client"));
    });
  }

  TokenPtr Publish(std::string_view topic, uint8_t qos, bool retained, std::string_view payload) override {
    auto tok = std::make_shared<Token>(TokenKind::Publish);
    if (qos > 1) {
      tok->Complete(Errorf("publish: QoS {} is not supported", qos));
      return tok;
    }
    mqtt::Publish p;
    p.qos = qos;
    p.retain = retained;
    p.topic = std::string(topic);
    p.payload = std::string(payload);
    onLoop(tok, [this, tok, p = std::move(p)]() mutable {
      auto conn = openConn();
      if (!conn) return tok->Complete(Error("publish: not connected"));
      if (p.qos == 1 && !(p.packetId = nextId())) return tok->Complete(Error("publish: no free packet identifier"));
      std::string bytes;
      if (auto st = EncodePublish(p, bytes); !st) return tok->Complete(Error::Wrap("publish", st.error()));
      if (p.qos == 0) return send(conn, std::move(bytes), tok);
      inflight_[p.packetId] = Inflight{tok, {}};
      send(conn, std::move(bytes));
    });
    return tok;
  }

  TokenPtr Subscribe(std::string_view filter, uint8_t qos, MessageHandler handler) override {
    auto tok = std::make_shared<Token>(TokenKind::Subscribe);
    auto h = std::make_shared<const MessageHandler>(std::move(handler));
    onLoop(tok, [this, tok, f = std::string(filter), qos, h] {
      auto conn = openConn();
      if (!conn) return tok->Complete(Error("subscribe: not connected"));
      uint16_t id = nextId();
      if (!id) return tok->Complete(Error("subscribe: no free packet identifier"));
      std::string bytes;
      if (auto st = EncodeSubscribe(mqtt::Subscribe{id, {{f, qos}}}, bytes); !st)
        return tok->Complete(Error::Wrap("subscribe", st.error()));
      setRoute(f, h);
      inflight_[id] = Inflight{tok, {f}};
      send(conn, std::move(bytes));
    });
    return tok;
  }

  TokenPtr Unsubscribe(std::string_view filter) override {
    auto tok = std::make_shared<Token>(TokenKind::Unsubscribe);
    onLoop(tok, [this, tok, f = std::string(filter)] {
      setRoute(f, nullptr);
      auto conn = openConn();
      if (!conn) return tok->Complete(Error("unsubscribe: not connected"));
      uint16_t id = nextId();
      if (!id) return tok->Complete(Error("unsubscribe: no free packet identifier"));
      std::string bytes;
      if (auto st = EncodeUnsubscribe(mqtt::Unsubscribe{id, {f}}, bytes); !st)
        return tok->Complete(Error::Wrap("unsubscribe", st.error()));
      inflight_[id] = Inflight{tok, {f}};
      send(conn, std::move(bytes));
    });
    return tok;
  }

 private:
  template <class... A>
  static Error Errorf(fmt::format_string<A...> f, A&&... a) {
    return Error::Format(f, std::forward<A>(a)...);
  }

  template <class F>
  void onLoop(const TokenPtr& tok, F&& fn) {
    if (shut_) return tok->Complete(Error("client closed"));
    asio::post(io_, std::forward<F>(fn));
  }

  ConnPtr openConn() const {
    if (state_.load() != State::Connected || !conn_ || !conn_->established || conn_->closed) return nullptr;
    return conn_;
  }

  // ---- connecting ------------------------------------------------------------------------

  Result<SSL_CTX*> newSslContext() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return Fail("TLS: cannot make a context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);  // replaced by the configuration's trust store if it has one
    if (auto st = httpclient::ApplyTlsConfig(*o_.tls, ctx); !st) {
      SSL_CTX_free(ctx);
      return Fail(Error::Wrap("TLS configuration", st.error()));
    }
    return ctx;
  }

  void attempt(TokenPtr tok) {
    const auto start = SteadyClock::now();
    // A proxy URL that cannot be used fails the attempt: going around it would reach the cloud
    // by a path the configuration does not allow.
    auto dialer = o_.dialer ? Result<std::shared_ptr<const proxy::Dialer>>(o_.dialer) : proxy::FromEnvironment();
    if (!dialer) return attemptFailed(tok, Error::Wrap(fmt::format("connect to {}", shown_), dialer.error()));
    // The dial blocks this loop; nothing else is connected meanwhile and it is bounded by the
    // connect time-out.
    auto fd = (*dialer)->Dial(address_, o_.connectTimeout);
    if (!fd) return attemptFailed(tok, Error::Wrap(fmt::format("connect to {}", shown_), fd.error()));
    auto ctx = newSslContext();
    if (!ctx) return attemptFailed(tok, ctx.error());
    auto conn = std::make_shared<Conn>(io_, *ctx);
    conn->connectToken = tok;
    conn_ = conn;

    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    conn->stream.next_layer().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->Get(), ec);
    if (ec) return fail(conn, Error(fmt::format("connect to {}: {}", shown_, ec.message())));
    (void)fd->Release();
    conn->stream.next_layer().set_option(tcp::no_delay(true), ec);

    std::string name = host_;
    if (const auto& sn = httpclient::TlsServerName(*o_.tls); sn && !sn->empty()) name = *sn;
    SSL* ssl = conn->stream.native_handle();
    if (asio::ip::make_address(name, ec); ec) {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    }

    if (o_.connectTimeout > 0ns) {
      auto left = o_.connectTimeout - (SteadyClock::now() - start);
      conn->timer.expires_after(std::max<std::chrono::nanoseconds>(left, 0ns));
      conn->timer.async_wait([this, conn](boost::system::error_code e) {
        if (e || conn->closed || conn->established) return;
        fail(conn, Error(fmt::format("connect to {}: timed out", shown_)));
      });
    }
    conn->stream.async_handshake(asio::ssl::stream_base::client, [this, conn](boost::system::error_code e) {
      if (conn->closed) return;
      if (e) return fail(conn, Error(fmt::format("TLS handshake with {}: {}", shown_, e.message())));
      mqtt::Connect c;
      c.clientId = o_.clientId;
      c.cleanSession = o_.cleanSession;
      c.keepAlive = static_cast<uint16_t>(std::min<int64_t>(o_.keepAlive.count(), 65535));
      std::string bytes;
      if (auto st = EncodeConnect(c, bytes); !st) return fail(conn, Error::Wrap("connect", st.error()));
      send(conn, std::move(bytes));
      startRead(conn);
    });
  }

  // An attempt ended without a connection: a user's Connect learns it, a reconnection tries
  // again later.
  void attemptFailed(const TokenPtr& tok, const Error& err) {
    if (tok) {
      state_ = State::Disconnected;
      tok->Complete(err);
      return;
    }
    if (state_.load() != State::Reconnecting) return;
    if (o_.logger) o_.logger->Warnf("MQTT reconnection failed", logging::String("broker", shown_), logging::Err(err));
    scheduleReconnect();
  }

  void scheduleReconnect() {
    auto delay = backoff_;
    backoff_ = backoff_ == 0ns ? std::chrono::nanoseconds(kFirstBackoff)
                               : std::min<std::chrono::nanoseconds>(backoff_ * 2, o_.maxReconnectInterval);
    backoff_ = std::min<std::chrono::nanoseconds>(backoff_, o_.maxReconnectInterval);
    reconnect_.expires_after(delay);
    reconnect_.async_wait([this](boost::system::error_code e) {
      if (e || shut_ || state_.load() != State::Reconnecting || conn_) return;
      attempt(nullptr);
    });
  }

  void connected(ConnPtr conn, const Connack& ack) {
    TokenPtr tok = std::exchange(conn->connectToken, nullptr);
    if (ack.returnCode != kConnectAccepted) {
      Error refused(fmt::format("connection refused by {}: {}", shown_, ConnackReturnCodeText(ack.returnCode)));
      if (!tok) return fail(conn, refused);  // a reconnection tries again
      closeConn(conn, refused);
      conn_.reset();
      state_ = State::Disconnected;
      tok->SetConnack(ack.returnCode, ack.sessionPresent);
      tok->Complete();
      return;
    }
    conn->established = true;
    conn->timer.cancel();
    backoff_ = 0ns;
    pingOutstanding_ = false;
    state_ = State::Connected;
    if (tok) {
      tok->SetConnack(ack.returnCode, ack.sessionPresent);
      tok->Complete();
    }
    if (o_.logger) o_.logger->Infof("MQTT connection established", logging::String("broker", shown_));
    armKeepAlive();
    if (o_.onConnect) runHandler([h = o_.onConnect] { h(); });
  }

  // ---- ending a connection ---------------------------------------------------------------

  // Closes the socket and fails what waited on it; nothing more.
  void closeConn(ConnPtr conn, const Error& why) {
    if (conn->closed) return;
    conn->closed = true;
    boost::system::error_code ig;
    conn->timer.cancel();
    conn->stream.lowest_layer().close(ig);
    for (auto& o : conn->out)
      if (o.completeOnWrite) o.completeOnWrite->Complete(why);
    conn->out.clear();
    if (conn == conn_) {
      keepAlive_.cancel();
      pingTimer_.cancel();
      pingOutstanding_ = false;
      failInflight(why);
    }
  }

  void failInflight(const Error& why) {
    auto pending = std::move(inflight_);
    inflight_.clear();
    for (auto& [id, f] : pending) f.token->Complete(why);
  }

  // The connection ends for any reason but the client's close: a failed attempt, a lost
  // connection, the end of a Disconnect.
  void fail(ConnPtr conn, const Error& why) {
    if (conn->closed) return;
    bool current = conn == conn_;
    closeConn(conn, current && conn->established ? Error::Wrap("connection lost", why) : why);
    if (!current) return;
    conn_.reset();
    if (state_.load() == State::Disconnecting) {
      state_ = State::Disconnected;
      quiesce_.cancel();
      if (disconnectDone_) std::exchange(disconnectDone_, nullptr)->set_value();
      return;
    }
    if (!conn->established) return attemptFailed(conn->connectToken, why);
    if (o_.logger) o_.logger->Warnf("MQTT connection lost", logging::String("broker", shown_), logging::Err(why));
    if (o_.autoReconnect) {
      state_ = State::Reconnecting;
      backoff_ = 0ns;
      scheduleReconnect();
    } else {
      state_ = State::Disconnected;
    }
    if (o_.onConnectionLost) runHandler([h = o_.onConnectionLost, why] { h(why); });
  }

  // Waits for the outstanding acknowledgements until the deadline, then says DISCONNECT.
  void quiesceUntil(SteadyClock::time_point deadline) {
    auto conn = conn_;
    if (!conn || conn->closed) {
      state_ = State::Disconnected;
      if (disconnectDone_) std::exchange(disconnectDone_, nullptr)->set_value();
      return;
    }
    if (!inflight_.empty() && SteadyClock::now() < deadline) {
      quiesce_.expires_after(std::min<std::chrono::nanoseconds>(10ms, deadline - SteadyClock::now()));
      quiesce_.async_wait([this, deadline](boost::system::error_code e) {
        if (!e) quiesceUntil(deadline);
      });
      return;
    }
    std::string bytes;
    (void)EncodeTo(mqtt::Disconnect{}, bytes);  // a fixed two bytes
    send(conn, std::move(bytes), nullptr, [this, conn] { fail(conn, Error("disconnected by the client")); });
    conn->timer.expires_after(kDisconnectWriteLimit);
    conn->timer.async_wait([this, conn](boost::system::error_code e) {
      if (!e) fail(conn, Error("disconnected by the client"));
    });
  }

  void runHandler(std::function<void()> fn) {
    tasks_->StartOrRun("mqtt handler", [fn = std::move(fn)](std::stop_token) { fn(); });
  }

  // ---- writing ---------------------------------------------------------------------------

  void send(ConnPtr conn, std::string bytes, TokenPtr completeOnWrite = nullptr,
            std::function<void()> written = nullptr) {
    if (conn->closed) {
      if (completeOnWrite) completeOnWrite->Complete(Error("not connected"));
      return;
    }
    conn->out.push_back(Outgoing{std::move(bytes), std::move(completeOnWrite), std::move(written)});
    lastSent_ = SteadyClock::now();
    if (!conn->writing) writeNext(conn);
  }

  // Writes what is queued in one go (up to kWriteBatch bytes): one TLS record and one system
  // call for many small packets.
  void writeNext(ConnPtr conn) {
    conn->writing = true;
    size_t n = 0, bytes = 0;
    while (n < conn->out.size() && (n == 0 || bytes + conn->out[n].bytes.size() <= kWriteBatch))
      bytes += conn->out[n++].bytes.size();
    if (n == 1) {
      conn->batch.clear();
      conn->batch.swap(conn->out.front().bytes);
    } else {
      conn->batch.clear();
      conn->batch.reserve(bytes);
      for (size_t i = 0; i < n; ++i) conn->batch += conn->out[i].bytes;
    }
    asio::async_write(conn->stream, asio::buffer(conn->batch), [this, conn, n](boost::system::error_code e, size_t) {
      if (conn->closed) return;
      if (e) return fail(conn, Error(fmt::format("write to {}: {}", shown_, e.message())));
      for (size_t i = 0; i < n; ++i) {
        Outgoing done = std::move(conn->out.front());
        conn->out.pop_front();
        if (done.completeOnWrite) done.completeOnWrite->Complete();
        if (done.written) done.written();
        if (conn->closed) return;
      }
      if (!conn->out.empty()) writeNext(conn);
      else conn->writing = false;
    });
  }

  // ---- keep-alive ------------------------------------------------------------------------

  void armKeepAlive() {
    if (o_.keepAlive <= 0s) return;
    auto next = lastSent_ + o_.keepAlive;
    if (next <= SteadyClock::now()) next = SteadyClock::now() + o_.keepAlive;
    keepAlive_.expires_at(next);
    keepAlive_.async_wait([this](boost::system::error_code e) {
      if (e) return;
      auto conn = openConn();
      if (!conn) return;
      // While reading waits for room in the queue the answer to a ping cannot be read; pings go
      // on regardless, so the broker still hears from us within the keep-alive.
      if (SteadyClock::now() - lastSent_ >= o_.keepAlive && (!pingOutstanding_ || conn->paused)) {
        std::string bytes;
        (void)EncodeTo(mqtt::Pingreq{}, bytes);  // a fixed two bytes
        send(conn, std::move(bytes));
        if (!std::exchange(pingOutstanding_, true)) armPingTimer(conn);
      }
      armKeepAlive();
    });
  }

  void armPingTimer(ConnPtr conn) {
    std::chrono::nanoseconds limit = o_.pingTimeout > 0ns ? o_.pingTimeout : std::chrono::nanoseconds(o_.keepAlive);
    pingTimer_.expires_after(limit);
    pingTimer_.async_wait([this, conn](boost::system::error_code e) {
      if (e || conn != conn_ || conn->closed || !pingOutstanding_) return;
      // While reading waits for a slow handler, the answer may well be in the unread bytes.
      if (conn->paused) return armPingTimer(conn);
      fail(conn, Error("pingresp not received, disconnecting"));
    });
  }

  // ---- reading ---------------------------------------------------------------------------

  void startRead(ConnPtr conn) {
    if (conn->closed || conn->paused || conn->reading) return;
    conn->reading = true;
    conn->stream.async_read_some(asio::buffer(conn->buf), [this, conn](boost::system::error_code e, size_t n) {
      conn->reading = false;
      if (conn->closed) return;
      if (e) {
        std::string what = e == asio::error::eof ? "EOF" : e.message();
        return fail(conn, Error(fmt::format("read from {}: {}", shown_, what)));
      }
      conn->pending.append(conn->buf.data(), n);
      process(conn);
    });
  }

  void process(ConnPtr conn) {
    std::string_view in(conn->pending);
    for (;;) {
      if (conn->blocked) {
        if (!queue_.TryPush(*conn->blocked)) {
          conn->paused = true;
          break;
        }
        conn->blocked.reset();
      }
      if (in.empty()) break;
      auto r = conn->decoder.Feed(in);
      if (!r) return fail(conn, Error::Wrap(fmt::format("read from {}", shown_), r.error()));
      if (*r) {
        handle(conn, std::move(**r));
        if (conn->closed) return;
      }
    }
    conn->pending.erase(0, conn->pending.size() - in.size());
    startRead(conn);
  }

  void resume() {
    if (!conn_ || !conn_->paused || conn_->closed) return;
    conn_->paused = false;
    process(conn_);
  }

  void handle(ConnPtr conn, Packet p) {
    if (!conn->established) {
      if (auto* ack = std::get_if<Connack>(&p)) return connected(conn, *ack);
      return fail(conn, Error(fmt::format("connect to {}: expected CONNACK, got {}", shown_, PacketName(p))));
    }
    std::visit(
        [&](auto& pkt) {
          using T = std::decay_t<decltype(pkt)>;
          if constexpr (std::is_same_v<T, mqtt::Publish>) {
            onPublish(conn, pkt);
          } else if constexpr (std::is_same_v<T, Puback> || std::is_same_v<T, Unsuback>) {
            complete(pkt.packetId);
          } else if constexpr (std::is_same_v<T, Suback>) {
            onSuback(pkt);
          } else if constexpr (std::is_same_v<T, Pingresp>) {
            pingOutstanding_ = false;
            pingTimer_.cancel();
          } else if constexpr (std::is_same_v<T, Pubrel>) {
            std::string bytes;
            if (EncodeTo(Pubcomp{pkt.packetId}, bytes)) send(conn, std::move(bytes));
          } else if constexpr (std::is_same_v<T, Pubrec> || std::is_same_v<T, Pubcomp>) {
            // never asked for: this client publishes at QoS 0 and 1 only
          } else {
            fail(conn, Error(fmt::format("unexpected {} from {}", PacketName(p), shown_)));
          }
        },
        p);
  }

  void onPublish(ConnPtr conn, mqtt::Publish& pub) {
    std::string ack;
    if (pub.qos == 1) (void)EncodeTo(Puback{pub.packetId}, ack);
    if (pub.qos == 2) (void)EncodeTo(Pubrec{pub.packetId}, ack);
    if (!ack.empty()) send(conn, std::move(ack));
    Delivery d;
    for (const auto& [filter, h] : routes_)
      if (TopicMatches(filter, pub.topic)) d.handlers.push_back(h);
    if (d.handlers.empty()) return;
    d.msg = Message{std::move(pub.topic), std::move(pub.payload), pub.qos, pub.retain, pub.dup, pub.packetId};
    conn->blocked = std::move(d);  // queued by process(), which may have to wait for room
  }

  void onSuback(const Suback& ack) {
    auto it = inflight_.find(ack.packetId);
    if (it == inflight_.end()) return;
    Inflight f = std::move(it->second);
    inflight_.erase(it);
    std::map<std::string, uint8_t> results;
    for (size_t i = 0; i < f.filters.size() && i < ack.returnCodes.size(); ++i) {
      results[f.filters[i]] = ack.returnCodes[i];
      if (ack.returnCodes[i] == kSubackFailure) setRoute(f.filters[i], nullptr);
    }
    f.token->SetResults(std::move(results));
    f.token->Complete();
  }

  void complete(uint16_t id) {
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return;
    TokenPtr t = std::move(it->second.token);
    inflight_.erase(it);
    t->Complete();
  }

  void setRoute(const std::string& filter, HandlerPtr h) {
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const auto& r) { return r.first == filter; });
    if (it != routes_.end()) routes_.erase(it);
    if (h) routes_.emplace_back(filter, std::move(h));
  }

  uint16_t nextId() {
    for (int i = 0; i < 65535; ++i) {
      lastId_ = static_cast<uint16_t>(lastId_ == 65535 ? 1 : lastId_ + 1);
      if (!inflight_.contains(lastId_)) return lastId_;
    }
    return 0;
  }

  // ---- delivery --------------------------------------------------------------------------

  void dispatch() {
    while (auto d = queue_.TryPop())
      for (const auto& h : d->handlers) (*h)(d->msg);
  }

  // On the loop. A dispatcher that cannot be had leaves the messages queued: the next message,
  // or the next refused one while reading waits for room, tries again.
  void startDispatcher() {
    if (auto st = dispatcher_.Kick(); !st && o_.logger && !shut_) {
      if (auto suppressed = dispatchFailures_.Admit()) {
        o_.logger->Errorf("MQTT messages wait: no thread to deliver them", logging::String("broker", shown_),
                          logging::Err(st.error()), logging::Uint("suppressed", *suppressed));
      }
    }
  }

  const ClientOptions o_;
  const std::string host_, port_, address_;
  // The address as errors and log lines show it: a setting, of any bytes and length.
  const std::string shown_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<State> state_{State::Disconnected};
  std::atomic<bool> shut_{false};

  // The loop's own.
  ConnPtr conn_;  // the attempt under way or the connection
  std::map<uint16_t, Inflight> inflight_;
  uint16_t lastId_ = 0;
  std::vector<std::pair<std::string, HandlerPtr>> routes_;
  asio::steady_timer keepAlive_, pingTimer_, reconnect_, quiesce_;
  bool pingOutstanding_ = false;
  SteadyClock::time_point lastSent_{};
  std::chrono::nanoseconds backoff_{0};
  std::shared_ptr<std::promise<void>> disconnectDone_;

  DeliveryQueue queue_;
  logging::RepeatLimiter dispatchFailures_;
  // Runs while messages wait for their handlers, in the order they came.
  commons::DemandTask dispatcher_{"mqtt dispatcher", [this](std::stop_token) { dispatch(); }};
  std::unique_ptr<commons::TaskGroup> tasks_;
};

}  // namespace

Result<std::shared_ptr<Client>> NewClient(ClientOptions options) {
  // "all_proxy" may name an HTTP proxy: the connection tunnels through it with CONNECT.
  static std::once_flag httpProxy;
  std::call_once(httpProxy, [] { proxy::RegisterDialerType("http", proxy::newHTTPProxy); });
  if (!options.tls) return Fail("mqtt client: TLS configuration not provided");
  auto a = parseBroker(options.broker);
  if (!a) return Fail(a.error());
  auto c = std::make_shared<AsioClient>(std::move(options), std::move(*a));
  if (auto st = c->Start(); !st) return Fail(Error::Wrap("mqtt client", st.error()));
  return std::shared_ptr<Client>(std::move(c));
}

}  // namespace fg::cloudmqtt::connection
