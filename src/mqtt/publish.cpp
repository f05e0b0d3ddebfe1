/*
 * Turns a PUBLISH record into bytes and back. The encoder finishes its checks before the first
 * append, so a refused record leaves out untouched. The decoder unpacks the flags first, because
 * the QoS decides whether an identifier stands between topic and payload.
 */
#include "mqtt/publish.h"

#include "mqtt/fixed_header.h"
#include "mqtt/topic.h"
#include "mqtt/wire_internal.h"

namespace fg::mqtt {

namespace {
constexpr std::string_view kName = "PUBLISH";
}

Status EncodePublish(const Publish& p, std::string& out) {
  using namespace wire;
  if (auto st = CheckQos(kName, "QoS", p.qos); !st) return st;
  if (p.dup && p.qos == 0) return Failf("{}: DUP set on a QoS 0 message", kName);
  if (auto st = ValidateTopicName(p.topic); !st) return Fail(Error::Wrap(kName, st.error()));
  if (p.qos > 0) {
    if (auto st = CheckPacketId(kName, p.packetId); !st) return st;
  } else if (p.packetId != 0) {
    return Failf("{}: packet identifier {} on a QoS 0 message", kName, p.packetId);
  }
  // Topic "a/b" with QoS 1 and a 5-byte payload gives 2 + 3 + 2 + 5 = 12.
  size_t remaining = 2 + p.topic.size() + (p.qos > 0 ? 2 : 0) + p.payload.size();
  if (auto st = CheckRemaining(kName, remaining); !st) return st;
  uint8_t flags = (p.dup ? 0x08 : 0) | static_cast<uint8_t>(p.qos << 1) | (p.retain ? 0x01 : 0);
  out.reserve(out.size() + 1 + RemainingLengthSize(static_cast<uint32_t>(remaining)) + remaining);
  AppendFixedHeader(out, PacketType::Publish, flags, static_cast<uint32_t>(remaining));
  PutString(out, p.topic);
  if (p.qos > 0) PutU16(out, p.packetId);
  out.append(p.payload);
  return Ok();
}

Result<Publish> DecodePublish(uint8_t flags, std::string_view body) {
  wire::Reader r(kName, body);
  Publish p;
  p.dup = flags & 0x08;
  // The mask leaves 0 to 3 and nothing below turns 3 away; that rests on the caller's earlier flag
  // check.
  p.qos = (flags >> 1) & 0x03;
  p.retain = flags & 0x01;
  // Topic errors have texts of their own below: read the bytes here.
  auto topic = r.Binary("topic name");
  if (!topic) return Fail(topic.error());
  if (auto st = ValidateTopicName(*topic); !st) return Fail(r.Malformed(st.error().Message()));
  p.topic = *topic;
  if (p.qos > 0) {
    auto id = r.PacketId();
    if (!id) return Fail(id.error());
    p.packetId = *id;
  }
  // Takes all that is left, so no End() check is needed.
  p.payload = r.Rest();
  return p;
}

}  // namespace fg::mqtt
