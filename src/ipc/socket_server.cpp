#include "ipc/socket_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/fd.h"
#include "ipc/logger.h"
#include "ipcwire/stream.h"
#include "commons/task_group.h"
#include "ipc/service_tasks.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "logging/task_report.h"
#include "commons/uuid.h"

namespace fg::ipc {

namespace {

using ipcwire::IpcMsg;
using ipcwire::RequestHeader;
using logging::NamedErrorString;
using logging::RepeatLimiter;
using logging::String;

// A request body is read in steps that at most double what has arrived, so a header that
// announces a large body costs memory only as the bytes come.
constexpr size_t kFirstBodyChunk = 64 * 1024;

// A request body, or its refusal: the server's budget had no room for its bytes, which were
// then read and dropped so the connection can go on.
struct Body {
  std::string bytes;
  bool refused = false;
};

// Each step is taken from the budget through reserve before it is allocated; on success the
// caller holds the whole body's reservation, on failure nothing stays reserved.
Result<Body> readBody(int fd, uint64_t size, const std::function<bool(size_t)>& reserve,
                      const std::function<void(size_t)>& release) {
  Body body;
  size_t got = 0;
  const size_t total = static_cast<size_t>(size);
  std::array<char, 16 * 1024> scratch;
  auto failed = [&](const Error& e) -> Result<Body> {
    // A close after the first body byte cuts the frame: only a close before any byte of the
    // body reads as a plain close.
    if (got > 0) return Fail(commons::MidMessage(Fail(e)).error());
    return Fail(e);
  };
  while (got < total) {
    if (body.refused) {
      const size_t step = std::min(total - got, scratch.size());
      if (Status st = commons::ReadFull(fd, std::span<char>(scratch.data(), step)); !st) return failed(st.error());
      got += step;
      continue;
    }
    const size_t step = std::min(total - got, std::max(kFirstBodyChunk, got));
    if (!reserve(step)) {
      release(got);
      std::string().swap(body.bytes);
      body.refused = true;
      continue;
    }
    body.bytes.resize(got + step);
    if (Status st = commons::ReadFull(fd, std::span<char>(body.bytes.data() + got, step)); !st) {
      release(got + step);
      return failed(st.error());
    }
    got += step;
  }
  return body;
}

// The operations that can wait for long, for as long as a long poll or a result wait lasts (the
// connection's close signal ends the wait): each keeps a thread to itself while its connection is
// read on by another. The others return at once and are answered by the connection's reader.
bool mayWait(ipcwire::RequestMethodType m) {
  return m == ipcwire::RequestMethodType::GetWorkItem || m == ipcwire::RequestMethodType::GetWorkResult;
}

// A cap of 0 would refuse everything.
SocketServerOptions withDefaults(SocketServerOptions o) {
  o.maxPendingConnections = std::max<std::size_t>(1, o.maxPendingConnections);
  o.maxConnections = std::max<std::size_t>(1, o.maxConnections);
  o.maxConnectionsPerClient = std::max<std::size_t>(1, o.maxConnectionsPerClient);
  o.maxInFlightPerConnection = std::max<std::size_t>(1, o.maxInFlightPerConnection);
  o.maxRequests = std::max<std::size_t>(1, o.maxRequests);
  o.maxRequestsPerClient = std::max<std::size_t>(1, o.maxRequestsPerClient);
  o.maxRequestBytes = std::max<uint64_t>(1, o.maxRequestBytes);
  return o;
}

}  // namespace

Result<std::string> DsFuncHandler::ServeIPC(const IpcMsg& msg, const std::string& clientId, const RequestHeader& header,
                                            std::stop_token closeSignal) {
  IpcReply reply = ipcHandler_->HandleIpcMsg(clientId, header.RequestMethod, msg, std::move(closeSignal));
  return ipcwire::MarshalResponseFrame(reply.Status, header.RequestId, reply.Msg);
}

struct DsServer::Conn {
  Conn(std::size_t id_, commons::UniqueFd fd_, std::string clientId_, std::string invokerZrn_)
      : id(id_), fd(std::move(fd_)), clientId(std::move(clientId_)), invokerZrn(std::move(invokerZrn_)) {}

