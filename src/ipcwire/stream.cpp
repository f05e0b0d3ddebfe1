/*
 * Encodes messages into frames, and takes frames back off a descriptor or out of a buffer. Each
 * message frame is a fixed-size header announcing the length of the encoded body behind it. The
 * request and response writers build the whole frame before calling WriteAll, so a message that
 * fails to encode puts nothing on the connection. On the way in, the Read functions block for
 * header and then body, while FrameReader collects chunks and nextFrame cuts whole frames off
 * their front.
 */
#include "ipcwire/stream.h"

#include <cstring>
#include <utility>

namespace fg::ipcwire {
using namespace fg::commons;
namespace {

Error badFrame(const Error& e) { return e.Tagged(kErrBadFrame); }

// A frame that has begun: running out of input now is a cut frame whatever part was being read.
Result<std::string> readBody(int fd, uint64_t size) {
  std::string body(static_cast<size_t>(size), '\0');
  if (auto st = MidMessage(ReadFull(fd, body)); !st) return Fail(st.error());
  return body;
}

template <class Header>
Result<std::string> marshalFrame(const Header& h, const IpcMsg& msg) {
  // The header's checks (size limit, code) run before the frame's buffer is allocated.
  char head[kHeaderSize];
  if (auto st = h.MarshalTo(head); !st) return Fail(st.error());
  // MessageSize is the callers' msg.Size(), so the message fills the buffer exactly:
  // MarshalToSizedBuffer writes up against the end, and a larger size would leave zero bytes after
  // the header.
  std::string frame(kHeaderSize + static_cast<size_t>(h.MessageSize), '\0');
  std::memcpy(frame.data(), head, kHeaderSize);
  if (auto n = msg.MarshalToSizedBuffer(std::span<char>(frame).subspan(kHeaderSize)); !n) return Fail(n.error());
  return frame;
}

template <class Frame>
Result<std::optional<Frame>> nextFrame(std::string_view pending, size_t& taken) {
  // Stays 0 unless a whole frame is returned, so callers consume nothing on a partial frame or a
  // bad header. A whole frame with an empty body still counts its header.
  taken = 0;
  if (pending.size() < kHeaderSize) return std::nullopt;
  Frame f;
  if (auto st = f.Header.Unmarshal(pending.substr(0, kHeaderSize)); !st) return Fail(badFrame(st.error()));
  // The size is at most the response limit here, so the sum cannot wrap.
  const uint64_t total = kHeaderSize + f.Header.MessageSize;
  if (pending.size() < total) return std::nullopt;
  f.Body.assign(pending.substr(kHeaderSize, static_cast<size_t>(f.Header.MessageSize)));
  taken = static_cast<size_t>(total);
  return f;
}

}  // namespace

Result<std::string> MarshalRequestFrame(RequestMethodType method, uint64_t requestId, const IpcMsg& msg) {
  return marshalFrame(RequestHeader{method, requestId, msg.Size()}, msg);
}

Result<std::string> MarshalResponseFrame(int code, uint64_t requestId, const IpcMsg& msg) {
  return marshalFrame(ResponseHeader{code, requestId, msg.Size()}, msg);
}

Result<FrameParts> MarshalResponseParts(int code, uint64_t requestId, IpcMsg&& msg) {
  char head[kHeaderSize];
  // msg.Size() has to be taken while the payload and PayloadSize are still in the message, as the
  // header covers all three parts.
  if (auto st = ResponseHeader{code, requestId, msg.Size()}.MarshalTo(head); !st) return Fail(st.error());
  FrameParts parts;
  if (msg.Payload) parts.Payload = std::move(*msg.Payload);
  // Moving from an optional leaves it engaged; the reset keeps field 15 out of msg.Marshal()
  // below. PayloadSize is zeroed for the same reason: field 16 belongs in Tail, after the payload.
  msg.Payload.reset();
  IpcMsg tail;
  tail.PayloadSize = std::exchange(msg.PayloadSize, 0);
  // Fields are encoded in ascending number: those below the payload's (15), then its key (one
  // byte, 15 << 3 | 2) and length varint, then payload_size (16). An empty payload is left out.
  parts.Head.reserve(kHeaderSize + msg.Size() + 11);
  // The 11 extra bytes reserved are the payload's key and the longest varint of a 64-bit length,
  // 10 bytes.
  parts.Head.append(head, kHeaderSize);
  parts.Head += msg.Marshal();
  if (!parts.Payload.empty()) {
    parts.Head += static_cast<char>(15 << 3 | 2);
    for (uint64_t len = parts.Payload.size();; len >>= 7) {
      // Seven bits go out at a time, lowest first, with the top bit set while more follow: a
      // length of 300 becomes 0xAC, then 0x02.
      if (len < 0x80) {
        parts.Head += static_cast<char>(len);
        break;
      }
      parts.Head += static_cast<char>((len & 0x7F) | 0x80);
    }
  }
  parts.Tail = tail.Marshal();
  return parts;
}

Result<StartConnRequest> ReadStartRequest(int fd) {
  std::string buf(kStartRequestSize, '\0');
  if (auto st = ReadFull(fd, buf); !st) return Fail(st.error());
  StartConnRequest req;
  if (auto st = req.Unmarshal(buf); !st) return Fail(badFrame(st.error()));
  return req;
}

Result<StartConnResponse> ReadStartResponse(int fd) {
  std::string buf(kStartResponseSize, '\0');
  if (auto st = ReadFull(fd, buf); !st) return Fail(st.error());
  StartConnResponse resp;
  if (auto st = resp.Unmarshal(buf); !st) return Fail(badFrame(st.error()));
  return resp;
}

Result<RequestFrame> ReadRequest(int fd) {
  std::string head(kHeaderSize, '\0');
  // A close before the header's first byte stays kErrEOF, so the caller can tell an end between
  // frames from one inside a frame, which readBody reports.
  if (auto st = ReadFull(fd, head); !st) return Fail(st.error());
  RequestFrame f;
  if (auto st = f.Header.Unmarshal(head); !st) return Fail(badFrame(st.error()));
  auto body = readBody(fd, f.Header.MessageSize);
  if (!body) return Fail(body.error());
  f.Body = std::move(*body);
  return f;
}

Result<ResponseFrame> ReadResponse(int fd) {
  std::string head(kHeaderSize, '\0');
  if (auto st = ReadFull(fd, head); !st) return Fail(st.error());
  ResponseFrame f;
  if (auto st = f.Header.Unmarshal(head); !st) return Fail(badFrame(st.error()));
  auto body = readBody(fd, f.Header.MessageSize);
  if (!body) return Fail(body.error());
  f.Body = std::move(*body);
  return f;
}

Status WriteStartRequest(int fd, const StartConnRequest& req) { return WriteAll(fd, req.Marshal()); }

Status WriteStartResponse(int fd, const StartConnResponse& resp) {
  auto bytes = resp.Marshal();
  if (!bytes) return Fail(bytes.error());
  return WriteAll(fd, *bytes);
}

Status WriteRequest(int fd, RequestMethodType method, uint64_t requestId, const IpcMsg& msg) {
  auto frame = MarshalRequestFrame(method, requestId, msg);
  if (!frame) return Fail(frame.error());
  return WriteAll(fd, *frame);
}

Status WriteResponse(int fd, int code, uint64_t requestId, const IpcMsg& msg) {
  auto frame = MarshalResponseFrame(code, requestId, msg);
  if (!frame) return Fail(frame.error());
  return WriteAll(fd, *frame);
}

// Invalidates views from pending(). Waiting until half is taken limits the copying: of 100 bytes
// held, 40 taken ones stay in place, while 60 are erased and the other 40 move to the front.
void FrameReader::Append(std::string_view bytes) {
  // Drop what was taken before the buffer grows, once it is at least half the buffer.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

// n must not exceed Buffered(), or start_ would pass the end and Buffered() would wrap. Once
// everything is taken, the buffer is emptied without moving a byte.
void FrameReader::consume(size_t n) {
  start_ += n;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
}

Result<std::optional<StartConnRequest>> FrameReader::NextStartRequest() {
  if (Buffered() < kStartRequestSize) return std::nullopt;
  StartConnRequest req;
  if (auto st = req.Unmarshal(pending().substr(0, kStartRequestSize)); !st) return Fail(badFrame(st.error()));
  consume(kStartRequestSize);
  return req;
}

Result<std::optional<StartConnResponse>> FrameReader::NextStartResponse() {
  if (Buffered() < kStartResponseSize) return std::nullopt;
  StartConnResponse resp;
  if (auto st = resp.Unmarshal(pending().substr(0, kStartResponseSize)); !st) return Fail(badFrame(st.error()));
  consume(kStartResponseSize);
  return resp;
}

Result<std::optional<RequestFrame>> FrameReader::NextRequest() {
  size_t taken = 0;
  auto f = nextFrame<RequestFrame>(pending(), taken);
  if (taken) consume(taken);
  return f;
}

Result<std::optional<ResponseFrame>> FrameReader::NextResponse() {
  size_t taken = 0;
  auto f = nextFrame<ResponseFrame>(pending(), taken);
  if (taken) consume(taken);
  return f;
}

}  // namespace fg::ipcwire
