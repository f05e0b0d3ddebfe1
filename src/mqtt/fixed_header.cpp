/*
 * Holds the rules for the start of a packet: which types and flags may go together, and how the
 * remaining length is cut into groups of seven bits, lowest first. AppendFixedHeader writes that
 * length and RemainingLengthReader rebuilds it, while RemainingLengthSize tells its byte count
 * without writing.
 */
#include "mqtt/fixed_header.h"

namespace fg::mqtt {

std::string_view PacketTypeName(uint8_t type) {
  static constexpr std::string_view kNames[16] = {
      "reserved", "CONNECT",  "CONNACK",     "PUBLISH",  "PUBACK",  "PUBREC",   "PUBREL",     "PUBCOMP",
      "SUBSCRIBE", "SUBACK", "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT", "reserved"};
  // The mask keeps the index within the 16 names for whatever byte is passed.
  return kNames[type & 0x0F];
}

Error MalformedError(std::string_view context, std::string_view problem) {
  return Error::Format("{}: {}", context, problem).Tagged(kMalformedPacket);
}

Status CheckFirstByte(uint8_t first) {
  uint8_t type = first >> 4;
  uint8_t flags = first & 0x0F;
  if (type == 0 || type == 15) return Fail(Error::Format("reserved packet type {}", type).Tagged(kMalformedPacket));
  auto name = PacketTypeName(type);
  if (type == static_cast<uint8_t>(PacketType::Publish)) {
    uint8_t qos = (flags >> 1) & 0x03;
    if (qos == 3) return Fail(MalformedError(name, "QoS 3 is not a QoS"));
    if (qos == 0 && (flags & 0x08)) return Fail(MalformedError(name, "DUP set on a QoS 0 message"));
    return Ok();
  }
  bool two = type == static_cast<uint8_t>(PacketType::Pubrel) || type == static_cast<uint8_t>(PacketType::Subscribe) ||
             type == static_cast<uint8_t>(PacketType::Unsubscribe);
  uint8_t want = two ? 0x02 : 0x00;
  if (flags != want)
    return Fail(MalformedError(name, fmt::format("fixed header flags are 0x{:X}, must be 0x{:X}", flags, want)));
  return Ok();
}

size_t RemainingLengthSize(uint32_t remaining) {
  if (remaining < 128) return 1;
  if (remaining < 16'384) return 2;
  if (remaining < 2'097'152) return 3;
  return 4;
}

void AppendFixedHeader(std::string& out, PacketType type, uint8_t flags, uint32_t remaining) {
  out.push_back(static_cast<char>((static_cast<uint8_t>(type) << 4) | (flags & 0x0F)));
  // The high bit of a byte announces another one. 321 gives 65 with that bit set, 0xC1, and then
  // 0x02. The body runs once even for 0, which still needs its single zero byte.
  do {
    uint8_t b = remaining & 0x7F;
    remaining >>= 7;
    if (remaining > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (remaining > 0);
}

Result<bool> RemainingLengthReader::Push(uint8_t b) {
  // Each byte adds seven bits above the earlier ones: 0xC1 gives 65, then 0x02 adds 2 << 7 = 256,
  // making 321. Call Reset before the next length, or its bits mix with these.
  value_ |= static_cast<uint32_t>(b & 0x7F) << (7 * count_);
  ++count_;
  if (!(b & 0x80)) return true;
  // Stopping at four bytes also keeps the shift at 21 or less, so the value stays within 28 bits.
  if (count_ == 4)
    return Fail(Error("malformed remaining length (more than 4 bytes)").Tagged(kMalformedPacket));
  return false;
}

}  // namespace fg::mqtt
