#include "ipc/socket_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "commons/chan.h"
#include "commons/ipc/stream.h"
#include "ipc/service_tasks.h"
#include "logging/logging.h"
#include "utils/uuid.h"

namespace fg::ipc {

namespace {

using commons::ipc::IpcMsg;
using commons::ipc::RequestHeader;
using logging::NamedErrorString;
using logging::String;

logging::Logger& Log() {
  static logging::Logger& l = logging::GetLogger("runtime");
  return l;
}

// A request body is read in steps that at most double what has arrived, so a header that
// announces a large body costs memory only as the bytes come.
constexpr size_t kFirstBodyChunk = 64 * 1024;

Result<std::string> readBody(int fd, uint64_t size) {
  std::string body;
  size_t got = 0;
  const size_t total = static_cast<size_t>(size);
  while (got < total) {
    const size_t step = std::min(total - got, std::max(kFirstBodyChunk, got));
    body.resize(got + step);
    Status st = commons::ipc::ReadFull(fd, std::span<char>(body.data() + got, step));
    if (!st) {
      // A close after the first body byte cuts the frame: only a close before any byte of
      // the body reads as a plain close.
      if (got > 0 && st.error().Is(commons::ipc::kErrEOF))
        return Fail(Error("unexpected EOF").Tagged(std::string(commons::ipc::kErrUnexpectedEOF)));
      return Fail(st.error());
    }
    got += step;
  }
  return body;
}

Status setReadTimeout(int fd, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

// A cap of 0 would stop a connection before its first request.
SocketServerOptions withDefaults(SocketServerOptions o) {
  o.maxInFlightPerConnection = std::max<std::size_t>(1, o.maxInFlightPerConnection);
  return o;
}

}  // namespace

Result<std::string> DsFuncHandler::ServeIPC(const IpcMsg& msg, const std::string& clientId, const RequestHeader& header,
                                            std::stop_token closeSignal) {
  IpcReply reply = ipcHandler_->HandleIpcMsg(clientId, header.RequestMethod, msg, std::move(closeSignal));
  return commons::ipc::MarshalResponseFrame(reply.Status, header.RequestId, reply.Msg);
}

struct DsServer::Conn {
  Conn(std::size_t id_, int fd_) : id(id_), fd(fd_) {}
  ~Conn() { ::close(fd); }

  // The once-guard: the first call ends the connection (its stop signal is also the close
  // notice every operation of the connection watches) and answers true.
  bool end() { return stop.request_stop(); }
  // Ends reading and writing on the connection; the descriptor itself is closed when the last
  // task lets go of the connection, so no task ever uses a number reused by another.
  void shut() { ::shutdown(fd, SHUT_RDWR); }

