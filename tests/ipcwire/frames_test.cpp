/*
 * Checks the request and response headers and the start-connection frames against bytes written
 * out by hand, so an encoder and a decoder that share one mistake still fail. ErrorOf turns a
 * Status or a Result into text, "<ok>" on success, so a single comparison covers both the outcome
 * and its wording. Many failure cases break several rules at once, and the error that comes back
 * shows which check runs first. They then compare the buffer or object with its earlier state,
 * since a refused call must leave it as it was.
 */
#include "ipcwire/frames.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ipcwire/hex.h"

namespace fg::ipcwire {
namespace {

using ipcwire::testing::Hex;
using ipcwire::testing::ToHex;

// Puts any 16-bit number into the enum type, so a test can build a header with a refused code such
// as 239.
RequestMethodType Method(uint16_t v) { return static_cast<RequestMethodType>(v); }

std::string ErrorOf(const Status& st) { return st ? std::string("<ok>") : st.error().Message(); }
template <class T>
std::string ErrorOf(const Result<T>& r) { return r ? std::string("<ok>") : r.error().Message(); }

TEST(RequestHeader, LaysTheIdBeforeTheCodeBigEndian) {
  RequestHeader h{RequestMethodType::GetWorkItem, 1, 3};
  // The 22 bytes are the version (4), the id (8), the code (2, here F0 = 240) and the message size
  // (8).
  EXPECT_EQ(ToHex(h.Marshal().value()), "01 00 00 00 00 00 00 00 00 00 00 01 00 F0 00 00 00 00 00 00 00 03");

  // Distinct bytes in every position show the byte order of each number.
  RequestHeader wide{RequestMethodType::PutInitializationResult, 0x0102030405060708, 0x0A0B0C0D};
  const std::string bytes = wide.Marshal().value();
  EXPECT_EQ(ToHex(bytes), "01 00 00 00 01 02 03 04 05 06 07 08 00 F4 00 00 00 00 0A 0B 0C 0D");
  RequestHeader back;
  ASSERT_TRUE(back.Unmarshal(bytes));
  EXPECT_EQ(back, wide);
}

TEST(RequestHeader, EveryValidCodeRoundTripsAndNeighboursAreRefused) {
  // The id is UINT64_MAX so that all eight id bytes are in use during the round trip.
  for (uint16_t code = 240; code <= 244; ++code) {
    RequestHeader h{Method(code), UINT64_MAX, 0};
    RequestHeader back;
    ASSERT_TRUE(back.Unmarshal(h.Marshal().value())) << code;
    EXPECT_EQ(back, h);
  }
  // The neighbours of the valid range 240 to 244, and both ends of what 16 bits can hold.
  for (uint16_t code : {0, 239, 245, 65535}) {
    const std::string want = "Invalid RequestMethod " + std::to_string(code);
    EXPECT_EQ(ErrorOf(RequestHeader{Method(code), 1, 0}.Marshal()), want);
    std::string wire = Hex("01 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00");
    // Bytes 12 and 13 hold the code. It is patched into finished bytes because Marshal refuses
    // these codes, so it could not produce the input for the decoder.
    wire[12] = static_cast<char>(code >> 8);
    wire[13] = static_cast<char>(code);
    RequestHeader h;
    EXPECT_EQ(ErrorOf(h.Unmarshal(wire)), want);
  }
}

// Builds a request header with id 7 and code F1 by hand, so that sizes the encoder refuses can
// still reach the decoder. The loop writes the highest byte first: 268435456 is 0x10000000 and
// becomes 00 00 00 00 10 00 00 00.
std::string SizedRequest(uint64_t size) {
  std::string wire = Hex("01 00 00 00 00 00 00 00 00 00 00 07 00 F1");
  for (int i = 7; i >= 0; --i) wire += static_cast<char>(size >> (8 * i));
  return wire;
}

// The same layout with code C8, which is 200, for the response side.
std::string SizedResponse(uint64_t size) {
  std::string wire = Hex("01 00 00 00 00 00 00 00 00 00 00 07 00 C8");
  for (int i = 7; i >= 0; --i) wire += static_cast<char>(size >> (8 * i));
  return wire;
}

TEST(HeaderLimits, ASizeEqualToItsLimitPassesAndOneMoreFails) {
  // Request side: 256 MiB.
  RequestHeader atLimit{RequestMethodType::PostWorkItem, 7, 268435456};
  EXPECT_EQ(atLimit.Marshal().value(), SizedRequest(268435456));
  RequestHeader r;
  EXPECT_TRUE(r.Unmarshal(SizedRequest(268435456)));
  EXPECT_EQ(r.MessageSize, 268435456u);
  const std::string overRequest = "Exceeded max message size of 268435456, actual size 268435457";
  EXPECT_EQ(ErrorOf(RequestHeader{RequestMethodType::PostWorkItem, 7, 268435457}.Marshal()), overRequest);
  EXPECT_EQ(ErrorOf(r.Unmarshal(SizedRequest(268435457))), overRequest);
  // A request may not use the response allowance.
  EXPECT_EQ(ErrorOf(r.Unmarshal(SizedRequest(268435968))),
            "Exceeded max message size of 268435456, actual size 268435968");

  // Response side: 256 MiB + 512.
  ResponseHeader respAtLimit{200, 7, 268435968};
  EXPECT_EQ(respAtLimit.Marshal().value(), SizedResponse(268435968));
  ResponseHeader s;
  EXPECT_TRUE(s.Unmarshal(SizedResponse(268435968)));
  EXPECT_EQ(s, respAtLimit);
  const std::string overResponse = "Exceeded max message size of 268435968, actual size 268435969";
  // The encoder and the decoder must give the same text for the same excess, so both are held to
  // one string.
  EXPECT_EQ(ErrorOf(ResponseHeader{200, 7, 268435969}.Marshal()), overResponse);
  EXPECT_EQ(ErrorOf(s.Unmarshal(SizedResponse(268435969))), overResponse);
  // The largest 64-bit size is not taken modulo anything.
  EXPECT_EQ(ErrorOf(s.Unmarshal(SizedResponse(UINT64_MAX))),
            "Exceeded max message size of 268435968, actual size 18446744073709551615");
}

TEST(RequestHeader, EncoderChecksRunInOrderAndWriteNothingOnFailure) {
  struct Case {
    RequestHeader h;
    size_t bufSize;
    std::string want;
  };
  // Each case also breaks the rules checked after its own. The first has a bad size, a bad code
  // and a short buffer, and the size is reported; so the order is size, code, buffer length.
  const Case cases[] = {
      {{Method(239), 1, 268435457}, 21, "Exceeded max message size of 268435456, actual size 268435457"},
      {{Method(239), 1, 0}, 21, "Invalid RequestMethod 239"},
      {{RequestMethodType::GetWorkResult, 1, 0}, 21, "Invalid buffer size: 21"},
      {{RequestMethodType::GetWorkResult, 1, 0}, 23, "Invalid buffer size: 23"},
  };
  for (const auto& c : cases) {
    // The filler makes even a partial write visible. The buffer must be exactly 22 bytes: 23 is
    // refused as well as 21.
    std::string buf(c.bufSize, '\x55');
    EXPECT_EQ(ErrorOf(c.h.MarshalTo(buf)), c.want);
    EXPECT_EQ(buf, std::string(c.bufSize, '\x55')) << c.want;
  }
}

TEST(ResponseHeader, EncoderChecksRunInOrderAndWriteNothingOnFailure) {
  struct Case {
    ResponseHeader h;
    size_t bufSize;
    std::string want;
  };
  // ResponseCode can hold values that do not fit its two wire bytes, so -1 and 65536 test both
  // sides of the range. The 65536 case has a buffer of the right length, which leaves the code as
  // its only fault.
  const Case cases[] = {
      {{-1, 1, 268435969}, 21, "Exceeded max message size of 268435968, actual size 268435969"},
      {{-1, 1, 0}, 21, "Invalid ResponseCode: -1"},
      {{65536, 1, 0}, 22, "Invalid ResponseCode: 65536"},
      {{200, 1, 0}, 21, "Invalid buffer size: 21"},
      {{200, 1, 0}, 0, "Invalid buffer size: 0"},
  };
  for (const auto& c : cases) {
    std::string buf(c.bufSize, '\x55');
    EXPECT_EQ(ErrorOf(c.h.MarshalTo(buf)), c.want);
    EXPECT_EQ(buf, std::string(c.bufSize, '\x55')) << c.want;
  }
  // 65535 is the largest code that fits and must come back as 65535, not as -1.
  ResponseHeader edge{65535, 0xFFFFFFFFFFFFFFFF, 0};
  EXPECT_EQ(ToHex(edge.Marshal().value()), "01 00 00 00 FF FF FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00");
  ResponseHeader back;
  ASSERT_TRUE(back.Unmarshal(edge.Marshal().value()));
  EXPECT_EQ(back, edge);
}

TEST(HeaderDecoders, CheckLengthThenVersionThenContentAndKeepTheHeaderOnError) {
  // Valid for both decoders: F2 is 242, a known request code, and the size 4 is under both limits.
  // The length cases are cut from it or add to it, so only their length is wrong.
  const std::string good = Hex("01 00 00 00 00 00 00 00 00 00 00 09 00 F2 00 00 00 00 00 00 00 04");
  struct Case {
    std::string wire;
    std::string wantRequest;
    std::string wantResponse;
  };
  const Case cases[] = {
      {good.substr(0, 21), "Invalid header length 21", "Invalid header length 21"},
      {good + "x", "Invalid header length 23", "Invalid header length 23"},
      {"", "Invalid header length 0", "Invalid header length 0"},
      // A wrong version wins over a wrong code and a wrong size.
      {Hex("01 00 00 01 00 00 00 00 00 00 00 09 00 EF FF FF FF FF FF FF FF FF"), "IPC Version Mismatch [1 0 0 1]",
       "IPC Version Mismatch [1 0 0 1]"},
      {Hex("02 00 00 00 00 00 00 00 00 00 00 09 00 F2 00 00 00 00 00 00 00 04"), "IPC Version Mismatch [2 0 0 0]",
       "IPC Version Mismatch [2 0 0 0]"},
      {Hex("FF 80 7F 00 00 00 00 00 00 00 00 09 00 F2 00 00 00 00 00 00 00 04"), "IPC Version Mismatch [255 128 127 0]",
       "IPC Version Mismatch [255 128 127 0]"},
      // A wrong code wins over a wrong size; the response decoder takes any code.
      {Hex("01 00 00 00 00 00 00 00 00 00 00 09 00 EF FF FF FF FF FF FF FF FF"), "Invalid RequestMethod 239",
       "Exceeded max message size of 268435968, actual size 18446744073709551615"},
  };
  for (const auto& c : cases) {
    // The starting values differ from those in the wire bytes, so a decoder that stored a field
    // before finishing its checks would show up in the comparison.
    RequestHeader req{RequestMethodType::PostWorkResult, 42, 5};
    const RequestHeader reqBefore = req;
    EXPECT_EQ(ErrorOf(req.Unmarshal(c.wire)), c.wantRequest);
    EXPECT_EQ(req, reqBefore);
    ResponseHeader resp{404, 42, 5};
    const ResponseHeader respBefore = resp;
    EXPECT_EQ(ErrorOf(resp.Unmarshal(c.wire)), c.wantResponse);
    EXPECT_EQ(resp, respBefore);
  }
}

TEST(StartFrames, RequestCarriesTheTokenBytesAfterTheVersion) {
  StartConnRequest req;
  // The token 9f1c2b7e-3d4a-4c61-8e2f-0a1b2c3d4e5f, pair by pair.
  const std::string token = Hex("9f1c2b7e 3d4a 4c61 8e2f 0a1b2c3d4e5f");
  // The token fills bytes 4 to 19, in the order it is written, which makes a frame of 20 bytes.
  for (size_t i = 0; i < 16; ++i) req.Token[i] = static_cast<uint8_t>(token[i]);
  const std::string wire = req.Marshal();
  EXPECT_EQ(wire, Hex("01 00 00 00") + token);

  StartConnRequest back;
  ASSERT_TRUE(back.Unmarshal(wire));
  EXPECT_EQ(back, req);

  // Lengths 19 and 21 lie on both sides of 20. The extra byte is added as a character, because a
  // "\0" literal would append nothing.
  const std::pair<std::string, std::string> bad[] = {
      {wire.substr(0, 19), "Invalid buffer size: 19"},
      {wire + '\0', "Invalid buffer size: 21"},
      {Hex("01 00 00 01") + token, "IPC Version Mismatch [1 0 0 1]"},
  };
  for (const auto& [input, want] : bad) {
    StartConnRequest r;
    EXPECT_EQ(ErrorOf(r.Unmarshal(input)), want);
    EXPECT_EQ(r, StartConnRequest{});
  }
}

TEST(StartFrames, ReplyCodesAreSixteenBitsBigEndian) {
  // Four version bytes, then the code: 401 is 1 * 256 + 145, hence 01 91.
  const std::pair<int, std::string> good[] = {
      {200, "01 00 00 00 00 C8"}, {401, "01 00 00 00 01 91"}, {0, "01 00 00 00 00 00"}, {65535, "01 00 00 00 FF FF"}};
  for (const auto& [code, hex] : good) {
    EXPECT_EQ(ToHex(StartConnResponse{code}.Marshal().value()), hex);
    StartConnResponse back;
    ASSERT_TRUE(back.Unmarshal(Hex(hex)));
    EXPECT_EQ(back.ResponseCode, code);
  }
  // Cut to 16 bits, 65536 and -65536 would both become 0 and -1 would become 65535, all of which
  // are accepted codes. The range must therefore be checked before the value is narrowed.
  for (int code : {65536, -1, -65536}) {
    EXPECT_EQ(ErrorOf(StartConnResponse{code}.Marshal()), "Invalid response code " + std::to_string(code));
  }
  const std::pair<std::string, std::string> bad[] = {
      {"01 00 00 00 00", "Invalid buffer size: 5"},
      {"01 00 00 00 00 C8 00", "Invalid buffer size: 7"},
      {"00 00 00 00 00 C8", "IPC Version Mismatch [0 0 0 0]"},
  };
  for (const auto& [hex, want] : bad) {
    // Starts at 7, a code that is in none of the inputs, to show that a failed decode keeps the
    // old value.
    StartConnResponse r{7};
    EXPECT_EQ(ErrorOf(r.Unmarshal(Hex(hex))), want);
    EXPECT_EQ(r.ResponseCode, 7);
  }
}

}  // namespace
}  // namespace fg::ipcwire
