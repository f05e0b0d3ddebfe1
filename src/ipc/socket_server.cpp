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
#include <exception>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/after_answer.h"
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
// The most read from one connection per turn of the loop, so a fast sender cannot hold it.
constexpr size_t kReadBudget = 256 * 1024;
// A request that returns at once but carries a body this large is copied on a task: the copy
// into the queue would hold the loop for every other connection.
constexpr uint64_t kLargeBody = 1024 * 1024;
// Tasks copying large requests at once; each holds a body of the byte budget already.
constexpr std::size_t kLargeRequestTasks = 2;

Error eofError() { return Error("EOF").Tagged(commons::kErrEOF); }
Error unexpectedEOFError() { return Error("unexpected EOF").Tagged(commons::kErrUnexpectedEOF); }

// The operations that can wait for long, for as long as a long poll or a result wait lasts (the
// connection's close signal ends the wait): they go through the handler's asynchronous call. The
// others return at once and are answered on the loop.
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
  o.maxReplyBytesPerConnection = std::max<uint64_t>(1, o.maxReplyBytesPerConnection);
  return o;
}

}  // namespace

Result<std::string> DsFuncHandler::ServeIPC(const IpcMsg& msg, const std::string& clientId, const RequestHeader& header,
                                            std::stop_token closeSignal) {
  IpcReply reply = ipcHandler_->HandleIpcMsg(clientId, header.RequestMethod, msg, std::move(closeSignal));
  return ipcwire::MarshalResponseFrame(reply.Status, header.RequestId, reply.Msg);
}

void DsFuncHandler::ServeIPCAsync(const IpcMsg& msg, const std::string& clientId, const RequestHeader& header,
                                  std::stop_token closeSignal, std::function<void(Result<std::string>)> done) {
  ipcHandler_->HandleIpcMsgAsync(clientId, header.RequestMethod, msg, std::move(closeSignal),
                                 [id = header.RequestId, done = std::move(done)](IpcReply reply) {
                                   done(ipcwire::MarshalResponseFrame(reply.Status, id, reply.Msg));
                                 });
}

struct DsServer::Conn {
  Conn(std::size_t id_, commons::UniqueFd fd_, std::string clientId_, std::string invokerZrn_)
      : id(id_), fd(std::move(fd_)), clientId(std::move(clientId_)), invokerZrn(std::move(invokerZrn_)) {}

  const std::size_t id;
  const commons::UniqueFd fd;  // non-blocking
  const std::string clientId;
  const std::string invokerZrn;
  // The close notice every operation of the connection watches; also how another thread ends
  // the connection (CloseConnections).
  std::stop_source stop;
  bool dead = false;  // ended; dropped at the end of the turn

  // The request being read: its header, then its body in reserved steps (or dropped, when the
  // byte budget had no room for it).
  std::array<char, ipcwire::kHeaderSize> head{};
  std::size_t headGot = 0;
  bool inBody = false;
  RequestHeader header;
  std::string body;  // its size is the bytes reserved so far
  uint64_t bodyGot = 0;
  bool bodyRefused = false;

  // Requests taken and not yet answered.
  std::size_t inFlight = 0;
  // Whole reply frames waiting to be written; the first one from outPos.
  std::deque<std::string> out;
  std::size_t outPos = 0;
  uint64_t outBytes = 0;
};

namespace {

// A reply on its way to the loop from another thread.
struct Completion {
  std::size_t connId = 0;
  std::string clientId;
  Result<std::string> frame;  // the reply frame, or why there is none (the connection then ends)
};

}  // namespace

// Where replies reach the loop from: the threads that end waiting requests and the tasks that
// copy large ones. It may outlive the server; what is posted then is dropped with it.
struct DsServer::Inbox {
  Inbox() : wakefd(detail::MakeWakeFd()) {}

