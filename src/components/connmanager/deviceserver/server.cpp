// The server: its event loop, the accept loop, the outbound loop, the connection table, stop
// and reload.
#include <sys/resource.h>

#include <cerrno>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "components/connmanager/deviceserver/transport_internal.h"
#include "mqtt/publish.h"

namespace fg::components::connmanager::deviceserver {

using logging::String;

namespace {

// Connections gone since the most open before memory is handed back to the system: a burst
// leaves the allocator's heaps large and mostly free.
constexpr size_t kTrimAfterGone = 64;
constexpr auto kTrimDelay = std::chrono::seconds(1);

// Descriptors the process keeps for itself beyond its device connections (its calls to the
// daemon, its files and logs): the connection cap stays this far below the descriptor limit.
constexpr rlim_t kSpareDescriptors = 64;

size_t connectionCap(size_t configured) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return configured;
  const rlim_t room = r.rlim_cur > 2 * kSpareDescriptors ? r.rlim_cur - kSpareDescriptors : r.rlim_cur / 2;
  return std::min<size_t>(configured, static_cast<size_t>(room));
}

// Accept failures that pass (no descriptors or memory for a moment, a peer gone before it was
// taken): the loop pauses and accepts again rather than ending the process.
bool transientAcceptError(const boost::system::error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EPROTO ||
          v == EPERM);
}

}  // namespace

Result<std::unique_ptr<Server>> NewServer(std::unique_ptr<Listener> listener, ClientCertFingerprints clientCerts,
                                          ServerDeps deps) {
  if (!listener) return Fail("NewServer: a listener is required");
  if (!deps.Translator) return Fail("NewServer: a message translator is required");
  if (!deps.Registry) return Fail("NewServer: a device registry is required");
  if (!deps.DeviceMessages) deps.DeviceMessages = std::make_shared<DeviceMessageQueue>(kDeviceMessageQueueCapacity);
  return std::unique_ptr<Server>(new ServerImpl(std::move(listener), std::move(clientCerts), std::move(deps)));
}

ServerImpl::ServerImpl(std::unique_ptr<Listener> listener, ClientCertFingerprints clientCerts, ServerDeps deps)
    : L_(std::move(listener)), clientCerts_(std::move(clientCerts)), deps_(std::move(deps)) {
  work_.emplace(io_.get_executor());
  loop_ = std::jthread([this] { io_.run(); });
}

asio::thread_pool& ServerImpl::pool() {
  std::call_once(poolOnce_, [this] { pool_.emplace(4); });
  return *pool_;
}

ServerImpl::~ServerImpl() {
  stop();
  closeAllLive();
  // Each closed connection deregisters itself through the pool: let them, for a bounded time.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lk(liveMu_);
      if (live_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Calls into the translator and registry still queued run to their end. No pool is made from
  // here on: the loop accepts nothing after stop.
  if (pool_) pool_->join();
  asio::post(io_, [this] {
    trimTimer_.cancel();
    dropsClosing_ = true;
    dropTimer_.cancel();
  });
  work_.reset();
  // Every connection is closed, so the loop runs out of work once each handshake paused on its
  // key has had its answer (within the key client's time limit) and ended.
  loop_.join();
  // The drops not yet written go out now.
  takeQueueDrops();
  (void)drops_.Flush(true);
  std::unique_lock lk(connsMu_);
  devices_.clear();
}

DropCounts ServerImpl::Drops() const {
  DropCounts c = drops_.Counts();
  // The queue's own count: exact at once, before the outbound loop has looked at it.
  c.DeviceQueueFull = deps_.DeviceMessages->Dropped();
  return c;
}

void ServerImpl::noteDrop(DropKind kind, std::string_view clientId, uint64_t n) {
  auto due = drops_.Note(kind, clientId, n);
  if (!due) return;
  asio::post(io_, [this, at = *due] {
    if (!dropsClosing_) flushDropsAt(at);
  });
}

void ServerImpl::flushDropsAt(DropLedger::Clock::time_point at) {
  dropTimer_.expires_at(at);
  dropTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || dropsClosing_) return;
    if (auto next = drops_.Flush()) flushDropsAt(*next);
  });
}

void ServerImpl::takeQueueDrops() {
  auto& q = *deps_.DeviceMessages;
  if (q.Dropped() == queueDropsSeen_) return;
  auto drops = q.TakeDrops();
  queueDropsSeen_ = drops.Dropped;
  for (const auto& [id, n] : drops.ByDevice) noteDrop(DropKind::DeviceQueueFull, id, n);
}

uint16_t ServerImpl::Port() const {
  std::lock_guard lk(mu_);
  return L_ ? L_->Port() : 0;
}

