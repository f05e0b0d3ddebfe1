#pragma once
// PUBACK: the receiver's answer to a QoS 1 PUBLISH.
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Puback {
  uint16_t packetId = 0;
  bool operator==(const Puback&) const = default;
};

// Appends the whole packet; fails on packet identifier 0.
Status EncodePuback(const Puback& p, std::string& out);
// The body after the fixed header: exactly a non-zero packet identifier.
Result<Puback> DecodePuback(std::string_view body);

}  // namespace fg::mqtt
