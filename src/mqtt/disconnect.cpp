/*
 * Passes DISCONNECT to the shared helpers for packets without a body, as the record has no fields
 * to carry.
 */
#include "mqtt/disconnect.h"

#include "mqtt/wire_internal.h"

namespace fg::mqtt {

void EncodeDisconnect(const Disconnect&, std::string& out) { wire::EncodeEmpty(PacketType::Disconnect, out); }

Result<Disconnect> DecodeDisconnect(std::string_view body) {
  if (auto st = wire::DecodeEmpty(PacketType::Disconnect, body); !st) return Fail(st.error());
  return Disconnect{};
}

}  // namespace fg::mqtt