  // The once-guard: the first call ends the connection (its stop signal is also the close
  // notice every operation of the connection watches) and answers true.
  bool end() { return stop.request_stop(); }
  // Ends reading and writing on the connection; the descriptor itself is closed when the last
  // task lets go of the connection, so no task ever uses a number reused by another.
  void shut() { ::shutdown(fd.Get(), SHUT_RDWR); }

  const std::size_t id;
  const commons::UniqueFd fd;
  const std::string clientId;
  const std::string invokerZrn;
  std::stop_source stop;
  // Held while a reply frame is written, so frames never interleave; mu may be taken under it,
  // never the other way round.
  std::mutex writeMu;

  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t inFlight = 0;
};

// Owned by the accept task alone.
struct DsServer::Pending {
  commons::UniqueFd fd;  // invalid once handed on
  uid_t uid = 0;
  std::chrono::steady_clock::time_point deadline;
  bool verbose = false;  // its start's DEBUG lines are written (rate-limited per connection)
  bool done = false;     // to be taken off the list
  std::size_t got = 0;
  std::array<char, ipcwire::kStartRequestSize> frame{};
};

// One limiter per line a caller can repeat at will.
struct DsServer::LogLimits {
  explicit LogLimits(const SocketServerOptions& o)
      : startDebug(o.logBurst, o.logWindow),
        startClosed(o.logBurst, o.logWindow),
        startRead(o.logBurst, o.logWindow),
        startUnmarshal(o.logBurst, o.logWindow),
        invalidToken(o.logBurst, o.logWindow),
        startWrite(o.logBurst, o.logWindow),
        refused(o.logBurst, o.logWindow),
        accept(o.logBurst, o.logWindow),
        closed(o.logBurst, o.logWindow),
        readHeader(o.logBurst, o.logWindow),
        unmarshalHeader(o.logBurst, o.logWindow),
        readMessage(o.logBurst, o.logWindow),
        unmarshalMessage(o.logBurst, o.logWindow),
        serve(o.logBurst, o.logWindow),
        writeResponse(o.logBurst, o.logWindow),
        refusedRequest(o.logBurst, o.logWindow) {}

