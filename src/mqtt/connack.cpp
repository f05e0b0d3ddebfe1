/*
 * Writes and reads the two-byte CONNACK body: a flags byte whose lowest bit is session present,
 * then the return code. Both directions hold to the same rules: no code above 5, and no session
 * present together with a refusal.
 */
#include "mqtt/connack.h"

#include "mqtt/fixed_header.h"
#include "mqtt/wire_internal.h"

namespace fg::mqtt {

namespace {
constexpr std::string_view kName = "CONNACK";
}

std::string_view ConnackReturnCodeText(uint8_t code) {
  switch (code) {
    case kConnectAccepted: return "accepted";
    case kUnacceptableProtocolVersion: return "unacceptable protocol version";
    case kIdentifierRejected: return "identifier rejected";
    case kServerUnavailable: return "server unavailable";
    case kBadUsernameOrPassword: return "bad user name or password";
    case kNotAuthorized: return "not authorized";
    default: return "reserved";
  }
}

Status EncodeConnack(const Connack& p, std::string& out) {
  // Both checks come before the first byte is appended, so a refused record leaves out untouched.
  if (p.returnCode > kNotAuthorized) return Failf("{}: reserved return code {}", kName, p.returnCode);
  if (p.sessionPresent && p.returnCode != kConnectAccepted)
    return Failf("{}: session present with return code {}", kName, p.returnCode);
  // The 2 is the remaining length, one byte each for flags and code. An accepted connection with a
  // kept session becomes 0x20 0x02 0x01 0x00.
  AppendFixedHeader(out, PacketType::Connack, 0, 2);
  wire::PutU8(out, p.sessionPresent ? 1 : 0);
  wire::PutU8(out, p.returnCode);
  return Ok();
}

Result<Connack> DecodeConnack(std::string_view body) {
  wire::Reader r(kName, body);
  auto flags = r.U8("acknowledge flags");
  if (!flags) return Fail(flags.error());
  // The mask covers every bit but the lowest: 0x00 and 0x01 pass, 0x02 and 0x03 do not.
  if (*flags & 0xFE) return Fail(r.Malformed("reserved acknowledge flags set"));
  auto code = r.U8("return code");
  if (!code) return Fail(code.error());
  if (*code > kNotAuthorized) return Fail(r.Malformed(fmt::format("reserved return code {}", *code)));
  if ((*flags & 1) && *code != kConnectAccepted)
    return Fail(r.Malformed(fmt::format("session present with return code {}", *code)));
  if (auto st = r.End(); !st) return Fail(st.error());
  return Connack{static_cast<bool>(*flags & 1), *code};
}

}  // namespace fg::mqtt
