/*
 * Sends each packet kind to its own encoder or decoder and gives them all one common form, the
 * Packet variant. Encoding picks the function from the type the variant holds. Decoding picks it
 * from the high four bits of the first byte, after CheckFirstByte has accepted that byte. Errors
 * from the single kinds pass through unchanged.
 */
#include "mqtt/packet.h"

#include <type_traits>

namespace fg::mqtt {

// The index counts from 0 and the types from 1, so Connect is 0 + 1 and Disconnect 13 + 1. An
// alternative added in the middle of the variant would shift the types after it.
PacketType TypeOf(const Packet& p) { return static_cast<PacketType>(p.index() + 1); }

std::string_view PacketName(const Packet& p) { return PacketTypeName(static_cast<uint8_t>(TypeOf(p))); }

Status EncodeTo(const Packet& p, std::string& out) {
  // out may already hold earlier packets, so a failure cuts back to this size instead of clearing
  // the string.
  size_t before = out.size();
  Status st = std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        // The choice is made at compile time for each alternative. An ordinary if would have to
        // compile every call for every type, and a Connect does not fit the other encoders.
        if constexpr (std::is_same_v<T, Connect>) return EncodeConnect(v, out);
        else if constexpr (std::is_same_v<T, Connack>) return EncodeConnack(v, out);
        else if constexpr (std::is_same_v<T, Publish>) return EncodePublish(v, out);
        else if constexpr (std::is_same_v<T, Puback>) return EncodePuback(v, out);
        else if constexpr (std::is_same_v<T, Pubrec>) return EncodePubrec(v, out);
        else if constexpr (std::is_same_v<T, Pubrel>) return EncodePubrel(v, out);
        else if constexpr (std::is_same_v<T, Pubcomp>) return EncodePubcomp(v, out);
        else if constexpr (std::is_same_v<T, Subscribe>) return EncodeSubscribe(v, out);
        else if constexpr (std::is_same_v<T, Suback>) return EncodeSuback(v, out);
        else if constexpr (std::is_same_v<T, Unsubscribe>) return EncodeUnsubscribe(v, out);
        else if constexpr (std::is_same_v<T, Unsuback>) return EncodeUnsuback(v, out);
        else {
          // These three encoders return nothing, as an empty packet has no field to refuse, so
          // success is reported for them below.
          if constexpr (std::is_same_v<T, Pingreq>) EncodePingreq(v, out);
          else if constexpr (std::is_same_v<T, Pingresp>) EncodePingresp(v, out);
          else EncodeDisconnect(v, out);
          return Ok();
        }
      },
      p);
  // The encoders check before they write; this keeps the promise should one ever not.
  if (!st) out.resize(before);
  return st;
}

Result<std::string> Encode(const Packet& p) {
  std::string out;
  if (auto st = EncodeTo(p, out); !st) return Fail(st.error());
  return out;
}

namespace {
// Wraps one kind's result in the variant, moving the record and keeping the error, so that every
// case of DecodePacket can return the same type.
template <class T>
Result<Packet> Lift(Result<T> r) {
  if (!r) return Fail(r.error());
  return Packet(std::move(*r));
}
}  // namespace

Result<Packet> DecodePacket(uint8_t first, std::string_view body) {
  if (auto st = CheckFirstByte(first); !st) return Fail(st.error());
  switch (static_cast<PacketType>(first >> 4)) {
    case PacketType::Connect: return Lift(DecodeConnect(body));
    case PacketType::Connack: return Lift(DecodeConnack(body));
    // PUBLISH alone needs the low four bits passed on, since they vary from message to message:
    // 0x32 is type 3 with flags 2, which is QoS 1. For the other types CheckFirstByte has already
    // required one fixed value.
    case PacketType::Publish: return Lift(DecodePublish(first & 0x0F, body));
    case PacketType::Puback: return Lift(DecodePuback(body));
    case PacketType::Pubrec: return Lift(DecodePubrec(body));
    case PacketType::Pubrel: return Lift(DecodePubrel(body));
    case PacketType::Pubcomp: return Lift(DecodePubcomp(body));
    case PacketType::Subscribe: return Lift(DecodeSubscribe(body));
    case PacketType::Suback: return Lift(DecodeSuback(body));
    case PacketType::Unsubscribe: return Lift(DecodeUnsubscribe(body));
    case PacketType::Unsuback: return Lift(DecodeUnsuback(body));
    case PacketType::Pingreq: return Lift(DecodePingreq(body));
    case PacketType::Pingresp: return Lift(DecodePingresp(body));
    case PacketType::Disconnect: return Lift(DecodeDisconnect(body));
  }
  return Fail(Error("unreachable packet type").Tagged(kMalformedPacket));  // CheckFirstByte ruled out 0 and 15
}

}  // namespace fg::mqtt
