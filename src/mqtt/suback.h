#pragma once
// SUBACK: the server's answer to SUBSCRIBE: one return code per filter, in order: the QoS
// granted (0 to 2) or kSubackFailure.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::mqtt {

inline constexpr uint8_t kSubackFailure = 0x80;

struct Suback {
  uint16_t packetId = 0;
  std::vector<uint8_t> returnCodes;
  bool operator==(const Suback&) const = default;
};

// Appends the whole packet; fails on packet identifier 0, no return code, a code other than
// 0, 1, 2 and 0x80, or a packet too large.
Status EncodeSuback(const Suback& p, std::string& out);
Result<Suback> DecodeSuback(std::string_view body);

}  // namespace fg::mqtt
