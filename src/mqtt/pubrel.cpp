/*
 * Uses the shared identifier-only codec like the acknowledgements, but passes 0x02 as flags, which
 * MQTT requires for this packet.
 */
#include "mqtt/pubrel.h"

#include "mqtt/wire_internal.h"

namespace fg::mqtt {

Status EncodePubrel(const Pubrel& p, std::string& out) { return wire::EncodeIdOnly(PacketType::Pubrel, 0x02, p.packetId, out); }

Result<Pubrel> DecodePubrel(std::string_view body) {
  auto id = wire::DecodeIdOnly(PacketType::Pubrel, body);
  if (!id) return Fail(id.error());
  return Pubrel{*id};
}

}  // namespace fg::mqtt
