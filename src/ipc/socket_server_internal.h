#pragma once
// The inside of the IPC socket server (socket_server.h), shared by its parts. Only the server's
// own files include it:
//   socket_server.cpp           the server's public face: start, stop, its counts;
//   socket_server_loop.cpp      the one poll loop: accepts, start frames, the connections' turns;
//   socket_server_requests.cpp  a connection's requests: reading, serving, replying, its slots;
//   socket_server_metrics.cpp   the statistics line of a failed start.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/error.h"
#include "commons/fd.h"
#include "ipc/service_tasks.h"
#include "ipc/socket_server.h"
#include "ipcwire/frames.h"
#include "ipcwire/ipc_msg.h"
#include "ipcwire/stream.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"

namespace fg::ipc {

namespace socketserver {

using logging::NamedErrorString;
using logging::RepeatLimiter;
using logging::String;

// The loop reads a body's bytes in pieces of this size and decodes each at once.
constexpr std::size_t kBodyScratch = 64 * 1024;
// Bodies of this size or less may use the room kept for them (smallRequestBytes).
constexpr uint64_t kSmallBody = kSmallRequestBody;

// A reply on its way to the loop from another thread.
struct Completion {
  std::size_t connId = 0;
  std::string clientId;
  Result<ipcwire::FrameParts> frame;  // the reply frame, or why there is none (the connection then ends)
};

// What an exception that reached the loop says.
inline Error caught(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return Error(fmt::format("exception: {}", x.what()));
  } catch (...) {
    return Error("exception of unknown type");
  }
}

}  // namespace socketserver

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

  // The request being read: its header, then its body, decoded into msg as it comes within the
  // room taken for it in steps (or dropped, when the byte budget had no room for it).
  std::array<char, ipcwire::kHeaderSize> head{};
  std::size_t headGot = 0;
  bool inBody = false;
  ipcwire::RequestHeader header;
  ipcwire::IpcMsg msg;
  std::optional<ipcwire::IpcMsgReader> reader;  // into msg
  BodyRoom room;  // of the byte budget, never fewer bytes than have come
  uint64_t bodyGot = 0;
  bool bodyRefused = false;
  // Why the body does not decode: the rest of it is read and dropped, then the connection ends,
  // as it would once the whole body had come.
  std::optional<Error> bodyBroken;
  // When the body last moved (or the server last held it back), and when it must be whole.
  std::chrono::steady_clock::time_point bodyMoved;
  std::chrono::steady_clock::time_point bodyDue;
  // When the loop last looked at the connection's deadlines.
  std::chrono::steady_clock::time_point checkedAt;

  // Requests taken and not yet answered.
  std::size_t inFlight = 0;
  // Whole reply frames waiting to be written; the first one from outPos.
  std::deque<ipcwire::FrameParts> out;
  uint64_t outPos = 0;
  uint64_t outBytes = 0;  // counted against the byte budget
  // When the replies waiting last moved (or began to wait).
  std::chrono::steady_clock::time_point outMoved;
};

// Where replies reach the loop from: the threads that end waiting requests and the tasks that
// copy large ones. It may outlive the server; what is posted then is dropped with it.
struct DsServer::Inbox {
  Inbox() : wakefd(detail::MakeWakeFd()) {}

  void Post(socketserver::Completion c) {
    std::lock_guard lk(mu);
    const bool first = done.empty();
    done.push_back(std::move(c));
    if (first) detail::Wake(wakefd.Get());
  }
  std::vector<socketserver::Completion> Take() {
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
  std::vector<socketserver::Completion> done;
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
        stalled(o.logBurst, o.logWindow),
        loopFailed(o.logBurst, o.logWindow) {}

  logging::RepeatLimiter startDebug;
  logging::RepeatLimiter startClosed;
  logging::RepeatLimiter startRead;  // with the statistics line
  logging::RepeatLimiter startUnmarshal;
  logging::RepeatLimiter invalidToken;
  logging::RepeatLimiter startWrite;
  logging::RepeatLimiter refused;
  logging::RepeatLimiter accept;
  logging::RepeatLimiter closed;
  logging::RepeatLimiter readHeader;
  logging::RepeatLimiter unmarshalHeader;
  logging::RepeatLimiter readMessage;
  logging::RepeatLimiter unmarshalMessage;
  logging::RepeatLimiter serve;
  logging::RepeatLimiter writeResponse;
  logging::RepeatLimiter refusedRequest;
  logging::RepeatLimiter stalled;
  logging::RepeatLimiter loopFailed;
};

}  // namespace fg::ipc
