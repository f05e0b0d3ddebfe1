#pragma once
// The fixed header every MQTT 3.1.1 packet starts with: the packet type in the high four bits
// of the first byte, flags in the low four, then the remaining length (the size of the rest of
// the packet) as a little-endian base-128 varint of one to four bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

enum class PacketType : uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

// The largest remaining length four varint bytes can carry.
inline constexpr uint32_t kMaxRemainingLength = 268'435'455;

// A packet that breaks the wire rules: the connection must be closed.
inline constexpr ErrorKind kMalformedPacket{"mqttMalformedPacket"};
// A packet whose remaining length is above the reader's limit (also a reason to close).
inline constexpr ErrorKind kPacketTooLarge{"mqttPacketTooLarge"};

// "CONNECT", "PUBLISH" ...; "reserved" for 0 and 15.
std::string_view PacketTypeName(uint8_t type);

// The malformed-packet error "<context>: <problem>", tagged kMalformedPacket.
Error MalformedError(std::string_view context, std::string_view problem);

// Checks the first byte of a fixed header: a packet type from 1 to 14 and the flags that type
// allows (0b0010 for PUBREL, SUBSCRIBE and UNSUBSCRIBE, 0 for the others; for PUBLISH a QoS of
// 0 to 2 and no DUP on QoS 0).
Status CheckFirstByte(uint8_t first);

// The number of bytes the remaining length takes (1 to 4; the value must be at most
// kMaxRemainingLength).
size_t RemainingLengthSize(uint32_t remaining);
// Appends the first byte and the remaining length (at most kMaxRemainingLength).
void AppendFixedHeader(std::string& out, PacketType type, uint8_t flags, uint32_t remaining);

// Reads a remaining length one byte at a time, as bytes arrive.
class RemainingLengthReader {
 public:
  // Takes the next byte: true once the value is complete; an error when a fourth byte still
  // announces another one. Overlong forms (0x80 0x00 for 0) are accepted: 3.1.1 does not rule
  // them out.
  Result<bool> Push(uint8_t b);
  uint32_t Value() const { return value_; }
  void Reset() { value_ = 0, count_ = 0; }

 private:
  uint32_t value_ = 0;
  int count_ = 0;
};

}  // namespace fg::mqtt
