#pragma once
// Moving frames over a connection: blocking reads and writes on a file descriptor (through the
// descriptor I/O of commons/fd.h), and an incremental reader that assembles frames from byte chunks of any size (for callers that read
// whatever the socket has). Both ends of the protocol use the same calls: the server reads start
// and request frames and writes start replies and responses, the client the other way round.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "commons/fd.h"
#include "ipcwire/frames.h"
#include "ipcwire/ipc_msg.h"

namespace fg::ipcwire {

// Kind tags on the errors of the readers below.
// The peer closed the connection before the first byte of what was to be read ("EOF").
inline constexpr ErrorKind kErrEOF = commons::kErrEOF;
// The peer closed the connection part-way through ("unexpected EOF").
inline constexpr ErrorKind kErrUnexpectedEOF = commons::kErrUnexpectedEOF;
// The bytes read do not form a valid frame (the codec's own error text).
inline constexpr ErrorKind kErrBadFrame{"ipc.bad_frame"};

// A header and its body, the body not yet decoded: a body that fails to decode is a fault of
// that one request, a header that fails is the end of the connection.
struct RequestFrame {
  RequestHeader Header;
  std::string Body;
  bool operator==(const RequestFrame&) const = default;
};

struct ResponseFrame {
  ResponseHeader Header;
  std::string Body;
  bool operator==(const ResponseFrame&) const = default;
};

// A whole request frame (header and encoded message) in one buffer, so it goes out in one write.
Result<std::string> MarshalRequestFrame(RequestMethodType method, uint64_t requestId, const IpcMsg& msg);
// A whole response frame answering requestId with the HTTP status code.
Result<std::string> MarshalResponseFrame(int code, uint64_t requestId, const IpcMsg& msg);

// The same frame in three parts, written one after the other: the header and the fields before
// the payload (the payload's key and length included), the payload, moved out of the message
// rather than copied, and the field after it. So a large reply is never held twice.
struct FrameParts {
  std::string Head;
  std::string Payload;
  std::string Tail;
  uint64_t Size() const { return Head.size() + Payload.size() + Tail.size(); }
};
// Fails as MarshalResponseFrame does, before anything is moved or allocated.
Result<FrameParts> MarshalResponseParts(int code, uint64_t requestId, IpcMsg&& msg);

// Frame readers over a file descriptor, blocking. Read failures are as for commons::ReadFull (a
// close before the frame's first byte is kErrEOF, later kErrUnexpectedEOF; a receive time-out
// set on the socket reads as EAGAIN); decoding failures carry kErrBadFrame. Bodies are read into
// a buffer of exactly the announced size.
Result<StartConnRequest> ReadStartRequest(int fd);
Result<StartConnResponse> ReadStartResponse(int fd);
Result<RequestFrame> ReadRequest(int fd);
Result<ResponseFrame> ReadResponse(int fd);

// Frame writers: each frame goes out in one write call (more only after a short write); on a
// socket a vanished peer is an EPIPE error, not a SIGPIPE.
Status WriteStartRequest(int fd, const StartConnRequest& req);
Status WriteStartResponse(int fd, const StartConnResponse& resp);
Status WriteRequest(int fd, RequestMethodType method, uint64_t requestId, const IpcMsg& msg);
Status WriteResponse(int fd, int code, uint64_t requestId, const IpcMsg& msg);

// Assembles frames from chunks of a byte stream. Append what arrived, then take frames off the
// front: each Next call gives nothing while its frame is incomplete (consuming nothing), the
// frame once it is whole (consuming it), or the codec's error (tagged kErrBadFrame) once the
// fixed-size part is complete and does not decode; after an error the connection is to be ended.
// The caller knows which frame comes next (a start frame first, then headers).
class FrameReader {
 public:
  void Append(std::string_view bytes);
  // Bytes received and not yet taken.
  size_t Buffered() const { return buf_.size() - start_; }

  Result<std::optional<StartConnRequest>> NextStartRequest();
  Result<std::optional<StartConnResponse>> NextStartResponse();
  Result<std::optional<RequestFrame>> NextRequest();
  Result<std::optional<ResponseFrame>> NextResponse();

 private:
  std::string_view pending() const { return std::string_view(buf_).substr(start_); }
  void consume(size_t n);

  std::string buf_;
  size_t start_ = 0;  // taken bytes are dropped lazily, so many small frames cost no copying
};

}  // namespace fg::ipcwire
