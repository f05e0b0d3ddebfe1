/*
 * Feeds the decoder malformed, oversized and split input and checks what it reports and what it
 * keeps. A table of hand-built bad packets runs whole and byte by byte through a fresh decoder,
 * which must give the exact error and go on giving it. The other tests look at the size limit and
 * at resuming, partly by calling Feed directly: it takes bytes off the front of the caller's view,
 * returns at most one packet per call, and gives an empty result without an error when it needs
 * more. Buffered and Partial show what is held between calls.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "mqtt/decoder.h"
#include "mqtt_test_util.h"

namespace fg::mqtt {
namespace {

using testing::DecodeAll;
using testing::Hex;

// A CONNECT of protocol "MQTT" 4 with the given flags byte and what follows keep-alive 60.
std::string ConnectWith(uint8_t flags, const std::string& rest) {
  // The length prefix and name take 6 bytes, and level, flags and keep-alive bring the fixed part
  // to 10.
  std::string body = Hex("0004") + "MQTT" + Hex("04");
  body.push_back(static_cast<char>(flags));
  body += Hex("003C") + rest;
  // The remaining length is written as a single byte, which is valid up to 127, so rest may have
  // at most 117 bytes. It is computed from the real body, so a case that cuts a field short fails
  // inside that field and not by waiting for more input. With the 3-byte id as rest, the length is
  // 13.
  return std::string(1, '\x10') + static_cast<char>(body.size()) + body;
}

// The expected error is the whole message, so rewording one in the decoder means changing it here.
// The what text appears only in the failure trace.
struct Case {
  const char* what;
  std::string bytes;
  std::string error;
};

TEST(MqttDecoder, RefusesMalformedPacketsWithATextNamingTheProblem) {
  // A complete client identifier field, prefix included. CONNECT cases append their later fields
  // to it, so that decoding gets past the identifier and reaches the fault under test.
  const std::string id = Hex("0001") + "c";
  // Several cases depend on the order of checks: 12 00 has bad flags and also no body, and the
  // flags must be reported. In the CONNECT cases 0x02 is clean session, 0x04 the will flag, 0x18
  // the will QoS, 0x20 will retain, 0x40 password and 0x80 user name; 0x0A is thus clean session
  // plus will QoS 1 with no will. Among the bad topics, C3 28 lacks a continuation byte, ED A0 80
  // would be the surrogate U+D800, and C0 80 is a two-byte spelling of U+0000.
  const Case cases[] = {
      {"remaining length of five bytes", Hex("30 FF FF FF FF 01"),
       "PUBLISH: malformed remaining length (more than 4 bytes)"},
      {"packet type 0", Hex("00 00"), "reserved packet type 0"},
      {"packet type 15", Hex("F0 00"), "reserved packet type 15"},
      {"PUBREL without its flags", Hex("60 02 0001"), "PUBREL: fixed header flags are 0x0, must be 0x2"},
      {"SUBSCRIBE without its flags", Hex("80 06 0001 0001") + "a" + Hex("00"),
       "SUBSCRIBE: fixed header flags are 0x0, must be 0x2"},
      {"UNSUBSCRIBE with other flags", Hex("A3 05 0001 0001") + "a",
       "UNSUBSCRIBE: fixed header flags are 0x3, must be 0x2"},
      {"CONNECT with flags", Hex("12 00"), "CONNECT: fixed header flags are 0x2, must be 0x0"},
      {"PUBACK with flags", Hex("42 02 0001"), "PUBACK: fixed header flags are 0x2, must be 0x0"},
      {"PINGREQ with flags", Hex("C1 00"), "PINGREQ: fixed header flags are 0x1, must be 0x0"},
      {"PUBLISH QoS 3", Hex("36 04 0001") + "t" + Hex("01"), "PUBLISH: QoS 3 is not a QoS"},
      {"PUBLISH DUP with QoS 0", Hex("38 03 0001") + "t", "PUBLISH: DUP set on a QoS 0 message"},
      {"topic longer than the packet", Hex("30 03 0005") + "a", "PUBLISH: topic name runs past the end of the packet"},
      {"length prefix cut", Hex("30 01 00"), "PUBLISH: topic name runs past the end of the packet"},
      {"QoS 1 without packet id", Hex("32 03 0001") + "t",
       "PUBLISH: packet identifier runs past the end of the packet"},
      {"PUBLISH QoS 1 with packet id 0", Hex("32 05 0001") + "t" + Hex("0000"), "PUBLISH: packet identifier 0"},
      {"empty topic", Hex("30 02 0000"), "PUBLISH: topic name is empty"},
      {"'+' in a PUBLISH topic", Hex("30 05 0003") + "a/+", "PUBLISH: topic name contains wildcard '+'"},
      {"'#' in a PUBLISH topic", Hex("30 03 0001") + "#", "PUBLISH: topic name contains wildcard '#'"},
      {"invalid UTF-8 in a topic", Hex("30 04 0002 C328"), "PUBLISH: topic name: invalid UTF-8 at byte 0"},
      {"surrogate in a topic", Hex("30 06 0004 61 EDA080"), "PUBLISH: topic name: invalid UTF-8 at byte 1"},
      {"overlong form in a topic", Hex("30 04 0002 C080"), "PUBLISH: topic name: invalid UTF-8 at byte 0"},
      {"U+0000 in a topic", Hex("30 04 0002 6100"), "PUBLISH: topic name: U+0000 at byte 1"},
      {"leftover bytes in PUBACK", Hex("40 03 0001 00"), "PUBACK: 1 unexpected byte at the end of the packet"},
      {"body on PINGREQ", Hex("C0 02 0000"), "PINGREQ: 2 unexpected bytes at the end of the packet"},
      {"body on DISCONNECT", Hex("E0 01 00"), "DISCONNECT: 1 unexpected byte at the end of the packet"},
      {"short CONNACK", Hex("20 01 00"), "CONNACK: return code runs past the end of the packet"},
      {"CONNACK reserved flags", Hex("20 02 02 00"), "CONNACK: reserved acknowledge flags set"},
      {"CONNACK reserved code", Hex("20 02 00 06"), "CONNACK: reserved return code 6"},
      {"PUBACK packet id 0", Hex("40 02 0000"), "PUBACK: packet identifier 0"},
      {"PUBREC packet id 0", Hex("50 02 0000"), "PUBREC: packet identifier 0"},
      {"PUBREL packet id 0", Hex("62 02 0000"), "PUBREL: packet identifier 0"},
      {"PUBCOMP packet id 0", Hex("70 02 0000"), "PUBCOMP: packet identifier 0"},
      {"UNSUBACK packet id 0", Hex("B0 02 0000"), "UNSUBACK: packet identifier 0"},
      {"SUBSCRIBE packet id 0", Hex("82 06 0000 0001") + "a" + Hex("00"), "SUBSCRIBE: packet identifier 0"},
      {"SUBSCRIBE without a filter", Hex("82 02 0001"), "SUBSCRIBE: no topic filter"},
      {"SUBSCRIBE with an empty filter", Hex("82 05 0001 0000 00"), "SUBSCRIBE: empty topic filter"},
      {"SUBSCRIBE filter without QoS", Hex("82 05 0001 0001") + "a",
       "SUBSCRIBE: requested QoS runs past the end of the packet"},
      {"SUBSCRIBE QoS 3", Hex("82 06 0001 0001") + "a" + Hex("03"), "SUBSCRIBE: requested QoS 3 is not a QoS"},
      {"SUBSCRIBE reserved bits", Hex("82 06 0001 0001") + "a" + Hex("41"),
       "SUBSCRIBE: reserved bits set in requested QoS byte 0x41"},
      {"SUBSCRIBE filter invalid UTF-8", Hex("82 06 0001 0001 FF 00"),
       "SUBSCRIBE: topic filter: invalid UTF-8 at byte 0"},
      {"SUBACK without a code", Hex("90 02 0001"), "SUBACK: no return code"},
      {"SUBACK code 3", Hex("90 03 0001 03"), "SUBACK: invalid return code 0x03"},
      {"UNSUBSCRIBE without a filter", Hex("A2 02 0001"), "UNSUBSCRIBE: no topic filter"},
      {"UNSUBSCRIBE filter cut", Hex("A2 05 0001 0005") + "a", "UNSUBSCRIBE: topic filter runs past the end of the packet"},
      {"CONNECT reserved flag", ConnectWith(0x03, id), "CONNECT: reserved connect flag set"},
      {"CONNECT will QoS without will", ConnectWith(0x0A, id),
       "CONNECT: will QoS or will retain set without the will flag"},
      {"CONNECT will retain without will", ConnectWith(0x22, id),
       "CONNECT: will QoS or will retain set without the will flag"},
      {"CONNECT will QoS 3", ConnectWith(0x1E, id + Hex("0001") + "w" + Hex("0000")), "CONNECT: will QoS 3 is not a QoS"},
      {"CONNECT password without user name", ConnectWith(0x42, id + Hex("0001") + "p"),
       "CONNECT: password flag without the user name flag"},
      {"CONNECT will message missing", ConnectWith(0x06, id + Hex("0001") + "w"),
       "CONNECT: will message runs past the end of the packet"},
      {"CONNECT password missing", ConnectWith(0xC2, id + Hex("0001") + "u"),
       "CONNECT: password runs past the end of the packet"},
      {"CONNECT U+0000 in client id", ConnectWith(0x02, Hex("0002 6100")),
       "CONNECT: client identifier: U+0000 at byte 1"},
      {"CONNECT leftover", ConnectWith(0x02, id + "zz"), "CONNECT: 2 unexpected bytes at the end of the packet"},
      {"CONNECT cut in its header", Hex("10 03 0004") + "M", "CONNECT: protocol name runs past the end of the packet"},
  };
  for (const auto& c : cases) {
    // Both ways must give the same text, so an error cannot depend on how much of the packet was
    // at hand when it was found.
    for (size_t step : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (step ? " (one byte at a time)" : " (all at once)"));
      // Each run needs its own decoder because a failure is permanent. It is declared here, and
      // not left to DecodeAll, so that the same object can be fed again below.
      Decoder d;
      auto out = DecodeAll(d, c.bytes, step);
      EXPECT_TRUE(out.packets.empty());
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->Message(), c.error);
      // The error kind is checked as well as the text, since a packet over the size limit is
      // reported as kPacketTooLarge instead.
      EXPECT_TRUE(out.error->Is(kMalformedPacket));
      // The decoder stays failed: even a good packet gives the same error.
      EXPECT_TRUE(d.Failed());
      auto again = DecodeAll(d, Hex("C0 00"));
      ASSERT_TRUE(again.error);
      EXPECT_EQ(again.error->Message(), c.error);
      EXPECT_TRUE(again.packets.empty());
    }
  }
}

TEST(MqttDecoder, RefusesABodyAboveTheLimitFromTheFixedHeaderAlone) {
  Decoder d(100);
  // 0x65 is 101, one above the limit. No body byte is supplied, so the refusal can rest only on
  // the announced length.
  std::string h = Hex("32 65");
  std::string_view in = h;
  auto r = d.Feed(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "PUBLISH: remaining length 101 exceeds the limit of 100");
  EXPECT_TRUE(r.error().Is(kPacketTooLarge));
  // Nothing is held for the refused packet.
  EXPECT_EQ(d.Buffered(), 0u);
  // At the limit it is taken.
  Decoder atLimit(100);
  // 0x64 is 100, made up of 3 bytes of topic with its prefix, 2 of packet identifier and 95 of
  // payload. The limit counts this body and not the two bytes of fixed header, and pieces of 7
  // make the decoder gather it over many calls.
  auto ok = DecodeAll(atLimit, Hex("32 64 0001") + "t" + Hex("0001") + std::string(95, 'x'), 7);
  ASSERT_FALSE(ok.error) << ok.error->Message();
  ASSERT_EQ(ok.packets.size(), 1u);
  // The protocol's own largest length passes the header check of an unlimited decoder and is
  // only held as it arrives.
  Decoder unlimited;
  // FF FF FF 7F announces 268,435,455 bytes, but only 1,003 bytes of body follow. The bound of 8
  // KiB below therefore fails if the decoder counts or fills space for the announced size up
  // front.
  std::string start = Hex("30 FF FF FF 7F 0001") + "t" + std::string(1000, 'x');
  auto partial = DecodeAll(unlimited, start, 100);
  EXPECT_FALSE(partial.error);
  EXPECT_TRUE(unlimited.Partial());
  EXPECT_LE(unlimited.Buffered(), 8u * 1024);
}

TEST(MqttDecoder, KeepsOnlyTheUnfinishedPacketAndResumesAcrossPieces) {
  Decoder d(1 << 20);
  // 0x0E is 14: 3 bytes of topic with its prefix and 11 of payload. QoS 0 carries no packet
  // identifier, so the whole packet is 16 bytes.
  std::string pub = Hex("30 0E 0001") + "t" + std::string(11, 'p');
  // The input holds one whole PUBLISH, one PINGREQ and the first 5 bytes of another PUBLISH, which
  // reach just to the end of its topic.
  std::string two = pub + Hex("C0 00") + pub.substr(0, 5);
  std::string_view in = two;
  auto r1 = d.Feed(in);
  // Two checks in one: r1 says that there was no error, *r1 that a packet was completed. Only then
  // may the double dereference below be used.
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ(std::get<Publish>(**r1).payload, std::string(11, 'p'));
  auto r2 = d.Feed(in);
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(**r2, Packet(Pingreq{}));
  // The same view goes in again without being reset, because the earlier calls moved it past the
  // two finished packets.
  auto r3 = d.Feed(in);
  ASSERT_TRUE(r3);
  // An empty result without an error means that the input ran out inside a packet. The view is
  // used up, and the 5 bytes now live in the decoder.
  EXPECT_FALSE(*r3);
  EXPECT_TRUE(in.empty());
  EXPECT_TRUE(d.Partial());
  // The string is kept in a named variable because the view passed to Feed only points into it. It
  // holds the 11 payload bytes still due, so the packet completes only if the decoder kept the
  // first 5.
  std::string restBytes = pub.substr(5);
  std::string_view rest = restBytes;
  auto r4 = d.Feed(rest);
  ASSERT_TRUE(r4 && *r4);
  EXPECT_FALSE(d.Partial());
}

}  // namespace
}  // namespace fg::mqtt
