// The connection of a client: start exchange, the reader, and the pairing of replies with their
// requests by request id. A caller writes its own frame under the write lock (a request is one
// frame, and the caller waits for its reply anyway), so a connection costs at most one thread:
// the reader, which also notices a lost connection while nothing is asked. A thread that lends
// itself through ReadRepliesUntil takes the reader's place: the reader task stops between two
// frames and a new one starts when the lender leaves. The reader decodes a reply whose request
// keeps only the start of its payload as the reply arrives, in pieces, so the rest of that
// payload is never held.
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commons/chan.h"
#include "commons/fd.h"
#include "ipcclient/client.h"
#include "ipcclient/internal.h"
#include "logging/logging.h"

namespace fg::ipcclient {

using ipcwire::kHeaderSize;
using ipcwire::ResponseHeader;

namespace {

// One counter for every connection of the process: ids are never reused within it.
std::atomic<uint64_t> gRequestCounter{0};

struct responseMsg {
  ResponseHeader header;
  std::string payload;  // the body as it came, unless it was decoded as it was read
  // A body decoded as it was read, keeping only the start of its payload, and the payload's
  // whole length; or the error of that decoding.
  std::optional<IpcMsg> decoded;
  uint64_t payloadSize = 0;
  std::optional<Error> decodeErr;
};

// A waiter: one slot, filled at most once by the reader.
using Waiter = commons::Chan<responseMsg>;

// A request's waiter and the most of its reply's payload it keeps.
struct pending {
  std::shared_ptr<Waiter> waiter;
  size_t payloadKeep = kNoInputBound;
};

// The piece in which a body beyond what its waiter keeps is read.
constexpr size_t kDropChunk = 16 * 1024;

// A connection failure that ends the process. The line is written (and flushed to the log
// pipes) before _exit, whatever exit hook is installed: these are the connection's own tasks,
// nothing above them could handle the failure.
[[noreturn]] void connectionLost(std::string_view message, const Error* err) {
  logging::Logger& log = Logger();
  if (err != nullptr) {
    const logging::Field f[] = {logging::Err(*err)};
    log.LogFields(logging::LogLevel::Fatal, message, f);
  } else {
    log.LogFields(logging::LogLevel::Fatal, message, {});
  }
  log.Flush();
  ::_exit(1);
}

class socket final : public IPCSocket {
 public:
  socket(std::string socketFile, const Token& token) : socketFile_(std::move(socketFile)), token_(token) {}

  ~socket() override {
    if (!started_) return;
    stopping_.store(true);
    ::shutdown(cn_.Get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lk(mapMutex_);
    for (auto& [id, w] : responseChanMap_) w.waiter->Close();
    responseChanMap_.clear();
  }

  Status startConnection() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failf("Error in start connection {}", SysError("socket").Message());
    commons::UniqueFd cn(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketFile_.size() >= sizeof addr.sun_path) {
      return Failf("Error in start connection dial unix {}: path too long", socketFile_);
    }
    std::memcpy(addr.sun_path, socketFile_.data(), socketFile_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Failf("Error in start connection {}", SysError(fmt::format("dial unix {}", socketFile_)).Message());
    }

    ipcwire::StartConnRequest start;
    start.Token = token_;
    std::string frame = start.Marshal();
    auto sent = commons::WriteAll(fd, frame);
    ::explicit_bzero(frame.data(), frame.size());  // holds the token
    if (!sent) return Failf("Error in sending request: {}", sent.error().Message());
    std::string reply(ipcwire::kStartResponseSize, '\0');
    if (auto st = commons::ReadFull(fd, reply); !st) {
      return Failf("Error in reading server response: {}", st.error().Message());
    }
    ipcwire::StartConnResponse resp;
    if (auto st = resp.Unmarshal(reply); !st) {
      return Failf("Error in parsing server response: {}", st.error().Message());
    }
    if (resp.ResponseCode != 200) return Failf("Server reject connection, status code {}", resp.ResponseCode);

    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Failf("Error in start connection {}", SysError("eventfd").Message());
    yield_ = commons::UniqueFd(wake);
    cn_ = std::move(cn);
    started_ = true;
    reader_ = std::thread([this] { (void)readReplies(yield_.Get()); });
    return Ok();
  }

