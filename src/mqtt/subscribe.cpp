/*
 * Encodes and decodes an identifier followed by filter and QoS pairs that run to the end of the
 * body. The encoder walks the list twice, first to check and add up sizes, then to write, so no
 * partial packet is left in out on a failed check.
 */
#include "mqtt/subscribe.h"

#include "mqtt/fixed_header.h"
#include "mqtt/wire_internal.h"

namespace fg::mqtt {

namespace {
constexpr std::string_view kName = "SUBSCRIBE";
}

Status EncodeSubscribe(const Subscribe& p, std::string& out) {
  using namespace wire;
  if (auto st = CheckPacketId(kName, p.packetId); !st) return st;
  if (p.subscriptions.empty()) return Failf("{}: no topic filter", kName);
  size_t remaining = 2;
  for (const auto& s : p.subscriptions) {
    if (s.filter.empty()) return Failf("{}: empty topic filter", kName);
    if (auto st = CheckString(kName, "topic filter", s.filter); !st) return st;
    if (auto st = CheckQos(kName, "requested QoS", s.qos); !st) return st;
    // Length prefix, filter bytes and QoS byte: the single filter "a/b" adds 2 + 3 + 1 = 6, for a
    // total of 8.
    remaining += 2 + s.filter.size() + 1;
  }
  if (auto st = CheckRemaining(kName, remaining); !st) return st;
  out.reserve(out.size() + 1 + RemainingLengthSize(static_cast<uint32_t>(remaining)) + remaining);
  AppendFixedHeader(out, PacketType::Subscribe, 0x02, static_cast<uint32_t>(remaining));
  PutU16(out, p.packetId);
  for (const auto& s : p.subscriptions) {
    PutString(out, s.filter);
    PutU8(out, s.qos);
  }
  return Ok();
}

Result<Subscribe> DecodeSubscribe(std::string_view body) {
  wire::Reader r(kName, body);
  Subscribe p;
  auto id = r.PacketId();
  if (!id) return Fail(id.error());
  p.packetId = *id;
  // The loop below would accept an empty list, so this case needs its own test.
  if (r.Empty()) return Fail(r.Malformed("no topic filter"));
  while (!r.Empty()) {
    auto filter = r.String("topic filter");
    if (!filter) return Fail(filter.error());
    if (filter->empty()) return Fail(r.Malformed("empty topic filter"));
    auto qos = r.U8("requested QoS");
    if (!qos) return Fail(qos.error());
    // Tests the upper six bits first, so 0x04 is reported as reserved bits and only a plain 3
    // reaches the next check.
    if (*qos & 0xFC) return Fail(r.Malformed(fmt::format("reserved bits set in requested QoS byte 0x{:02X}", *qos)));
    if (*qos == 3) return Fail(r.Malformed("requested QoS 3 is not a QoS"));
    // The filter is copied because the Reader returned a view into body.
    p.subscriptions.push_back({std::string(*filter), *qos});
  }
  return p;
}

}  // namespace fg::mqtt
