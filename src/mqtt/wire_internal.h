#pragma once
// The body fields of MQTT packets: one-byte and big-endian two-byte integers, UTF-8 strings
// and binary data each behind a two-byte length. Reader checks every length against what is
// left of the packet and names the packet and field in its errors; the Put functions append
// fields whose sizes the encoders have checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "mqtt/fixed_header.h"

namespace fg::mqtt::wire {

class Reader {
 public:
  Reader(std::string_view packet, std::string_view body) : packet_(packet), rest_(body) {}

  Result<uint8_t> U8(std::string_view field);
  Result<uint16_t> U16(std::string_view field);
  // A packet identifier: two bytes, never 0.
  Result<uint16_t> PacketId();
  // Two-byte length, then that many bytes.
  Result<std::string_view> Binary(std::string_view field);
  // Binary, then the UTF-8 string rules.
  Result<std::string_view> String(std::string_view field);
  // Whatever is left (a PUBLISH payload).
  std::string_view Rest() {
    auto r = rest_;
    rest_ = {};
    return r;
  }
  bool Empty() const { return rest_.empty(); }
  // Ok when the whole body was read, else the leftover-bytes error.
  Status End() const;

  // The packet's malformed error "<PACKET>: <problem>".
  Error Malformed(std::string_view problem) const { return MalformedError(packet_, problem); }

 private:
  Error pastEnd(std::string_view field) const;

  std::string_view packet_;
  std::string_view rest_;
};

inline void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
// Length prefix and bytes; s is at most 65,535 bytes (checked by the caller).
inline void PutString(std::string& out, std::string_view s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// Encoder checks, each failing with "<PACKET>: <field> ..." (not tagged malformed: the record
// came from our own code).
Status CheckString(std::string_view packet, std::string_view field, std::string_view s);
Status CheckBinary(std::string_view packet, std::string_view field, std::string_view s);
Status CheckPacketId(std::string_view packet, uint16_t id);
Status CheckQos(std::string_view packet, std::string_view field, uint8_t qos);
// The body size fits the remaining length field.
Status CheckRemaining(std::string_view packet, size_t remaining);

}  // namespace fg::mqtt::wire

namespace fg::mqtt::wire {

// The packets whose body is a packet identifier alone (PUBACK, PUBREC, PUBREL, PUBCOMP,
// UNSUBACK).
Status EncodeIdOnly(PacketType type, uint8_t flags, uint16_t id, std::string& out);
Result<uint16_t> DecodeIdOnly(PacketType type, std::string_view body);
// The packets with an empty body (PINGREQ, PINGRESP, DISCONNECT).
void EncodeEmpty(PacketType type, std::string& out);
Status DecodeEmpty(PacketType type, std::string_view body);

}  // namespace fg::mqtt::wire
