#include "ipc/http_server_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "ipc/logger.h"
#include "ipcwire/client_context.h"
#include "routing/publish.h"

namespace fg::ipc {

using namespace httpserver;

static_assert(kSmallBody >= routing::kMaxPayloadBytes + ipcwire::kMaxClientContextSize,
              "the room kept for small bodies must take every message a component forwards");

namespace {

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

Status HttpServer::State::run() {
  epfd.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epfd.Valid()) return Fail(Error::WithCause("HTTP server: epoll_create1", Error::FromErrno(errno)));
  auto add = [&](int fd, uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    return ::epoll_ctl(epfd.Get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!add(inbox->wakefd.Get(), kWakeId) || !add(ln.load(), kListenerId)) {
    const int err = errno;
    epfd.Reset();
    return Fail(Error::WithCause("HTTP server: epoll_ctl", Error::FromErrno(err)));
  }

  std::vector<epoll_event> events(256);
  inbox->loop.store(std::this_thread::get_id());
  for (;;) {
    if (!stopping && (shutdown.load() || fatal)) {
      stopping = true;
      ::epoll_ctl(epfd.Get(), EPOLL_CTL_DEL, ln.load(), nullptr);
      std::vector<uint64_t> ids;
      for (auto& [id, c] : conns) ids.push_back(id);
      for (uint64_t id : ids) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        if (it->second->phase == Phase::Serving) {
          it->second->closed.request_stop();
        } else {
          closeConn(*it->second);
        }
      }
    }
    if (stopping && conns.empty()) break;

    const int n = ::epoll_wait(epfd.Get(), events.data(), static_cast<int>(events.size()),
                               ready.empty() && !inbox->PostedHere() ? nextTimeoutMs(SteadyClock::now()) : 0);
    if (n < 0 && errno != EINTR) {
      fatal = Error::WithCause("HTTP server: epoll_wait", Error::FromErrno(errno));
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    bool accepting = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(inbox->wakefd.Get(), &v, sizeof v);
      } else if (id == kListenerId) {
        accepting = true;
      } else {
        try {
          onEvent(id, events[i].events);
        } catch (const std::exception& e) {
          failedOn(id, e);
        }
      }
    }
    try {
      takeCompletions();
      advanceReady();
      if (accepting && !stopping) acceptSome();
    } catch (const std::exception& e) {
      if (auto dropped = failedLog.Admit())
        logger().Errorf("HTTP server failed on a connection.", String("errorString", e.what()),
                     Uint("suppressed", *dropped));
    }

    const auto now = SteadyClock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      const uint64_t id = timers.begin()->second;
      timers.erase(timers.begin());
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      c.timerAt.reset();
      if (!c.deadline) continue;
      if (*c.deadline > now) {
        // The deadline moved on since the entry was made: the entry follows it now.
        c.timerAt = c.deadline;
        timers.emplace(*c.timerAt, id);
        continue;
      }
      c.deadline.reset();
      try {
        onTimeout(c);
      } catch (const std::exception&) {
        if (auto again = conns.find(id); again != conns.end() && again->second->phase != Phase::Serving)
          closeConn(*again->second);
      }
    }
    // Room freed this turn goes to the requests waiting for it.
    admitWaiting();
    if (acceptPausedUntil && *acceptPausedUntil <= now) {
      acceptPausedUntil.reset();
      if (!stopping) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenerId;
        ::epoll_ctl(epfd.Get(), EPOLL_CTL_MOD, ln.load(), &ev);
      }
    }
    if (trimDue && now - lastTrim >= kTrimInterval) {
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
      lastTrim = now;
      trimDue = false;
    }
  }
  inbox->loop.store(std::thread::id());
  epfd.Reset();
  if (fatal) return Fail(*fatal);
  return Ok();
}

