/*
 * Runs on the shared identifier-only codec with flags 0, so the body must be exactly the two bytes
 * of a non-zero identifier.
 */
#include "mqtt/unsuback.h"

#include "mqtt/wire_internal.h"

namespace fg::mqtt {

Status EncodeUnsuback(const Unsuback& p, std::string& out) { return wire::EncodeIdOnly(PacketType::Unsuback, 0, p.packetId, out); }

Result<Unsuback> DecodeUnsuback(std::string_view body) {
  auto id = wire::DecodeIdOnly(PacketType::Unsuback, body);
  if (!id) return Fail(id.error());
  return Unsuback{*id};
}

}  // namespace fg::mqtt