  void Post(Completion c) {
    std::lock_guard lk(mu);
    const bool first = done.empty();
    done.push_back(std::move(c));
    if (first) detail::Wake(wakefd.Get());
  }
  std::vector<Completion> Take() {
    std::lock_guard lk(mu);
    return std::exchange(done, {});
  }
  // Empties the wake descriptor; the loop takes the replies after.
  void Drain() {
    uint64_t n = 0;
    [[maybe_unused]] ssize_t r = ::read(wakefd.Get(), &n, sizeof n);
  }

  const commons::UniqueFd wakefd;
  std::mutex mu;
  std::vector<Completion> done;
};

namespace {

// The reply of one request served elsewhere, posted once. A reply dropped without being posted
// (a handler that lost it) still frees the request's slots, and ends its connection.
class ReplyOnce {
 public:
  ReplyOnce(std::shared_ptr<DsServer::Inbox> inbox, std::size_t connId, std::string clientId)
      : inbox_(std::move(inbox)), connId_(connId), clientId_(std::move(clientId)) {}
  ~ReplyOnce() { Post(Fail("the operation ended without a reply")); }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  // For a reply that will not come this way after all.
  void Cancel() { posted_.store(true); }
  void Post(Result<std::string> frame) {
    if (posted_.exchange(true)) return;
    inbox_->Post(Completion{connId_, clientId_, std::move(frame)});
  }

 private:
  const std::shared_ptr<DsServer::Inbox> inbox_;
  const std::size_t connId_;
  const std::string clientId_;
  std::atomic<bool> posted_{false};
};

// What an exception that reached the loop says.
Error caught(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return Error(fmt::format("exception: {}", x.what()));
  } catch (...) {
    return Error("exception of unknown type");
  }
}

}  // namespace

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
        refusedRequest(o.logBurst, o.logWindow),
        loopFailed(o.logBurst, o.logWindow) {}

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
  RepeatLimiter loopFailed;
};

DsServer::DsServer(std::string socketFile, std::shared_ptr<DsFuncHandler> functionHandler,
                   std::shared_ptr<WorkerTokenTable> workerManager, SocketServerOptions options)
    : socketFile_(std::move(socketFile)),
      functionHandler_(std::move(functionHandler)),
      workerManager_(std::move(workerManager)),
      options_(withDefaults(options)),
      limits_(std::make_unique<LogLimits>(options_)),
      inbox_(std::make_shared<Inbox>()),
      acceptTask_(std::make_unique<commons::TaskGroup>(commons::TaskGroup::Options{
          .name = "the IPC socket's loop", .report = logging::TaskReport(logger())})),
      tasks_(std::make_unique<commons::TaskGroup>(
          detail::ServerTaskOptions("a large IPC request", kLargeRequestTasks))) {}

