#pragma once
// Package-private: the server's event loop, its TLS listener and one device connection. Every
// member of IncomingConn marked "loop" is touched only on the event loop's thread; the outbound
// queue (submit) and the close request (safeClose) may be used from any thread.
//
// TLS runs straight on the non-blocking socket (OpenSSL's socket BIO, the loop waiting for
// readiness), with OpenSSL's buffers released while a connection is idle and one read buffer
// for the whole loop: an idle device costs little more than its SSL object, and a connection
// that has sent nothing yet has none.
//
// A handshake with a key that may wait runs as an OpenSSL async job (SSL_MODE_ASYNC with a
// wake-up callback). When the key's operation waits, SSL_accept returns SSL_ERROR_WANT_ASYNC;
// the connection then holds itself and the loop's work (asyncHold_, asyncWork_) until the
// callback, from the thread that did the operation, posts the resumption to the loop. The SSL
// object is never freed while its job is paused; a connection closed meanwhile points its BIO
// at no descriptor, so the resumed job fails without touching a socket that is no longer its
// own.
#ifndef BOOST_ASIO_SEPARATE_COMPILATION
#define BOOST_ASIO_SEPARATE_COMPILATION
#endif
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/fd.h"
#include "functions/connmanager/mqtt/server.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "mqtt/fixed_header.h"
#include "mqtt/packet.h"

namespace fg::functions::connmanager::mqtt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The component's logger: MY_FUNCTION_ZRN, or "conn_manager".
logging::Logger& Log();

// The TLS listener: a listening socket not yet bound to any event loop, and the TLS context its
// connections use.
class TlsListener final : public Listener {
 public:
  TlsListener(commons::UniqueFd fd, SSL_CTX* ctx, uint16_t port, bool v6, bool asyncKey)
      : fd_(std::move(fd)), ctx_(ctx), port_(port), v6_(v6), asyncKey_(asyncKey) {}
  ~TlsListener() override;
  Status Accept() override;
  Status Close() override;
  uint16_t Port() const override { return port_; }
  // Hands the socket to the event loop (once).
  int ReleaseFd() { return fd_.Release(); }
  SSL_CTX* Context() const { return ctx_; }
  bool V6() const { return v6_; }
  // Handshakes run as async jobs (ServerCertificate::KeyMayWait).
  bool AsyncKey() const { return asyncKey_; }

 private:
  commons::UniqueFd fd_;
  SSL_CTX* ctx_;
  uint16_t port_;
  bool v6_;
  bool asyncKey_;
};

// A BIO over a non-blocking socket that it does not own (socket_bio.cpp).
BIO* NewSocketBio(int fd);
// Points the BIO at no descriptor: its reads and writes fail from now on.
void DetachSocketBio(BIO* bio);

// Builds the server's TLS context for the certificate (exposed for tests of the settings).
Result<SSL_CTX*> NewServerContext(const ServerCertificate& certificate, const std::string& alpn);

class ServerImpl;

// Kind tag of the framer's refusal of a packet other than a CONNECT from a peer whose CONNECT
// has not been accepted (a CONNECT over the cap is kPacketTooLarge).
inline constexpr ErrorKind kNotAConnect{"mqtt.notAConnect"};

// Splits a byte stream into MQTT packets, skipping PUBLISH packets above the size cap without
// keeping their bytes. Until AnyPacket, only a CONNECT of at most the given size passes; the
// first byte of anything else, or a larger length, is an error.
class Framer {
 public:
  explicit Framer(uint32_t maxConnect) : connectLimit_(maxConnect) {}
  void AnyPacket() { connectLimit_ = 0; }
  struct Event {
    enum class Kind { None, Packet, Skipped } kind = Kind::None;
    uint8_t first = 0;
    std::string body;       // Packet
    uint32_t skipped = 0;   // Skipped: the announced size
  };
  // Consumes bytes from the front of data until one packet is complete or skipped (returned)
  // or data is used up (Kind::None). An error closes the connection.
  Result<Event> Feed(std::string_view& data);
  // Bytes held for an unfinished packet.
  size_t Held() const { return body_.capacity(); }

 private:
  enum class Stage { First, Length, Body, Skip };
  Result<Event> finish();
  Stage stage_ = Stage::First;
  uint32_t connectLimit_;  // not 0: only a CONNECT of at most this many bytes
  uint8_t first_ = 0;
  fg::mqtt::RemainingLengthReader length_;
  uint32_t want_ = 0;
  uint32_t announced_ = 0;
  std::string body_;
};

