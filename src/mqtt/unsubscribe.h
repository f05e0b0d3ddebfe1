#pragma once
// UNSUBSCRIBE: a packet identifier and one or more topic filters to drop. Its fixed header
// flags are 0b0010.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::mqtt {

struct Unsubscribe {
  uint16_t packetId = 0;
  std::vector<std::string> filters;
  bool operator==(const Unsubscribe&) const = default;
};

// Appends the whole packet; fails on packet identifier 0, no filter, an empty filter or one
// that breaks the UTF-8 string rules, or a packet too large.
Status EncodeUnsubscribe(const Unsubscribe& p, std::string& out);
Result<Unsubscribe> DecodeUnsubscribe(std::string_view body);

}  // namespace fg::mqtt
