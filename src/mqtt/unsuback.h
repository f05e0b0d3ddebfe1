#pragma once
// UNSUBACK: the server's answer to UNSUBSCRIBE.
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Unsuback {
  uint16_t packetId = 0;
  bool operator==(const Unsuback&) const = default;
};

// Appends the whole packet; fails on packet identifier 0.
Status EncodeUnsuback(const Unsuback& p, std::string& out);
// The body after the fixed header: exactly a non-zero packet identifier.
Result<Unsuback> DecodeUnsuback(std::string_view body);

}  // namespace fg::mqtt
