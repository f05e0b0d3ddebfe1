/*
 * Mirrors the PINGREQ codec under its own packet type: encoding cannot fail, and decoding only
 * confirms that the body is empty.
 */
#include "mqtt/pingresp.h"

#include "mqtt/wire_internal.h"

namespace fg::mqtt {

void EncodePingresp(const Pingresp&, std::string& out) { wire::EncodeEmpty(PacketType::Pingresp, out); }

Result<Pingresp> DecodePingresp(std::string_view body) {
  if (auto st = wire::DecodeEmpty(PacketType::Pingresp, body); !st) return Fail(st.error());
  return Pingresp{};
}

}  // namespace fg::mqtt
