#pragma once
// PUBLISH: an application message, in either direction. The fixed header flags carry DUP,
// QoS and RETAIN; a packet identifier follows the topic name when the QoS is 1 or 2; the
// payload is the rest of the packet (it may be empty).
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

struct Publish {
  bool dup = false;
  uint8_t qos = 0;
  bool retain = false;
  std::string topic;
  uint16_t packetId = 0;  // QoS 1 and 2 only (0 otherwise)
  std::string payload;    // bytes
  bool operator==(const Publish&) const = default;
};

// Appends the whole packet. Fails on QoS 3, DUP with QoS 0, a topic that is not a topic name
// (empty, wildcards, the UTF-8 string rules), packet identifier 0 with QoS 1 or 2 (or another
// than 0 with QoS 0), or a packet too large for the remaining length.
Status EncodePublish(const Publish& p, std::string& out);
// The body after the fixed header; flags are the low four bits of its first byte, already
// checked by CheckFirstByte.
Result<Publish> DecodePublish(uint8_t flags, std::string_view body);

}  // namespace fg::mqtt
