/*
 * Delegates to the shared identifier-only codec with flags 0; a decoding error is passed on with
 * its text unchanged.
 */
#include "mqtt/pubrec.h"

#include "mqtt/wire_internal.h"

namespace fg::mqtt {

Status EncodePubrec(const Pubrec& p, std::string& out) { return wire::EncodeIdOnly(PacketType::Pubrec, 0, p.packetId, out); }

Result<Pubrec> DecodePubrec(std::string_view body) {
  auto id = wire::DecodeIdOnly(PacketType::Pubrec, body);
  if (!id) return Fail(id.error());
  return Pubrec{*id};
}

}  // namespace fg::mqtt