// The log lines a peer can repeat at will, each kind limited on its own so that a flood of one
// keeps the others' share.
struct LogLimits {
  logging::RepeatLimiter full, pendingFull, acceptError, handshake, decode, notConnect, noConnect, refused, version;
  logging::RepeatLimiter eof, closedReading, closed, cleaned, fingerprint;
};

// Writes the line with the fields and "suppressed" (the lines the limiter held back since its
// last one); a null limiter (a device whose CONNECT was accepted) never holds a line back.
template <class... F>
void LogRepeatable(logging::RepeatLimiter* limiter, logging::LogLevel level, std::string_view message,
                   const F&... fields) {
  if (!Log().Enabled(level)) return;
  uint64_t dropped = 0;
  if (limiter) {
    auto admitted = limiter->Admit();
    if (!admitted) return;
    dropped = *admitted;
  }
  const logging::Field all[] = {fields..., logging::Uint("suppressed", dropped)};
  Log().LogFields(level, message, all);
}

class IncomingConn : public std::enable_shared_from_this<IncomingConn> {
 public:
  IncomingConn(ServerImpl& svr, tcp::socket socket, SSL_CTX* ctx, bool asyncKey);
  ~IncomingConn();

  // loop: once the peer sends, the handshake, then reading.
  void start();
  // Any thread: queues an encoded packet for the writer without blocking; drops it (error log)
  // when the queue holds kConnectionQueueCapacity packets or kConnectionQueueBytes bytes.
  void submit(const fg::mqtt::Packet& p);
  void submitBytes(std::string bytes);
  // Any thread: closes the connection once.
  void safeClose();
  bool closing() const { return done_.load(); }

  const std::string& peer() const { return peer_; }  // set at accept, read-only after
  std::string describe() const;                      // "{IncomingConn: <client id>}"

  // The packet handlers (one unit each), on the loop.
  void onConnect(fg::mqtt::Connect& p);
  void onPublish(fg::mqtt::Publish& p);
  void onSubscribe(const fg::mqtt::Subscribe& p);
  void onUnsubscribe(const fg::mqtt::Unsubscribe& p);
  void onPingreq();
  void onDisconnect();

 private:
  friend class ServerImpl;
  friend class ConnTerminator;
  // The limiter for a line of this connection: none once its CONNECT was accepted.
  logging::RepeatLimiter* limit(logging::RepeatLimiter LogLimits::*which) const;
  // Makes the TLS state once the peer has sent something, then shakes hands.
  void beginHandshake();
  void doHandshake();
  // From the thread that did a paused handshake's key operation.
  static int asyncReady(SSL* ssl, void* arg);
  void onAsyncReady();  // loop
  void onHandshake(const std::string& error);
  // Reads what TLS has, until it would block, a call limit pauses it, or its turn is over.
  void readMore();
  // Handles the bytes; false when reading must stop (paused, closing). Bytes not handled while
  // paused are kept for later.
  bool consume(std::string_view data);
  void resume();
  // Waits for the socket to become ready, then calls f (unless the connection has closed).
  void waitThen(tcp::socket::wait_type w, void (IncomingConn::*f)());
  std::string sslError(int ret, int err) const;
  void dispatch(fg::mqtt::Packet& p);
  // Runs f off the loop, in this connection's order; reading pauses while too many are pending.
  void offLoop(std::function<void()> f);
  void kickWriter();
  void writeNext();
  void closeNow();  // loop
  void cleanup();   // loop, once

  ServerImpl& svr_;
  std::string peer_;
  tcp::socket sock_;
  SSL_CTX* ctx_;                      // the listener's, referenced by the server while it runs
  const bool asyncKey_;
  SSL* ssl_ = nullptr;                // loop: made by beginHandshake
  asio::steady_timer connectTimer_;
  std::string addr_;                  // loop: recorded when the CONNECT was accepted
  std::string clientid_;              // loop
  std::string fingerprint_;           // loop: of the first client certificate, after the handshake
  bool handshaken_ = false;           // loop
  bool connected_ = false;            // loop: a CONNECT was accepted
  bool paused_ = false;               // loop
  bool closeAfterWrite_ = false;      // loop
  bool cleaned_ = false;              // loop
  bool readWaiting_ = false;          // loop
  bool sslFailed_ = false;            // loop: no close_notify after a TLS failure
  bool asyncWaiting_ = false;         // loop: the handshake's job is paused
  std::shared_ptr<IncomingConn> asyncHold_;  // loop: this, while the job is paused
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> asyncWork_;  // loop: likewise
  int pending_ = 0;                   // loop: calls off the loop not yet done
  Framer framer_;                     // loop
  std::string leftover_;              // loop: bytes read but not handled while paused
  asio::strand<asio::thread_pool::executor_type> calls_;
  std::atomic<bool> done_{false};
  std::shared_ptr<TerminateQueue> terminator_;