  RepeatLimiter startDebug;
  RepeatLimiter startClosed;
  RepeatLimiter startRead;  // with the statistics line
  RepeatLimiter startUnmarshal;
  RepeatLimiter invalidToken;
  RepeatLimiter startWrite;
  RepeatLimiter refused;
  RepeatLimiter accept;
  RepeatLimiter closed;
  RepeatLimiter readHeader;
  RepeatLimiter unmarshalHeader;
  RepeatLimiter readMessage;
  RepeatLimiter unmarshalMessage;
  RepeatLimiter serve;
  RepeatLimiter writeResponse;
  RepeatLimiter refusedRequest;
};

DsServer::DsServer(std::string socketFile, std::shared_ptr<DsFuncHandler> functionHandler,
                   std::shared_ptr<WorkerTokenTable> workerManager, SocketServerOptions options)
    : socketFile_(std::move(socketFile)),
      functionHandler_(std::move(functionHandler)),
      workerManager_(std::move(workerManager)),
      options_(withDefaults(options)),
      limits_(std::make_unique<LogLimits>(options_)),
      wakefd_(detail::MakeWakeFd()),
      watcher_(std::make_unique<detail::CloseWatcher>()),
      acceptTask_(std::make_unique<commons::TaskGroup>(commons::TaskGroup::Options{
          .name = "the IPC socket's accept task", .report = logging::TaskReport(logger())})),
      tasks_(std::make_unique<commons::TaskGroup>(detail::ServerTaskOptions("an IPC connection"))) {}

DsServer::~DsServer() {
  // A destructor has no caller to report to.
  (void)Stop();
  acceptTask_->Wait();
  CloseConnections();
  tasks_->Wait();
}

Status DsServer::Serve() {
  commons::UniqueFd ln(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto listenErr = [&](int err) {
    return Fail(Error::Wrap("ds server failed to start listening to socket", PathError("listen unix", socketFile_, err)));
  };
  if (!ln.Valid()) return listenErr(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketFile_.size() >= sizeof addr.sun_path) return listenErr(EINVAL);
  std::memcpy(addr.sun_path, socketFile_.data(), socketFile_.size());
  if (::bind(ln.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ln.Get(), SOMAXCONN) != 0) {
    return listenErr(errno);
  }
  ln_.store(ln.Release());
  if (::chmod(socketFile_.c_str(), 0766) != 0) {
    const int err = errno;
    // The failure that made the server unusable is the one reported.
    (void)Stop();
    return Fail(Error::Wrap("Failed to set permissions on the socket file", PathError("chmod", socketFile_, err)));
  }
  {
    std::lock_guard lk(acceptMu_);
    accepting_ = true;
  }
  auto task = acceptTask_->Start({}, [this](std::stop_token st) { acceptLoop(st); });
  if (!task) {
    {
      std::lock_guard lk(acceptMu_);
      accepting_ = false;
    }
    // The failure that ended the server is the one reported.
    (void)Stop();
    return Fail(Error::Wrap("ds server failed to start listening to socket", task.error()));
  }
  return Ok();
}

Status DsServer::closeListener() {
  const int ln = ln_.exchange(-1);
  if (ln < 0) return Ok();
  ::unlink(socketFile_.c_str());
  return commons::UniqueFd(ln).Close();
}

Status DsServer::Stop() {
  if (!stop_.request_stop()) return Ok();
  detail::Wake(wakefd_.Get());
  // The accept task may be inside accept on the listener: close it only once the task is out.
  {
    std::unique_lock lk(acceptMu_);
    acceptCv_.wait(lk, [&] { return !accepting_; });
  }
  return closeListener();
}

void DsServer::refuse(std::string_view reason) {
  const uint64_t n = refused_.fetch_add(1) + 1;
  if (auto dropped = limits_->refused.Admit()) {
    logger().Warnf("Refused socket connection.", String("reason", reason), logging::Uint("refused", n),
                logging::Uint("suppressed", *dropped));
  }
}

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

  for (;;) {
    if (stop_.stop_requested()) {
      stopped = true;
      break;
    }
    Clock::time_point now = Clock::now();
    const bool listening = now >= acceptAt;
    fds.clear();
    fds.push_back(pollfd{wakefd_.Get(), POLLIN, 0});
    if (listening) fds.push_back(pollfd{ln, POLLIN, 0});
    const std::size_t base = fds.size();
    for (const auto& p : pending) fds.push_back(pollfd{p.fd.Get(), POLLIN, 0});
    int timeout = -1;
    if (!pending.empty()) timeout = msUntil(pending.front().deadline, now);
    if (!listening) timeout = timeout < 0 ? msUntil(acceptAt, now) : std::min(timeout, msUntil(acceptAt, now));

    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      // Out of memory for the poll, say: a pause, unless it is the stop that wakes it.
      if (errno != EINTR) (void)detail::WaitReadable(-1, wakefd_.Get(), 10);
      continue;
    }
    if (fds[0].revents != 0) {
      stopped = true;
      break;
    }

    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (fds[base + i].revents != 0) serveStart(pending[i]);
    }
    sweep();
    now = Clock::now();
    for (auto& p : pending) {
      if (p.deadline > now) break;
      p.done = true;
      startFailed(limits_->startRead, false, "Failed to read connection request.", Error("i/o timeout"));
    }
    sweep();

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
    if (failed) break;
  }
  if (stopped) logger().Infof("IPC server stopped.");
  for (auto& p : pending) p.done = true;
  sweep();
  stop_.request_stop();
  // Closed before the task reports its end, so a Stop waiting for that finds the file gone.
  (void)closeListener();
  std::lock_guard lk(acceptMu_);
  accepting_ = false;
  acceptCv_.notify_all();
}