int HttpServer::State::nextTimeoutMs(SteadyClock::time_point now) const {
  std::optional<SteadyClock::time_point> next;
  auto consider = [&](SteadyClock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!timers.empty()) consider(timers.begin()->first);
  if (acceptPausedUntil) consider(*acceptPausedUntil);
  if (trimDue) consider(lastTrim + kTrimInterval);
  if (!next) return -1;
  const auto left = std::chrono::ceil<milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void HttpServer::State::acceptSome() {
  if (acceptPausedUntil) return;
  const int listener = ln.load();
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    commons::UniqueFd fd(
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors: a waiting connection gives its own up to the new one.
      if ((err == EMFILE || err == ENFILE) && evictOne()) continue;
      const Error e = SysError(fmt::format("accept tcp 127.0.0.1:{}", port.load()), err);
      if (!temporaryAcceptError(err)) {
        fatal = e;
        return;
      }
      const auto delay = backoff.Next();
      if (auto dropped = acceptLog.Admit()) {
        logger().Warnf("HTTP server failed to accept a connection; retrying.", NamedErrorString("errorString", e),
                    logging::Duration("retryIn", delay), Uint("suppressed", *dropped));
      }
      acceptPausedUntil = SteadyClock::now() + delay;
      epoll_event ev{};
      ev.data.u64 = kListenerId;
      ::epoll_ctl(epfd.Get(), EPOLL_CTL_MOD, listener, &ev);
      return;
    }
    backoff.Reset();
    const int on = 1, period = kKeepAliveSeconds;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);

    auto conn = std::make_unique<Conn>(nextId++, std::move(fd));
    conn->peer = fromSockaddr(peer);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(conn->fd.Get(), reinterpret_cast<sockaddr*>(&local), &localLen) == 0)
      conn->local = fromSockaddr(local);
    epoll_event ev{};
    ev.events = kReadWatch;
    ev.data.u64 = conn->id;
    if (::epoll_ctl(epfd.Get(), EPOLL_CTL_ADD, conn->fd.Get(), &ev) != 0) {
      refused.fetch_add(1);
      logRefused("the connection cannot be watched");
      continue;
    }
    conn->events = ev.events;
    Conn& c = *conn;
    conns.emplace(c.id, std::move(conn));
    open.fetch_add(1);
    setPool(c, Pool::Fresh);
    setDeadline(c, SteadyClock::now() + options.headerTimeout);
  }
}

void HttpServer::State::onEvent(uint64_t id, uint32_t events) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = *it->second;
  switch (c.phase) {
    case Phase::Waiting:
    case Phase::Body:
      // Its buffered requests come first; the ready list serves them this turn.
      if (c.deferred) return;
      if ((events & EPOLLOUT) && !c.outHead.empty()) {
        std::optional<Error> failure;
        const auto r = writeOut(c, failure);
        if (r == WriteResult::Failed) {
          closeConn(c);
          return;
        }
        if (r == WriteResult::Done) {
          c.outHead.clear();
          c.outPos = 0;
          setEvents(c, kReadWatch);
        }
      }
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readSome(c);
      return;
    case Phase::AwaitingRoom:
      // Its one-shot watch fired: the peer reset, failed or shut its sending side. Nothing more
      // is watched.
      c.events = 0;
      if (events & (EPOLLHUP | EPOLLERR)) {
        closeConn(c);  // nobody to answer
      } else {
        roomWaiterEnded(c);
      }
      return;
    case Phase::Serving:
      if (c.events == kReadWatch) {
        // The read watch kept from waiting fired: the peer closed, or sent bytes ahead of its
        // reply, which wait for the reply to go out. Either way a one-shot watch takes over, as
        // a closed peer (or unread bytes) would keep a level-triggered watch firing.
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          c.closed.request_stop();
          setEvents(c, EPOLLONESHOT, true);  // what remains to fire (a hang-up, a failure) fires once
        } else {
          setEvents(c, EPOLLRDHUP | EPOLLONESHOT, true);
        }
        return;
      }
      // The one-shot watch fired: the peer closed or the connection failed.
      c.events = 0;
      c.closed.request_stop();
      return;
    case Phase::Writing:
      flushReply(c);
      return;
    case Phase::Lingering:
      drain(c);
      return;
  }
}

// Only an allocation can fail on a connection; the connection goes, the server stays.
void HttpServer::State::failedOn(uint64_t id, const std::exception& e) {
  if (auto dropped = failedLog.Admit())
    logger().Errorf("HTTP server failed on a connection.", String("errorString", e.what()), Uint("suppressed", *dropped));
  if (auto it = conns.find(id); it != conns.end() && it->second->phase != Phase::Serving) closeConn(*it->second);
}

