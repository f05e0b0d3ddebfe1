#include "ipc/socket_server_internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "commons/after_answer.h"
#include "commons/task_group.h"
#include "ipc/logger.h"
#include "ipcwire/stream.h"
#include "routing/publish.h"

namespace fg::ipc {

using namespace socketserver;
using ipcwire::IpcMsg;
using ipcwire::RequestHeader;

namespace {

static_assert(kSmallRequestBody >=
                  routing::kMaxPayloadBytes + ipcwire::kMaxClientContextSize + 3 * ipcwire::kMaxNameBytes,
              "the kept room must take the largest publish a component forwards, with its context");

using Clock = std::chrono::steady_clock;

// Room for a request body is taken in steps that at most double what has arrived, so a header
// that announces a large body costs room only as the bytes come.
constexpr size_t kFirstBodyChunk = 64 * 1024;
// The most read from one connection per turn of the loop, so a fast sender cannot hold it.
constexpr size_t kReadBudget = 256 * 1024;
// A request that returns at once but carries a body this large is copied on a task: the copy
// into the queue would hold the loop for every other connection.
constexpr uint64_t kLargeBody = 1024 * 1024;

Error eofError() { return Error("EOF").Tagged(commons::kErrEOF); }
Error unexpectedEOFError() { return Error("unexpected EOF").Tagged(commons::kErrUnexpectedEOF); }

// The operations that can wait for long, for as long as a long poll or a result wait lasts (the
// connection's close signal ends the wait): they go through the handler's asynchronous call. The
// others return at once and are answered on the loop.
bool mayWait(ipcwire::RequestMethodType m) {
  return m == ipcwire::RequestMethodType::GetWorkItem || m == ipcwire::RequestMethodType::GetWorkResult;
}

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
  void Post(Result<ipcwire::FrameParts> frame) {
    if (posted_.exchange(true)) return;
    inbox_->Post(Completion{connId_, clientId_, std::move(frame)});
  }

 private:
  const std::shared_ptr<DsServer::Inbox> inbox_;
  const std::size_t connId_;
  const std::string clientId_;
  std::atomic<bool> posted_{false};
};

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
  const std::span<char> scratch(scratch_.get(), kBodyScratch);  // where a body's bytes go to be decoded
  std::size_t budget = kReadBudget;
  while (budget > 0 && !conn.dead && conn.inFlight < options_.maxInFlightPerConnection && conn.outBytes == 0) {
    std::span<char> into;
    if (!conn.inBody) {
      into = std::span<char>(conn.head).subspan(conn.headGot);
    } else {
      // A body is read no further than the room it holds (all of it, when it is being dropped).
      const uint64_t upTo = conn.bodyRefused ? conn.header.MessageSize : conn.room.bytes;
      into = scratch.first(static_cast<std::size_t>(std::min<uint64_t>(scratch.size(), upTo - conn.bodyGot)));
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
      conn.bodyMoved = Clock::now();
      conn.bodyDue = conn.bodyMoved + options_.bodyStallTimeout +
                     std::chrono::milliseconds(header.MessageSize * 1000 / options_.minBodyRate);
      conn.bodyGot = 0;
      conn.bodyRefused = false;
      conn.bodyBroken.reset();
      // The decoder may give a field its whole length at once, as the body's length bounds it:
      // a value that comes in many pieces is then never copied to a larger buffer.
      conn.reader.emplace(conn.msg, SIZE_MAX, static_cast<std::size_t>(header.MessageSize));
      // A request small by nature beyond its bound is dropped unread as it comes and answered so.
      if (const auto bound = SmallRequestBound(header.RequestMethod); bound && header.MessageSize > *bound) {
        dropBody(conn);
      } else if (header.MessageSize > 0) {
        nextBodyStep(conn);
      }
    } else {
      conn.bodyGot += **n;
      conn.bodyMoved = Clock::now();
      if (!conn.bodyRefused) {
        if (auto st = conn.reader->Feed(std::string_view(into.data(), **n)); !st) {
          conn.bodyBroken = st.error();
          dropBody(conn);
        } else if (conn.bodyGot == conn.room.bytes && conn.bodyGot < conn.header.MessageSize) {
          nextBodyStep(conn);
        }
      }
    }
    if (conn.inBody && conn.bodyGot == conn.header.MessageSize) dispatch(conn);
  }
}

void DsServer::nextBodyStep(Conn& conn) {
  const uint64_t got = conn.bodyGot;
  const uint64_t step = std::min<uint64_t>(conn.header.MessageSize - got, std::max<uint64_t>(kFirstBodyChunk, got));
  if (!holdBytes(conn, step)) dropBody(conn);
}

void DsServer::dropBody(Conn& conn) {
  releaseBytes(conn.clientId, std::exchange(conn.room, {}));
  conn.reader.reset();
  conn.msg = IpcMsg{};
  conn.bodyRefused = true;
}

