/*
 * Encodes and decodes an identifier followed by one byte per return code. Both directions apply
 * the same code check and refuse an empty list. The encoder does so before it appends, so a
 * failure leaves out as it was.
 */
#include "mqtt/suback.h"

#include "mqtt/fixed_header.h"
#include "mqtt/wire_internal.h"

namespace fg::mqtt {

namespace {
constexpr std::string_view kName = "SUBACK";
bool ValidCode(uint8_t c) { return c <= 2 || c == kSubackFailure; }
}  // namespace

Status EncodeSuback(const Suback& p, std::string& out) {
  using namespace wire;
  if (auto st = CheckPacketId(kName, p.packetId); !st) return st;
  if (p.returnCodes.empty()) return Failf("{}: no return code", kName);
  for (uint8_t c : p.returnCodes)
    if (!ValidCode(c)) return Failf("{}: invalid return code 0x{:02X}", kName, c);
  // The codes carry no count or length prefix: three codes give 2 + 3 = 5, and the decoder takes
  // every byte after the identifier as a code.
  size_t remaining = 2 + p.returnCodes.size();
  if (auto st = CheckRemaining(kName, remaining); !st) return st;
  out.reserve(out.size() + 1 + RemainingLengthSize(static_cast<uint32_t>(remaining)) + remaining);
  AppendFixedHeader(out, PacketType::Suback, 0, static_cast<uint32_t>(remaining));
  PutU16(out, p.packetId);
  out.append(reinterpret_cast<const char*>(p.returnCodes.data()), p.returnCodes.size());
  return Ok();
}

Result<Suback> DecodeSuback(std::string_view body) {
  wire::Reader r(kName, body);
  Suback p;
  auto id = r.PacketId();
  if (!id) return Fail(id.error());
  p.packetId = *id;
  auto codes = r.Rest();
  if (codes.empty()) return Fail(r.Malformed("no return code"));
  for (char ch : codes) {
    // Converted before the check because char may be signed, and 0x80 would then compare as -128.
    auto c = static_cast<uint8_t>(ch);
    if (!ValidCode(c)) return Fail(r.Malformed(fmt::format("invalid return code 0x{:02X}", c)));
    p.returnCodes.push_back(c);
  }
  return p;
}

}  // namespace fg::mqtt
