#pragma once
// The socket server of the IPC service: the system functions reach the functions API over the
// Unix stream socket "ferngate_ipc.sock" with the frames of the IPC wire format. A connection
// opens with the worker token in its start frame; after a 200 it carries requests, each answered
// by a response frame with the same request id, so the replies of one connection may overtake
// each other. One reader task per connection serves the operations that return at once on its
// own thread. The two that can wait for long (a worker's long poll for work, GetWorkItem, and the
// wait for an invocation's result, GetWorkResult) keep the thread that read them, and the reading
// of the connection goes on on a new task meanwhile. Whoever answers writes the whole reply frame
// under the connection's write lock, so frames never interleave.
//
// Every local user may connect, so nothing a caller without a token does may cost more than a
// descriptor: one thread accepts and reads every start frame (a poll loop over the connections
// that have not delivered theirs, each with its dsTimeout deadline), and only a connection with
// a held token gets threads. Everything is capped: connections waiting for their start frame
// (at the cap the oldest of the peer user holding the most is dropped, so a flood from one user
// evicts its own), accepted connections in all and per worker, and requests being served. A
// connection refused at a cap or for want of a thread is counted; an accepted one gets the
// start reply 503, a request gets the status 503, and its connection serves on. Lines that a
// caller can repeat at will are rate-limited, each with the count of the lines it held back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <functional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "commons/fd.h"
#include "ipcwire/frames.h"
#include "ipcwire/ipc_msg.h"
#include "commons/task_group.h"
#include "ipc/authorization.h"
#include "ipc/functions_api.h"

namespace fg::ipc {

namespace detail {
class CloseWatcher;
}  // namespace detail

// The socket adapter of the functions API.
class DsFuncHandler {
 public:
  explicit DsFuncHandler(std::shared_ptr<IpcHandler> ipcHandler) : ipcHandler_(std::move(ipcHandler)) {}

  // Runs the operation and builds the response frame: the header (the operation's status, the
  // request's id, the reply's length) followed by the encoded reply. Fails when the reply is
  // too large for a response or the status does not fit the header.
  Result<std::string> ServeIPC(const ipcwire::IpcMsg& msg, const std::string& clientId,
                               const ipcwire::RequestHeader& header, std::stop_token closeSignal);

 private:
  std::shared_ptr<IpcHandler> ipcHandler_;
};

struct SocketServerOptions {
  // How long a new connection has to deliver its start frame (systemComponentAuthTimeout).
  std::chrono::milliseconds dsTimeout{5000};
  // Connections that have not yet delivered their start frame; never more than a quarter of the
  // process's descriptor limit.
  std::size_t maxPendingConnections = 256;
  // Accepted connections (a reader thread each), in all and per worker (a system function holds
  // two).
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerClient = 4;
  // Requests of one connection being served at once; the connection reads no further request
  // until one of them has been answered.
  std::size_t maxInFlightPerConnection = 64;
  // Requests being served at once over all connections, and of one worker, whether on their
  // reader or on a task of their own; one more is answered 503.
  std::size_t maxRequests = 256;
  std::size_t maxRequestsPerClient = 64;
  // Bytes of request bodies held at once over all connections (read so far, or held by a
  // request being served): room for one message of the largest size. A body that does not fit
  // is read and dropped, and its request answered 503.
  uint64_t maxRequestBytes = ipcwire::kMaxMessageSize;
  // The rate limit of each repeatable log line: this many lines per window, the rest counted.
  std::size_t logBurst = 10;
  std::chrono::milliseconds logWindow{10000};
};

// The payloads of a request refused with 503.
inline constexpr std::string_view kRequestsFull = "IPC request refused: too many requests in progress";
inline constexpr std::string_view kNoRequestThread = "IPC request refused: no thread to serve it";
inline constexpr std::string_view kClientRequestsFull =
    "IPC request refused: too many requests of this caller in progress";
inline constexpr std::string_view kRequestBytesFull = "IPC request refused: too many request bytes in progress";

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
  // Stops accepting and removes the socket file; a second call does nothing. Accepted
  // connections go on until their peers close them; those still waiting for their start frame
  // are closed.
  Status Stop();
  // Ends every open connection as if its peer had closed it.
  void CloseConnections();

