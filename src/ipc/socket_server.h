#pragma once
// The socket server of the IPC service: the system functions reach the functions API over the
// Unix stream socket "ferngate_ipc.sock" with the frames of the IPC wire format. A connection
// opens with the worker token in its start frame; after a 200 it carries requests, each answered
// by a response frame with the same request id, so the replies of one connection may overtake
// each other.
//
// Every local user may connect, so the server runs on one event loop and no connection or
// request holds a thread of its own: a poll loop accepts, reads every start frame (each with its
// dsTimeout deadline), and then reads the requests of every accepted connection without blocking,
// each partial frame kept with its connection. The operations that return at once are served on
// the loop (one whose body is large is copied on a small capped task group, or on the loop when
// none is free). The two that can wait for long, a worker's long poll for work (GetWorkItem) and
// the wait for an invocation's result (GetWorkResult), go through the handler's asynchronous call
// and hold no thread while they wait: their reply reaches the loop from whichever thread ends the
// wait, and the connection's close signal, which ends the wait, fires when the loop sees the
// connection end. The handler's asynchronous call must therefore not wait (the functions API's
// does not). A thread per waiting request would let a few hundred pollers exhaust a small
// device; a fixed pool would let them starve the request that would feed them.
//
// Replies are whole frames queued per connection and written by the loop as the peer takes them,
// so frames never interleave. While a connection's replies wait to be written, or it has its cap
// of requests in progress, its requests are not read (only its close is watched); a peer that
// takes no replies is closed once those waiting exceed maxReplyBytesPerConnection, or once they
// have not moved for replyStallTimeout, so it costs bounded memory and never stalls the loop.
//
// Everything is capped: connections waiting for their start frame (at the cap the oldest of the
// peer user holding the most is dropped, so a flood from one user evicts its own), accepted
// connections in all and per worker, requests being served, and the bytes held for requests:
// their bodies as they come and their replies until written, with a part kept for small bodies
// and a share per worker, so no caller holds the room that others' polls, results and publishes
// need. A body that stops moving, or comes slower than a slow local sender would send it, is
// dropped with its connection, and its room given back at once. A connection refused at a cap is
// counted; an accepted one gets the start reply 503, a request gets the status 503, and its
// connection serves on. Lines that a caller can repeat at will are
// rate-limited, each with the count of the lines it held back. The loop catches what a
// connection's handling throws and ends that connection only.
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
#include "commons/name_table.h"
#include "ipcwire/client_context.h"
#include "ipcwire/frames.h"
#include "ipcwire/ipc_msg.h"
#include "ipcwire/stream.h"
#include "commons/task_group.h"
#include "ipc/authorization.h"
#include "ipc/functions_api.h"

namespace fg::ipc {

// The socket adapter of the functions API.
class DsFuncHandler {
 public:
  explicit DsFuncHandler(std::shared_ptr<IpcHandler> ipcHandler) : ipcHandler_(std::move(ipcHandler)) {}

  // Runs the operation and builds the response frame: the header (the operation's status, the
  // request's id, the reply's length) followed by the encoded reply, its payload moved in. Fails
  // when the reply is too large for a response or the status does not fit the header. The message
  // is the operation's: a payload it keeps is moved out of it.
  Result<ipcwire::FrameParts> ServeIPC(ipcwire::IpcMsg& msg, const std::string& clientId,
                               const ipcwire::RequestHeader& header, std::stop_token closeSignal);
  // The same through the handler's asynchronous call: done gets the frame (or the failure) once,
  // on whichever thread ends the operation.
  void ServeIPCAsync(const ipcwire::IpcMsg& msg, const std::string& clientId, const ipcwire::RequestHeader& header,
                     std::stop_token closeSignal, std::function<void(Result<ipcwire::FrameParts>)> done);

