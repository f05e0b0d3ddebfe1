#include "ipc/socket_server_internal.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "commons/uuid.h"
#include "ipc/logger.h"
#include "ipcwire/stream.h"

namespace fg::ipc {

using namespace socketserver;
using ipcwire::IpcMsg;
using ipcwire::RequestHeader;

// Owned by the loop alone.
struct DsServer::Pending {
  commons::UniqueFd fd;  // invalid once handed on
  uid_t uid = 0;
  std::chrono::steady_clock::time_point deadline;
  bool verbose = false;  // its start's DEBUG lines are written (rate-limited per connection)
  bool done = false;     // to be taken off the list
  std::size_t got = 0;
  std::array<char, ipcwire::kStartRequestSize> frame{};
};

namespace {


// What reading a start frame came to.
enum class StartRead { More, Complete, Failed };

uid_t peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uid_t>(-1);
  return cred.uid;
}

// The cap of waiting connections: each holds a descriptor, and the rest of the daemon needs
// most of them. Read at each admission, since the limit can be changed from outside.
std::size_t pendingCapacity(std::size_t configured) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    configured = std::min<std::size_t>(configured, static_cast<std::size_t>(r.rlim_cur / 4));
  }
  return std::max<std::size_t>(1, configured);
}

int msUntil(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point now) {
  if (t <= now) return 0;
  // Rounded up, so the wake-up never comes before the time.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60 * 60 * 1000));
}

// The start reply on a descriptor whose send buffer is empty: 6 bytes never block.
Status sendStartReply(int fd, int code) {
  auto reply = ipcwire::StartConnResponse{code}.Marshal();
  if (!reply) return Fail(reply.error());
  const std::string_view parts[] = {*reply};
  const auto n = commons::TryWrite(fd, parts);
  if (!n) return Fail(n.error());
  if (!*n) return Fail(Error::FromErrno(EAGAIN));
  if (**n != reply->size()) return Fail("short write");
  return Ok();
}

// Accepts taken in a row before the waiting connections are looked at again.
constexpr int kAcceptBatch = 64;

}  // namespace