void DsServer::CloseConnections() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(connsMu_);
    for (auto& [id, weak] : conns_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) {
    c->end();
    c->shut();
  }
}

std::size_t DsServer::OpenConnections() const {
  std::lock_guard lk(connsMu_);
  return conns_.size() + pendingCount_.load();
}

void DsServer::forget(const Conn& conn) {
  std::lock_guard lk(connsMu_);
  if (conns_.erase(conn.id) == 0) return;
  auto it = connsPerClient_.find(conn.clientId);
  if (it != connsPerClient_.end() && --it->second == 0) connsPerClient_.erase(it);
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

  // From here on the connection is read and written by its own threads, blocking.
  (void)commons::SetBlocking(fd.Get(), true);
  std::shared_ptr<Conn> conn;
  std::string_view refusal;
  {
    std::lock_guard lk(connsMu_);
    auto held = connsPerClient_.find(*clientId);
    if (conns_.size() >= options_.maxConnections) {
      refusal = "too many connections";
    } else if (held != connsPerClient_.end() && held->second >= options_.maxConnectionsPerClient) {
      refusal = "too many connections of one worker";
    } else {
      conn = std::make_shared<Conn>(nextConnId_++, std::move(fd), *clientId, invokerZrn);
      conns_.emplace(conn->id, conn);
      ++connsPerClient_[*clientId];
    }
  }
  if (!conn) {
    refuse(refusal);
    // The connection is refused either way; the reply is a courtesy.
    (void)sendStartReply(fd.Get(), 503);
    return;
  }
  if (auto st = tasks_->Start({}, [this, conn](std::stop_token) { serveAccepted(conn); }); !st) {
    forget(*conn);
    refuse("no thread for the connection");
    // The connection is refused either way; the reply is a courtesy.
    (void)sendStartReply(conn->fd.Get(), 503);
  }
}

void DsServer::serveAccepted(const std::shared_ptr<Conn>& conn) {
  // Nothing else writes to the connection before its reader starts reading requests.
  auto reply = ipcwire::StartConnResponse{200}.Marshal();
  if (auto st = reply ? commons::WriteAll(conn->fd.Get(), *reply) : Status(Fail(reply.error())); !st) {
    if (auto dropped = limits_->startWrite.Admit()) {
      logger().Warnf("Failed to write connection response.", NamedErrorString("errorString", st.error()),
                  logging::Uint("suppressed", *dropped));
    }
    conn->end();
    conn->shut();
    forget(*conn);
    return;
  }
  logger().Debugf("Authenticated connection.", String("clientId", conn->clientId), String("invokerZrn", conn->invokerZrn));
  readRequests(conn);
}

void DsServer::readRequests(const std::shared_ptr<Conn>& conn) {
  // The task that ends the reading is the one that lets go of the connection.
  if (!readAndHandle(conn)) forget(*conn);
}