  bool Stopped() const { return stop_.stop_requested(); }
  // Connections now open (waiting for their start frame, or accepted), not yet closed.
  std::size_t OpenConnections() const;
  // Connections waiting for their start frame.
  std::size_t PendingConnections() const { return pendingCount_.load(); }
  // Connections refused so far: dropped at the cap of waiting connections or for want of
  // descriptors, or answered 503 at a cap of accepted connections or for want of a thread.
  uint64_t RefusedConnections() const { return refused_.load(); }
  // Bytes of request bodies held now.
  uint64_t RequestBytes() const { return requestBytes_.load(); }

  struct Conn;      // one accepted connection
  struct Pending;   // one connection waiting for its start frame
  struct LogLimits;

 private:
  void acceptLoop(std::stop_token st);
  // The start frame of a waiting connection is complete: answer it, and hand an accepted
  // connection to its threads. Takes the descriptor. verbose: its DEBUG lines are written.
  void authenticateConnection(commons::UniqueFd fd, std::string_view frame, bool verbose);
  void serveAccepted(const std::shared_ptr<Conn>& conn);
  // Reads the connection's requests until it ends, then lets go of it.
  void readRequests(const std::shared_ptr<Conn>& conn);
  // The reading itself: false once the connection has ended, true when the reading passed to a
  // new task and this one served a request that can wait.
  bool readAndHandle(const std::shared_ptr<Conn>& conn);
  // Runs one request and answers it; held: the bytes of its body's reservation. onTask: the
  // request can wait and has the thread to itself (it counts in the connection's inFlight).
  void serveRequest(Conn& conn, const ipcwire::RequestHeader& header, ipcwire::IpcMsg msg, uint64_t held,
                    bool onTask);
  // Writes a whole reply frame; the caller holds the connection's write lock. Nothing is written
  // once the connection has ended.
  void writeReply(Conn& conn, std::string_view frame);
  void forget(const Conn& conn);
  void refuse(std::string_view reason);
  bool reserveBytes(uint64_t n);
  void releaseBytes(uint64_t n);
  // A request refused 503: the reply's payload, and why (for the log line).
  struct Refusal {
    std::string_view payload;
    Error why;
  };
  // Takes a request slot of the server and of the worker; nothing when taken, else the refusal
  // (the worker's cap is checked first).
  std::optional<Refusal> takeRequest(const std::string& clientId);
  void endRequest(const std::string& clientId);
  Status closeListener();

  const std::string socketFile_;
  const std::shared_ptr<DsFuncHandler> functionHandler_;
  const std::shared_ptr<WorkerTokenTable> workerManager_;
  const SocketServerOptions options_;
  const std::unique_ptr<LogLimits> limits_;

  std::stop_source stop_;
  std::atomic<int> ln_{-1};
  commons::UniqueFd wakefd_;
  std::mutex acceptMu_;
  std::condition_variable acceptCv_;
  bool accepting_ = false;  // the accept task runs
  std::atomic<std::size_t> pendingCount_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> requestBytes_{0};
  mutable std::mutex connsMu_;  // guards the five below
  std::size_t nextConnId_ = 0;
  std::map<std::size_t, std::weak_ptr<Conn>> conns_;
  std::map<std::string, std::size_t> connsPerClient_;
  std::size_t requestsInProgress_ = 0;
  std::map<std::string, std::size_t> requestsPerClient_;
  std::unique_ptr<detail::CloseWatcher> watcher_;
  std::unique_ptr<commons::TaskGroup> acceptTask_;
  // The connections' readers and the requests that can wait: a request that can wait keeps the
  // thread that read it, and the reading goes on on a new task. Capped by the connection caps and
  // the count of requests in progress (takeRequest). Last, so it is destroyed first: its
  // destructor waits for every task, which use the rest.
  std::unique_ptr<commons::TaskGroup> tasks_;
};

// The texts of the statistics line written when a connection fails before its start frame.
std::string CollectSystemMetrics();
// The line of CollectSystemMetrics, computed at most once per 10 s and shared otherwise: a
// caller that fails its start on purpose must not make the daemon scan /proc at will.
std::string CachedSystemMetrics(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                                const std::function<std::string()>& collect = CollectSystemMetrics);

}  // namespace fg::ipc