void DsServer::dispatch(Conn& conn) {
  const RequestHeader header = conn.header;
  conn.inBody = false;
  conn.bodyGot = 0;
  if (conn.bodyBroken) {
    logConn(conn, limits_->unmarshalMessage, logging::LogLevel::Error, "Failed to unmarshal request message.",
            *std::exchange(conn.bodyBroken, std::nullopt));
    return closeConn(conn);
  }
  if (conn.bodyRefused) {
    conn.bodyRefused = false;
    if (const auto bound = SmallRequestBound(header.RequestMethod); bound && header.MessageSize > *bound) {
      return refuseOversized(conn, header, *bound);
    }
    return refuseRequest(conn, header, kRequestBytesFull,
                         Error(fmt::format("request body of {} bytes", header.MessageSize)), "");
  }
  // The body's room covers its decoded message, all that is left of it, until the request has
  // been served.
  const Status decoded = conn.reader->Finish();
  conn.reader.reset();
  IpcMsg msg = std::exchange(conn.msg, IpcMsg{});
  const BodyRoom held = std::exchange(conn.room, {});
  if (!decoded) {
    releaseBytes(conn.clientId, held);
    logConn(conn, limits_->unmarshalMessage, logging::LogLevel::Error, "Failed to unmarshal request message.",
            decoded.error());
    return closeConn(conn);
  }
  // The caller is who its token says, whatever it wrote; and only the daemon cuts a payload.
  msg.InvokerZrn = conn.invokerZrn;
  msg.PayloadSize = 0;
  // A refusal repeats the invocation id only when it is of a size a caller may send.
  auto echoedId = [&msg] {
    return msg.InvocationId.size() <= ipcwire::kMaxNameBytes ? msg.InvocationId : std::string();
  };
  // A result, once taken, can only be written out; while there is no room for it, it stays where
  // it is kept, to be fetched again.
  if (header.RequestMethod == ipcwire::RequestMethodType::GetWorkResult && !roomForResult(conn.clientId)) {
    releaseBytes(conn.clientId, held);
    return refuseRequest(conn, header, kReplyBytesFull, Error("no room for the reply"), echoedId());
  }
  if (std::optional<Refusal> refusal = takeRequest(conn.clientId)) {
    releaseBytes(conn.clientId, held);
    return refuseRequest(conn, header, refusal->payload, refusal->why, echoedId());
  }
  ++conn.inFlight;
  if (mayWait(header.RequestMethod)) return serveAsync(conn, header, std::move(msg), held);
  if (held.bytes >= kLargeBody) {
    auto once = std::make_shared<ReplyOnce>(inbox_, conn.id, conn.clientId);
    auto shared = std::make_shared<IpcMsg>(std::move(msg));
    Status started = tasks_->Start(
        {}, [this, once, shared, header, held, clientId = conn.clientId, closed = conn.stop.get_token()](std::stop_token) {
          Result<ipcwire::FrameParts> frame = Fail("not served");
          try {
            frame = functionHandler_->ServeIPC(*shared, clientId, header, closed);
          } catch (...) {
            frame = Fail(caught(std::current_exception()));
          }
          *shared = IpcMsg{};
          releaseBytes(clientId, held);
          once->Post(std::move(frame));
        });
    if (started) return;
    // No task free: late on the loop beats a refusal.
    once->Cancel();
    msg = std::move(*shared);
  }
  serveHere(conn, header, std::move(msg), held);
}

void DsServer::serveHere(Conn& conn, const RequestHeader& header, IpcMsg msg, BodyRoom held) {
  // What the handler leaves for after its answer (a publish's hand-overs) runs once the reply is
  // on its way.
  commons::AfterAnswer after;
  Result<ipcwire::FrameParts> frame = Fail("not served");
  try {
    frame = functionHandler_->ServeIPC(msg, conn.clientId, header, conn.stop.get_token());
  } catch (...) {
    frame = Fail(caught(std::current_exception()));
  }
  // The message is gone with the operation.
  msg = IpcMsg{};
  releaseBytes(conn.clientId, held);
  answered(&conn, conn.clientId, std::move(frame));
  if (const std::size_t lost = after.Run(); lost > 0) {
    if (auto dropped = limits_->serve.Admit()) {
      logger().Errorf("Failed to serve IPC request.", NamedErrorString("errorString", Error("later work failed")),
                   String("clientId", conn.clientId), String("invokerZrn", conn.invokerZrn),
                   logging::Uint("suppressed", *dropped));
    }
  }
}

