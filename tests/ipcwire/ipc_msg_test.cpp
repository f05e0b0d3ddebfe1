#include "ipcwire/ipc_msg.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ipcwire/hex.h"

namespace fg::ipcwire {
namespace {

using ipcwire::testing::Hex;
using ipcwire::testing::ToHex;
using ipcwire::testing::Varint;

std::string ErrorOf(const Status& st) { return st ? std::string("<ok>") : st.error().Message(); }

IpcMsg Full() {
  IpcMsg m;
  m.FunctionName = "zrn:zanth:lumo:::function:FGCloudSpooler:1";
  m.InvocationType = "RequestResponse";
  m.InvocationId = "5b2b8a2e-7f7c-4b52-9a8e-1f1f1f1f1f1f";
  m.InvokerZrn = "zrn:zanth:lumo:us-east-1:123:function:f:1";
  m.ClientContext = "eyJjdXN0b20iOnt9fQ==";
  m.FunctionError = "Handled";
  m.Payload = std::string("{\"a\":1}\0\xff", 9);
  return m;
}

TEST(IpcMsgEncode, WritesNonEmptyFieldsInFieldOrder) {
  IpcMsg m;
  m.FunctionName = "f";
  m.Payload = "hi";
  EXPECT_EQ(ToHex(m.Marshal()), "0A 01 66 7A 02 68 69");
  EXPECT_EQ(m.Size(), 7u);

  EXPECT_EQ(IpcMsg{}.Marshal(), "");
  EXPECT_EQ(IpcMsg{}.Size(), 0u);

  IpcMsg every;
  every.FunctionName = "1";
  every.InvocationType = "2";
  every.InvocationId = "3";
  every.InvokerZrn = "4";
  every.ClientContext = "5";
  every.FunctionError = "6";
  every.Payload = "F";
  EXPECT_EQ(ToHex(every.Marshal()), "0A 01 31 12 01 32 1A 01 33 22 01 34 2A 01 35 32 01 36 7A 01 46");
}

TEST(IpcMsgEncode, PresentButEmptyPayloadIsLeftOutLikeAnAbsentOne) {
  IpcMsg m;
  m.InvocationId = "x";
  m.Payload = "";
  EXPECT_EQ(ToHex(m.Marshal()), "1A 01 78");
  EXPECT_EQ(m.Size(), 3u);
}

TEST(IpcMsgEncode, LengthsAreVarintsAtEveryWidth) {
  // Lengths on both sides of each varint width boundary.
  for (size_t len : {1u, 127u, 128u, 16383u, 16384u, 2097151u, 2097152u}) {
    IpcMsg m;
    m.ClientContext = std::string(len, 'c');
    m.Payload = std::string(len, '\x80');
    const std::string field = Varint(len);
    EXPECT_EQ(m.Size(), 2 * (1 + field.size() + len)) << len;
    const std::string wire = m.Marshal();
    ASSERT_EQ(wire.size(), m.Size());
    EXPECT_EQ(wire.substr(0, 1 + field.size()), "\x2A" + field) << len;
    EXPECT_EQ(wire.substr(1 + field.size() + len, 1 + field.size()), "\x7A" + field) << len;
    IpcMsg back;
    ASSERT_TRUE(back.Unmarshal(wire)) << len;
    EXPECT_EQ(back, m);
  }
}

TEST(IpcMsgEncode, SizedBufferEncodingEndsAtTheBufferEnd) {
  const IpcMsg m = Full();
  const std::string want = m.Marshal();

  std::string big(want.size() + 10, '#');
  auto n = m.MarshalToSizedBuffer(big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(big, std::string(10, '#') + want);

  std::string front(want.size() + 10, '#');
  n = m.MarshalTo(front);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(front, want + std::string(10, '#'));

  std::string small(want.size() - 1, '#');
  EXPECT_FALSE(m.MarshalTo(small));
  EXPECT_FALSE(m.MarshalToSizedBuffer(small));
  EXPECT_EQ(small, std::string(want.size() - 1, '#'));
}

TEST(IpcMsgDecode, RoundTripsEveryField) {
  const IpcMsg m = Full();
  auto back = UnmarshalIpcMsg(m.Marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(IpcMsgDecode, TellsAnAbsentPayloadFromAnEmptyOne) {
  IpcMsg absent;
  ASSERT_TRUE(absent.Unmarshal(Hex("0A 01 66")));
  EXPECT_FALSE(absent.Payload.has_value());

  IpcMsg empty;
  ASSERT_TRUE(empty.Unmarshal(Hex("0A 01 66 7A 00")));
  ASSERT_TRUE(empty.Payload.has_value());
  EXPECT_EQ(*empty.Payload, "");
  EXPECT_NE(empty, absent);
  EXPECT_EQ(empty.Marshal(), absent.Marshal());

  IpcMsg none;
  ASSERT_TRUE(none.Unmarshal(""));
  EXPECT_EQ(none, IpcMsg{});
  EXPECT_EQ(none.Size(), 0u);
}

TEST(IpcMsgDecode, ARepeatedFieldKeepsItsLastOccurrence) {
  IpcMsg m;
  ASSERT_TRUE(m.Unmarshal(Hex("0A 01 61 7A 02 78 78 0A 01 62 7A 00")));
  EXPECT_EQ(m.FunctionName, "b");
  EXPECT_EQ(m.Payload, std::optional<std::string>(""));
}

TEST(IpcMsgDecode, FillsTheMessageItIsCalledOn) {
  IpcMsg m = Full();
  ASSERT_TRUE(m.Unmarshal(Hex("0A 01 66")));
  EXPECT_EQ(m.FunctionName, "f");
  EXPECT_EQ(m.FunctionError, "Handled");
  m.Reset();
  EXPECT_EQ(m, IpcMsg{});
}

TEST(IpcMsgDecode, SkipsUnknownFieldsOfEveryWireType) {
  const std::string before = Hex("0A 01 61");  // function_name "a"
  const std::string after = Hex("7A 01 62");   // payload "b"
  const std::pair<std::string, std::string> unknown[] = {
      {"field 7 varint", "38 96 01"},
      {"field 7 varint of 10 bytes", "38 FF FF FF FF FF FF FF FF FF 01"},
      {"field 8 fixed64", "41 01 02 03 04 05 06 07 08"},
      {"field 9 fixed32", "4D 01 02 03 04"},
      {"field 10 bytes", "52 03 78 79 7A"},
      {"field 10 empty bytes", "52 00"},
      {"field 14 bytes looking like a message", "72 03 0A 01 7A"},
      {"group 20 with nested groups",
       "A3 01  08 01  0B 10 02 1B 45 01 02 03 04 1C 0C  12 02 0A 00  A4 01"},
      {"largest field number", "F8 FF FF FF 0F 05"},
  };
  for (const auto& [name, hex] : unknown) {
    IpcMsg m;
    ASSERT_TRUE(m.Unmarshal(before + Hex(hex) + after)) << name << ": " << ErrorOf(m.Unmarshal(before + Hex(hex) + after));
    EXPECT_EQ(m.FunctionName, "a") << name;
    EXPECT_EQ(m.Payload, std::optional<std::string>("b")) << name;
  }
}

// Malformed encodings (hex) and the error each gives.
std::vector<std::pair<std::string, std::string>> MalformedCases() {
  const std::string overflow = "proto: integer overflow";
  const std::string negative = "proto: negative length found during unmarshaling";
  return {
      // Cut input.
      {"0A", "unexpected EOF"},
      {"80", "unexpected EOF"},
      {"0A 80", "unexpected EOF"},
      {"0A 05 61 62 63", "unexpected EOF"},
      {"7A 01", "unexpected EOF"},
      {"38", "unexpected EOF"},
      {"38 96", "unexpected EOF"},
      {"41 01 02 03 04 05 06 07", "unexpected EOF"},
      {"4D 01 02 03", "unexpected EOF"},
      {"52 05 01", "unexpected EOF"},
      {"A3 01 08 01", "unexpected EOF"},
      {"A3 01 0B 0C", "unexpected EOF"},
      // Varints of more than ten bytes.
      {"FF FF FF FF FF FF FF FF FF FF 01", overflow},
      {"0A FF FF FF FF FF FF FF FF FF FF 01", overflow},
      {"38 FF FF FF FF FF FF FF FF FF FF 01", overflow},
      // Lengths that are not a signed 32-bit count.
      {"0A FF FF FF FF 0F", negative},
      {"0A 80 80 80 80 08", negative},
      {"7A 81 80 80 80 10 00", negative},  // 2^32 + 1 would read as 1 if cut to 32 bits
      {"52 FF FF FF FF 0F", negative},
      {"A3 01 12 80 80 80 80 08 A4 01", negative},
      // Keys.
      {"00", "proto: IpcMsg: illegal tag 0 (wire type 0)"},
      {"02 00", "proto: IpcMsg: illegal tag 0 (wire type 2)"},
      {"82 80 80 80 40 00", "proto: IpcMsg: illegal tag -2147483648 (wire type 17179869186)"},
      {"3C", "proto: IpcMsg: wiretype end group for non-group"},
      {"0C", "proto: IpcMsg: wiretype end group for non-group"},
      {"04", "proto: IpcMsg: wiretype end group for non-group"},
      {"3E", "proto: illegal wireType 6"},
      {"3F", "proto: illegal wireType 7"},
      {"A3 01 0F", "proto: illegal wireType 7"},
      // Known fields with another wire type.
      {"08 01", "proto: wrong wireType = 0 for field FunctionName"},
      {"11 00 00 00 00 00 00 00 00", "proto: wrong wireType = 1 for field InvocationType"},
      {"1B", "proto: wrong wireType = 3 for field InvocationId"},
      {"25 00 00 00 00", "proto: wrong wireType = 5 for field InvokerZrn"},
      {"2E", "proto: wrong wireType = 6 for field ClientContext"},
      {"37", "proto: wrong wireType = 7 for field FunctionError"},
      {"78 01", "proto: wrong wireType = 0 for field Payload"},
  };
}

TEST(IpcMsgDecode, RefusesMalformedInputWithItsText) {
  for (const auto& [hex, want] : MalformedCases()) {
    IpcMsg m;
    EXPECT_EQ(ErrorOf(m.Unmarshal(Hex(hex))), want) << hex;
  }
}

TEST(IpcMsgDecode, EveryCutOfAValidEncodingIsAFieldBoundaryOrUnexpectedEof) {
  IpcMsg m = Full();
  m.Payload = std::string(300, 'p');  // a two-byte length
  const std::string wire = m.Marshal();
  size_t boundaries = 0;
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    IpcMsg part;
    const Status st = part.Unmarshal(wire.substr(0, cut));
    if (st) {
      ++boundaries;
      EXPECT_EQ(part.Marshal(), wire.substr(0, cut));
    } else {
      EXPECT_EQ(st.error().Message(), "unexpected EOF") << cut;
    }
  }
  EXPECT_EQ(boundaries, 7u);  // the empty prefix and the end of each of the first six fields
}

TEST(IpcMsgDecode, RandomMessagesRoundTripAndRandomBytesNeverMisread) {
  std::mt19937_64 rng(20240611);
  auto text = [&](size_t maxLen) {
    std::string s(rng() % (maxLen + 1), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    IpcMsg m;
    m.FunctionName = text(40);
    m.InvocationType = text(20);
    m.InvocationId = text(40);
    m.InvokerZrn = text(60);
    m.ClientContext = text(200);
    m.FunctionError = text(10);
    if (rng() % 3) m.Payload = text(3000);
    if (m.Payload && m.Payload->empty()) m.Payload.reset();  // an empty payload is not sent
    auto back = UnmarshalIpcMsg(m.Marshal());
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, m);
  }
  // Arbitrary bytes either decode to a message that re-encodes within the input's size, or fail
  // with one of the codec's texts; under the sanitizers this also shows nothing is read out of
  // bounds.
  for (int i = 0; i < 20000; ++i) {
    const std::string input = text(64);
    IpcMsg m;
    const Status st = m.Unmarshal(input);
    if (st) {
      EXPECT_LE(m.Size(), input.size());
    } else {
      EXPECT_TRUE(st.error().Message().starts_with("proto: ") || st.error().Message() == "unexpected EOF")
          << st.error().Message();
    }
  }
}

// Feeds the encoding to a reader in pieces of the given size; the outcome as ErrorOf gives it.
std::string ReadInPieces(std::string_view wire, size_t piece, IpcMsg& into, size_t keep = SIZE_MAX,
                         uint64_t* payloadSize = nullptr, size_t room = 0) {
  IpcMsgReader r(into, keep, room);
  Status st = Ok();
  for (size_t at = 0; st && at < wire.size(); at += piece) st = r.Feed(wire.substr(at, piece));
  if (st) st = r.Finish();
  if (payloadSize != nullptr) *payloadSize = r.PayloadSize();
  return ErrorOf(st);
}

TEST(IpcMsgReaderTest, PiecesOfAnySizeDecodeAsTheWholeDoes) {
  std::vector<std::string> wires;
  for (const auto& [hex, want] : MalformedCases()) wires.push_back(Hex(hex));
  IpcMsg big = Full();
  big.Payload = std::string(70000, 'p');  // a three-byte length
  wires.push_back(Full().Marshal());
  wires.push_back(big.Marshal());
  // Unknown fields of every wire type, groups nested in them, around known ones.
  wires.push_back(Hex("0A 01 61 38 96 01 41 01 02 03 04 05 06 07 08 4D 01 02 03 04 52 03 78 79 7A "
                      "A3 01 08 01 0B 10 02 1B 45 01 02 03 04 1C 0C 12 02 0A 00 A4 01 7A 01 62 0A 01 63"));
  std::mt19937_64 rng(20251217);
  for (int i = 0; i < 300; ++i) {
    std::string w(rng() % 48, '\0');
    for (auto& c : w) c = static_cast<char>(rng());
    wires.push_back(w);
  }
  for (const std::string& wire : wires) {
    IpcMsg whole;
    const std::string want = ErrorOf(whole.Unmarshal(wire));
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
      // Without room for the values, and with the encoding's length as their room.
      for (size_t room : {size_t{0}, wire.size()}) {
        IpcMsg m;
        EXPECT_EQ(ReadInPieces(wire, piece, m, SIZE_MAX, nullptr, room), want)
            << ToHex(wire.substr(0, 64)) << " in pieces of " << piece << ", room " << room;
        if (want == "<ok>") {
          EXPECT_EQ(m, whole) << ToHex(wire.substr(0, 64)) << " in pieces of " << piece << ", room " << room;
        }
      }
    }
  }
}

TEST(IpcMsgReaderTest, KeepsTheStartOfALongPayloadAndItsWholeLength) {
  // The payload first, other fields after it: the reader depends on no order.
  const std::string payload = std::string(3 << 20, 'x') + "end";
  IpcMsg tail;
  tail.InvocationId = "inv-9";
  tail.ClientContext = "e30=";
  const std::string wire = IpcMsg{.Payload = payload}.Marshal() + tail.Marshal();
  struct Case {
    size_t keep;
    std::string want;
  } cases[] = {
      {0, ""},
      {1, "x"},
      {65537, payload.substr(0, 65537)},
      {payload.size() - 1, payload.substr(0, payload.size() - 1)},
      {payload.size(), payload},
      {SIZE_MAX, payload},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1000}, size_t{16384}, wire.size()}) {
      SCOPED_TRACE(::testing::Message() << "keep " << c.keep << ", pieces of " << piece);
      IpcMsg m;
      uint64_t size = 0;
      ASSERT_EQ(ReadInPieces(wire, piece, m, c.keep, &size), "<ok>");
      ASSERT_TRUE(m.Payload.has_value());
      EXPECT_EQ(m.Payload->size(), c.want.size());
      EXPECT_TRUE(*m.Payload == c.want);
      EXPECT_EQ(size, payload.size());
      EXPECT_EQ(m.InvocationId, "inv-9");
      EXPECT_EQ(m.ClientContext, "e30=");
    }
  }
  // Given the encoding's length as room, a value that comes in many pieces takes one buffer of
  // the length it keeps: it is never copied to a larger one as it grows.
  for (size_t keep : {size_t{65537}, SIZE_MAX}) {
    IpcMsg m;
    ASSERT_EQ(ReadInPieces(wire, 1000, m, keep, nullptr, wire.size()), "<ok>");
    ASSERT_TRUE(m.Payload.has_value());
    EXPECT_EQ(m.Payload->capacity(), std::min(keep, payload.size())) << "keep " << keep;
  }
  // A repeated payload keeps the start of its last occurrence, and that one's length.
  IpcMsg m;
  uint64_t size = 0;
  ASSERT_EQ(ReadInPieces(wire + Hex("7A 03 61 62 63"), 5000, m, 2, &size), "<ok>");
  EXPECT_EQ(m.Payload, std::optional<std::string>("ab"));
  EXPECT_EQ(size, 3u);
  // Without a payload there is none, of length 0; a payload cut short is the end of the input.
  IpcMsg none;
  ASSERT_EQ(ReadInPieces(tail.Marshal(), 3, none, 2, &size), "<ok>");
  EXPECT_FALSE(none.Payload.has_value());
  EXPECT_EQ(size, 0u);
  IpcMsg cut;
  EXPECT_EQ(ReadInPieces(wire.substr(0, 70000), 4096, cut, 10), "unexpected EOF");
}