void ServerImpl::Start() {
  std::lock_guard lk(mu_);
  if (running_ || !L_) return;
  running_ = true;
  if (auto* tls = dynamic_cast<TlsListener*>(L_.get())) {
    SSL_CTX_up_ref(tls->Context());
    ctx_ = tls->Context();
    acceptStopped_ = std::make_shared<std::promise<void>>();
    std::promise<void> ready;
    auto readyF = ready.get_future();
    int fd = tls->ReleaseFd();
    bool v6 = tls->V6();
    bool asyncKey = tls->AsyncKey();
    asio::post(io_, [this, fd, v6, asyncKey, &ready] {
      stopping_ = false;
      asyncKey_ = asyncKey;
      maxConnections_ = connectionCap(listen().MaxConnections);
      acceptor_ = std::make_unique<tcp::acceptor>(io_);
      boost::system::error_code ec;
      acceptor_->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) Log().Fatalf("Unexpected error: MQTT handler encountered an error in accepting connections.",
                           String("error", ec.message()));
      accept();
      ready.set_value();
    });
    readyF.wait();
  } else {
    // The waiting listener: its Accept blocks until it is closed.
    foreignStopping_ = false;
    foreignAccept_ = std::jthread([this, l = L_.get()] {
      for (;;) {
        auto st = l->Accept();
        if (st) continue;  // such a listener has no connection to give
        if (foreignStopping_) {
          Log().Infof("Reloading Server. Stop accepting connections.");
          return;
        }
        Log().Fatalf("Unexpected error: MQTT handler encountered an error in accepting connections.",
                     logging::Err(st.error()));
      }
    });
  }
  outbound_ = std::jthread([this](std::stop_token st) { outboundLoop(st); });
}

void ServerImpl::accept() {
  acceptor_->async_accept(io_, [this](const boost::system::error_code& ec, tcp::socket socket) {
    if (stopping_) {
      Log().Infof("Reloading Server. Stop accepting connections.");
      acceptStopped_->set_value();
      return;
    }
    if (ec) {
      if (!transientAcceptError(ec))
        Log().Fatalf("Unexpected error: MQTT handler encountered an error in accepting connections.",
                     String("error", ec.message()));
      LogRepeatable(limits_.acceptError, logging::LogLevel::Error, "MQTT server accept error: accepting again shortly.",
                    String("error", ec.message()));
      acceptRetry_.expires_after(std::chrono::milliseconds(100));
      acceptRetry_.async_wait([this](const boost::system::error_code&) {
        if (stopping_) {
          Log().Infof("Reloading Server. Stop accepting connections.");
          acceptStopped_->set_value();
          return;
        }
        accept();
      });
      return;
    }
    std::string address = PeerAddress(socket);
    if (!makeRoom(socket, address)) return accept();
    ++open_;
    openPeak_ = std::max(openPeak_, open_);
    auto c = std::make_shared<IncomingConn>(*this, std::move(socket), std::move(address), ctx_, asyncKey_);
    {
      std::lock_guard lk(liveMu_);
      live_[c.get()] = c;
    }
    auto& mine = pendingByAddress_[c->address()];
    c->addressAt_ = mine.insert(mine.end(), c.get());
    c->pendingAt_ = pending_.insert(pending_.end(), c.get());
    c->pendingListed_ = true;
    c->start();
    accept();
  });
}

void ServerImpl::refuse(tcp::socket& socket, logging::RepeatLimiter& limiter, std::string_view message, size_t limit) {
  boost::system::error_code ec;
  // A reset rather than an orderly close: nothing of the connection stays behind here.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
  LogRepeatable(limiter, logging::LogLevel::Warn, message, logging::Uint("limit", limit),
                logging::Uint("open", open_), logging::Uint("pending", pendingCount()));
}

IncomingConn* ServerImpl::oldestClosable(const std::list<IncomingConn*>& l) {
  for (IncomingConn* c : l)
    if (!c->keyWaiting()) return c;
  return nullptr;
}

void ServerImpl::evict(IncomingConn* c, logging::RepeatLimiter& limiter, std::string_view message, size_t limit) {
  LogRepeatable(limiter, logging::LogLevel::Warn, message, logging::Uint("limit", limit), logging::Uint("open", open_),
                logging::Uint("pending", pendingCount()), String("address", c->peer()));
  // Closed at once, so its place is free for the connection being accepted.
  c->closeNow();
}