  void ReadRepliesUntil(int stopFd) override {
    std::lock_guard lend(lendMutex_);
    if (!started_) {
      IPCSocket::ReadRepliesUntil(stopFd);
      return;
    }
    // The reader task ends between two frames; from there on this thread reads.
    const uint64_t one = 1;
    if (::write(yield_.Get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      IPCSocket::ReadRepliesUntil(stopFd);  // the reader keeps reading
      return;
    }
    reader_.join();
    uint64_t drained = 0;
    (void)!::read(yield_.Get(), &drained, sizeof drained);
    if (!readReplies(stopFd)) return;  // the connection is being closed
    try {
      reader_ = std::thread([this] { (void)readReplies(yield_.Get()); });
    } catch (const std::system_error& e) {
      // Requests still to come would never have their replies read.
      const Error err(e.what());
      connectionLost("Error in starting the reader", &err);
    }
  }

  Result<SocketReply> SendRequest(const IpcMsg* msg, RequestMethodType method) override {
    return send(msg, method, kNoInputBound);
  }

  Result<SocketReply> SendRequestKeeping(const IpcMsg* msg, RequestMethodType method, size_t payloadKeep) override {
    return send(msg, method, payloadKeep);
  }

 private:
  Result<SocketReply> send(const IpcMsg* msg, RequestMethodType method, size_t payloadKeep) {
    if (msg == nullptr) return Fail("ipc message cannot be nil");
    const size_t size = msg->Size();
    std::string frame(kHeaderSize + size, '\0');
    const uint64_t requestId = gRequestCounter.fetch_add(1) + 1;
    ipcwire::RequestHeader header{method, requestId, size};
    if (auto st = header.MarshalTo(std::span<char>(frame.data(), kHeaderSize)); !st) {
      return Failf("Error in marshal request header {}", st.error().Message());
    }
    if (auto n = msg->MarshalTo(std::span<char>(frame.data() + kHeaderSize, size)); !n) {
      return Failf("Error in marshal ipc message: {}", n.error().Message());
    }

    // The waiter is in the table before the frame leaves, so no reply can come before it.
    auto waiter = std::make_shared<Waiter>(1);
    {
      std::lock_guard lk(mapMutex_);
      responseChanMap_[requestId] = pending{waiter, payloadKeep};
    }
    if (!sendFrame(frame)) {
      forgetWaiter(requestId);
      return Fail("Error in receiving message, got nil response");
    }
    Logger().Tracef("Sending request", logging::Uint("requestId", requestId));

    auto resp = waiter->Recv();
    if (!resp) return Fail("Error in receiving message, got nil response");
    if (resp->decodeErr) return Failf("Error unmarshal response message {}", resp->decodeErr->Message());
    if (resp->decoded) return SocketReply{resp->header.ResponseCode, std::move(*resp->decoded), resp->payloadSize};
    auto decoded = ipcwire::UnmarshalIpcMsg(resp->payload);
    if (!decoded) return Failf("Error unmarshal response message {}", decoded.error().Message());
    const uint64_t payloadSize = decoded->GetPayload().size();
    return SocketReply{resp->header.ResponseCode, std::move(*decoded), payloadSize};
  }

  void forgetWaiter(uint64_t id) {
    std::lock_guard lk(mapMutex_);
    responseChanMap_.erase(id);
  }

  // One whole frame, never interleaved with another caller's. False once the connection is
  // being closed; any other failure ends the process, as a lost connection does.
  bool sendFrame(const std::string& frame) {
    std::lock_guard lk(writeMutex_);
    if (stopping_.load()) return false;
    if (auto st = commons::WriteAll(cn_.Get(), frame); !st) {
      if (stopping_.load()) return false;
      connectionLost("Error in writing to socket", &st.error());
    }
    return true;
  }

  // Reads replies and hands each to its waiter until wakeFd is readable (true) or the connection
  // is being closed (false). A whole frame is read once its first byte is there, so the reading
  // stops only between frames.
  bool readReplies(int wakeFd) {
    for (;;) {
      pollfd p[2] = {{cn_.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (stopping_.load()) return false;
        const Error err = SysError("poll");
        connectionLost("Error in reading header", &err);
      }
      if (stopping_.load()) return false;
      if (p[1].revents != 0) return true;
      if (p[0].revents != 0 && !readFrame()) return false;
    }
  }

  // One reply to its waiter; false once the connection is being closed.
  bool readFrame() {
    std::string head(kHeaderSize, '\0');
    if (auto st = commons::ReadFull(cn_.Get(), head); !st) {
      if (stopping_.load()) return false;
      connectionLost("Error in reading header", &st.error());
    }
    ResponseHeader header;
    if (auto st = header.Unmarshal(head); !st) {
      if (stopping_.load()) return false;
      connectionLost("Error in parsing header", &st.error());
    }
    size_t keep = kNoInputBound;
    {
      std::lock_guard lk(mapMutex_);
      auto it = responseChanMap_.find(header.RequestId);
      if (it != responseChanMap_.end()) keep = it->second.payloadKeep;
    }
    responseMsg msg{header, {}, std::nullopt, 0, std::nullopt};
    if (header.MessageSize > keep) {
      // No more than keep bytes of the payload are wanted: the rest never lies whole here.
      if (!readKeeping(header.MessageSize, keep, msg)) return false;
    } else {
      msg.payload.assign(header.MessageSize, '\0');
      if (auto st = commons::ReadFull(cn_.Get(), msg.payload); !st) {
        if (stopping_.load()) return false;
        connectionLost("Error in reading payload", &st.error());
      }
    }
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lk(mapMutex_);
      auto it = responseChanMap_.find(header.RequestId);
      if (it != responseChanMap_.end()) {
        waiter = std::move(it->second.waiter);
        responseChanMap_.erase(it);
      }
    }
    if (!waiter) {
      Logger().Warnf("Received response from unknown responder",
                     logging::String("requestId", fmt::format("{}", header.RequestId)));
      return true;
    }
    // One slot and one reply per waiter: this never blocks.
    (void)waiter->TrySend(std::move(msg));
    waiter->Close();
    return true;
  }

  // Reads a body of size bytes in pieces, decoding it as it comes and keeping at most keep bytes
  // of its payload; false once the connection is being closed. A body that does not decode is
  // still read to its end, so the next frame starts where it should.
  bool readKeeping(uint64_t size, size_t keep, responseMsg& out) {
    IpcMsg msg;
    ipcwire::IpcMsgReader reader(msg, keep);
    std::array<char, kDropChunk> piece;
    Status decoded = Ok();
    while (size > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, piece.size()));
      if (auto st = commons::ReadFull(cn_.Get(), std::span<char>(piece.data(), n)); !st) {
        if (stopping_.load()) return false;
        connectionLost("Error in reading payload", &st.error());
      }
      if (decoded) decoded = reader.Feed(std::string_view(piece.data(), n));
      size -= n;
    }
    if (decoded) decoded = reader.Finish();
    if (!decoded) {
      out.decodeErr = decoded.error();
      return true;
    }
    out.decoded = std::move(msg);
    out.payloadSize = reader.PayloadSize();
    return true;
  }

  const std::string socketFile_;
  const Token token_;
  std::map<uint64_t, pending> responseChanMap_;
  commons::UniqueFd cn_;
  std::mutex mapMutex_;    // over responseChanMap_ only
  std::mutex writeMutex_;  // one frame on the socket at a time
  std::mutex lendMutex_;   // one ReadRepliesUntil at a time; over reader_ while it runs
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  commons::UniqueFd yield_;  // readable: the reader task ends
  std::thread reader_;
};

}  // namespace

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }

Result<std::shared_ptr<IPCSocket>> NewIPCSocket(std::string socketFile, const Token& token) {
  auto s = std::make_shared<socket>(std::move(socketFile), token);
  if (auto st = s->startConnection(); !st) return Fail(st.error());
  return std::shared_ptr<IPCSocket>(std::move(s));
}

}  // namespace fg::ipcclient
