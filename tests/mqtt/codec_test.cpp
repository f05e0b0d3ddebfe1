/*
 * Checks the packet codec in both directions: records are encoded, the bytes are decoded again,
 * and the result must equal the record it came from. One shared list of packets drives the round
 * trip and the log names, while a table of hand-written bytes pins the wire format, so that
 * matching mistakes in encoder and decoder cannot cancel out. Other cases cover the
 * variable-length size field at its boundaries and records that the encoder must refuse. Input
 * reaches the decoder through DecodeAll, whose step argument sets the piece size, with 0 meaning
 * everything at once.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/decoder.h"
#include "mqtt/packet.h"
#include "mqtt_test_util.h"

namespace fg::mqtt {
namespace {

using testing::DecodeAll;
using testing::Hex;

// One of each kind, with the optional parts both present and absent.
std::vector<Packet> EveryKind() {
  // "MQIsdp" with level 3 is how MQTT 3.1 announces itself, so this record also covers the older
  // protocol name. Keep-alive 65535 is the largest value its 16-bit field can carry, and the
  // client identifier ends in a two-byte UTF-8 character.
  Connect full;
  full.protocolName = "MQIsdp";
  full.protocolLevel = 3;
  full.cleanSession = false;
  full.keepAlive = 65535;
  full.clientId = "dev-\xC3\xA9";
  // The length 8 is given because the message holds a zero byte: built from the bare literal, the
  // string would stop after "off". The password below needs its 4 for the same reason, or it would
  // come out empty.
  full.will = Will{"status/dev", std::string("off\0line", 8), 2, true};
  full.username = "user";
  full.password = std::string("\x00\xFFpw", 4);
  Connect bare;
  bare.clientId = "";
  return {
      bare,
      full,
      Connack{true, kConnectAccepted},
      Connack{false, kNotAuthorized},
      Publish{false, 0, false, "a/b", 0, "hello"},
      Publish{true, 1, true, "$SYS/x", 1, std::string("\0\1\2", 3)},
      Publish{false, 2, false, "t", 65535, ""},
      Puback{1},
      Pubrec{2},
      Pubrel{3},
      Pubcomp{4},
      Subscribe{5, {{"a/#", 0}, {"+/b", 1}, {"c", 2}}},
      Suback{5, {0, 1, 2, kSubackFailure}},
      Unsubscribe{6, {"a/#", "c"}},
      Unsuback{6},
      Pingreq{},
      Pingresp{},
      Disconnect{},
  };
}

TEST(MqttCodec, EveryKindRoundTripsWhetherFedWholeOrOneByteAtATime) {
  std::string stream;
  for (const auto& p : EveryKind()) {
    SCOPED_TRACE(std::string(PacketName(p)));
    auto bytes = Encode(p);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    stream += *bytes;
    // The type sits in the high four bits of the first byte. The cast comes before the shift
    // because char may be signed: the 0xE0 of DISCONNECT could otherwise shift to a negative
    // number instead of 14.
    EXPECT_EQ((static_cast<uint8_t>((*bytes)[0]) >> 4), static_cast<uint8_t>(TypeOf(p)));
    for (size_t step : {0, 1}) {
      auto d = DecodeAll(*bytes, step);
      ASSERT_FALSE(d.error) << d.error->Message();
      ASSERT_EQ(d.packets.size(), 1u);
      EXPECT_EQ(d.packets[0], p);
    }
  }
  // All of them back to back, in pieces of every size up to 9 bytes.
  for (size_t step = 0; step < 10; ++step) {
    // Pieces now cross packet borders, so one piece can finish a packet and begin the next, or
    // hold several two-byte packets.
    auto d = DecodeAll(stream, step);
    ASSERT_FALSE(d.error) << d.error->Message();
    EXPECT_EQ(d.packets, EveryKind()) << "step " << step;
  }
}

TEST(MqttCodec, EncodesTheExactBytesOfTheStandard) {
  // Remaining length 0x14 is 20: 6 for the protocol name with its prefix, 1 for the level, 1 for
  // the flags, 2 for keep-alive, 4 for the client identifier and 3 each for user name and
  // password. Flags 0xC2 are user name 0x80, password 0x40 and clean session 0x02, the last coming
  // from the record's default.
  Connect login;
  login.clientId = "c1";
  login.keepAlive = 60;
  login.username = "u";
  login.password = "p";
  // Flags 0x2C combine will retain 0x20, will QoS 1 shifted to 0x08 and the will flag 0x04.
  // Keep-alive is not set here, so the expected 0000 relies on its default.
  Connect legacy;
  legacy.protocolName = "MQIsdp";
  legacy.protocolLevel = 3;
  legacy.cleanSession = false;
  legacy.clientId = "x";
  legacy.will = Will{"w", "bye", 1, true};
  // The low bits of a PUBLISH's first byte are DUP 8, QoS times 2 and RETAIN 1: 0x3B is 0x30 + 8 +
  // 2 + 1. A packet identifier follows the topic only at QoS 1 and 2.
  struct Case {
    Packet packet;
    std::string bytes;
  } cases[] = {
      {login, Hex("10 14 0004") + "MQTT" + Hex("04 C2 003C 0002") + "c1" + Hex("0001") + "u" + Hex("0001") + "p"},
      {legacy, Hex("10 17 0006") + "MQIsdp" + Hex("03 2C 0000 0001") + "x" + Hex("0001") + "w" + Hex("0003") + "bye"},
      {Connack{true, 0}, Hex("20 02 01 00")},
      {Connack{false, kBadUsernameOrPassword}, Hex("20 02 00 04")},
      {Publish{false, 0, false, "a/b", 0, "hi"}, Hex("30 07 0003") + "a/b" + "hi"},
      {Publish{true, 1, true, "t", 0x1234, ""}, Hex("3B 05 0001") + "t" + Hex("1234")},
      {Publish{false, 2, false, "t", 1, "x"}, Hex("34 06 0001") + "t" + Hex("0001") + "x"},
      {Puback{10}, Hex("40 02 000A")},
      {Pubrec{10}, Hex("50 02 000A")},
      {Pubrel{10}, Hex("62 02 000A")},
      {Pubcomp{10}, Hex("70 02 000A")},
      {Subscribe{1, {{"a/#", 1}, {"b", 0}}}, Hex("82 0C 0001 0003") + "a/#" + Hex("01 0001") + "b" + Hex("00")},
      {Suback{1, {1, 0x80}}, Hex("90 04 0001 01 80")},
      {Unsubscribe{2, {"a"}}, Hex("A2 05 0002 0001") + "a"},
      {Unsuback{2}, Hex("B0 02 0002")},
      {Pingreq{}, Hex("C0 00")},
      {Pingresp{}, Hex("D0 00")},
      {Disconnect{}, Hex("E0 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(PacketName(c.packet)));
    auto bytes = Encode(c.packet);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_EQ(*bytes, c.bytes);
    auto d = DecodeAll(c.bytes);
    ASSERT_FALSE(d.error) << d.error->Message();
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0], c.packet);
  }
}

TEST(MqttCodec, RemainingLengthTakesOneToFourBytesAtTheBoundaries) {
  struct Case {
    uint32_t value;
    std::string bytes;
  } cases[] = {
      {0, Hex("00")},           {127, Hex("7F")},          {128, Hex("80 01")},
      {16'383, Hex("FF 7F")},   {16'384, Hex("80 80 01")}, {2'097'151, Hex("FF FF 7F")},
      {2'097'152, Hex("80 80 80 01")}, {kMaxRemainingLength, Hex("FF FF FF 7F")},
  };
  for (const auto& c : cases) {
    std::string out;
    // The type and flags byte comes first, so the length starts at index 1. Each length byte
    // carries seven bits, lowest first, and 0x80 says that another follows: 128 becomes 80 01.
    AppendFixedHeader(out, PacketType::Publish, 0, c.value);
    EXPECT_EQ(out.substr(1), c.bytes) << c.value;
    EXPECT_EQ(RemainingLengthSize(c.value), c.bytes.size()) << c.value;
    RemainingLengthReader r;
    Result<bool> done = false;
    // Each byte overwrites done, so the assertion below sees the last one, which must report the
    // length as complete.
    for (char b : c.bytes) done = r.Push(static_cast<uint8_t>(b));
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(r.Value(), c.value);
  }
  // A PUBLISH whose body needs two length bytes, decoded from a stream split at every byte.
  Publish big{false, 1, false, "t", 7, std::string(200, 'z')};
  // The body is 3 bytes of topic with its prefix, 2 of packet identifier and 200 of payload, 205
  // in all.
  auto bytes = Encode(big);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 3), Hex("32 CD 01"));  // 205 = 0x4D + 1 * 128
  auto d = DecodeAll(*bytes, 1);
  ASSERT_EQ(d.packets.size(), 1u);
  EXPECT_EQ(d.packets[0], Packet(big));
}

TEST(MqttCodec, AnOverlongRemainingLengthIsAccepted) {
  // 3.1.1 does not require the shortest form; 0x80 0x00 is zero.
  auto d = DecodeAll(Hex("C0 80 00"));
  ASSERT_FALSE(d.error) << d.error->Message();
  ASSERT_EQ(d.packets.size(), 1u);
  // The packet keeps no trace of the longer form. Encode writes C0 00 for it, so equality holds
  // between packets here, not between bytes.
  EXPECT_EQ(d.packets[0], Packet(Pingreq{}));
}

TEST(MqttCodec, EncodeRefusesRecordsTheWireCannotCarryAndLeavesTheBufferAlone) {
  Connect passwordOnly;
  passwordOnly.password = "p";
  // One byte more than a 16-bit length prefix can express.
  Connect longId;
  longId.clientId = std::string(65'536, 'a');
  Connect badWill;
  badWill.will = Will{"w", "m", 3, false};
  // Each record has a single fault, because the exact error text is compared. Byte positions in
  // the messages count from 0 within the field.
  struct Case {
    Packet packet;
    std::string error;
  } cases[] = {
      {Publish{false, 3, false, "t", 1, ""}, "PUBLISH: QoS 3 is not a QoS"},
      {Publish{true, 0, false, "t", 0, ""}, "PUBLISH: DUP set on a QoS 0 message"},
      {Publish{false, 0, false, "", 0, ""}, "PUBLISH: topic name is empty"},
      {Publish{false, 0, false, "a/#", 0, ""}, "PUBLISH: topic name contains wildcard '#'"},
      {Publish{false, 1, false, "t", 0, ""}, "PUBLISH: packet identifier 0"},
      {Publish{false, 0, false, "t", 9, ""}, "PUBLISH: packet identifier 9 on a QoS 0 message"},
      {Publish{false, 0, false, std::string("a\0b", 3), 0, ""}, "PUBLISH: topic name: U+0000 at byte 1"},
      {Connack{false, 6}, "CONNACK: reserved return code 6"},
      {Connack{true, 5}, "CONNACK: session present with return code 5"},
      {passwordOnly, "CONNECT: password without a user name"},
      {longId, "CONNECT: client identifier: too long (65536 bytes, at most 65535)"},
      {badWill, "CONNECT: will QoS 3 is not a QoS"},
      {Puback{0}, "PUBACK: packet identifier 0"},
      {Subscribe{1, {}}, "SUBSCRIBE: no topic filter"},
      {Subscribe{1, {{"", 0}}}, "SUBSCRIBE: empty topic filter"},
      {Subscribe{1, {{"a", 3}}}, "SUBSCRIBE: requested QoS 3 is not a QoS"},
      {Suback{1, {3}}, "SUBACK: invalid return code 0x03"},
      {Unsubscribe{1, {}}, "UNSUBSCRIBE: no topic filter"},
  };
  for (const auto& c : cases) {
    // Starting with text in the buffer exposes both a partly appended packet and a buffer cleared
    // on failure.
    std::string out = "kept";
    auto st = EncodeTo(c.packet, out);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

TEST(MqttCodec, NamesEveryPacketForLogs) {
  std::vector<std::string> names;
  // The expected names follow the order and repeats of EveryKind, so a packet added there needs
  // its name here too.
  for (const auto& p : EveryKind()) names.emplace_back(PacketName(p));
  EXPECT_EQ(names, (std::vector<std::string>{"CONNECT", "CONNECT", "CONNACK", "CONNACK", "PUBLISH", "PUBLISH",
                                             "PUBLISH", "PUBACK", "PUBREC", "PUBREL", "PUBCOMP", "SUBSCRIBE",
                                             "SUBACK", "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP",
                                             "DISCONNECT"}));
}

}  // namespace
}  // namespace fg::mqtt
