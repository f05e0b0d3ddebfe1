#pragma once
// Package-private: the server's transport: its event loop, its accept loop and the connections'
// sockets, with TLS from tls_internal.h. A connection hands the bytes it reads to its Session
// (session_internal.h), which decodes and handles the packets and reaches the connection only
// through Link. Every member of IncomingConn marked "loop" is touched only on the event loop's
// thread; the outbound queue (submit) and the close request (safeClose) may be used from any
// thread.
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
// own. Such a connection still holds its TLS state and its job: the server counts it among the
// connections not yet connected until the job has ended, so that closing connections to make
// room cannot pile up jobs beyond that cap.
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asio/asio.h"
#include "commons/fd.h"
#include "commons/name_table.h"
#include "components/connmanager/deviceserver/server.h"
#include "components/connmanager/deviceserver/session_internal.h"
#include "components/connmanager/deviceserver/tls_internal.h"

namespace fg::components::connmanager::deviceserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ServerImpl;

// The peer's address without its port (an IPv4 address mapped into IPv6 as IPv4); "unknown"
// when the socket has none.
std::string PeerAddress(const tcp::socket& s);

// One device connection: its socket, its TLS state, its outbound queue; its packets are its
// session's.
class IncomingConn final : public Link, public std::enable_shared_from_this<IncomingConn> {
 public:
  IncomingConn(ServerImpl& svr, tcp::socket socket, std::string address, SSL_CTX* ctx, bool asyncKey);
  ~IncomingConn() override;

  // loop: once the peer sends, the handshake, then reading.
  void start();
  // Any thread: queues an encoded packet for the writer without blocking; drops it (counted,
  // logged limited) when the queue holds kConnectionQueueCapacity packets or
  // kConnectionQueueBytes bytes, or once the connection has gone.
  void submit(const fg::mqtt::Packet& p);
  void submitBytes(std::string bytes);
  // Any thread: closes the connection once.
  void safeClose();
  bool closing() const { return done_.load(); }
  // Any thread: closing, or its peer has ended its side (an orderly close or a reset) though
  // the loop has not read that far yet.
  bool gone();

  const std::string& peer() const { return peer_; }  // set at accept, read-only after
  const std::string& address() const { return address_; }  // likewise, without the port
  // loop: its handshake's job waits for the key; closing it now frees nothing until it ends.
  bool keyWaiting() const { return asyncWaiting_; }
  std::string describe() const;                      // "{IncomingConn: <client id>}"

  // Link, for the session.
  const std::string& Peer() const override { return peer_; }
  void Submit(const fg::mqtt::Packet& p) override { submit(p); }
  void CloseNow() override { closeNow(); }
  void CloseAfterWrite() override { closeAfterWrite_ = true; }
  void OffLoop(std::function<void()> f) override { offLoop(std::move(f)); }
  void NameQueue(const std::string& clientId) override;
  void Register(const std::string& clientId) override;
  void NoteDrop(DropKind kind, std::string_view clientId) override;

 private:
  friend class ServerImpl;
  friend class ConnTerminator;
  // loop: the limiter for a line of this connection (the devices' once its CONNECT was accepted).
  logging::RepeatLimiter& limit(logging::RepeatLimiter LogLimits::*which) const { return session_.Limit(which); }
  // Makes the TLS state once the peer has sent something, then shakes hands.
  void beginHandshake();
  void doHandshake();
  // From the thread that did a paused handshake's key operation.
  static int asyncReady(SSL* ssl, void* arg);
  void onAsyncReady();  // loop
  void onHandshake(const std::string& error);
  // Reads what TLS has, until it would block, a call limit pauses it, or its turn is over.
  void readMore();
  // Hands the bytes to the session; false when reading must stop (paused, closing). Bytes not
  // handled while paused are kept for later.
  bool consume(std::string_view data);
  void resume();
  // Waits for the socket to become ready, then calls f (unless the connection has closed).
  void waitThen(tcp::socket::wait_type w, void (IncomingConn::*f)());
  std::string sslError(int ret, int err) const;
  // Runs f off the loop, in this connection's order; reading pauses while too many are pending.
  void offLoop(std::function<void()> f);
  void kickWriter();
  void writeNext();
  void closeNow();  // loop
  void cleanup();   // loop, once

  ServerImpl& svr_;
  std::string address_;
  std::string peer_;
  tcp::socket sock_;
  SSL_CTX* ctx_;                      // the listener's, referenced by the server while it runs
  const bool asyncKey_;
  SSL* ssl_ = nullptr;                // loop: made by beginHandshake
  asio::steady_timer connectTimer_;
  Session session_;                   // loop
  bool paused_ = false;               // loop
  bool closeAfterWrite_ = false;      // loop
  bool cleaned_ = false;              // loop
  bool readWaiting_ = false;          // loop
  bool sslFailed_ = false;            // loop: no close_notify after a TLS failure
  bool asyncWaiting_ = false;         // loop: the handshake's job is paused
  std::shared_ptr<IncomingConn> asyncHold_;  // loop: this, while the job is paused
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> asyncWork_;  // loop: likewise
  int pending_ = 0;                   // loop: calls off the loop not yet done
  std::string leftover_;              // loop: bytes read but not handled while paused
  asio::strand<asio::thread_pool::executor_type> calls_;
  // loop: its places among the server's connections not yet connected, while it is one.
  bool pendingListed_ = false;
  std::list<IncomingConn*>::iterator pendingAt_, addressAt_;
  // loop: closed while its handshake's job waited; the server counts it until the job ends.
  bool closedWaiting_ = false;
  std::atomic<bool> done_{false};
  // Held while the loop closes the socket and while gone() looks at it from elsewhere: the
  // descriptor number is never looked at after another connection may have got it.
  std::mutex sockMu_;
  std::shared_ptr<TerminateQueue> terminator_;
  // Set on the loop when its CONNECT is accepted (the server's count of CONNECTs then), read off
  // the loop by its registration steps, which are posted after.
  uint64_t connectSeq_ = 0;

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
  DropCounts Drops() const override;

