/*
 * Turns the start frames and the message headers into fixed-size big-endian bytes and back. Both
 * header kinds check their own limits in MarshalTo and then share putHeader for the layout; the
 * string-returning Marshal of each only supplies a buffer of the right size. Decoding settles the
 * length first, then the version, then the numbers, and assigns the fields last. The small helpers
 * index without bounds checks, so they rely on that length check having been made.
 */
#include "ipcwire/frames.h"

#include <cstring>

namespace fg::ipcwire {
namespace {

// Plain char may be signed, so a byte such as 0xF0 would sign-extend and spoil the shifts and ORs
// in get16 and get64 without this cast.
uint8_t byteAt(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }

bool hasVersion(std::string_view d) {
  for (size_t i = 0; i < kVersionBytes.size(); ++i)
    if (byteAt(d, i) != kVersionBytes[i]) return false;
  return true;
}

// The received version bytes as a bracketed list of decimal numbers, as "[1 0 0 1]".
Error versionMismatch(std::string_view d) {
  return Error::Format("IPC Version Mismatch [{} {} {} {}]", byteAt(d, 0), byteAt(d, 1), byteAt(d, 2),
                       byteAt(d, 3));
}

Error sizeExceeded(uint64_t limit, uint64_t size) {
  return Error::Format("Exceeded max message size of {}, actual size {}", limit, size);
}

void putVersion(char* p) { std::memcpy(p, kVersionBytes.data(), kVersionBytes.size()); }

// The casts keep only the low eight bits, so no mask is needed: 240 goes out as 00 F0.
void put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

void put64(char* p, uint64_t v) {
  // Fills from the last byte back, so the lowest eight bits land in p[7]: 0x0102 gives six zero
  // bytes, then 01 02.
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v);
}

// The bytes 01 91 give 1 * 256 + 145 = 401.
uint16_t get16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((byteAt(d, at) << 8) | byteAt(d, at + 1));
}

uint64_t get64(std::string_view d, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | byteAt(d, at + i);
  return v;
}

// Offsets shared by both header kinds.
constexpr size_t kIdAt = 4;
// The id fills bytes 4 to 11, the code 12 and 13, and the size 14 to 21, which ends the 22-byte
// header.
constexpr size_t kCodeAt = 12;
constexpr size_t kSizeAt = 14;

// Does not look at buf's length: the caller must have made sure of kHeaderSize bytes.
void putHeader(std::span<char> buf, uint64_t id, uint16_t code, uint64_t size) {
  putVersion(buf.data());
  put64(buf.data() + kIdAt, id);
  put16(buf.data() + kCodeAt, code);
  put64(buf.data() + kSizeAt, size);
}

}  // namespace

std::string StartConnRequest::Marshal() const {
  std::string out(kStartRequestSize, '\0');
  putVersion(out.data());
  std::memcpy(out.data() + kVersionBytes.size(), Token.data(), Token.size());
  return out;
}

Status StartConnRequest::Unmarshal(std::string_view data) {
  // The length must match exactly; a longer buffer is refused too, so a caller cuts the frame out
  // of its stream first.
  if (data.size() != kStartRequestSize) return Fail(Error::Format("Invalid buffer size: {}", data.size()));
  if (!hasVersion(data)) return Fail(versionMismatch(data));
  std::memcpy(Token.data(), data.data() + kVersionBytes.size(), Token.size());
  return Ok();
}

Result<std::string> StartConnResponse::Marshal() const {
  // The field is an int but the wire has two bytes: without this check the cast below would send
  // 65736 as 200.
  if (ResponseCode < 0 || ResponseCode > 0xFFFF) return Failf("Invalid response code {}", ResponseCode);
  std::string out(kStartResponseSize, '\0');
  putVersion(out.data());
  put16(out.data() + kVersionBytes.size(), static_cast<uint16_t>(ResponseCode));
  return out;
}

Status StartConnResponse::Unmarshal(std::string_view data) {
  if (data.size() != kStartResponseSize) return Fail(Error::Format("Invalid buffer size: {}", data.size()));
  if (!hasVersion(data)) return Fail(versionMismatch(data));
  ResponseCode = get16(data, kVersionBytes.size());
  return Ok();
}

Result<std::string> RequestHeader::Marshal() const {
  std::string out(kHeaderSize, '\0');
  if (auto st = MarshalTo(out); !st) return Fail(st.error());
  return out;
}

Status RequestHeader::MarshalTo(std::span<char> buf) const {
  if (MessageSize > kMaxMessageSize) return Fail(sizeExceeded(kMaxMessageSize, MessageSize));
  if (!ValidRequestMethod(RequestMethod))
    return Failf("Invalid RequestMethod {}", static_cast<uint16_t>(RequestMethod));
  if (buf.size() != kHeaderSize) return Failf("Invalid buffer size: {}", buf.size());
  putHeader(buf, RequestId, static_cast<uint16_t>(RequestMethod), MessageSize);
  return Ok();
}

Status RequestHeader::Unmarshal(std::string_view data) {
  if (data.size() != kHeaderSize) return Failf("Invalid header length {}", data.size());
  if (!hasVersion(data)) return Fail(versionMismatch(data));
  // The enum has a fixed underlying type, so it can hold any 16-bit number and the cast is defined
  // even for a code that the next line refuses.
  const auto method = static_cast<RequestMethodType>(get16(data, kCodeAt));
  if (!ValidRequestMethod(method)) return Failf("Invalid RequestMethod {}", get16(data, kCodeAt));
  const uint64_t size = get64(data, kSizeAt);
  if (size > kMaxMessageSize) return Fail(sizeExceeded(kMaxMessageSize, size));
  RequestMethod = method;
  RequestId = get64(data, kIdAt);
  MessageSize = size;
  return Ok();
}

Result<std::string> ResponseHeader::Marshal() const {
  std::string out(kHeaderSize, '\0');
  if (auto st = MarshalTo(out); !st) return Fail(st.error());
  return out;
}

Status ResponseHeader::MarshalTo(std::span<char> buf) const {
  // This limit is 512 bytes above the request one, so a size of 268435457 passes here but fails in
  // a request header.
  if (MessageSize > kMaxResponseSize) return Fail(sizeExceeded(kMaxResponseSize, MessageSize));
  if (ResponseCode < 0 || ResponseCode > 0xFFFF) return Failf("Invalid ResponseCode: {}", ResponseCode);
  if (buf.size() != kHeaderSize) return Failf("Invalid buffer size: {}", buf.size());
  putHeader(buf, RequestId, static_cast<uint16_t>(ResponseCode), MessageSize);
  return Ok();
}

Status ResponseHeader::Unmarshal(std::string_view data) {
  if (data.size() != kHeaderSize) return Failf("Invalid header length {}", data.size());
  if (!hasVersion(data)) return Fail(versionMismatch(data));
  const uint64_t size = get64(data, kSizeAt);
  if (size > kMaxResponseSize) return Fail(sizeExceeded(kMaxResponseSize, size));
  // Needs no range check, since two bytes can only give 0 to 65535, the range MarshalTo accepts.
  ResponseCode = get16(data, kCodeAt);
  RequestId = get64(data, kIdAt);
  MessageSize = size;
  return Ok();
}

}  // namespace fg::ipcwire