void DsServer::acceptLoop(std::stop_token) {
  using Clock = std::chrono::steady_clock;
  const int ln = ln_.load();
  detail::AcceptBackoff backoff;
  Clock::time_point acceptAt{};  // after a failed accept, accepting resumes then
  std::deque<Pending> pending;   // in the order accepted, so also by deadline
  std::map<uid_t, std::size_t> perUid;
  std::vector<pollfd> fds;
  bool stopped = false;  // by Stop
  bool failed = false;   // by an accept error that will not pass

  // The statistics line follows each failed start frame whose line was written.
  auto startFailed = [&](RepeatLimiter& lim, bool warn, std::string_view text, const Error& e) {
    auto dropped = lim.Admit();
    if (!dropped) return;
    if (warn) {
      logger().Warnf(text, NamedErrorString("errorString", e), logging::Uint("suppressed", *dropped));
    } else {
      logger().Errorf(text, NamedErrorString("errorString", e), logging::Uint("suppressed", *dropped));
    }
    logger().Warnf(CachedSystemMetrics());
  };
  auto readStart = [&](Pending& p) {
    for (;;) {
      const auto n = commons::TryRead(p.fd.Get(), std::span<char>(p.frame).subspan(p.got));
      if (!n) {
        startFailed(limits_->startRead, false, "Failed to read connection request.", n.error());
        return StartRead::Failed;
      }
      if (!*n) return StartRead::More;
      if (**n == 0) {
        if (p.got == 0) {
          startFailed(limits_->startClosed, true, "Connection was closed by client.", Error("EOF"));
        } else {
          startFailed(limits_->startRead, false, "Failed to read connection request.", Error("unexpected EOF"));
        }
        return StartRead::Failed;
      }
      p.got += **n;
      if (p.got == p.frame.size()) return StartRead::Complete;
    }
  };
  // Reads what has come; a whole frame is answered and its connection leaves the list.
  auto serveStart = [&](Pending& p) {
    const StartRead r = readStart(p);
    if (r == StartRead::More) return;
    p.done = true;
    if (r == StartRead::Complete) {
      if (p.verbose) logger().Debugf("Read authentication token");
      authenticateConnection(std::move(p.fd), std::string_view(p.frame.data(), p.frame.size()), p.verbose);
    }
  };
  auto sweep = [&] {
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (--perUid[it->uid] == 0) perUid.erase(it->uid);
      it = pending.erase(it);  // closes what was not handed on
      pendingCount_.fetch_sub(1);
    }
  };
  // Makes room by dropping the oldest connection of the user that holds the most.
  auto evict = [&](std::string_view reason) {
    auto heaviest = std::max_element(perUid.begin(), perUid.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    if (heaviest == perUid.end()) return false;
    for (auto& p : pending) {
      if (!p.done && p.uid == heaviest->first) {
        p.done = true;
        sweep();
        refuse(reason);
        return true;
      }
    }
    return false;
  };
  auto admit = [&](commons::UniqueFd fd, Clock::time_point now) {
    if (pending.size() >= pendingCapacity(options_.maxPendingConnections)) {
      evict("too many connections waiting for their start frame");
    }
    Pending p;
    p.uid = peerUid(fd.Get());
    p.fd = std::move(fd);
    p.deadline = now + options_.dsTimeout;
    if (logger().Enabled(logging::LogLevel::Debug)) {
      if (auto dropped = limits_->startDebug.Admit()) {
        p.verbose = true;
        logger().Debugf("Accepted connection", logging::Uint("suppressed", *dropped));
        logger().Debugf("Start connection authentication");
      }
    }
    pending.push_back(std::move(p));
    ++perUid[pending.back().uid];
    pendingCount_.fetch_add(1);
    // A client writes its start frame right after connecting: it is often here already.
    serveStart(pending.back());
    sweep();
  };

  // Once the server stops (or the listener fails for good): waiting connections are closed and
  // the listener with them; accepted ones are served on until they end.
  bool accepting = true;
  auto stopAccepting = [&](bool byStop) {
    if (!accepting) return;
    accepting = false;
    if (byStop) logger().Infof("IPC server stopped.");
    for (auto& p : pending) p.done = true;
    sweep();
    stop_.request_stop();
    // Closed before Stop hears of it, so a Stop waiting for that finds the file gone.
    (void)closeListener();
    std::lock_guard lk(acceptMu_);
    accepting_ = false;
    acceptCv_.notify_all();
  };
  // A failure of the loop's own (out of memory, say) costs the connection at hand, never the
  // loop.
  auto failedOn = [&](Conn* conn, std::exception_ptr e) {
    if (auto dropped = limits_->loopFailed.Admit()) {
      logger().Errorf("IPC server failed on a connection.", NamedErrorString("errorString", caught(std::move(e))),
                   logging::Uint("suppressed", *dropped));
    }
    if (conn) closeConn(*conn);
  };
  auto takeAll = [&] {
    try {
      takeReplies();
    } catch (...) {
      failedOn(nullptr, std::current_exception());
    }
  };
  std::vector<std::size_t> polled;  // the connection of each descriptor after the waiting ones

  for (;;) {
    try {
      if (accepting && (stop_.stop_requested() || stopped)) stopAccepting(true);
      // Connections ended from another thread, and those ended last turn, go now.
      for (auto& [id, c] : live_) {
        if (!c->dead && c->stop.stop_requested()) closeConn(*c);
      }
      Clock::time_point now = Clock::now();
      // So do those whose body or replies stopped moving.
      const int stallWait = closeStalled(now);
      std::erase_if(live_, [](const auto& e) { return e.second->dead; });
      if (!accepting && live_.empty()) break;

      const bool listening = accepting && now >= acceptAt;
      fds.clear();
      polled.clear();
      fds.push_back(pollfd{inbox_->wakefd.Get(), POLLIN, 0});
      if (listening) fds.push_back(pollfd{ln, POLLIN, 0});
      const std::size_t base = fds.size();
      for (const auto& p : pending) fds.push_back(pollfd{p.fd.Get(), POLLIN, 0});
      const std::size_t connBase = fds.size();
      for (const auto& [id, c] : live_) {
        // A connection not read now is still watched for its end, which ends its waits.
        short events = POLLRDHUP;
        if (c->inFlight < options_.maxInFlightPerConnection && c->outBytes == 0) events |= POLLIN;
        if (c->outBytes > 0) events |= POLLOUT;
        fds.push_back(pollfd{c->fd.Get(), events, 0});
        polled.push_back(id);
      }
      int timeout = stallWait;
      if (!pending.empty()) {
        const int wait = msUntil(pending.front().deadline, now);
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      if (accepting && !listening) {
        timeout = timeout < 0 ? msUntil(acceptAt, now) : std::min(timeout, msUntil(acceptAt, now));
      }

      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        // Out of memory for the poll, say: a pause, unless a wake-up ends it.
        if (errno != EINTR) (void)detail::WaitReadable(-1, inbox_->wakefd.Get(), 10);
        continue;
      }
      if (fds[0].revents != 0) inbox_->Drain();
      takeAll();
      if (accepting && stop_.stop_requested()) {
        stopped = true;
        continue;
      }

      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (fds[base + i].revents != 0) serveStart(pending[i]);
      }
      sweep();
      now = Clock::now();
      for (auto& p : pending) {
        if (p.deadline > now) break;
        p.done = true;
        startFailed(limits_->startRead, false, "Failed to read connection request.", Error("timed out"));
      }
      sweep();

      for (std::size_t i = 0; i < polled.size(); ++i) {
        const short revents = fds[connBase + i].revents;
        if (revents == 0) continue;
        auto it = live_.find(polled[i]);
        if (it == live_.end() || it->second->dead) continue;
        try {
          serveConn(*it->second, revents);
        } catch (...) {
          failedOn(it->second.get(), std::current_exception());
        }
      }
      // Replies that requests served this turn set off (a post that fed a waiting poller) go out
      // before the loop sleeps.
      takeAll();

      if (!listening || (fds[1].revents & POLLIN) == 0) continue;
      for (int i = 0; i < kAcceptBatch; ++i) {
        commons::UniqueFd fd(::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.Valid()) {
          backoff.Reset();
          admit(std::move(fd), Clock::now());
          continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED) continue;  // the peer gave up first
        if (stop_.stop_requested()) break;  // seen at the top of the loop
        // Out of descriptors: a waiting connection gives its own up for the new one.
        if ((err == EMFILE || err == ENFILE) && evict("no descriptor for a new connection")) continue;
        const Error e = Error::FromErrno(err);
        if (auto dropped = limits_->accept.Admit()) {
          logger().Errorf("Server failed to accept socket connection.", NamedErrorString("errorString", e),
                       logging::Uint("suppressed", *dropped));
        }
        if (err == EINVAL) {
          logger().Errorf("Server listener is nil.");
          failed = true;
        } else if (err == EBADF || err == EOPNOTSUPP || err == ENOTSOCK || err == EFAULT) {
          logger().Errorf("Unrecoverable accept error.", NamedErrorString("errorString", e));
          failed = true;
        } else {
          acceptAt = Clock::now() + backoff.Next();
        }
        break;
      }
      if (failed) stopAccepting(false);
    } catch (...) {
      // Nothing the loop does may end it; a failure that repeats is not retried in a spin.
      failedOn(nullptr, std::current_exception());
      (void)detail::WaitReadable(-1, inbox_->wakefd.Get(), 10);
    }
  }
  stopAccepting(false);
  // Replies that come now find no connection; the slots they held go with the server.
  takeAll();
}

