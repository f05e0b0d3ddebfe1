/*
 * Starts and stops the socket server, and turns the replies of operations into response frames.
 * Serve publishes the listener in ln_ before it starts the accept loop; Stop wakes that loop,
 * waits for accepting_ to clear, and only then closes the listener. The connection tables are
 * shared under connsMu_, so connections can be counted or ended from outside the loop.
 */
#include "ipc/socket_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "commons/task_group.h"
#include "ipc/logger.h"
#include "ipc/socket_server_internal.h"
#include "ipcwire/stream.h"
#include "logging/task_report.h"

namespace fg::ipc {

using namespace socketserver;
using ipcwire::IpcMsg;
using ipcwire::RequestHeader;

namespace {

// Tasks copying large requests at once; each holds a body of the byte budget already.
constexpr std::size_t kLargeRequestTasks = 2;

// A cap of 0 would refuse everything.
SocketServerOptions withDefaults(SocketServerOptions o) {
  o.maxPendingConnections = std::max<std::size_t>(1, o.maxPendingConnections);
  o.maxConnections = std::max<std::size_t>(1, o.maxConnections);
  o.maxConnectionsPerClient = std::max<std::size_t>(1, o.maxConnectionsPerClient);
  o.maxInFlightPerConnection = std::max<std::size_t>(1, o.maxInFlightPerConnection);
  o.maxRequests = std::max<std::size_t>(1, o.maxRequests);
  o.maxRequestsPerClient = std::max<std::size_t>(1, o.maxRequestsPerClient);
  o.maxRequestBytes = std::max<uint64_t>(1, o.maxRequestBytes);
  // Uses maxRequestBytes after it was raised to at least 1. With a total of 80 MiB at most 10 MiB
  // is kept for small bodies; with a total under 8 bytes the kept part is 0.
  o.smallRequestBytes = std::min(o.smallRequestBytes, o.maxRequestBytes / 8);
  o.maxRequestBytesPerClient = std::max<uint64_t>(1, o.maxRequestBytesPerClient);
  o.maxReplyBytesPerConnection = std::max<uint64_t>(1, o.maxReplyBytesPerConnection);
  o.minBodyRate = std::max<uint64_t>(1, o.minBodyRate);
  return o;
}

}  // namespace

Result<ipcwire::FrameParts> DsFuncHandler::ServeIPC(IpcMsg& msg, const std::string& clientId,
                                                    const RequestHeader& header, std::stop_token closeSignal) {
  // An invocation that would be refused whatever its payload holds is answered so before
  // anything copies that payload.
  if (header.RequestMethod == ipcwire::RequestMethodType::PostWorkItem) {
    if (auto refused = ipcHandler_->RefuseBeforePayload(clientId, msg, msg.GetPayload().size())) {
      return ipcwire::MarshalResponseParts(refused->Status, header.RequestId, std::move(refused->Msg));
    }
  }
  // The message is given away here, so nothing below may read it; the request id comes from the
  // header.
  IpcReply reply =
      ipcHandler_->HandleOwnedIpcMsg(clientId, header.RequestMethod, std::move(msg), std::move(closeSignal));
  return ipcwire::MarshalResponseParts(reply.Status, header.RequestId, std::move(reply.Msg));
}

void DsFuncHandler::ServeIPCAsync(const IpcMsg& msg, const std::string& clientId, const RequestHeader& header,
                                  std::stop_token closeSignal, std::function<void(Result<ipcwire::FrameParts>)> done) {
  // The callback copies the request id because the header is only a reference and may be gone when
  // the reply arrives on another thread.
  ipcHandler_->HandleIpcMsgAsync(clientId, header.RequestMethod, msg, std::move(closeSignal),
                                 [id = header.RequestId, done = std::move(done)](IpcReply reply) {
                                   done(ipcwire::MarshalResponseParts(reply.Status, id, std::move(reply.Msg)));
                                 });
}

// The log limits are built from options_, not from the raw parameter, so they see the adjusted
// values. This relies on options_ being declared before limits_.
DsServer::DsServer(std::string socketFile, std::shared_ptr<DsFuncHandler> functionHandler,
                   std::shared_ptr<WorkerTokenTable> workerManager, SocketServerOptions options)
    : socketFile_(std::move(socketFile)),
      functionHandler_(std::move(functionHandler)),
      workerManager_(std::move(workerManager)),
      options_(withDefaults(options)),
      limits_(std::make_unique<LogLimits>(options_)),
      inbox_(std::make_shared<Inbox>()),
      scratch_(std::make_unique<char[]>(kBodyScratch)),
      acceptTask_(std::make_unique<commons::TaskGroup>(commons::TaskGroup::Options{
          .name = "the IPC socket's loop", .report = logging::TaskReport(logger())})),
      tasks_(std::make_unique<commons::TaskGroup>(
          detail::ServerTaskOptions("a large IPC request", kLargeRequestTasks))) {}

// The order matters: no new connection may come in before the open ones are ended, and the loop
// must be out before the wait for the tasks it hands requests to. It also works when Serve was
// never called, since accepting_ is false and ln_ is -1.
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
  // Equality is refused too, which leaves room for the terminating zero that the zeroed address
  // supplies: with a 108-byte sun_path the longest name is 107 bytes.
  if (socketFile_.size() >= sizeof addr.sun_path) return listenErr(EINVAL);
  std::memcpy(addr.sun_path, socketFile_.data(), socketFile_.size());
  if (::bind(ln.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ln.Get(), SOMAXCONN) != 0) {
    return listenErr(errno);
  }
  // Until here a return closes the descriptor by itself; from now on closeListener owns that.
  ln_.store(ln.Release());
  if (::chmod(socketFile_.c_str(), 0766) != 0) {
    // Saved first, since the calls inside Stop can overwrite errno.
    const int err = errno;
    // The failure that made the server unusable is the one reported.
    (void)Stop();
    return Fail(Error::Wrap("Failed to set permissions on the socket file", PathError("chmod", socketFile_, err)));
  }
  {
    // Set before the task starts: a Stop arriving before the loop's first turn must already wait
    // for it, or it would close the listener under the loop.
    std::lock_guard lk(acceptMu_);
    accepting_ = true;
  }
  auto task = acceptTask_->Start({}, [this](std::stop_token st) { acceptLoop(st); });
  if (!task) {
    {
      std::lock_guard lk(acceptMu_);
      // No loop exists to clear the flag, so without this the Stop below would wait forever.
      accepting_ = false;
    }
    // The failure that ended the server is the one reported.
    (void)Stop();
    return Fail(Error::Wrap("ds server failed to start listening to socket", task.error()));
  }
  return Ok();
}

