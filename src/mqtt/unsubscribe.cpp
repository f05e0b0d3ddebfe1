/*
 * Encodes and decodes an identifier followed by length-prefixed filters up to the end of the body.
 * Checks and size computation come before the first append, so a refused record leaves out
 * unchanged.
 */
#include "mqtt/unsubscribe.h"

#include "mqtt/fixed_header.h"
#include "mqtt/wire_internal.h"

namespace fg::mqtt {

namespace {
constexpr std::string_view kName = "UNSUBSCRIBE";
}

Status EncodeUnsubscribe(const Unsubscribe& p, std::string& out) {
  using namespace wire;
  if (auto st = CheckPacketId(kName, p.packetId); !st) return st;
  if (p.filters.empty()) return Failf("{}: no topic filter", kName);
  size_t remaining = 2;
  for (const auto& f : p.filters) {
    if (f.empty()) return Failf("{}: empty topic filter", kName);
    if (auto st = CheckString(kName, "topic filter", f); !st) return st;
    // Unlike SUBSCRIBE, no QoS byte follows: filters "a" and "b/c" give 2 + 3 + 5 = 10.
    remaining += 2 + f.size();
  }
  if (auto st = CheckRemaining(kName, remaining); !st) return st;
  out.reserve(out.size() + 1 + RemainingLengthSize(static_cast<uint32_t>(remaining)) + remaining);
  AppendFixedHeader(out, PacketType::Unsubscribe, 0x02, static_cast<uint32_t>(remaining));
  PutU16(out, p.packetId);
  for (const auto& f : p.filters) PutString(out, f);
  return Ok();
}

Result<Unsubscribe> DecodeUnsubscribe(std::string_view body) {
  wire::Reader r(kName, body);
  Unsubscribe p;
  auto id = r.PacketId();
  if (!id) return Fail(id.error());
  p.packetId = *id;
  if (r.Empty()) return Fail(r.Malformed("no topic filter"));
  // Ends only when the body is used up exactly; a single stray byte is too short for a length
  // prefix and fails in String.
  while (!r.Empty()) {
    auto filter = r.String("topic filter");
    if (!filter) return Fail(filter.error());
    if (filter->empty()) return Fail(r.Malformed("empty topic filter"));
    p.filters.emplace_back(*filter);
  }
  return p;
}

}  // namespace fg::mqtt