 private:
  std::shared_ptr<IpcHandler> ipcHandler_;
};

struct SocketServerOptions {
  // How long a new connection has to deliver its start frame (systemComponentAuthTimeout).
  std::chrono::milliseconds dsTimeout{5000};
  // Connections that have not yet delivered their start frame; never more than a quarter of the
  // process's descriptor limit.
  std::size_t maxPendingConnections = 256;
  // Accepted connections, in all and per worker (a system function holds two).
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerClient = 4;
  // Requests of one connection being served at once; the connection reads no further request
  // until one of them has been answered.
  std::size_t maxInFlightPerConnection = 64;
  // Requests being served at once over all connections, and of one worker, whether answered on
  // the loop or waiting; one more is answered 503.
  std::size_t maxRequests = 256;
  std::size_t maxRequestsPerClient = 64;
  // Bytes held at once for requests over all connections: bodies, counted from the first byte
  // read (in steps that at most double what has come) until the request has been answered, and
  // replies, counted until written. A body is decoded as it comes, straight into the message the
  // operation is handed, so these bytes are all the daemon holds of it. A body that does not fit
  // is read and dropped, and its request answered 503.
  uint64_t maxRequestBytes = ipcwire::kMaxMessageSize + (uint64_t{20} << 20);
  // Of maxRequestBytes, the part only bodies of kSmallRequestBody or less may use (at most an
  // eighth of the whole): room for such a body on every connection, so a poll, a result or a
  // publish up to the largest a component forwards never finds its room held by larger bodies or
  // by replies.
  uint64_t smallRequestBytes = uint64_t{20} << 20;
  // Bytes of larger bodies and of replies one caller (its worker) may hold. One body beyond it,
  // up to the largest message, is read only while its caller holds no other and no other caller
  // holds a body beyond its share, so a large result still goes through but no caller holds most
  // of the room while others' requests need it. A wait for a result (GetWorkResult) is answered
  // 503 without taking the result while its caller's replies waiting hold its share, or all
  // replies waiting hold the room outside the kept part: the result stays to be fetched again. A
  // reply that comes anyway (its wait began while there was room) is queued and counted, since
  // its data has left where it was kept; bodies larger than kSmallRequestBody then wait for it.
  uint64_t maxRequestBytesPerClient = uint64_t{64} << 20;
  // Bytes of reply frames one connection may have waiting to be written; the connection is
  // closed when a reply would take it past this. A single reply, however large, always fits.
  uint64_t maxReplyBytesPerConnection = uint64_t{32} << 20;
  // A body that moves no byte for bodyStallTimeout, or is not whole within bodyStallTimeout plus
  // its length at minBodyRate, is dropped with its connection. Time during which the server
  // itself does not read the connection (its replies wait, or its requests are at their cap)
  // does not count.
  std::chrono::milliseconds bodyStallTimeout{5000};
  uint64_t minBodyRate = uint64_t{2} << 20;  // bytes a second
  // A connection whose waiting replies move no byte for this long is closed.
  std::chrono::milliseconds replyStallTimeout{10000};
  // The rate limit of each repeatable log line: this many lines per window, the rest counted.
  std::size_t logBurst = 10;
  std::chrono::milliseconds logWindow{10000};
};

// The payloads of a request refused with 503.
inline constexpr std::string_view kRequestsFull = "IPC request refused: too many requests in progress";
// No request needs a thread of its own any more, so this one is not sent; kept for callers that
// compare against it.
inline constexpr std::string_view kNoRequestThread = "IPC request refused: no thread to serve it";
inline constexpr std::string_view kClientRequestsFull =
    "IPC request refused: too many requests of this caller in progress";
inline constexpr std::string_view kRequestBytesFull = "IPC request refused: too many request bytes in progress";
inline constexpr std::string_view kReplyBytesFull = "IPC request refused: too many reply bytes waiting to be written";

// The largest body that may use the room kept for small bodies: the largest message a component
// forwards, a publish of 131,072 bytes of payload, with the longest client context and the
// longest name in each of its four names, and room for the fields' keys and lengths.
inline constexpr uint64_t kSmallRequestBody = 131072 + ipcwire::kMaxClientContextSize + 4 * ipcwire::kMaxNameBytes + 64;

class DsServer {
 public:
  DsServer(std::string socketFile, std::shared_ptr<DsFuncHandler> functionHandler,
           std::shared_ptr<WorkerTokenTable> workerManager, SocketServerOptions options = {});
  // Stops the server, ends every connection and waits for the loop and the tasks.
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
  // descriptors, or answered 503 at a cap of accepted connections.
  uint64_t RefusedConnections() const { return refused_.load(); }
  // Bytes of request bodies held now.
  uint64_t RequestBytes() const { return requestBytes_.load(); }
  // Bytes of replies waiting to be written now.
  uint64_t ReplyBytes() const { return replyBytes_.load(); }
  // Connections closed for a body or a reply that stopped moving.
  uint64_t StalledConnections() const { return stalled_.load(); }

  struct Conn;      // one accepted connection, the loop's own
  struct Pending;   // one connection waiting for its start frame
  struct LogLimits;
  struct Inbox;     // replies on their way to the loop from other threads
  // The room a request body holds of the byte budget.
  struct BodyRoom {
    uint64_t bytes = 0;
    bool large = false;   // more than kSmallRequestBody announced: not in the kept part
    bool beyond = false;  // the one body past its caller's share
  };