void HttpServer::State::onTimeout(Conn& c) {
  switch (c.phase) {
    case Phase::Waiting:
      timedOut.fetch_add(1);
      if (auto dropped = timeoutLog.Admit())
        logger().Debugf("HTTP connection closed: no complete request in time.", Uint("suppressed", *dropped));
      closeConn(c);
      return;
    case Phase::AwaitingRoom:
      // No room came in time: the answer it would have had at once.
      leaveRoomWait(c);
      refuseForBodyRoom(c, "too many request body bytes being read, after waiting for room");
      return;
    case Phase::Body:
      timedOut.fetch_add(1);
      // The body stalled or came too slowly: its room goes back now, not once the answer is out.
      // The caller may still be there to read why its request failed.
      releaseBody(c);
      dispatch(c, Error("timed out reading the request body"));
      return;
    case Phase::Writing:
      timedOut.fetch_add(1);
      finishWrite(c, Fail(Error("timed out writing the reply")));
      return;
    case Phase::Lingering:
      closeConn(c);
      return;
    case Phase::Serving:
      return;
  }
}

void HttpServer::State::closeConn(Conn& c) {
  const uint64_t id = c.id;
  if (c.onWritten) {
    auto told = std::move(c.onWritten);
    c.onWritten = nullptr;
    try {
      told(Fail(Error("connection closed before the reply was written")));
    } catch (const std::exception&) {
    }
  }
  if (c.large) trimDue = true;
  setDeadline(c, std::nullopt);
  if (c.timerAt) timers.erase({*c.timerAt, id});
  setPool(c, Pool::None);
  leaveRoomWait(c);
  releaseRoom(c);
  c.closed.request_stop();
  // Off the epoll set before the descriptor closes with the connection.
  ::epoll_ctl(epfd.Get(), EPOLL_CTL_DEL, c.fd.Get(), nullptr);
  conns.erase(id);
  open.fetch_sub(1);
}

bool HttpServer::State::evictOne() {
  for (auto* pool : {&closing, &fresh, &idle}) {
    if (pool->empty()) continue;
    auto it = conns.find(pool->front());
    if (it == conns.end()) {
      pool->pop_front();
      return true;
    }
    if (pool != &closing) {
      evicted.fetch_add(1);
      if (auto dropped = evictedLog.Admit())
        logger().Warnf("HTTP server closed a waiting connection to make room for a new one.",
                    Uint("suppressed", *dropped));
    }
    closeConn(*it->second);
    return true;
  }
  return false;
}

void HttpServer::State::setEvents(Conn& c, uint32_t events, bool force) {
  if (c.events == events && !force) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  ::epoll_ctl(epfd.Get(), EPOLL_CTL_MOD, c.fd.Get(), &ev);
  c.events = events;
}

// Watches a connection whose request is being served for the peer closing. The read watch it
// had while waiting does that too: a caller waits for its reply and sends nothing meanwhile, so
// it stays as it is and the request costs no change of the epoll set (nor one back after the
// reply). Only when it fires does a one-shot watch take over (onEvent).
void HttpServer::State::watchClose(Conn& c) {
  if (c.events != kReadWatch) setEvents(c, EPOLLRDHUP | EPOLLONESHOT, true);
}

void HttpServer::State::setDeadline(Conn& c, std::optional<SteadyClock::time_point> at,
                                    std::optional<milliseconds> progress, std::optional<SteadyClock::time_point> until) {
  c.deadline = at;
  c.progress = at ? progress : std::nullopt;
  c.until = at ? until : std::nullopt;
  // The entry among the timers only ever moves earlier. One that comes due before the deadline
  // is made anew for it then (run), so that the requests of a kept-alive connection, each of
  // which sets a later deadline or none, leave the timers alone.
  if (!at || (c.timerAt && *c.timerAt <= *at)) return;
  if (c.timerAt) timers.erase({*c.timerAt, c.id});
  c.timerAt = at;
  timers.emplace(*at, c.id);
}

void HttpServer::State::renewDeadline(Conn& c) {
  if (!c.progress) return;
  auto at = SteadyClock::now() + *c.progress;
  if (c.until && at > *c.until) at = *c.until;
  // Renewed at most every few milliseconds' worth: the timer set is not touched per chunk.
  if (c.deadline && at - *c.deadline < milliseconds(10)) return;
  setDeadline(c, at, c.progress, c.until);
}

SteadyClock::time_point HttpServer::State::bodyDue(const Conn& c, uint64_t length) const {
  const uint64_t perSecond = std::max<uint64_t>(options.bodyMinRate, 1);
  const auto atRate = milliseconds(static_cast<milliseconds::rep>(std::min<uint64_t>(
      length / perSecond * 1000 + length % perSecond * 1000 / perSecond, uint64_t{1} << 40)));
  return c.bodyStart + options.bodyStallTimeout + atRate;
}

