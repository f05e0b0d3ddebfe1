#pragma once
// The socket server of the IPC service: the system functions reach the functions API over the
// Unix stream socket "ferngate_ipc.sock" with the frames of the IPC wire format. A connection
// opens with the worker token in its start frame; after a 200 it carries requests, each served
// on a task of its own and answered by a response frame with the same request id, so the replies
// of one connection may overtake each other. One reader and one writer task per connection; the
// writer is the only task that writes once the start reply is out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <functional>
#include <string>

#include "commons/error.h"
#include "commons/ipc/frames.h"
#include "commons/ipc/ipc_msg.h"
#include "ipc/authorization.h"
#include "ipc/functions_api.h"

namespace fg::ipc {

namespace detail {
class TaskGroup;
class CloseWatcher;
}  // namespace detail

// The socket adapter of the functions API.
class DsFuncHandler {
 public:
  explicit DsFuncHandler(std::shared_ptr<IpcHandler> ipcHandler) : ipcHandler_(std::move(ipcHandler)) {}

  // Runs the operation and builds the response frame: the header (the operation's status, the
  // request's id, the reply's length) followed by the encoded reply. Fails when the reply is
  // too large for a response or the status does not fit the header.
  Result<std::string> ServeIPC(const commons::ipc::IpcMsg& msg, const std::string& clientId,
                               const commons::ipc::RequestHeader& header, std::stop_token closeSignal);

 private:
  std::shared_ptr<IpcHandler> ipcHandler_;
};

struct SocketServerOptions {
  // How long a new connection has to deliver its start frame (systemComponentAuthTimeout).
  std::chrono::milliseconds dsTimeout{5000};
  // Requests of one connection being served at once; the connection reads no further request
  // until one of them has been answered.
  std::size_t maxInFlightPerConnection = 64;
};

class DsServer {
 public:
  DsServer(std::string socketFile, std::shared_ptr<DsFuncHandler> functionHandler,
           std::shared_ptr<WorkerTokenTable> workerManager, SocketServerOptions options = {});
  // Stops the server, ends every connection and waits for all of their tasks.
  ~DsServer();
  DsServer(const DsServer&) = delete;
  DsServer& operator=(const DsServer&) = delete;

  // Listens on the socket file, gives it mode 0766 and starts accepting. Errors: "ds server
  // failed to start listening to socket: %v", "Failed to set permissions on the socket file:
  // %v" (the server is stopped first). Called once.
  Status Serve();
  // Stops accepting and removes the socket file; a second call does nothing. Connections that
  // are open go on until their peers close them.
  Status Stop();
  // Ends every open connection as if its peer had closed it.
  void CloseConnections();

  bool Stopped() const { return stop_.stop_requested(); }
  // Connections now open (accepted and not yet closed).
  std::size_t OpenConnections() const;

  struct Conn;  // one accepted connection

 private:
  void acceptLoop();
  void serveConnection(std::shared_ptr<Conn> conn);
  bool authenticateConnection(Conn& conn);
  void readAndHandle(const std::shared_ptr<Conn>& conn);
  void requestTask(const std::shared_ptr<Conn>& conn, commons::ipc::RequestHeader header, commons::ipc::IpcMsg msg);
  void writerTask(const std::shared_ptr<Conn>& conn);
  void forget(const Conn* conn);
  Status closeListener();

  const std::string socketFile_;
  const std::shared_ptr<DsFuncHandler> functionHandler_;
  const std::shared_ptr<WorkerTokenTable> workerManager_;
  const SocketServerOptions options_;

  std::stop_source stop_;
  std::atomic<int> ln_{-1};
  int wakefd_ = -1;
  std::mutex acceptMu_;
  std::condition_variable acceptCv_;
  bool accepting_ = false;  // the accept task runs
  mutable std::mutex connsMu_;
  std::size_t nextConnId_ = 0;
  std::map<std::size_t, std::weak_ptr<Conn>> conns_;
  std::unique_ptr<detail::CloseWatcher> watcher_;
  // Last, so it is destroyed first: its destructor waits for every task, which use the rest.
  std::unique_ptr<detail::TaskGroup> tasks_;
};

// The texts of the statistics line written when a connection fails before its start frame.
std::string CollectSystemMetrics();
// The line of CollectSystemMetrics, computed at most once per 10 s and shared otherwise: a
// caller that fails its start on purpose must not make the daemon scan /proc at will.
std::string CachedSystemMetrics(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                                const std::function<std::string()>& collect = CollectSystemMetrics);

}  // namespace fg::ipc
