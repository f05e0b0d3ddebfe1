#pragma once
// PUBCOMP: the receiver's answer to PUBREL, which ends a QoS 2 exchange.
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Pubcomp {
  uint16_t packetId = 0;
  bool operator==(const Pubcomp&) const = default;
};

// Appends the whole packet; fails on packet identifier 0.
Status EncodePubcomp(const Pubcomp& p, std::string& out);
// The body after the fixed header: exactly a non-zero packet identifier.
Result<Pubcomp> DecodePubcomp(std::string_view body);

}  // namespace fg::mqtt