void DsServer::serveAsync(Conn& conn, const RequestHeader& header, IpcMsg msg, BodyRoom held) {
  auto once = std::make_shared<ReplyOnce>(inbox_, conn.id, conn.clientId);
  try {
    functionHandler_->ServeIPCAsync(msg, conn.clientId, header, conn.stop.get_token(),
                                    [once](Result<ipcwire::FrameParts> frame) { once->Post(std::move(frame)); });
  } catch (...) {
    once->Post(Fail(caught(std::current_exception())));
  }
  msg = IpcMsg{};
  releaseBytes(conn.clientId, held);
}

void DsServer::takeReplies() {
  for (Completion& d : inbox_->Take()) {
    auto it = live_.find(d.connId);
    answered(it == live_.end() ? nullptr : it->second.get(), d.clientId, std::move(d.frame));
  }
}

void DsServer::answered(Conn* conn, const std::string& clientId, Result<ipcwire::FrameParts> frame) {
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
  if (auto frame = ipcwire::MarshalResponseParts(503, header.RequestId, std::move(refusal))) {
    queueReply(conn, std::move(*frame));
  }
}

void DsServer::refuseOversized(Conn& conn, const RequestHeader& header, uint64_t bound) {
  IpcReply reply = OversizedRequestReply(header.RequestMethod, header.MessageSize, bound);
  if (auto dropped = limits_->refusedRequest.Admit()) {
    logger().Warnf("Refused IPC request.", String("reason", reply.Msg.GetPayload()), String("clientId", conn.clientId),
                   String("invokerZrn", conn.invokerZrn), logging::Uint("suppressed", *dropped));
  }
  if (auto frame = ipcwire::MarshalResponseParts(reply.Status, header.RequestId, std::move(reply.Msg))) {
    queueReply(conn, std::move(*frame));
  }
}

void DsServer::queueReply(Conn& conn, ipcwire::FrameParts frame) {
  if (conn.dead) return;
  const uint64_t size = frame.Size();
  if (conn.outBytes > 0 && conn.outBytes + size > options_.maxReplyBytesPerConnection) {
    logConn(conn, limits_->writeResponse, logging::LogLevel::Error, "Failed to write IPC response.",
            Error(fmt::format("{} bytes of replies would wait for the peer, more than {}", conn.outBytes + size,
                              options_.maxReplyBytesPerConnection)));
    return closeConn(conn);
  }
  if (conn.outBytes == 0) conn.outMoved = Clock::now();
  holdReply(conn.clientId, size);
  conn.outBytes += size;
  conn.out.push_back(std::move(frame));
  flush(conn);
}

