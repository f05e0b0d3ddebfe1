/*
 * Wraps the shared identifier-only codec with flags 0, so the checks and error texts come from
 * there under this packet's name.
 */
#include "mqtt/pubcomp.h"

#include "mqtt/wire_internal.h"

namespace fg::mqtt {

Status EncodePubcomp(const Pubcomp& p, std::string& out) { return wire::EncodeIdOnly(PacketType::Pubcomp, 0, p.packetId, out); }

Result<Pubcomp> DecodePubcomp(std::string_view body) {
  auto id = wire::DecodeIdOnly(PacketType::Pubcomp, body);
  if (!id) return Fail(id.error());
  return Pubcomp{*id};
}

}  // namespace fg::mqtt