bool DsServer::readAndHandle(const std::shared_ptr<Conn>& conn) {
  auto endAndClose = [&] {
    conn->end();
    conn->shut();
    return false;
  };
  auto logLimited = [&](RepeatLimiter& lim, logging::LogLevel level, std::string_view text, const Error& e) {
    if (auto dropped = lim.Admit()) {
      const logging::Field fields[] = {NamedErrorString("errorString", e), String("clientId", conn->clientId),
                                       String("invokerZrn", conn->invokerZrn), logging::Uint("suppressed", *dropped)};
      logger().LogFields(level, text, fields);
    }
  };
  auto readFailed = [&](const Error& e, RepeatLimiter& lim, std::string_view what) {
    if (e.Is(ipcwire::kErrEOF)) {
      // A worker the daemon is stopping (or has dropped already) closes its connection as it
      // should; only the close of a worker that is meant to run is a warning.
      const auto worker = workerManager_->LookupWorker(conn->clientId);
      const bool stopped = Stopped() || !worker || worker->Releasing;
      logLimited(limits_->closed, stopped ? logging::LogLevel::Info : logging::LogLevel::Warn,
                 "Connection was closed by client.", e);
    } else {
      logLimited(lim, logging::LogLevel::Warn, what, e);
    }
    return endAndClose();
  };
  const std::stop_token ended = conn->stop.get_token();
  for (;;) {
    {
      // At the cap, wait for an answer before reading on; meanwhile the peer's close is
      // noticed by the watcher, since nothing reads the connection.
      std::unique_lock lk(conn->mu);
      if (conn->inFlight >= options_.maxInFlightPerConnection) {
        const uint64_t watch = watcher_->Watch(conn->fd.Get(), conn->stop);
        conn->cv.wait(lk, ended, [&] { return conn->inFlight < options_.maxInFlightPerConnection; });
        lk.unlock();
        watcher_->Unwatch(watch);
      }
    }
    if (ended.stop_requested()) {
      conn->shut();
      return false;
    }

    char head[ipcwire::kHeaderSize];
    if (auto st = commons::ReadFull(conn->fd.Get(), head); !st) {
      return readFailed(st.error(), limits_->readHeader, "Failed to read request header.");
    }
    RequestHeader header;
    if (auto st = header.Unmarshal(std::string_view(head, sizeof head)); !st) {
      logLimited(limits_->unmarshalHeader, logging::LogLevel::Error, "Failed to unmarshal request header.", st.error());
      return endAndClose();
    }
    auto body = readBody(
        conn->fd.Get(), header.MessageSize, [this](size_t n) { return reserveBytes(n); },
        [this](size_t n) { releaseBytes(n); });
    if (!body) return readFailed(body.error(), limits_->readMessage, "Failed to read request message.");
    // The request fails, not its connection: the other requests on it go on.
    auto refuseRequest = [&](std::string_view text, const Error& why, const std::string& invocationId) {
      if (auto dropped = limits_->refusedRequest.Admit()) {
        logger().Warnf("Refused IPC request.", String("reason", text), NamedErrorString("errorString", why),
                    String("clientId", conn->clientId), String("invokerZrn", conn->invokerZrn),
                    logging::Uint("suppressed", *dropped));
      }
      IpcMsg refusal;
      refusal.InvocationId = invocationId;
      refusal.Payload = std::string(text);
      if (auto frame = ipcwire::MarshalResponseFrame(503, header.RequestId, refusal)) {
        std::lock_guard wl(conn->writeMu);
        writeReply(*conn, *frame);
      }
    };
    if (body->refused) {
      refuseRequest(kRequestBytesFull, Error(fmt::format("request body of {} bytes", header.MessageSize)), "");
      continue;
    }
    // The body's reservation covers its decoded message until the request has been served.
    const uint64_t held = body->bytes.size();
    IpcMsg msg;
    if (auto st = msg.Unmarshal(body->bytes); !st) {
      releaseBytes(held);
      logLimited(limits_->unmarshalMessage, logging::LogLevel::Error, "Failed to unmarshal request message.",
                 st.error());
      return endAndClose();
    }
    std::string().swap(body->bytes);
    // The caller is who its token says, whatever it wrote.
    msg.InvokerZrn = conn->invokerZrn;
    if (ended.stop_requested()) {
      releaseBytes(held);
      conn->shut();
      return false;
    }
    const std::string invocationId = msg.InvocationId;
    std::optional<Refusal> refusal = takeRequest(conn->clientId);
    if (!refusal && !mayWait(header.RequestMethod)) {
      serveRequest(*conn, header, std::move(msg), held, false);
      continue;
    }
    if (!refusal) {
      {
        std::lock_guard lk(conn->mu);
        ++conn->inFlight;
      }
      // The reading passes to a new task and this thread stays with the request: its reply
      // leaves from here without waiting for another thread to be woken.
      Status started = tasks_->Start("an IPC request", [this, conn](std::stop_token) { readRequests(conn); });
      if (started) {
        serveRequest(*conn, header, std::move(msg), held, true);
        return true;
      }
      endRequest(conn->clientId);
      {
        std::lock_guard lk(conn->mu);
        --conn->inFlight;
      }
      refusal = Refusal{kNoRequestThread, started.error()};
    }
    releaseBytes(held);
    refuseRequest(refusal->payload, refusal->why, invocationId);
  }
}