bool ServerImpl::makeRoom(tcp::socket& socket, const std::string& address) {
  // A peer that only holds connections open must not lock devices out: the oldest connection
  // that has not connected goes rather than the new one, which may be a device's.
  const size_t share = listen().MaxPendingPerAddress;
  if (share != 0) {
    auto it = pendingByAddress_.find(address);
    if (it != pendingByAddress_.end() && it->second.size() >= share) {
      IncomingConn* c = oldestClosable(it->second);
      if (!c) {
        refuse(socket, limits_.addressFull,
               "MQTT connection refused: too many connections from one address have not sent their CONNECT yet.",
               share);
        return false;
      }
      evict(c, limits_.addressEvicted,
            "MQTT connection closed to make room: too many connections from one address have not sent their "
            "CONNECT yet.",
            share);
    }
  }
  const size_t cap = std::max<size_t>(1, listen().MaxPendingConnections);
  if (pendingCount() >= cap) {
    IncomingConn* c = oldestClosable(pending_);
    if (!c) {
      // Every one of them waits for the key: closing one would free nothing.
      refuse(socket, limits_.pendingFull,
             "MQTT connection refused: too many connections have not sent their CONNECT yet.", cap);
      return false;
    }
    evict(c, limits_.pendingEvicted,
          "MQTT connection closed to make room: too many connections have not sent their CONNECT yet.", cap);
  }
  if (open_ >= maxConnections_) {
    IncomingConn* c = oldestClosable(pending_);
    if (!c) {
      refuse(socket, limits_.full, "MQTT connection refused: the server is at its limit of connections.",
             maxConnections_);
      return false;
    }
    evict(c, limits_.fullEvicted, "MQTT connection closed to make room: the server is at its limit of connections.",
          maxConnections_);
  }
  return true;
}

void ServerImpl::trimSoon() {
  if (trimScheduled_) return;
  trimScheduled_ = true;
  trimTimer_.expires_after(kTrimDelay);
  trimTimer_.async_wait([this](const boost::system::error_code& ec) {
    trimScheduled_ = false;
    if (ec) return;
    openPeak_ = open_;
#ifdef __GLIBC__
    // Off the loop: trimming a large heap takes a while.
    asio::post(pool(), [] { ::malloc_trim(0); });
#endif
  });
}

void ServerImpl::outboundLoop(std::stop_token st) {
  for (;;) {
    auto m = deps_.DeviceMessages->Recv(st);
    // A full queue always has a message for this loop: its drops are seen here first.
    takeQueueDrops();
    if (!m) {
      if (st.stop_requested()) Log().Infof("Reloading Server. Stop listening for IPC messages.");
      return;
    }
    fg::mqtt::Publish p;
    p.qos = 0;
    p.retain = true;  // devices see every delivery with RETAIN set
    p.topic = std::move(m->Subject);
    p.payload = std::move(m->Payload);
    std::string bytes;
    if (auto e = fg::mqtt::EncodeTo(p, bytes); !e) {
      noteDrop(DropKind::Unencodable, m->TargetDeviceId);
      continue;
    }
    std::shared_lock lk(connsMu_);
    auto it = devices_.find(m->TargetDeviceId);
    if (it == devices_.end()) {
      noteDrop(DropKind::NotConnected, m->TargetDeviceId);  // counted, without a line
      continue;
    }
    if (Log().Enabled(logging::LogLevel::Debug))
      LogRepeatable(deviceLimits_.delivering, logging::LogLevel::Debug, "Get device connection.",
                    String("clientId", ShownClientId(m->TargetDeviceId)), String("address", it->second->peer()));
    it->second->submitBytes(std::move(bytes));
  }
}

void ServerImpl::runRegistration(RegistrationStep::Kind kind, const std::string& clientId, const IncomingConn& c,
                                 const std::function<void()>& run) {
  if (!deps_.RunRegistration) return run();
  deps_.RunRegistration(RegistrationStep{kind, clientId, c.peer()}, run);
}

void ServerImpl::addConnection(const std::shared_ptr<IncomingConn>& c, const std::string& clientId) {
  runRegistration(RegistrationStep::Kind::Add, clientId, *c, [&] {
    std::unique_lock lk(connsMu_);
    // A device that closes a connection and connects again at once may have the closed one's
    // CONNECT numbered after the new one's: the loop takes them in whatever order it finds them.
    // A connection gone by now therefore never registers, never counts as the device's newest
    // and never ends another; the loop ends it when it reads that far.
    if (c->gone()) {
      LogRepeatable(deviceLimits_.goneUnregistered, logging::LogLevel::Debug,
                    "The connection closed before it registered. Not registering it.",
                    String("clientId", ShownClientId(clientId)), String("address", c->peer()));
      return;
    }
    // Each connection registers on its own strand, so a device that connects again at once may
    // see its newer connection's registration run first: the older one then never registers (it
    // would end the newer) and goes, as the newer CONNECT asks.
    auto [newest, first] = newestConnect_.try_emplace(clientId, c->connectSeq_);
    if (!first && newest->second > c->connectSeq_) {
      LogRepeatable(deviceLimits_.superseded, logging::LogLevel::Info,
                    "A newer connection of the device has registered. Closing the older connection.",
                    String("clientId", ShownClientId(clientId)), String("address", c->peer()));
      c->safeClose();
      return;
    }
    newest->second = c->connectSeq_;
    LogRepeatable(deviceLimits_.adding, logging::LogLevel::Debug, "Adding new device connection.",
                  String("clientId", ShownClientId(clientId)), String("address", c->peer()));
    devices_[clientId] = c;
    deps_.Registry->AddDevice(clientId, kProtocol, c->terminator_);
  });
}