// The whole length of a payload the daemon holds only the start of (field 16, a varint) follows
// the payload, only when set. It reads back however much of the payload a reader keeps, and a
// reader that keeps less learns the larger of the two lengths.
TEST(IpcMsgPayloadSize, IsAVarintAfterThePayloadOnlyWhenSet) {
  IpcMsg m;
  m.FunctionName = "f";
  m.Payload = "ab";
  m.PayloadSize = 300;
  EXPECT_EQ(ToHex(m.Marshal()), "0A 01 66 7A 02 61 62 80 01 AC 02");
  EXPECT_EQ(m.Size(), 11u);
  EXPECT_EQ(m.String(), "function_name:\"f\" payload:\"ab\" payload_size:300 ");
  auto back = UnmarshalIpcMsg(m.Marshal());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);
  for (size_t piece : {size_t{1}, size_t{2}, size_t{64}}) {
    IpcMsg kept;
    uint64_t size = 0;
    ASSERT_EQ(ReadInPieces(m.Marshal(), piece, kept, 1, &size), "<ok>") << piece;
    EXPECT_EQ(kept.Payload, std::optional<std::string>("a"));
    EXPECT_EQ(kept.PayloadSize, 300u);
    EXPECT_EQ(size, 300u);
  }
  m.PayloadSize = 0;
  EXPECT_EQ(ToHex(m.Marshal()), "0A 01 66 7A 02 61 62");
  IpcMsg wrong;
  EXPECT_EQ(ErrorOf(wrong.Unmarshal(Hex("82 01 00"))), "proto: wrong wireType = 2 for field PayloadSize");
  EXPECT_EQ(ErrorOf(wrong.Unmarshal(Hex("80 01 AC"))), "unexpected EOF");
}

TEST(IpcMsgText, IsTheCompactTextForm) {
  IpcMsg m;
  EXPECT_EQ(m.String(), "");
  m.FunctionName = "f";
  m.Payload = "hi";
  EXPECT_EQ(m.String(), "function_name:\"f\" payload:\"hi\" ");
  m.Reset();
  m.InvocationType = "Event";
  m.FunctionError = "a\"b\\c\n\r\t";
  m.Payload = std::string("\x00\x7f\xe2\x82\xac'", 6);
  EXPECT_EQ(m.String(),
            "invocation_type:\"Event\" function_error:\"a\\\"b\\\\c\\n\\r\\t\" payload:\"\\000\\177\\342\\202\\254'\" ");
}

}  // namespace
}  // namespace fg::ipcwire