void DsServer::flush(Conn& conn) {
  constexpr std::size_t kParts = 12;
  while (!conn.out.empty() && !conn.dead) {
    // The parts of the frames waiting, the first frame's from outPos on.
    std::array<std::string_view, kParts> parts;
    std::size_t n = 0;
    bool first = true;
    for (const ipcwire::FrameParts& f : conn.out) {
      if (n + 3 > kParts) break;
      uint64_t skip = first ? conn.outPos : 0;
      first = false;
      for (const std::string* part : {&f.Head, &f.Payload, &f.Tail}) {
        if (skip >= part->size()) {
          skip -= part->size();
          continue;
        }
        parts[n++] = std::string_view(*part).substr(static_cast<std::size_t>(skip));
        skip = 0;
      }
    }
    const auto wrote = commons::TryWrite(conn.fd.Get(), std::span<const std::string_view>(parts.data(), n));
    if (!wrote) {
      logConn(conn, limits_->writeResponse, logging::LogLevel::Error, "Failed to write IPC response.", wrote.error());
      return closeConn(conn);
    }
    if (!*wrote || **wrote == 0) return;  // the peer takes no more now
    uint64_t left = **wrote;
    conn.outBytes -= left;
    conn.outMoved = Clock::now();
    releaseReply(conn.clientId, left);
    while (left > 0) {
      const uint64_t rest = conn.out.front().Size() - conn.outPos;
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
  releaseBytes(conn.clientId, std::exchange(conn.room, {}));
  conn.reader.reset();
  conn.msg = IpcMsg{};
  conn.inBody = false;
  conn.out.clear();
  releaseReply(conn.clientId, std::exchange(conn.outBytes, 0));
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

// A small body may use all the room, and the kept part whatever else is held; a larger one all
// but the kept part, which replies never take either. One caller's large bodies and replies hold
// no more than its share, but for one body at a time, taken past the share while its caller held
// no other large one and no other body was past its caller's share.
bool DsServer::holdBytes(Conn& conn, uint64_t n) {
  const bool large = conn.header.MessageSize > kSmallBody;
  const uint64_t outside = options_.maxRequestBytes - options_.smallRequestBytes;
  const uint64_t share = options_.maxRequestBytesPerClient;
  const uint64_t size = conn.room.bytes + n;
  std::lock_guard lk(bytesMu_);
  const uint64_t others = heldBytes_ + heldReplies_ - conn.room.bytes;
  if (large) {
    if (size > outside || others > outside - size) return false;
  } else {
    const uint64_t smallOthers = heldBytes_ - heldLarge_ - conn.room.bytes;
    const bool inWhole = size <= options_.maxRequestBytes && others <= options_.maxRequestBytes - size;
    const bool inKept = size <= options_.smallRequestBytes && smallOthers <= options_.smallRequestBytes - size;
    if (!inWhole && !inKept) return false;
  }
  ClientBytes& mine = clientBytes_[conn.clientId];
  bool beyond = conn.room.beyond;
  if (large && !beyond) {
    const uint64_t largeOthers = mine.large + mine.replies - conn.room.bytes;
    if (size > share || largeOthers > share - size) {
      if (largeOthers > 0 || beyondTaken_) {
        if (mine.all == 0) clientBytes_.erase(conn.clientId);
        return false;
      }
      beyond = beyondTaken_ = true;
    }
  }
  mine.all += n;
  if (large) {
    mine.large += n;
    heldLarge_ += n;
  }
  heldBytes_ += n;
  conn.room = BodyRoom{size, large, beyond};
  requestBytes_.store(heldBytes_);
  return true;
}

void DsServer::releaseBytes(const std::string& clientId, const BodyRoom& room) {
  if (room.bytes == 0) return;
  std::lock_guard lk(bytesMu_);
  heldBytes_ -= room.bytes;
  if (room.large) heldLarge_ -= room.bytes;
  requestBytes_.store(heldBytes_);
  if (room.beyond) beyondTaken_ = false;
  auto mine = clientBytes_.find(clientId);
  if (mine == clientBytes_.end()) return;
  mine->second.all -= room.bytes;
  if (room.large) mine->second.large -= room.bytes;
  if (mine->second.all == 0) clientBytes_.erase(mine);
}

void DsServer::holdReply(const std::string& clientId, uint64_t n) {
  if (n == 0) return;
  std::lock_guard lk(bytesMu_);
  heldReplies_ += n;
  replyBytes_.store(heldReplies_);
  ClientBytes& mine = clientBytes_[clientId];
  mine.all += n;
  mine.replies += n;
}

void DsServer::releaseReply(const std::string& clientId, uint64_t n) {
  if (n == 0) return;
  std::lock_guard lk(bytesMu_);
  heldReplies_ -= n;
  replyBytes_.store(heldReplies_);
  auto mine = clientBytes_.find(clientId);
  if (mine == clientBytes_.end()) return;
  mine->second.all -= n;
  mine->second.replies -= n;
  if (mine->second.all == 0) clientBytes_.erase(mine);
}

// Only replies are weighed: bodies come and go by themselves, and a caller's result must not
// wait for another caller's body.
bool DsServer::roomForResult(const std::string& clientId) {
  const uint64_t outside = options_.maxRequestBytes - options_.smallRequestBytes;
  std::lock_guard lk(bytesMu_);
  if (heldReplies_ >= outside) return false;
  auto mine = clientBytes_.find(clientId);
  return mine == clientBytes_.end() || mine->second.replies < options_.maxRequestBytesPerClient;
}

int DsServer::closeStalled(Clock::time_point now) {
  int timeout = -1;
  auto until = [&](Clock::time_point t) {
    const auto ms = t <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    const int wait = static_cast<int>(std::min<int64_t>(ms, 60 * 60 * 1000));
    timeout = timeout < 0 ? wait : std::min(timeout, wait);
  };
  for (auto& [id, c] : live_) {
    Conn& conn = *c;
    if (conn.dead) continue;
    const Clock::time_point since = std::exchange(conn.checkedAt, now);
    std::optional<std::string> why;
    if (conn.inBody) {
      // Time the server itself held the body back is not the sender's.
      if (conn.inFlight >= options_.maxInFlightPerConnection || conn.outBytes > 0) {
        if (since != Clock::time_point{} && now > since) conn.bodyDue += now - since;
        conn.bodyMoved = now;
      }
      const Clock::time_point due = std::min(conn.bodyMoved + options_.bodyStallTimeout, conn.bodyDue);
      if (due <= now) {
        why = fmt::format("a body of {} bytes stopped at {} bytes", conn.header.MessageSize, conn.bodyGot);
      } else {
        until(due);
      }
    }
    if (!why && conn.outBytes > 0) {
      const Clock::time_point due = conn.outMoved + options_.replyStallTimeout;
      if (due <= now) {
        why = fmt::format("{} bytes of replies not taken", conn.outBytes);
      } else {
        until(due);
      }
    }
    if (!why) continue;
    stalled_.fetch_add(1);
    logConn(conn, limits_->stalled, logging::LogLevel::Warn, "Closed a stalled IPC connection.", Error(*why));
    closeConn(conn);
  }
  return timeout;
}

}  // namespace fg::ipc
