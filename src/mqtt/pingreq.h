#pragma once
// PINGREQ: the client's keep-alive probe.
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Pingreq {
  bool operator==(const Pingreq&) const = default;
};

// Appends the whole packet (two bytes).
void EncodePingreq(const Pingreq& p, std::string& out);
// The body after the fixed header, which must be empty.
Result<Pingreq> DecodePingreq(std::string_view body);

}  // namespace fg::mqtt
