#pragma once
// MQTT 3.1.1 packets as plain records, one variant over them all, and the encoding and
// decoding of one whole packet. Each kind has its own unit (connect.h, publish.h ...); the
// fixed header is in fixed_header.h, the streaming reader in decoder.h. No I/O here: the
// transport stays with the client and the server.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "commons/error.h"
#include "mqtt/connack.h"
#include "mqtt/connect.h"
#include "mqtt/disconnect.h"
#include "mqtt/fixed_header.h"
#include "mqtt/pingreq.h"
#include "mqtt/pingresp.h"
#include "mqtt/puback.h"
#include "mqtt/pubcomp.h"
#include "mqtt/publish.h"
#include "mqtt/pubrec.h"
#include "mqtt/pubrel.h"
#include "mqtt/suback.h"
#include "mqtt/subscribe.h"
#include "mqtt/unsuback.h"
#include "mqtt/unsubscribe.h"

namespace fg::mqtt {

// In the order of the packet type numbers (index + 1 is the type).
using Packet = std::variant<Connect, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp, Subscribe, Suback,
                            Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect>;

PacketType TypeOf(const Packet& p);
// "CONNECT", "PUBLISH" ... for logs.
std::string_view PacketName(const Packet& p);

// Appends the packet's exact bytes to out. On an error (a record the wire cannot carry or the
// receiver must reject, named in the text) out is left as it was.
Status EncodeTo(const Packet& p, std::string& out);
Result<std::string> Encode(const Packet& p);

// One whole packet: its first byte and the body after the remaining length. Errors are tagged
// kMalformedPacket.
Result<Packet> DecodePacket(uint8_t first, std::string_view body);

}  // namespace fg::mqtt
