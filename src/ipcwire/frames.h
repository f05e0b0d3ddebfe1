#pragma once
// The frames of the local IPC socket. A connection opens with a 20-byte start frame from the
// client (version bytes and the worker token) answered by a 6-byte start reply; after that each
// request and each response is a 22-byte header followed at once by MessageSize bytes of body
// (an encoded IpcMsg). Every frame begins with the version bytes 01 00 00 00 and every number
// is big-endian. On the wire the request id precedes the code in both header kinds.
//
// The header encoders run all their checks before writing a byte, and the decoders change
// nothing on error, so a failed call never leaves half a header behind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::ipcwire {

inline constexpr std::array<uint8_t, 4> kVersionBytes = {0x01, 0x00, 0x00, 0x00};
// The largest MessageSize a request header may carry (256 MiB); a size equal to it is accepted.
inline constexpr uint64_t kMaxMessageSize = 0x10000000;
// The largest MessageSize a response header may carry.
inline constexpr uint64_t kMaxResponseSize = kMaxMessageSize + 512;

inline constexpr size_t kStartRequestSize = 20;
inline constexpr size_t kStartResponseSize = 6;
inline constexpr size_t kHeaderSize = 22;
inline constexpr size_t kTokenSize = 16;

// The request codes. Any other value of the underlying type is refused by the header codecs,
// but a value read from elsewhere (an HTTP route) may still carry one.
enum class RequestMethodType : uint16_t {
  GetWorkItem = 240,
  PostWorkItem = 241,
  GetWorkResult = 242,
  PostWorkResult = 243,
  PutInitializationResult = 244,
};

constexpr bool ValidRequestMethod(RequestMethodType m) {
  const auto v = static_cast<uint16_t>(m);
  return v >= 240 && v <= 244;
}

// Client to server, once per connection: the 16 bytes of the worker token, in the order of the
// UUID's canonical text.
struct StartConnRequest {
  std::array<uint8_t, kTokenSize> Token{};

  // The 20-byte start frame: version bytes, then the token.
  std::string Marshal() const;
  // Errors: "Invalid buffer size: %d", "IPC Version Mismatch %v".
  Status Unmarshal(std::string_view data);

  bool operator==(const StartConnRequest&) const = default;
};

// Server to client: 200 when the token belongs to a running worker, 401 when it does not.
struct StartConnResponse {
  int ResponseCode = 0;

  // The 6-byte start reply. Error: "Invalid response code %d" for a code outside 0..65535.
  Result<std::string> Marshal() const;
  // Errors: "Invalid buffer size: %d", "IPC Version Mismatch %v".
  Status Unmarshal(std::string_view data);

  bool operator==(const StartConnResponse&) const = default;
};

struct RequestHeader {
  RequestMethodType RequestMethod{};
  uint64_t RequestId = 0;
  uint64_t MessageSize = 0;  // length of the body that follows

  Result<std::string> Marshal() const;
  // Checks, first failure wins: "Exceeded max message size of %d, actual size %d",
  // "Invalid RequestMethod %d", "Invalid buffer size: %d" (buf must hold exactly 22 bytes).
  Status MarshalTo(std::span<char> buf) const;
  // Checks, first failure wins: "Invalid header length %d", "IPC Version Mismatch %v",
  // "Invalid RequestMethod %d", "Exceeded max message size of %d, actual size %d".
  Status Unmarshal(std::string_view data);

  bool operator==(const RequestHeader&) const = default;
};

struct ResponseHeader {
  int ResponseCode = 0;  // an HTTP status number; 16 bits on the wire
  uint64_t RequestId = 0;  // the id of the request answered
  uint64_t MessageSize = 0;

  Result<std::string> Marshal() const;
  // Checks, first failure wins: "Exceeded max message size of %d, actual size %d" (against the
  // response limit), "Invalid ResponseCode: %d", "Invalid buffer size: %d".
  Status MarshalTo(std::span<char> buf) const;
  // Checks, first failure wins: "Invalid header length %d", "IPC Version Mismatch %v",
  // "Exceeded max message size of %d, actual size %d".
  Status Unmarshal(std::string_view data);

  bool operator==(const ResponseHeader&) const = default;
};

}  // namespace fg::ipcwire
