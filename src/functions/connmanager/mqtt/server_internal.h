#pragma once
// Package-private: the server's event loop, its TLS listener and one device connection. Every
// member of IncomingConn marked "loop" is touched only on the event loop's thread; the outbound
// queue (submit) and the close request (safeClose) may be used from any thread.
//
// TLS runs straight on the non-blocking socket (OpenSSL's socket BIO, the loop waiting for
// readiness), with OpenSSL's buffers released while a connection is idle and one read buffer
// for the whole loop: an idle device costs little more than its SSL object.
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
  TlsListener(commons::UniqueFd fd, SSL_CTX* ctx, uint16_t port, bool v6)
      : fd_(std::move(fd)), ctx_(ctx), port_(port), v6_(v6) {}
  ~TlsListener() override;
  Status Accept() override;
  Status Close() override;
  uint16_t Port() const override { return port_; }
  // Hands the socket to the event loop (once).
  int ReleaseFd() { return fd_.Release(); }
  SSL_CTX* Context() const { return ctx_; }
  bool V6() const { return v6_; }

 private:
  commons::UniqueFd fd_;
  SSL_CTX* ctx_;
  uint16_t port_;
  bool v6_;
};

// A BIO over a non-blocking socket that it does not own (socket_bio.cpp).
BIO* NewSocketBio(int fd);

// Builds the server's TLS context for the certificate (exposed for tests of the settings).
Result<SSL_CTX*> NewServerContext(const ServerCertificate& certificate, const std::string& alpn);

class ServerImpl;

// Splits a byte stream into MQTT packets, skipping PUBLISH packets above the size cap without
// keeping their bytes.
class Framer {
 public:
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
  uint8_t first_ = 0;
  fg::mqtt::RemainingLengthReader length_;
  uint32_t want_ = 0;
  uint32_t announced_ = 0;
  std::string body_;
};

class IncomingConn : public std::enable_shared_from_this<IncomingConn> {
 public:
  IncomingConn(ServerImpl& svr, tcp::socket socket, SSL_CTX* ctx);
  ~IncomingConn();

  // loop: handshake, then reading.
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
  void doHandshake();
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
  SSL* ssl_ = nullptr;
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
  void addConnection(const std::shared_ptr<IncomingConn>& c, const std::string& clientId);
  void removeConnection(const std::string& clientId, const IncomingConn* c);
  void forget(const IncomingConn* c);  // a connection that has gone

 private:
  void stop();
  void startAcceptLoop(std::shared_ptr<std::promise<void>> stopped);
  void accept();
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
