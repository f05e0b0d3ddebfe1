/*
 * Encodes and decodes a packet with no body through the shared empty-packet helpers, so decoding
 * fails on any body byte.
 */
#include "mqtt/pingreq.h"

#include "mqtt/wire_internal.h"

namespace fg::mqtt {

void EncodePingreq(const Pingreq&, std::string& out) { wire::EncodeEmpty(PacketType::Pingreq, out); }

Result<Pingreq> DecodePingreq(std::string_view body) {
  if (auto st = wire::DecodeEmpty(PacketType::Pingreq, body); !st) return Fail(st.error());
  return Pingreq{};
}

}  // namespace fg::mqtt
