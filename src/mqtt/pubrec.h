#pragma once
// PUBREC: the receiver's first answer to a QoS 2 PUBLISH ("received").
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Pubrec {
  uint16_t packetId = 0;
  bool operator==(const Pubrec&) const = default;
};

// Appends the whole packet; fails on packet identifier 0.
Status EncodePubrec(const Pubrec& p, std::string& out);
// The body after the fixed header: exactly a non-zero packet identifier.
Result<Pubrec> DecodePubrec(std::string_view body);

}  // namespace fg::mqtt
