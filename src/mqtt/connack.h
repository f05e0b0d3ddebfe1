#pragma once
// CONNACK: the server's answer to CONNECT: whether it kept a session for the client, and the
// return code (0 accepted, 1 to 5 refused, each for its reason).
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

inline constexpr uint8_t kConnectAccepted = 0;
inline constexpr uint8_t kUnacceptableProtocolVersion = 1;
inline constexpr uint8_t kIdentifierRejected = 2;
inline constexpr uint8_t kServerUnavailable = 3;
inline constexpr uint8_t kBadUsernameOrPassword = 4;
inline constexpr uint8_t kNotAuthorized = 5;

struct Connack {
  bool sessionPresent = false;
  uint8_t returnCode = kConnectAccepted;
  bool operator==(const Connack&) const = default;
};

// "accepted", "unacceptable protocol version" ...; "reserved" above 5.
std::string_view ConnackReturnCodeText(uint8_t code);

// Appends the whole packet; fails on a return code above 5 or a session present with a
// refusal.
Status EncodeConnack(const Connack& p, std::string& out);
// The body after the fixed header: two bytes, the reserved flag bits clear.
Result<Connack> DecodeConnack(std::string_view body);

}  // namespace fg::mqtt