void HttpServer::State::setPool(Conn& c, Pool pool) {
  if (c.pool == pool) return;
  auto listOf = [&](Pool p) -> std::list<uint64_t>* {
    switch (p) {
      case Pool::Fresh: return &fresh;
      case Pool::Idle: return &idle;
      case Pool::Closing: return &closing;
      case Pool::None: return nullptr;
    }
    return nullptr;
  };
  if (auto* from = listOf(c.pool)) from->erase(c.poolIt);
  c.pool = Pool::None;
  auto* to = listOf(pool);
  if (!to) return;
  // Room for one more waiting connection: the one that has waited longest gives way.
  while (waiting() >= options.maxWaiting && evictOne()) {
  }
  c.poolIt = to->insert(to->end(), c.id);
  c.pool = pool;
}

bool HttpServer::State::takeRoom(Room room) {
  if (room == Room::Authorized) {
    if (authorizedRooms >= options.maxRequests) return false;
    ++authorizedRooms;
    return true;
  }
  if (openRooms >= options.maxOpenRequests) return false;
  ++openRooms;
  return true;
}

void HttpServer::State::releaseRoom(Conn& c) {
  if (c.room == Room::Authorized) --authorizedRooms;
  if (c.room == Room::Open) --openRooms;
  c.room = Room::None;
  releaseBody(c);
}

bool HttpServer::State::holdBody(Conn& c, uint64_t n, const Conn* ahead) {
  if (n == 0) return true;
  // Large bodies and replies may use all but the eighth kept for small bodies.
  const uint64_t largePart = options.maxBodyBytes - options.maxBodyBytes / kSmallShare;
  auto wholeFor = [&](uint64_t size) { return size <= kSmallBody ? options.maxBodyBytes : largePart; };
  auto mine = callerBodyBytes.try_emplace(c.caller, 0).first;
  const uint64_t size = c.held + n;
  const bool small = size <= kSmallBody;
  // What the others hold, of small bodies and of large bodies and replies (c holds a body here).
  const uint64_t smallOthers = smallBodyBytes - (c.heldAs == Conn::Held::Small ? c.held : 0);
  const uint64_t largeOthers = bodyBytes - c.held - smallOthers;
  // A small body counts large bodies and replies at most in the part they may use: one larger
  // than the whole room, or replies gone past it, never take the eighth kept for small bodies.
  uint64_t others = small ? std::min(largeOthers, largePart) + smallOthers : largeOthers + smallOthers;
  uint64_t callersOthers = mine->second - c.held;
  if (ahead != nullptr && ahead != &c) {
    // The oldest waiting body's claim counts as held; one that waits for nothing else to be held
    // (by anyone, or by its caller) claims all of that room.
    constexpr uint64_t kAll = UINT64_MAX;
    const bool claimIsLarge = ahead->wants > kSmallBody;
    if (small && claimIsLarge) {
      // A large body's claim can only be met from the large part: it fills that part at most,
      // and the small bodies held count beside it, so the kept eighth stays theirs. Nor does a
      // small body wait for its own caller's large one.
      const uint64_t claimed =
          largeOthers >= largePart || ahead->wants >= largePart - largeOthers ? largePart : largeOthers + ahead->wants;
      others = std::max(others, claimed + smallOthers);
    } else {
      others = ahead->wants > wholeFor(ahead->wants) ? kAll : others + ahead->wants;
      if (ahead->caller == c.caller)
        callersOthers = ahead->wants > options.maxBodyBytesPerCaller ? kAll : callersOthers + ahead->wants;
    }
  }
  const uint64_t whole = wholeFor(size);
  const bool fits = (others == 0 || (size <= whole && others <= whole - size)) &&
                    (callersOthers == 0 || (size <= options.maxBodyBytesPerCaller &&
                                            callersOthers <= options.maxBodyBytesPerCaller - size));
  if (!fits) {
    if (mine->second == 0) callerBodyBytes.erase(mine);
    return false;
  }
  if (c.heldAs == Conn::Held::Small) smallBodyBytes -= c.held;
  c.heldAs = small ? Conn::Held::Small : Conn::Held::Large;
  if (small) smallBodyBytes += size;
  mine->second += n;
  bodyBytes += n;
  c.held = size;
  heldBodyBytes.store(bodyBytes);
  return true;
}