  const std::size_t id;
  const int fd;
  std::string clientId;
  std::string invokerZrn;
  std::stop_source stop;
  commons::Chan<std::string> replies{0};  // whole response frames, to the writer

  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t inFlight = 0;
};

DsServer::DsServer(std::string socketFile, std::shared_ptr<DsFuncHandler> functionHandler,
                   std::shared_ptr<WorkerTokenTable> workerManager, SocketServerOptions options)
    : socketFile_(std::move(socketFile)),
      functionHandler_(std::move(functionHandler)),
      workerManager_(std::move(workerManager)),
      options_(withDefaults(options)),
      wakefd_(detail::MakeWakeFd()),
      watcher_(std::make_unique<detail::CloseWatcher>()),
      tasks_(std::make_unique<detail::TaskGroup>()) {}

DsServer::~DsServer() {
  (void)Stop();
  CloseConnections();
  tasks_->Wait();
  if (wakefd_ >= 0) ::close(wakefd_);
}

Status DsServer::Serve() {
  const int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto listenErr = [&](int err) {
    return Failf("ds server failed to start listening to socket: listen unix {}: {}", socketFile_,
                 std::strerror(err));
  };
  if (ln < 0) return listenErr(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketFile_.size() >= sizeof addr.sun_path) {
    ::close(ln);
    return listenErr(EINVAL);
  }
  std::memcpy(addr.sun_path, socketFile_.data(), socketFile_.size());
  if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ln, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(ln);
    return listenErr(err);
  }
  ln_.store(ln);
  if (::chmod(socketFile_.c_str(), 0766) != 0) {
    const int err = errno;
    (void)Stop();
    return Failf("Failed to set permissions on the socket file: chmod {}: {}", socketFile_, std::strerror(err));
  }
  {
    std::lock_guard lk(acceptMu_);
    accepting_ = true;
  }
  if (!tasks_->Spawn([this] { acceptLoop(); })) {
    {
      std::lock_guard lk(acceptMu_);
      accepting_ = false;
    }
    (void)Stop();
    return Fail("ds server failed to start listening to socket: no thread for the accept task");
  }
  return Ok();
}

Status DsServer::closeListener() {
  const int ln = ln_.exchange(-1);
  if (ln < 0) return Ok();
  ::unlink(socketFile_.c_str());
  if (::close(ln) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Status DsServer::Stop() {
  if (!stop_.request_stop()) return Ok();
  detail::Wake(wakefd_);
  // The accept task may be inside accept on the listener: close it only once the task is out.
  {
    std::unique_lock lk(acceptMu_);
    acceptCv_.wait(lk, [&] { return !accepting_; });
  }
  return closeListener();
}

void DsServer::acceptLoop() {
  detail::AcceptBackoff backoff;
  const int ln = ln_.load();
  for (;;) {
    if (stop_.stop_requested() || detail::WaitReadable(ln, wakefd_, -1) < 0) {
      Log().Infof("IPC server stopped.");
      break;
    }
    const int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff.Reset();
      Log().Debugf("Accepted connection");
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard lk(connsMu_);
        conn = std::make_shared<Conn>(nextConnId_++, fd);
        conns_.emplace(conn->id, conn);
      }
      if (!tasks_->Spawn([this, conn] { serveConnection(conn); })) forget(conn.get());
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;  // the peer gave up first
    if (stop_.stop_requested()) {
      Log().Infof("IPC server stopped.");
      break;
    }
    const Error e = Error::FromErrno(err);
    Log().Errorf("Server failed to accept socket connection.", NamedErrorString("errorString", e));
    if (err == EINVAL) {
      Log().Errorf("Server listener is nil.");
      break;
    }
    if (err == EBADF || err == EOPNOTSUPP || err == ENOTSOCK || err == EFAULT) {
      Log().Errorf("Unrecoverable accept error.", NamedErrorString("errorString", e));
      break;
    }
    if (detail::WaitReadable(-1, wakefd_, static_cast<int>(backoff.Next().count())) < 0) {
      Log().Infof("IPC server stopped.");
      break;
    }
  }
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
  return conns_.size();
}

void DsServer::forget(const Conn* conn) {
  std::lock_guard lk(connsMu_);
  conns_.erase(conn->id);
}

void DsServer::serveConnection(std::shared_ptr<Conn> conn) {
  if (authenticateConnection(*conn)) {
    readAndHandle(conn);
  } else {
    conn->end();
    conn->shut();
  }
  forget(conn.get());
}

bool DsServer::authenticateConnection(Conn& conn) {
  Log().Debugf("Start connection authentication");
  if (auto st = setReadTimeout(conn.fd, options_.dsTimeout); !st) {
    Log().Errorf("Failed to set connection timeout.", NamedErrorString("errorString", st.error()));
    return false;
  }
  char start[commons::ipc::kStartRequestSize];
  if (auto st = commons::ipc::ReadFull(conn.fd, start); !st) {
    if (st.error().Is(commons::ipc::kErrEOF)) {
      Log().Warnf("Connection was closed by client.", NamedErrorString("errorString", st.error()));
    } else {
      Log().Errorf("Failed to read connection request.", NamedErrorString("errorString", st.error()));
    }
    Log().Warnf(CachedSystemMetrics());
    return false;
  }
  Log().Debugf("Read authentication token");
  if (auto st = setReadTimeout(conn.fd, std::chrono::milliseconds(0)); !st) {
    Log().Errorf("Failed to reset connection timeout.", NamedErrorString("errorString", st.error()));
    return false;
  }
  commons::ipc::StartConnRequest req;
  if (auto st = req.Unmarshal(std::string_view(start, sizeof start)); !st) {
    Log().Errorf("Failed to unmarshal connection request.", NamedErrorString("errorString", st.error()));
    return false;
  }

  Log().Debugf("Authenticate token");
  int code = 401;
  auto token = utils::BytesToUUID(req.Token);
  std::optional<std::string> clientId;
  if (token) clientId = workerManager_->IsAuthenticated(*token);
  if (!clientId) {
    // The token itself is a secret; its short hash is enough to match it to a worker.
    Log().Warnf("Invalid token provided.", String("token", token ? ShortTokenHash(*token) : std::string()));
  } else {
    conn.clientId = *clientId;
    if (auto worker = workerManager_->LookupWorker(conn.clientId)) conn.invokerZrn = worker->FunctionZrn;
    Log().Debugf("Authenticated request token.", String("clientId", conn.clientId));
    code = 200;
  }

  auto reply = commons::ipc::StartConnResponse{code}.Marshal();
  if (!reply) {
    Log().Errorf("Failed to marshal connection response.", NamedErrorString("errorString", reply.error()));
    return false;
  }
  if (auto st = commons::ipc::WriteAll(conn.fd, *reply); !st) {
    Log().Warnf("Failed to write connection response.", NamedErrorString("errorString", st.error()));
    return false;
  }
  if (code != 200) return false;
  Log().Debugf("Authenticated connection.", String("clientId", conn.clientId), String("invokerZrn", conn.invokerZrn));
  return true;
}

void DsServer::readAndHandle(const std::shared_ptr<Conn>& conn) {
  auto endAndClose = [&] {
    conn->end();
    conn->shut();
  };
  if (!tasks_->Spawn([this, conn] { writerTask(conn); })) {
    Log().Errorf("Failed to start the connection's writer.", String("clientId", conn->clientId),
                 String("invokerZrn", conn->invokerZrn));
    endAndClose();
    return;
  }
  auto readFailed = [&](const Error& e, std::string_view what) {
    if (e.Is(commons::ipc::kErrEOF)) {
      Log().Warnf("Connection was closed by client.", NamedErrorString("errorString", e),
                  String("clientId", conn->clientId), String("invokerZrn", conn->invokerZrn));
    } else {
      Log().Warnf(what, NamedErrorString("errorString", e), String("clientId", conn->clientId),
                  String("invokerZrn", conn->invokerZrn));
    }
    endAndClose();
  };
  const std::stop_token ended = conn->stop.get_token();
  for (;;) {
    {
      // At the cap, wait for an answer before reading on; meanwhile the peer's close is
      // noticed by the watcher, since nothing reads the connection.
      std::unique_lock lk(conn->mu);
      if (conn->inFlight >= options_.maxInFlightPerConnection) {
        const uint64_t watch = watcher_->Watch(conn->fd, conn->stop);
        conn->cv.wait(lk, ended, [&] { return conn->inFlight < options_.maxInFlightPerConnection; });
        lk.unlock();
        watcher_->Unwatch(watch);
      }
    }
    if (ended.stop_requested()) {
      conn->shut();
      return;
    }

    char head[commons::ipc::kHeaderSize];
    if (auto st = commons::ipc::ReadFull(conn->fd, head); !st) return readFailed(st.error(), "Failed to read request header.");
    RequestHeader header;
    if (auto st = header.Unmarshal(std::string_view(head, sizeof head)); !st) {
      Log().Errorf("Failed to unmarshal request header.", NamedErrorString("errorString", st.error()),
                   String("clientId", conn->clientId), String("invokerZrn", conn->invokerZrn));
      return endAndClose();
    }
    auto body = readBody(conn->fd, header.MessageSize);
    if (!body) return readFailed(body.error(), "Failed to read request message.");
    IpcMsg msg;
    if (auto st = msg.Unmarshal(*body); !st) {
      Log().Errorf("Failed to unmarshal request message.", NamedErrorString("errorString", st.error()),
                   String("clientId", conn->clientId), String("invokerZrn", conn->invokerZrn));
      return endAndClose();
    }
    body->clear();
    body->shrink_to_fit();
    // The caller is who its token says, whatever it wrote.
    msg.InvokerZrn = conn->invokerZrn;
    if (ended.stop_requested()) {
      conn->shut();
      return;
    }
    {
      std::lock_guard lk(conn->mu);
      ++conn->inFlight;
    }
    if (!tasks_->Spawn([this, conn, header, m = std::move(msg)]() mutable { requestTask(conn, header, std::move(m)); })) {
      Log().Errorf("Failed to start a request task.", String("clientId", conn->clientId),
                   String("invokerZrn", conn->invokerZrn));
      return endAndClose();
    }
  }
}

void DsServer::requestTask(const std::shared_ptr<Conn>& conn, RequestHeader header, IpcMsg msg) {
  auto frame = functionHandler_->ServeIPC(msg, conn->clientId, header, conn->stop.get_token());
  if (!frame) {
    Log().Errorf("Failed to serve IPC request.", NamedErrorString("errorString", frame.error()),
                 String("clientId", conn->clientId), String("invokerZrn", conn->invokerZrn));
    conn->end();
    conn->shut();
  } else {
    // Dropped when the connection ends before the writer takes it.
    conn->replies.Send(std::move(*frame), conn->stop.get_token());
  }
  std::lock_guard lk(conn->mu);
  --conn->inFlight;
  conn->cv.notify_all();
}

void DsServer::writerTask(const std::shared_ptr<Conn>& conn) {
  const std::stop_token ended = conn->stop.get_token();
  for (;;) {
    auto frame = conn->replies.Recv(ended);
    if (!frame || ended.stop_requested()) return;
    if (auto st = commons::ipc::WriteAll(conn->fd, *frame); !st) {
      Log().Errorf("Failed to write IPC response.", NamedErrorString("errorString", st.error()),
                   String("clientId", conn->clientId), String("invokerZrn", conn->invokerZrn));
    }
  }
}

}  // namespace fg::ipc