DsServer::~DsServer() {
  // A destructor has no caller to report to.
  (void)Stop();
  // The loop ends once the last connection has.
  CloseConnections();
  acceptTask_->Wait();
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
  detail::Wake(inbox_->wakefd.Get());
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
      std::erase_if(live_, [](const auto& e) { return e.second->dead; });
      if (!accepting && live_.empty()) break;

      Clock::time_point now = Clock::now();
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
      int timeout = -1;
      if (!pending.empty()) timeout = msUntil(pending.front().deadline, now);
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

void DsServer::CloseConnections() {
  std::vector<std::stop_source> open;
  {
    std::lock_guard lk(connsMu_);
    for (auto& [id, stop] : conns_) open.push_back(stop);
  }
  // The waits end at once; the loop closes the descriptors.
  for (auto& s : open) s.request_stop();
  detail::Wake(inbox_->wakefd.Get());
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

namespace {

void logConn(const DsServer::Conn& conn, RepeatLimiter& lim, logging::LogLevel level, std::string_view text,
             const Error& e) {
  if (auto dropped = lim.Admit()) {
    const logging::Field fields[] = {NamedErrorString("errorString", e), String("clientId", conn.clientId),
                                     String("invokerZrn", conn.invokerZrn), logging::Uint("suppressed", *dropped)};
    logger().LogFields(level, text, fields);
  }
}

}  // namespace

void DsServer::serveConn(Conn& conn, short revents) {
  if (revents & POLLNVAL) return closeConn(conn);
  if (conn.outBytes > 0 && (revents & (POLLOUT | POLLERR | POLLHUP))) flush(conn);
  if (conn.dead) return;
  if (conn.inFlight < options_.maxInFlightPerConnection && conn.outBytes == 0) return readRequests(conn);
  // Not read now: its end is all that is watched, and it ends the connection as a read would.
  if (revents & (POLLRDHUP | POLLHUP | POLLERR)) closeConn(conn);
}

void DsServer::readRequests(Conn& conn) {
  auto readFailed = [&](const Error& e) {
    if (e.Is(ipcwire::kErrEOF)) {
      // A worker the daemon is stopping (or has dropped already) closes its connection as it
      // should; only the close of a worker that is meant to run is a warning.
      const auto worker = workerManager_->LookupWorker(conn.clientId);
      const bool stopped = Stopped() || !worker || worker->Releasing;
      logConn(conn, limits_->closed, stopped ? logging::LogLevel::Info : logging::LogLevel::Warn,
              "Connection was closed by client.", e);
    } else if (conn.inBody) {
      logConn(conn, limits_->readMessage, logging::LogLevel::Warn, "Failed to read request message.", e);
    } else {
      logConn(conn, limits_->readHeader, logging::LogLevel::Warn, "Failed to read request header.", e);
    }
    closeConn(conn);
  };
  std::array<char, 16 * 1024> scratch;  // where a refused body goes
  std::size_t budget = kReadBudget;
  while (budget > 0 && !conn.dead && conn.inFlight < options_.maxInFlightPerConnection && conn.outBytes == 0) {
    std::span<char> into;
    if (!conn.inBody) {
      into = std::span<char>(conn.head).subspan(conn.headGot);
    } else if (conn.bodyRefused) {
      into = std::span<char>(scratch).first(
          static_cast<std::size_t>(std::min<uint64_t>(scratch.size(), conn.header.MessageSize - conn.bodyGot)));
    } else {
      into = std::span<char>(conn.body).subspan(static_cast<std::size_t>(conn.bodyGot));
    }
    into = into.first(std::min(into.size(), budget));
    const auto n = commons::TryRead(conn.fd.Get(), into);
    if (!n) return readFailed(n.error());
    if (!*n) return;  // nothing more for now
    if (**n == 0) {
      // A close before the first byte of a header or of a body is a plain close; after it, the
      // frame is cut.
      const bool atStart = conn.inBody ? conn.bodyGot == 0 : conn.headGot == 0;
      return readFailed(atStart ? eofError() : unexpectedEOFError());
    }
    budget -= **n;
    if (!conn.inBody) {
      conn.headGot += **n;
      if (conn.headGot < conn.head.size()) continue;
      RequestHeader header;
      if (auto st = header.Unmarshal(std::string_view(conn.head.data(), conn.head.size())); !st) {
        logConn(conn, limits_->unmarshalHeader, logging::LogLevel::Error, "Failed to unmarshal request header.",
                st.error());
        return closeConn(conn);
      }
      conn.header = header;
      conn.headGot = 0;
      conn.inBody = true;
      conn.bodyGot = 0;
      conn.bodyRefused = false;
      if (header.MessageSize > 0) nextBodyStep(conn);
    } else {
      conn.bodyGot += **n;
      if (!conn.bodyRefused && conn.bodyGot == conn.body.size() && conn.bodyGot < conn.header.MessageSize) {
        nextBodyStep(conn);
      }
    }
    if (conn.inBody && conn.bodyGot == conn.header.MessageSize) dispatch(conn);
  }
}

void DsServer::nextBodyStep(Conn& conn) {
  const uint64_t got = conn.bodyGot;
  const uint64_t step = std::min<uint64_t>(conn.header.MessageSize - got, std::max<uint64_t>(kFirstBodyChunk, got));
  if (!reserveBytes(step)) {
    releaseBytes(conn.body.size());
    std::string().swap(conn.body);
    conn.bodyRefused = true;
    return;
  }
  conn.body.resize(static_cast<std::size_t>(got + step));
}

void DsServer::dispatch(Conn& conn) {
  const RequestHeader header = conn.header;
  conn.inBody = false;
  conn.bodyGot = 0;
  if (conn.bodyRefused) {
    conn.bodyRefused = false;
    return refuseRequest(conn, header, kRequestBytesFull,
                         Error(fmt::format("request body of {} bytes", header.MessageSize)), "");
  }
  // The body's reservation covers its decoded message until the request has been served.
  std::string body = std::exchange(conn.body, std::string());
  const uint64_t held = body.size();
  IpcMsg msg;
  if (auto st = msg.Unmarshal(body); !st) {
    releaseBytes(held);
    logConn(conn, limits_->unmarshalMessage, logging::LogLevel::Error, "Failed to unmarshal request message.",
            st.error());
    return closeConn(conn);
  }
  std::string().swap(body);
  // The caller is who its token says, whatever it wrote.
  msg.InvokerZrn = conn.invokerZrn;
  if (std::optional<Refusal> refusal = takeRequest(conn.clientId)) {
    releaseBytes(held);
    return refuseRequest(conn, header, refusal->payload, refusal->why, msg.InvocationId);
  }
  ++conn.inFlight;
  if (mayWait(header.RequestMethod)) return serveAsync(conn, header, std::move(msg), held);
  if (held >= kLargeBody) {
    auto once = std::make_shared<ReplyOnce>(inbox_, conn.id, conn.clientId);
    auto shared = std::make_shared<IpcMsg>(std::move(msg));
    Status started = tasks_->Start(
        {}, [this, once, shared, header, held, clientId = conn.clientId, closed = conn.stop.get_token()](std::stop_token) {
          Result<std::string> frame = Fail("not served");
          try {
            frame = functionHandler_->ServeIPC(*shared, clientId, header, closed);
          } catch (...) {
            frame = Fail(caught(std::current_exception()));
          }
          *shared = IpcMsg{};
          releaseBytes(held);
          once->Post(std::move(frame));
        });
    if (started) return;
    // No task free: late on the loop beats a refusal.
    once->Cancel();
    msg = std::move(*shared);
  }
  serveHere(conn, header, std::move(msg), held);
}

void DsServer::serveHere(Conn& conn, const RequestHeader& header, IpcMsg msg, uint64_t held) {
  // What the handler leaves for after its answer (a publish's hand-overs) runs once the reply is
  // on its way.
  commons::AfterAnswer after;
  Result<std::string> frame = Fail("not served");
  try {
    frame = functionHandler_->ServeIPC(msg, conn.clientId, header, conn.stop.get_token());
  } catch (...) {
    frame = Fail(caught(std::current_exception()));
  }
  // The message is gone with the operation.
  msg = IpcMsg{};
  releaseBytes(held);
  answered(&conn, conn.clientId, std::move(frame));
  if (const std::size_t lost = after.Run(); lost > 0) {
    if (auto dropped = limits_->serve.Admit()) {
      logger().Errorf("Failed to serve IPC request.", NamedErrorString("errorString", Error("later work failed")),
                   String("clientId", conn.clientId), String("invokerZrn", conn.invokerZrn),
                   logging::Uint("suppressed", *dropped));
    }
  }
}

void DsServer::serveAsync(Conn& conn, const RequestHeader& header, IpcMsg msg, uint64_t held) {
  auto once = std::make_shared<ReplyOnce>(inbox_, conn.id, conn.clientId);
  try {
    functionHandler_->ServeIPCAsync(msg, conn.clientId, header, conn.stop.get_token(),
                                    [once](Result<std::string> frame) { once->Post(std::move(frame)); });
  } catch (...) {
    once->Post(Fail(caught(std::current_exception())));
  }
  msg = IpcMsg{};
  releaseBytes(held);
}

void DsServer::takeReplies() {
  for (Completion& d : inbox_->Take()) {
    auto it = live_.find(d.connId);
    answered(it == live_.end() ? nullptr : it->second.get(), d.clientId, std::move(d.frame));
  }
}

void DsServer::answered(Conn* conn, const std::string& clientId, Result<std::string> frame) {
  // The request counts as served once its reply is queued: a caller that reads the reply finds
  // its slot free already.
  endRequest(clientId);
  if (!conn || conn->dead) return;
  --conn->inFlight;
  if (!frame) {
    logConn(*conn, limits_->serve, logging::LogLevel::Error, "Failed to serve IPC request.", frame.error());
    return closeConn(*conn);
  }
  queueReply(*conn, std::move(*frame));
}

void DsServer::refuseRequest(Conn& conn, const RequestHeader& header, std::string_view text, const Error& why,
                             const std::string& invocationId) {
  // The request fails, not its connection: the other requests on it go on.
  if (auto dropped = limits_->refusedRequest.Admit()) {
    logger().Warnf("Refused IPC request.", String("reason", text), NamedErrorString("errorString", why),
                String("clientId", conn.clientId), String("invokerZrn", conn.invokerZrn),
                logging::Uint("suppressed", *dropped));
  }
  IpcMsg refusal;
  refusal.InvocationId = invocationId;
  refusal.Payload = std::string(text);
  if (auto frame = ipcwire::MarshalResponseFrame(503, header.RequestId, refusal)) queueReply(conn, std::move(*frame));
}

void DsServer::queueReply(Conn& conn, std::string frame) {
  if (conn.dead) return;
  if (conn.outBytes > 0 && conn.outBytes + frame.size() > options_.maxReplyBytesPerConnection) {
    logConn(conn, limits_->writeResponse, logging::LogLevel::Error, "Failed to write IPC response.",
            Error(fmt::format("{} bytes of replies would wait for the peer, more than {}", conn.outBytes + frame.size(),
                              options_.maxReplyBytesPerConnection)));
    return closeConn(conn);
  }
  conn.outBytes += frame.size();
  conn.out.push_back(std::move(frame));
  flush(conn);
}

void DsServer::flush(Conn& conn) {
  constexpr std::size_t kParts = 8;
  while (!conn.out.empty() && !conn.dead) {
    std::array<std::string_view, kParts> parts;
    std::size_t n = 0;
    for (const std::string& f : conn.out) {
      if (n == kParts) break;
      parts[n] = n == 0 ? std::string_view(f).substr(conn.outPos) : std::string_view(f);
      ++n;
    }
    const auto wrote = commons::TryWrite(conn.fd.Get(), std::span<const std::string_view>(parts.data(), n));
    if (!wrote) {
      logConn(conn, limits_->writeResponse, logging::LogLevel::Error, "Failed to write IPC response.", wrote.error());
      return closeConn(conn);
    }
    if (!*wrote || **wrote == 0) return;  // the peer takes no more now
    std::size_t left = **wrote;
    conn.outBytes -= left;
    while (left > 0) {
      const std::size_t rest = conn.out.front().size() - conn.outPos;
      if (left < rest) {
        conn.outPos += left;
        break;
      }
      left -= rest;
      conn.out.pop_front();
      conn.outPos = 0;
    }
  }
}

void DsServer::closeConn(Conn& conn) {
  if (conn.dead) return;
  conn.dead = true;
  if (conn.inBody && !conn.bodyRefused) releaseBytes(conn.body.size());
  std::string().swap(conn.body);
  conn.inBody = false;
  conn.out.clear();
  conn.outBytes = 0;
  forget(conn);
  // Ends the connection's waits; their replies come back through the inbox and find it gone.
  conn.stop.request_stop();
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

}  // namespace fg::ipc