Status DsServer::closeListener() {
  // The exchange hands the descriptor to one caller only, so it cannot be closed twice; later
  // callers find -1 and return Ok.
  const int ln = ln_.exchange(-1);
  if (ln < 0) return Ok();
  ::unlink(socketFile_.c_str());
  return commons::UniqueFd(ln).Close();
}

Status DsServer::Stop() {
  // True only for the first caller. A later one returns at once, even while the first is still
  // waiting for the loop.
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
  // Counted before the limiter decides, so refusals whose line is held back still show in the
  // total. With 10 lines a window, 12 quick refusals write 10 lines, and the next line written
  // reports refused 13 and suppressed 2.
  const uint64_t n = refused_.fetch_add(1) + 1;
  if (auto dropped = limits_->refused.Admit()) {
    logger().Warnf("Refused socket connection.", String("reason", reason), logging::Uint("refused", n),
                logging::Uint("suppressed", *dropped));
  }
}

void DsServer::CloseConnections() {
  // Copies of a stop source share its state, so stopping the copy stops the connection. They are
  // fired outside the lock because request_stop runs its callbacks on this thread, and one that
  // needs connsMu_ would deadlock.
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
  // A second call for the same connection ends here, so its client's count drops once per
  // connection.
  if (conns_.erase(conn.id) == 0) return;
  auto it = connsPerClient_.find(conn.clientId);
  // A client's entry goes with its last connection: 2 becomes 1 and stays, 1 becomes 0 and is
  // erased, so the map does not grow with clients that have left.
  if (it != connsPerClient_.end() && --it->second == 0) connsPerClient_.erase(it);
}

}  // namespace fg::ipc
