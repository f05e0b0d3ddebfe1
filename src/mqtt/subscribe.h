#pragma once
// SUBSCRIBE: a packet identifier and one or more topic filters, each with the QoS the client
// asks for. Its fixed header flags are 0b0010. The filters' wildcard syntax is checked by the
// receiver (ValidateTopicFilter), which answers a bad one with 0x80 in its SUBACK; the codec
// holds the wire rules (non-empty UTF-8 strings, a requested QoS byte of 0 to 2).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::mqtt {

struct Subscription {
  std::string filter;
  uint8_t qos = 0;
  bool operator==(const Subscription&) const = default;
};

struct Subscribe {
  uint16_t packetId = 0;
  std::vector<Subscription> subscriptions;
  bool operator==(const Subscribe&) const = default;
};

// Appends the whole packet; fails on packet identifier 0, no subscription, an empty filter or
// one that breaks the UTF-8 string rules, a QoS above 2, or a packet too large.
Status EncodeSubscribe(const Subscribe& p, std::string& out);
Result<Subscribe> DecodeSubscribe(std::string_view body);

}  // namespace fg::mqtt
