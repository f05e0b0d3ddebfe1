/*
 * Implements the reading cursor, the encoder checks and the two shared codecs for small packets.
 * Reader shortens its view of the body with each field it takes, so fields must be read in wire
 * order. Strings come back as views into the body and hold only while its buffer lives.
 */
#include "mqtt/wire_internal.h"

#include "mqtt/utf8_string.h"

namespace fg::mqtt::wire {

Error Reader::pastEnd(std::string_view field) const {
  return Malformed(fmt::format("{} runs past the end of the packet", field));
}

Result<uint8_t> Reader::U8(std::string_view field) {
  if (rest_.empty()) return Fail(pastEnd(field));
  auto v = static_cast<uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return v;
}

// High byte first: 0x01 0x2C gives 256 + 44 = 300. On a short body nothing is consumed.
Result<uint16_t> Reader::U16(std::string_view field) {
  if (rest_.size() < 2) return Fail(pastEnd(field));
  // The casts to uint8_t keep a signed char of 0x80 or above from extending its sign into the
  // result.
  auto v = static_cast<uint16_t>((static_cast<uint8_t>(rest_[0]) << 8) | static_cast<uint8_t>(rest_[1]));
  rest_.remove_prefix(2);
  return v;
}

Result<uint16_t> Reader::PacketId() {
  auto id = U16("packet identifier");
  if (!id) return id;
  if (*id == 0) return Fail(Malformed("packet identifier 0"));
  return id;
}

Result<std::string_view> Reader::Binary(std::string_view field) {
  if (rest_.size() < 2) return Fail(pastEnd(field));
  size_t n = (static_cast<uint8_t>(rest_[0]) << 8) | static_cast<uint8_t>(rest_[1]);
  // Compares with what follows the prefix; the size test above keeps the subtraction from
  // wrapping. A prefix of 5 with 4 bytes left fails.
  if (rest_.size() - 2 < n) return Fail(pastEnd(field));
  auto v = rest_.substr(2, n);
  rest_.remove_prefix(2 + n);
  return v;
}

Result<std::string_view> Reader::String(std::string_view field) {
  auto s = Binary(field);
  if (!s) return s;
  // The bytes are already consumed when this check fails, so callers should stop at the first
  // error.
  if (auto st = CheckUtf8String(*s); !st) return Fail(Malformed(fmt::format("{}: {}", field, st.error().Message())));
  return s;
}

Status Reader::End() const {
  if (rest_.empty()) return Ok();
  return Fail(Malformed(fmt::format("{} unexpected byte{} at the end of the packet", rest_.size(), rest_.size() == 1 ? "" : "s")));
}

Status CheckString(std::string_view packet, std::string_view field, std::string_view s) {
  if (auto st = CheckUtf8String(s); !st) return Failf("{}: {}: {}", packet, field, st.error().Message());
  return Ok();
}

// Limits only the length, to what a two-byte prefix can hold; the content may be any bytes, unlike
// in CheckString.
Status CheckBinary(std::string_view packet, std::string_view field, std::string_view s) {
  if (s.size() > kMaxStringLength) return Failf("{}: {} too long ({} bytes, at most {})", packet, field, s.size(), kMaxStringLength);
  return Ok();
}

Status CheckPacketId(std::string_view packet, uint16_t id) {
  if (id == 0) return Failf("{}: packet identifier 0", packet);
  return Ok();
}

Status CheckQos(std::string_view packet, std::string_view field, uint8_t qos) {
  if (qos > 2) return Failf("{}: {} {} is not a QoS", packet, field, qos);
  return Ok();
}

// Runs on the size_t total, before the encoders narrow it to uint32_t for the fixed header.
Status CheckRemaining(std::string_view packet, size_t remaining) {
  if (remaining > kMaxRemainingLength)
    return Failf("{}: {} bytes after the fixed header, at most {}", packet, remaining, kMaxRemainingLength);
  return Ok();
}

}  // namespace fg::mqtt::wire

namespace fg::mqtt::wire {

// The identifier is checked before the header is appended, so a failure adds nothing to out. The
// body length is always 2.
Status EncodeIdOnly(PacketType type, uint8_t flags, uint16_t id, std::string& out) {
  if (auto st = CheckPacketId(PacketTypeName(static_cast<uint8_t>(type)), id); !st) return st;
  AppendFixedHeader(out, type, flags, 2);
  PutU16(out, id);
  return Ok();
}

Result<uint16_t> DecodeIdOnly(PacketType type, std::string_view body) {
  Reader r(PacketTypeName(static_cast<uint8_t>(type)), body);
  auto id = r.PacketId();
  if (!id) return id;
  // Refuses a longer body: three bytes with a valid identifier fail with one unexpected byte.
  if (auto st = r.End(); !st) return Fail(st.error());
  return id;
}

void EncodeEmpty(PacketType type, std::string& out) { AppendFixedHeader(out, type, 0, 0); }

// Reads no field, so End() fails on any non-empty body and reports its size.
Status DecodeEmpty(PacketType type, std::string_view body) {
  return Reader(PacketTypeName(static_cast<uint8_t>(type)), body).End();
}

}  // namespace fg::mqtt::wire
