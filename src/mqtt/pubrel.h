#pragma once
// PUBREL: the sender's answer to PUBREC ("release"); its fixed header flags are 0b0010.
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Pubrel {
  uint16_t packetId = 0;
  bool operator==(const Pubrel&) const = default;
};

// Appends the whole packet; fails on packet identifier 0.
Status EncodePubrel(const Pubrel& p, std::string& out);
// The body after the fixed header: exactly a non-zero packet identifier.
Result<Pubrel> DecodePubrel(std::string_view body);

}  // namespace fg::mqtt