void DsServer::authenticateConnection(commons::UniqueFd fd, std::string_view frame, bool verbose) {
  ipcwire::StartConnRequest req;
  if (auto st = req.Unmarshal(frame); !st) {
    if (auto dropped = limits_->startUnmarshal.Admit()) {
      logger().Errorf("Failed to unmarshal connection request.", NamedErrorString("errorString", st.error()),
                   logging::Uint("suppressed", *dropped));
    }
    return;
  }

  if (verbose) logger().Debugf("Authenticate token");
  auto token = commons::BytesToUUID(req.Token);
  std::optional<std::string> clientId;
  if (token) clientId = workerManager_->IsAuthenticated(*token);
  if (!clientId) {
    // The token itself is a secret; its short hash is enough to match it to a worker.
    if (auto dropped = limits_->invalidToken.Admit()) {
      logger().Warnf("Invalid token provided.", String("token", token ? ShortTokenHash(*token) : std::string()),
                  logging::Uint("suppressed", *dropped));
    }
    if (auto st = sendStartReply(fd.Get(), 401); !st) {
      if (auto dropped = limits_->startWrite.Admit()) {
        logger().Warnf("Failed to write connection response.", NamedErrorString("errorString", st.error()),
                    logging::Uint("suppressed", *dropped));
      }
    }
    return;
  }
  std::string invokerZrn;
  if (auto worker = workerManager_->LookupWorker(*clientId)) invokerZrn = worker->FunctionZrn;
  logger().Debugf("Authenticated request token.", String("clientId", *clientId));

  std::unique_ptr<Conn> conn;
  std::string_view refusal;
  {
    std::lock_guard lk(connsMu_);
    auto held = connsPerClient_.find(*clientId);
    if (conns_.size() >= options_.maxConnections) {
      refusal = "too many connections";
    } else if (held != connsPerClient_.end() && held->second >= options_.maxConnectionsPerClient) {
      refusal = "too many connections of one worker";
    } else {
      conn = std::make_unique<Conn>(nextConnId_++, std::move(fd), *clientId, invokerZrn);
      conns_.emplace(conn->id, conn->stop);
      ++connsPerClient_[*clientId];
    }
  }
  if (!conn) {
    refuse(refusal);
    // The connection is refused either way; the reply is a courtesy.
    (void)sendStartReply(fd.Get(), 503);
    return;
  }
  if (auto st = sendStartReply(conn->fd.Get(), 200); !st) {
    if (auto dropped = limits_->startWrite.Admit()) {
      logger().Warnf("Failed to write connection response.", NamedErrorString("errorString", st.error()),
                  logging::Uint("suppressed", *dropped));
    }
    forget(*conn);
    return;
  }
  logger().Debugf("Authenticated connection.", String("clientId", conn->clientId), String("invokerZrn", conn->invokerZrn));
  const std::size_t id = conn->id;
  live_.emplace(id, std::move(conn));
}

}  // namespace fg::ipc