 private:
  // The one loop: accepts, reads start frames and requests, answers, writes replies. Once the
  // server stops it serves the accepted connections until they have all ended.
  void acceptLoop(std::stop_token st);
  // The start frame of a waiting connection is complete: answer it, and take an accepted
  // connection into the loop. Takes the descriptor. verbose: its DEBUG lines are written.
  void authenticateConnection(commons::UniqueFd fd, std::string_view frame, bool verbose);
  // What the loop does for a connection whose descriptor reported revents.
  void serveConn(Conn& conn, short revents);
  // Reads what has come of the connection's requests, within a budget per turn, and serves each
  // request that is complete.
  void readRequests(Conn& conn);
  // Reserves the next step of the body being read, or turns to dropping it when the budget has
  // no room.
  void nextBodyStep(Conn& conn);
  // A whole request has been read: serve it, or refuse it 503.
  void dispatch(Conn& conn);
  // Serves a request that returns at once and queues its reply; held: its body's room.
  void serveHere(Conn& conn, const ipcwire::RequestHeader& header, ipcwire::IpcMsg msg, BodyRoom held);
  // Hands a request that can wait to the handler; its reply comes through the inbox.
  void serveAsync(Conn& conn, const ipcwire::RequestHeader& header, ipcwire::IpcMsg msg, BodyRoom held);
  // Takes the replies that reached the inbox.
  void takeReplies();
  // Settles a served request: its slots are freed and its reply queued (or, without one, the
  // connection ends).
  void answered(Conn* conn, const std::string& clientId, Result<ipcwire::FrameParts> frame);
  void refuseRequest(Conn& conn, const ipcwire::RequestHeader& header, std::string_view text, const Error& why,
                     const std::string& invocationId);
  // Answers a request of a kind small by nature whose body, beyond its bound, was dropped unread.
  void refuseOversized(Conn& conn, const ipcwire::RequestHeader& header, uint64_t bound);
  // Queues a whole reply frame and writes what the peer takes now.
  void queueReply(Conn& conn, ipcwire::FrameParts frame);
  void flush(Conn& conn);
  // Ends the connection: its close signal fires, its slots are given back; the loop drops it at
  // the end of the turn.
  void closeConn(Conn& conn);
  void forget(const Conn& conn);
  void refuse(std::string_view reason);
  // Takes n more bytes of room for the body the connection is reading; false when it has none.
  bool holdBytes(Conn& conn, uint64_t n);
  // Gives back the room held for a body of the caller.
  void releaseBytes(const std::string& clientId, const BodyRoom& room);
  // The body being read gets no more room: the rest of it is read and dropped.
  void dropBody(Conn& conn);
  // Counts n more (or, released, fewer) reply bytes waiting on a connection of the caller.
  void holdReply(const std::string& clientId, uint64_t n);
  void releaseReply(const std::string& clientId, uint64_t n);
  // True when a wait for a result of the caller may take its result now.
  bool roomForResult(const std::string& clientId);
  // Closes the connections whose body or replies stopped moving; the time until the next of
  // those deadlines (-1: none).
  int closeStalled(std::chrono::steady_clock::time_point now);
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
  // Shared with the replies still on their way, which may outlive the server.
  const std::shared_ptr<Inbox> inbox_;

  std::stop_source stop_;
  std::atomic<int> ln_{-1};
  std::mutex acceptMu_;
  std::condition_variable acceptCv_;
  bool accepting_ = false;  // the loop accepts
  std::atomic<std::size_t> pendingCount_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> requestBytes_{0};
  std::atomic<uint64_t> replyBytes_{0};
  std::atomic<uint64_t> stalled_{0};
  std::mutex bytesMu_;  // guards the five below; taken alone
  uint64_t heldBytes_ = 0;   // of bodies
  uint64_t heldLarge_ = 0;   // of them, large bodies
  uint64_t heldReplies_ = 0;
  // Of each caller holding any: all its bytes, those of its large bodies, and of its replies.
  struct ClientBytes {
    uint64_t all = 0;
    uint64_t large = 0;
    uint64_t replies = 0;
  };
  commons::NameMap<ClientBytes> clientBytes_;
  bool beyondTaken_ = false;  // a body is past its caller's share
  // Where the loop reads a body's bytes before they are decoded.
  std::unique_ptr<char[]> scratch_;
  mutable std::mutex connsMu_;  // guards the five below
  std::size_t nextConnId_ = 0;
  // The close signal of each accepted connection, by id: CloseConnections fires them.
  std::map<std::size_t, std::stop_source> conns_;
  std::map<std::string, std::size_t> connsPerClient_;
  std::size_t requestsInProgress_ = 0;
  std::map<std::string, std::size_t> requestsPerClient_;
  // The accepted connections; the loop alone uses them.
  std::map<std::size_t, std::unique_ptr<Conn>> live_;
  std::unique_ptr<commons::TaskGroup> acceptTask_;
  // Requests with a large body that returns at once are copied here, a few at a time. Last, so
  // it is destroyed first: its destructor waits for every task, which use the rest.
  std::unique_ptr<commons::TaskGroup> tasks_;
};

// The texts of the statistics line written when a connection fails before its start frame.
std::string CollectSystemMetrics();
// The line of CollectSystemMetrics, computed at most once per 10 s and shared otherwise: a
// caller that fails its start on purpose must not make the daemon scan /proc at will.
std::string CachedSystemMetrics(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                                const std::function<std::string()>& collect = CollectSystemMetrics);

}  // namespace fg::ipc