void ServerImpl::removeConnection(const std::string& clientId, const IncomingConn* c) {
  runRegistration(RegistrationStep::Kind::Remove, clientId, *c, [&] {
    LogRepeatable(deviceLimits_.removing, logging::LogLevel::Debug, "Removing device connection.",
                  String("clientId", ShownClientId(clientId)), String("address", c->peer()));
    std::unique_lock lk(connsMu_);
    auto it = devices_.find(clientId);
    if (it == devices_.end() || it->second.get() != c) return;  // a newer connection has the id
    devices_.erase(it);
    LogRepeatable(deviceLimits_.removed, logging::LogLevel::Debug, "Removed device connection.",
                  String("clientId", ShownClientId(clientId)), String("address", c->peer()));
    deps_.Registry->RemoveDevice(clientId, kProtocol, c->terminator_);
  });
}

void ServerImpl::connected(IncomingConn* c) {
  c->connectSeq_ = ++connects_;
  unlistPending(c);
}

void ServerImpl::unlistPending(IncomingConn* c) {
  if (!c->pendingListed_) return;
  c->pendingListed_ = false;
  pending_.erase(c->pendingAt_);
  auto it = pendingByAddress_.find(c->address_);
  it->second.erase(c->addressAt_);
  if (it->second.empty()) pendingByAddress_.erase(it);
}

void ServerImpl::forget(IncomingConn* c) {
  {
    std::lock_guard lk(liveMu_);
    live_.erase(c);
  }
  --open_;
  unlistPending(c);
  if (c->asyncWaiting_) {
    c->closedWaiting_ = true;
    ++closedWaitingJobs_;
  }
  if (openPeak_ - open_ >= kTrimAfterGone) trimSoon();
}

void ServerImpl::closedJobEnded() { --closedWaitingJobs_; }

void ServerImpl::closeAllLive() {
  std::vector<std::shared_ptr<IncomingConn>> all;
  {
    std::lock_guard lk(liveMu_);
    for (auto& [_, w] : live_)
      if (auto c = w.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->safeClose();
}

void ServerImpl::stop() {
  std::lock_guard lk(mu_);
  if (!running_) return;
  // Signal both loops, then close the listener.
  outbound_.request_stop();
  std::future<void> acceptDone;
  if (ctx_) {
    acceptDone = acceptStopped_->get_future();
    asio::post(io_, [this] {
      stopping_ = true;
      boost::system::error_code ec;
      acceptor_->close(ec);
      acceptRetry_.cancel();
    });
  } else {
    foreignStopping_ = true;
  }
  (void)L_->Close();
  // Every registered device, then whatever has not connected yet.
  std::vector<std::string> ids;
  {
    std::shared_lock tl(connsMu_);
    for (const auto& [id, _] : devices_) ids.push_back(id);
  }
  for (const auto& id : ids) deps_.Registry->DisconnectAndRemoveDevice(id, kProtocol);
  closeAllLive();
  // Both loops have ended.
  if (acceptDone.valid()) {
    acceptDone.wait();
    std::promise<void> gone;
    auto goneF = gone.get_future();
    asio::post(io_, [this, &gone] {
      acceptor_.reset();
      gone.set_value();
    });
    goneF.wait();
  }
  if (foreignAccept_.joinable()) foreignAccept_.join();
  outbound_.join();
  SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  running_ = false;
}

void ServerImpl::Reload(const ServerCertificate& certificate) {
  Log().Infof("Reloading server.");
  stop();
  {
    std::lock_guard lk(mu_);
    auto l = CreateListener(certificate, deps_.Listen);
    if (!l) Log().Fatalf("MQTT server start error: Unable to create a new listener.", logging::Err(l.error()));
    L_ = std::move(*l);
  }
  Start();
}

}  // namespace fg::components::connmanager::deviceserver
