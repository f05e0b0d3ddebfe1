/*
 * Passes the identifier to the shared identifier-only codec with flags 0; identifier 0 and
 * leftover bytes are refused when decoding.
 */
#include "mqtt/puback.h"

#include "mqtt/wire_internal.h"

namespace fg::mqtt {

Status EncodePuback(const Puback& p, std::string& out) { return wire::EncodeIdOnly(PacketType::Puback, 0, p.packetId, out); }

Result<Puback> DecodePuback(std::string_view body) {
  auto id = wire::DecodeIdOnly(PacketType::Puback, body);
  if (!id) return Fail(id.error());
  return Puback{*id};
}

}  // namespace fg::mqtt