void HttpServer::State::releaseBody(Conn& c) {
  if (c.held == 0) return;
  if (!roomWaiting.empty()) roomFreed = true;
  if (auto mine = callerBodyBytes.find(c.caller); mine != callerBodyBytes.end() && (mine->second -= c.held) == 0)
    callerBodyBytes.erase(mine);
  bodyBytes -= c.held;
  if (c.heldAs == Conn::Held::Small) smallBodyBytes -= c.held;
  if (c.heldAs == Conn::Held::Reply) {
    replyBytes -= c.held;
    heldReplyBytes.store(replyBytes);
  }
  c.held = 0;
  c.heldAs = Conn::Held::Small;
  heldBodyBytes.store(bodyBytes);
}

void HttpServer::State::holdReply(Conn& c, uint64_t n) {
  // A refusal's few bytes are bounded by the time its write has; they hold no room.
  if (n == 0 || c.room == Room::None) return;
  releaseBody(c);
  callerBodyBytes[c.caller] += n;
  bodyBytes += n;
  replyBytes += n;
  c.held = n;
  c.heldAs = Conn::Held::Reply;
  heldBodyBytes.store(bodyBytes);
  heldReplyBytes.store(replyBytes);
}

const Conn* HttpServer::State::oldestWaiting() const {
  if (roomWaiting.empty()) return nullptr;
  auto it = conns.find(roomWaiting.front());
  return it == conns.end() ? nullptr : it->second.get();
}

bool HttpServer::State::mayAwaitRoom(const Conn& c) const {
  if (c.room != Room::Authorized || options.bodyRoomWait <= milliseconds(0) ||
      roomWaiting.size() >= options.maxBodyWaiters)
    return false;
  const auto mine = callerWaiting.find(c.caller);
  return mine == callerWaiting.end() || mine->second < options.maxBodyWaitersPerCaller;
}

// The request keeps its place among those served (its room) and leaves the waiting pool, like
// any admitted request: the waiting list and its own deadline bound it, not eviction. Nothing
// more is read from it meanwhile, so what it holds is its header and at most a read's worth of
// its body; only its peer's end or hang-up is watched, once, so bytes waiting in its socket do
// not keep waking the loop.
void HttpServer::State::awaitRoom(Conn& c) {
  c.phase = Phase::AwaitingRoom;
  setPool(c, Pool::None);
  c.waitIt = roomWaiting.insert(roomWaiting.end(), c.id);
  c.awaiting = true;
  ++callerWaiting[c.caller];
  waitingForRoom.store(roomWaiting.size());
  setEvents(c, EPOLLRDHUP | EPOLLONESHOT, true);
  setDeadline(c, SteadyClock::now() + options.bodyRoomWait);
}

// Everything the peer sent before its end is in the socket by now, so what is there tells
// whether the body can still be whole. One that can keeps its place (a client may send its whole
// request, then shut its sending side and read the answer); the others hold a place no room can
// ever serve, and go as a reset one does.
void HttpServer::State::roomWaiterEnded(Conn& c) {
  int unread = 0;
  if (::ioctl(c.fd.Get(), FIONREAD, &unread) != 0) unread = 0;
  const uint64_t buffered = c.in.size() - c.inPos + static_cast<uint64_t>(std::max(unread, 0));
  if (buffered < c.wants) closeConn(c);
}

void HttpServer::State::leaveRoomWait(Conn& c) {
  if (!c.awaiting) return;
  c.awaiting = false;
  roomWaiting.erase(c.waitIt);
  if (auto mine = callerWaiting.find(c.caller); mine != callerWaiting.end() && --mine->second == 0)
    callerWaiting.erase(mine);
  waitingForRoom.store(roomWaiting.size());
  c.wants = 0;
  // The oldest may have gone, and with it the claim the others were judged by.
  roomFreed = true;
}

void HttpServer::State::refuseForBodyRoom(Conn& c, std::string_view reason) {
  releaseRoom(c);
  c.request = HttpRequest{};
  c.admission = HttpAdmission{};
  refused.fetch_add(1);
  logRefused(reason);
  refuse(c, statusReply(503));
}

void HttpServer::State::logRefused(std::string_view reason) {
  if (auto dropped = refusedLog.Admit())
    logger().Warnf("HTTP server refused a request.", String("reason", reason), Uint("suppressed", *dropped));
}

Error HttpServer::State::ioError(const Conn& c, std::string_view op, int err) const {
  return SysError(fmt::format("{} tcp {}:{}->{}:{}", op, c.local.address, c.local.port, c.peer.address, c.peer.port),
                  err);
}


}  // namespace fg::ipc
