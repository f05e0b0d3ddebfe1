/*
 * Turns a Connect record into a CONNECT packet and back. The flags byte ties the two directions
 * together: it says which optional fields follow the client identifier, since those fields carry
 * no tags of their own. Encoding makes its checks and adds up the size first and only then writes;
 * decoding reads in the same order and stops at the first error.
 */
#include "mqtt/connect.h"

#include "mqtt/fixed_header.h"
#include "mqtt/wire_internal.h"

namespace fg::mqtt {

namespace {
constexpr std::string_view kName = "CONNECT";
constexpr uint8_t kUsernameFlag = 0x80, kPasswordFlag = 0x40, kWillRetainFlag = 0x20, kWillFlag = 0x04,
                  kCleanSessionFlag = 0x02, kReservedFlag = 0x01;
}  // namespace

Status EncodeConnect(const Connect& p, std::string& out) {
  using namespace wire;
  if (auto st = CheckString(kName, "protocol name", p.protocolName); !st) return st;
  if (auto st = CheckString(kName, "client identifier", p.clientId); !st) return st;
  // The size must be known before the fixed header is written. Each string costs a two-byte length
  // plus its bytes, the level and flags one byte each, the keep-alive two: "MQTT" with client "ab"
  // gives 2+4+1+1+2+2+2 = 14.
  size_t remaining = 2 + p.protocolName.size() + 1 + 1 + 2 + 2 + p.clientId.size();
  uint8_t flags = p.cleanSession ? kCleanSessionFlag : 0;
  if (p.will) {
    if (auto st = CheckString(kName, "will topic", p.will->topic); !st) return st;
    if (auto st = CheckBinary(kName, "will message", p.will->message); !st) return st;
    // A QoS above 2 has to stop here, because the shift below would carry its higher bits into
    // other flags: 4 << 3 is 0x20, the will retain bit.
    if (auto st = CheckQos(kName, "will QoS", p.will->qos); !st) return st;
    remaining += 2 + p.will->topic.size() + 2 + p.will->message.size();
    flags |= kWillFlag | static_cast<uint8_t>(p.will->qos << 3) | (p.will->retain ? kWillRetainFlag : 0);
  }
  // This tests whether a name is present, not whether it has text: an empty name still sets the
  // flag and takes its two length bytes.
  if (p.username) {
    if (auto st = CheckString(kName, "user name", *p.username); !st) return st;
    remaining += 2 + p.username->size();
    flags |= kUsernameFlag;
  }
  if (p.password) {
    if (!p.username) return Failf("{}: password without a user name", kName);
    if (auto st = CheckBinary(kName, "password", *p.password); !st) return st;
    remaining += 2 + p.password->size();
    flags |= kPasswordFlag;
  }
  out.reserve(out.size() + 1 + RemainingLengthSize(static_cast<uint32_t>(remaining)) + remaining);
  AppendFixedHeader(out, PacketType::Connect, 0, static_cast<uint32_t>(remaining));
  PutString(out, p.protocolName);
  PutU8(out, p.protocolLevel);
  PutU8(out, flags);
  PutU16(out, p.keepAlive);
  PutString(out, p.clientId);
  // The order is fixed as client identifier, will topic, will message, user name, password.
  // DecodeConnect reads by position, so changing it on one side would mix up the fields.
  if (p.will) {
    PutString(out, p.will->topic);
    PutString(out, p.will->message);
  }
  if (p.username) PutString(out, *p.username);
  if (p.password) PutString(out, *p.password);
  return Ok();
}

Result<Connect> DecodeConnect(std::string_view body) {
  wire::Reader r(kName, body);
  Connect p;
  auto name = r.String("protocol name");
  if (!name) return Fail(name.error());
  // The record's fields are strings of their own, so the result stays valid after the body's
  // buffer is reused or freed.
  p.protocolName = *name;
  auto level = r.U8("protocol level");
  if (!level) return Fail(level.error());
  p.protocolLevel = *level;
  auto flags = r.U8("connect flags");
  if (!flags) return Fail(flags.error());
  if (*flags & kReservedFlag) return Fail(r.Malformed("reserved connect flag set"));
  // The will QoS sits in bits 3 and 4. Flags of 0x2C, for example, shift to 5 and mask to QoS 1,
  // with the will and will retain bits also set.
  uint8_t willQos = (*flags >> 3) & 0x03;
  bool willFlag = *flags & kWillFlag;
  if (!willFlag && (willQos != 0 || (*flags & kWillRetainFlag)))
    return Fail(r.Malformed("will QoS or will retain set without the will flag"));
  if (willQos == 3) return Fail(r.Malformed("will QoS 3 is not a QoS"));
  if ((*flags & kPasswordFlag) && !(*flags & kUsernameFlag)) return Fail(r.Malformed("password flag without the user name flag"));
  p.cleanSession = *flags & kCleanSessionFlag;
  auto keepAlive = r.U16("keep alive");
  if (!keepAlive) return Fail(keepAlive.error());
  p.keepAlive = *keepAlive;
  auto clientId = r.String("client identifier");
  if (!clientId) return Fail(clientId.error());
  p.clientId = *clientId;
  if (willFlag) {
    auto topic = r.String("will topic");
    if (!topic) return Fail(topic.error());
    auto message = r.Binary("will message");
    if (!message) return Fail(message.error());
    p.will = Will{std::string(*topic), std::string(*message), willQos, static_cast<bool>(*flags & kWillRetainFlag)};
  }
  if (*flags & kUsernameFlag) {
    auto user = r.String("user name");
    if (!user) return Fail(user.error());
    p.username = std::string(*user);
  }
  if (*flags & kPasswordFlag) {
    auto password = r.Binary("password");
    if (!password) return Fail(password.error());
    p.password = std::string(*password);
  }
  if (auto st = r.End(); !st) return Fail(st.error());
  return p;
}

}  // namespace fg::mqtt