  // For connections.
  asio::io_context& io() { return io_; }
  const SessionShared& sessionShared() const { return sessionShared_; }
  // The limits of lines of connected devices; any thread.
  LogLimits& deviceLimits() { return deviceLimits_; }
  // The loop's one read buffer.
  std::vector<char>& readBuf() { return readBuf_; }
  // The workers for calls off the loop, started with the first connection: an idle server holds
  // no threads beyond its loop.
  asio::thread_pool& pool();
  const ListenConfig& listen() const { return deps_.Listen; }
  // Off the loop, on the connection's own strand: its registration steps (through the test seam
  // ServerDeps::RunRegistration when there is one).
  void addConnection(const std::shared_ptr<IncomingConn>& c, const std::string& clientId);
  void removeConnection(const std::string& clientId, const IncomingConn* c);
  void connected(IncomingConn* c);  // loop: a CONNECT was accepted; numbers it
  void forget(IncomingConn* c);     // loop: a connection that has gone
  // loop: the handshake job of a connection closed while it waited has ended.
  void closedJobEnded();
  // Any thread: n messages for the device (or from it, too large) were not delivered.
  void noteDrop(DropKind kind, std::string_view clientId, uint64_t n = 1);

 private:
  void stop();
  void startAcceptLoop(std::shared_ptr<std::promise<void>> stopped);
  void accept();
  // loop: closes a connection over a cap at once.
  void refuse(tcp::socket& socket, logging::RepeatLimiter& limiter, std::string_view message, size_t limit);
  // loop: makes room for a connection from the address among those not yet connected, closing
  // the oldest that can go (its address's own when the address holds its share). False when
  // none can: then the new one is refused.
  bool makeRoom(tcp::socket& socket, const std::string& address);
  // loop: the oldest in the list whose closing frees its state now (none: nullptr).
  static IncomingConn* oldestClosable(const std::list<IncomingConn*>& l);
  void evict(IncomingConn* c, logging::RepeatLimiter& limiter, std::string_view message, size_t limit);
  // loop: takes the connection off the lists of those not yet connected, if it is on them.
  void unlistPending(IncomingConn* c);
  // loop: connections not yet connected, with those closed whose handshake job still waits.
  size_t pendingCount() const { return pending_.size() + closedWaitingJobs_; }
  // loop: hands freed memory back to the system a moment after a burst of connections went.
  void trimSoon();
  void outboundLoop(std::stop_token st);
  // The device message queue's drops since the last look, into the ledger (the outbound loop,
  // or the server's end once it has stopped).
  void takeQueueDrops();
  // loop: the ledger's waiting lines are written at `at`.
  void flushDropsAt(DropLedger::Clock::time_point at);
  void closeAllLive();
  void runRegistration(RegistrationStep::Kind kind, const std::string& clientId, const IncomingConn& c,
                       const std::function<void()>& run);

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::jthread loop_;
  std::once_flag poolOnce_;
  std::optional<asio::thread_pool> pool_;  // once made, until the server ends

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
  // loop: of those, the ones not yet connected, oldest first, all and by address.
  std::list<IncomingConn*> pending_;
  commons::NameMap<std::list<IncomingConn*>> pendingByAddress_;
  size_t closedWaitingJobs_ = 0;             // loop: gone, but their handshake job waits
  size_t openPeak_ = 0;                      // loop: most open since memory was last trimmed
  bool trimScheduled_ = false;               // loop
  asio::steady_timer trimTimer_{io_};        // loop
  asio::steady_timer dropTimer_{io_};        // loop: the ledger's next flush
  bool dropsClosing_ = false;                // loop: the server ends; no flush is timed any more
  uint64_t connects_ = 0;                    // loop: CONNECTs accepted so far
  uint64_t queueDropsSeen_ = 0;              // the outbound loop's (one at a time), then the end's
  LogLimits limits_;        // lines of peers not yet connected, and the server's own
  LogLimits deviceLimits_;  // lines of connected devices
  std::atomic<bool> foreignStopping_{false};
  std::shared_ptr<std::promise<void>> acceptStopped_;
  std::jthread foreignAccept_;
  std::jthread outbound_;
  bool running_ = false;

  mutable std::shared_mutex connsMu_;  // the connection table
  std::map<std::string, std::shared_ptr<IncomingConn>, std::less<>> devices_;
  // The number of the newest CONNECT of each id whose connection has registered. Registrations
  // run on their connections' own strands, in any order: one of an older CONNECT that comes later
  // is refused by this. A connection gone by the time of its registration leaves no number here,
  // so it never holds back one that is still open. An id is kept after its connection has gone,
  // so that a registration held up even longer is refused too; only listed thing names are
  // accepted, which bounds the map.
  std::map<std::string, uint64_t, std::less<>> newestConnect_;

  std::mutex liveMu_;  // every connection not yet gone, for stop
  std::map<const IncomingConn*, std::weak_ptr<IncomingConn>> live_;

  ClientCertFingerprints clientCerts_;
  ServerDeps deps_;
  DropLedger drops_{deps_.DropLogInterval};
  const SessionShared sessionShared_{clientCerts_, *deps_.Translator, limits_, deviceLimits_};
  commons::Chan<std::monostate> done_{0};
};

}  // namespace fg::components::connmanager::deviceserver