  // The outbound queue.
  std::mutex qmu_;
  std::deque<std::string> jobs_;      // qmu_
  size_t jobBytes_ = 0;               // qmu_
  bool kickPosted_ = false;           // qmu_
  bool jobsClosed_ = false;           // qmu_
  std::string qClientId_;             // qmu_: for the queue's log lines
  std::string out_;                   // loop: being written
  size_t outOff_ = 0;                 // loop
  bool writing_ = false;              // loop: waiting for the socket to take more
};

// The registry's way to end a connection: closes it and gives the receipt at once, without
// waiting for the event loop.
class ConnTerminator final : public TerminateQueue {
 public:
  explicit ConnTerminator(std::weak_ptr<IncomingConn> c) : c_(std::move(c)) {}
  void Send(TerminateMessage m) override;

 private:
  std::weak_ptr<IncomingConn> c_;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(std::unique_ptr<Listener> listener, ClientCertFingerprints clientCerts, ServerDeps deps);
  ~ServerImpl() override;

  void Start() override;
  void Reload(const ServerCertificate& certificate) override;
  commons::Chan<std::monostate>& Done() override { return done_; }
  std::shared_ptr<DeviceMessageQueue> DeviceMessages() const override { return deps_.DeviceMessages; }
  uint16_t Port() const override;

  // For connections.
  asio::io_context& io() { return io_; }
  // The loop's one read buffer.
  std::vector<char>& readBuf() { return readBuf_; }
  asio::thread_pool& pool() { return pool_; }
  const ClientCertFingerprints& clientCerts() const { return clientCerts_; }
  const ServerDeps& deps() const { return deps_; }
  const ListenConfig& listen() const { return deps_.Listen; }
  LogLimits& limits() { return limits_; }
  void addConnection(const std::shared_ptr<IncomingConn>& c, const std::string& clientId);
  void removeConnection(const std::string& clientId, const IncomingConn* c);
  void connected();                                // loop: a CONNECT was accepted
  void forget(const IncomingConn* c, bool pending);  // loop: a connection that has gone

 private:
  void stop();
  void startAcceptLoop(std::shared_ptr<std::promise<void>> stopped);
  void accept();
  // loop: closes a connection over a cap at once.
  void refuse(tcp::socket& socket, logging::RepeatLimiter& limiter, std::string_view message, size_t limit);
  // loop: hands freed memory back to the system a moment after a burst of connections went.
  void trimSoon();
  void outboundLoop(std::stop_token st);
  void closeAllLive();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::jthread loop_;
  asio::thread_pool pool_{4};

  mutable std::mutex mu_;  // Start, stop and the listener swap
  std::unique_ptr<Listener> L_;
  std::unique_ptr<tcp::acceptor> acceptor_;  // loop, while a TLS listener runs
  SSL_CTX* ctx_ = nullptr;                   // the running TLS listener's context (a reference)
  std::vector<char> readBuf_ = std::vector<char>(16 * 1024);  // loop
  bool stopping_ = false;                    // loop
  asio::steady_timer acceptRetry_{io_};      // loop
  bool asyncKey_ = false;                    // loop: the running TLS listener's
  size_t maxConnections_ = 0;                // loop: the cap, within the descriptor limit
  size_t open_ = 0;                          // loop: connections accepted and not yet gone
  size_t pendingConns_ = 0;                  // loop: of those, not yet connected
  size_t openPeak_ = 0;                      // loop: most open since memory was last trimmed
  bool trimScheduled_ = false;               // loop
  asio::steady_timer trimTimer_{io_};        // loop
  LogLimits limits_;
  std::atomic<bool> foreignStopping_{false};
  std::shared_ptr<std::promise<void>> acceptStopped_;
  std::jthread foreignAccept_;
  std::jthread outbound_;
  bool running_ = false;

  mutable std::shared_mutex connsMu_;  // the connection table
  std::map<std::string, std::shared_ptr<IncomingConn>, std::less<>> devices_;

  std::mutex liveMu_;  // every connection not yet gone, for stop
  std::map<const IncomingConn*, std::weak_ptr<IncomingConn>> live_;

  ClientCertFingerprints clientCerts_;
  ServerDeps deps_;
  commons::Chan<std::monostate> done_{0};
};

}  // namespace fg::functions::connmanager::mqtt