// One worker's requests must not take all the server's: its other connections and the other
// workers' stay served.
std::optional<DsServer::Refusal> DsServer::takeRequest(const std::string& clientId) {
  std::lock_guard lk(connsMu_);
  std::size_t& n = requestsPerClient_[clientId];
  if (n >= options_.maxRequestsPerClient) {
    return Refusal{kClientRequestsFull,
                   Error(fmt::format("{} requests of the caller in progress", options_.maxRequestsPerClient))};
  }
  if (requestsInProgress_ >= options_.maxRequests) {
    if (n == 0) requestsPerClient_.erase(clientId);
    return Refusal{kRequestsFull,
                   Error(fmt::format("task limit of {} reached", options_.maxRequests)).Tagged(commons::kErrTaskLimit)};
  }
  ++n;
  ++requestsInProgress_;
  return std::nullopt;
}

void DsServer::endRequest(const std::string& clientId) {
  std::lock_guard lk(connsMu_);
  --requestsInProgress_;
  auto it = requestsPerClient_.find(clientId);
  if (it != requestsPerClient_.end() && --it->second == 0) requestsPerClient_.erase(it);
}

bool DsServer::reserveBytes(uint64_t n) {
  uint64_t cur = requestBytes_.load();
  do {
    if (cur + n > options_.maxRequestBytes) return false;
  } while (!requestBytes_.compare_exchange_weak(cur, cur + n));
  return true;
}

void DsServer::releaseBytes(uint64_t n) { requestBytes_.fetch_sub(n); }

void DsServer::serveRequest(Conn& conn, const RequestHeader& header, IpcMsg msg, uint64_t held, bool onTask) {
  auto frame = functionHandler_->ServeIPC(msg, conn.clientId, header, conn.stop.get_token());
  // The message is gone with the operation; the reply frame is the caller's to take.
  msg = IpcMsg{};
  releaseBytes(held);
  if (!frame) {
    if (auto dropped = limits_->serve.Admit()) {
      logger().Errorf("Failed to serve IPC request.", NamedErrorString("errorString", frame.error()),
                   String("clientId", conn.clientId), String("invokerZrn", conn.invokerZrn),
                   logging::Uint("suppressed", *dropped));
    }
    conn.end();
    conn.shut();
  }
  std::lock_guard wl(conn.writeMu);
  // The request counts as served once its reply is next on the connection: a caller that reads
  // the reply finds its slot free already, and a peer that stops reading holds at most the one
  // writer of each connection beyond the caps, blocked until the connection ends.
  endRequest(conn.clientId);
  if (onTask) {
    std::lock_guard lk(conn.mu);
    --conn.inFlight;
    conn.cv.notify_all();
  }
  if (frame) writeReply(conn, *frame);
}

void DsServer::writeReply(Conn& conn, std::string_view frame) {
  if (conn.stop.stop_requested()) return;
  if (auto st = commons::WriteAll(conn.fd.Get(), frame); !st) {
    if (auto dropped = limits_->writeResponse.Admit()) {
      logger().Errorf("Failed to write IPC response.", NamedErrorString("errorString", st.error()),
                   String("clientId", conn.clientId), String("invokerZrn", conn.invokerZrn),
                   logging::Uint("suppressed", *dropped));
    }
  }
}

}  // namespace fg::ipc
