#pragma once
// PINGRESP: the server's answer to PINGREQ.
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Pingresp {
  bool operator==(const Pingresp&) const = default;
};

// Appends the whole packet (two bytes).
void EncodePingresp(const Pingresp& p, std::string& out);
// The body after the fixed header, which must be empty.
Result<Pingresp> DecodePingresp(std::string_view body);

}  // namespace fg::mqtt
