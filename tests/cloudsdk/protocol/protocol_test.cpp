/*
 * Checks the shared protocol helpers by fixed input and expected text: timestamps, idempotency
 * tokens, JSON values, path escaping, header binding, parameter errors and the JSON-RPC envelope.
 * Most tests walk a table or a list of cases through one function, then give it a bad input and
 * look at the error. The token tests swap the random source for stub readers that share one call
 * counter, which has to be zeroed before each use. Reply and its shape description serve the
 * header binding test alone.
 */
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/protocol.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/protocol/rest.h"
#include "cloudsdk/protocol/sdkerror.h"
#include "cloudsdk/protocol/validate.h"
#include "support/peer_text.h"

namespace fg::cloudsdk::protocol {
namespace {

using namespace std::chrono;

// Turns a count of milliseconds since the Unix epoch into a TimePoint, so at(1614834367500) is
// half a second past 05:06:07 UTC.
TimePoint at(int64_t ms) { return TimePoint(milliseconds(ms)); }

TEST(FormatTime, WritesEachFormatCutToMilliseconds) {
  // 2021-03-04 05:06:07.9999 UTC
  const TimePoint t = TimePoint(microseconds(1614834367999900));
  // Fractions are cut, not rounded: 999900 microseconds give .999 where rounding would carry into
  // the next second. Trailing zeros go too, so 500 ms is written .5 and a whole second has no
  // fraction.
  const std::tuple<std::string_view, TimePoint, std::string_view> cases[] = {
      {"iso8601", t, "2021-03-04T05:06:07.999Z"},
      {"iso8601", at(1614834367000), "2021-03-04T05:06:07Z"},
      {"iso8601", at(1614834367500), "2021-03-04T05:06:07.5Z"},
      {"rfc822", at(1614834367000), "Thu, 04 Mar 2021 05:06:07 GMT"},
      {"unixTimestamp", t, "1614834367.999"},
      {"unixTimestamp", at(1614834367000), "1614834367"},
      {"unixTimestamp", at(1614834367500), "1614834367.5"},
  };
  for (const auto& [name, when, want] : cases) EXPECT_EQ(FormatTime(name, when).value_or("?"), want) << name;
  // An unknown format name must come back as an error that quotes it, not fall back to a default
  // format.
  auto bad = FormatTime("epoch", t);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown timestamp format name, epoch");
}

TEST(ParseTime, ReadsEachFormatsLayouts) {
  // An offset is taken off to reach UTC, so 07:06:07+02:00 is 05:06:07Z. The iso8601 row keeps its
  // microseconds, while unixTimestamp rounds to the nearest millisecond: 0.0005 s becomes 1 ms and
  // 1.1229999 s becomes 1123 ms.
  const std::tuple<std::string_view, std::string_view, TimePoint> cases[] = {
      {"iso8601", "2021-03-04T05:06:07Z", at(1614834367000)},
      {"iso8601", "2021-03-04T07:06:07+02:00", at(1614834367000)},
      {"iso8601", "2021-03-04T05:06:07.123456Z", TimePoint(microseconds(1614834367123456))},
      {"rfc822", "Thu, 04 Mar 2021 05:06:07 GMT", at(1614834367000)},
      {"rfc822", "Thu, 4 Mar 2021 05:06:07 GMT", at(1614834367000)},
      {"rfc822", "Thu,  4 Mar 21 05:06:07 GMT", at(1614834367000)},
      {"rfc822", "Thu Mar  4 05:06:07 2021", at(1614834367000)},
      {"unixTimestamp", "0.0005", at(1)},
      {"unixTimestamp", "1.1229999", at(1123)},
  };
  for (const auto& [name, text, want] : cases) {
    auto got = ParseTime(name, text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
  auto bad = ParseTime("iso8601", "yesterday");
  ASSERT_FALSE(bad.has_value());
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // parse errors listed after it free to change.
  EXPECT_EQ(bad.error().Message().rfind("unable to parse time string, parse errors:\n * ", 0), 0u)
      << bad.error().Message();
}

// A time text that reads in no layout shows in the error escaped and cut, however long.
TEST(ParseTime, AHostileTextShowsEscapedAndCut) {
  for (const auto& h : testing::HostileTexts()) {
    for (std::string_view format : {"iso8601", "rfc822", "unixTimestamp"}) {
      SCOPED_TRACE(h.name + " as " + std::string(format));
      auto got = ParseTime(format, h.text);
      ASSERT_FALSE(got.has_value());
      // ErrorTextFault yields an empty string when it finds nothing wrong, so a failing case
      // prints the fault itself.
      EXPECT_EQ(testing::ErrorTextFault(got.error(), 4 * errors::kMaxPeerText, h.text), "");
    }
  }
}

TEST(IdempotencyToken, IsAnUpperCaseVersion4UUID) {
  // 8-4-4-4-12 upper-case hexadecimal digits, "4" first in the third group, 8 9 A or B in the fourth.
  auto wellFormed = [](const std::string& t) {
    // The length is tested first because the indexes after it need 36 characters. Position 14
    // opens the third group (8+1+4+1) and position 19 the fourth (14+4+1).
    if (t.size() != 36 || t[14] != '4' || std::string_view("89AB").find(t[19]) == std::string_view::npos) return false;
    for (size_t i = 0; i < t.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Works both ways: a missing dash at a group border fails, and so does a dash anywhere else.
      if (dash != (t[i] == '-')) return false;
      if (!dash && std::string_view("0123456789ABCDEF").find(t[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  // A token whose version and variant bits were left random would still pass about one time in 64
  // (1/16 for the 4, 1/4 for 8 to B), so a single draw would prove little.
  for (int i = 0; i < 20; ++i) {
    std::string t = GetIdempotencyToken().value_or("");
    EXPECT_TRUE(wellFormed(t)) << t;
  }
  // All-one input shows that bits are cleared as well as set: byte 6 turns from FF to 4F and byte
  // 8 from FF to BF, and the other bytes stay as they were.
  std::array<uint8_t, 16> ff;
  ff.fill(0xFF);
  EXPECT_EQ(UUIDVersion4(ff), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

// Random sources for the token: a read that fails at once, one that fails after a short read, one
// that reports end of data, and one interrupted once before it serves in two short reads.
int gCalls = 0;
ssize_t failingRead(void*, size_t) { errno = EIO; return -1; }
// The first call fills half of what was asked and later ones fail, so a caller that ignores the
// second result would go on with a half-filled buffer.
ssize_t shortThenFailingRead(void* buf, size_t n) {
  if (gCalls++ == 0) { std::memset(buf, 0, n / 2); return static_cast<ssize_t>(n / 2); }
  errno = ENOSYS;
  return -1;
}
ssize_t emptyRead(void*, size_t) { return 0; }
// Serves at most 8 bytes a call after the interruption, so 16 bytes take three calls: one EINTR to
// retry and two short reads to join.
ssize_t interruptedRead(void* buf, size_t n) {
  if (gCalls++ == 0) { errno = EINTR; return -1; }
  const size_t k = std::min<size_t>(n, 8);
  std::memset(buf, 0xFF, k);
  return static_cast<ssize_t>(k);
}

TEST(IdempotencyToken, FailsWhenTheRandomReadFails) {
  for (RandomRead read : {&failingRead, &shortThenFailingRead, &emptyRead}) {
    gCalls = 0;
    EXPECT_FALSE(GetIdempotencyToken(read).has_value());
  }
  // The stubs above leave the counter past zero. Without this reset interruptedRead would skip its
  // EINTR and the retry would go untested.
  gCalls = 0;
  EXPECT_EQ(GetIdempotencyToken(&interruptedRead).value_or(""), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

TEST(JSONValue, EncodesAndDecodesInEachEscapeMode) {
  JSONValue v{R"({"b":[1,2],"a":"x<y"})"};
  EXPECT_EQ(EncodeJSONValue(v, EscapeMode::NoEscape).value_or("?"), R"({"a":"x\u003cy","b":[1,2]})");
  EXPECT_EQ(EncodeJSONValue(v, EscapeMode::Base64Escape).value_or("?"), "eyJhIjoieFx1MDAzY3kiLCJiIjpbMSwyXX0=");
  EXPECT_EQ(EncodeJSONValue(v, EscapeMode::QuotedEscape).value_or("?"), R"("{\"a\":\"x\\u003cy\",\"b\":[1,2]}")");
  for (auto mode : {EscapeMode::NoEscape, EscapeMode::Base64Escape, EscapeMode::QuotedEscape}) {
    auto text = EncodeJSONValue(v, mode);
    ASSERT_TRUE(text.has_value());
    auto back = DecodeJSONValue(*text, mode);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Decoding gives back the normalized text, not the spelling that v started with.
    EXPECT_EQ(back->json, R"({"a":"x\u003cy","b":[1,2]})");
  }
  auto bad = DecodeJSONValue("not base64!", EscapeMode::Base64Escape);
  ASSERT_FALSE(bad.has_value());
  // Byte 3, counted from zero, is the space in "not base64!".
  EXPECT_EQ(bad.error().Message(), "malformed base64 at byte 3");
  EXPECT_FALSE(DecodeJSONValue("[1]", EscapeMode::NoEscape).has_value());
}

TEST(EscapePath, EscapesAllButUnreservedBytesAndOptionallySlashes) {
  // Escaping goes byte by byte, so é becomes %C3%A9, and a space becomes %20, not a plus sign. The
  // percent sign is escaped too, which is why calling this twice on a path changes it again. The
  // flag decides only about the slash.
  const std::tuple<std::string_view, bool, std::string_view> cases[] = {
      {"a/b", true, "a%2Fb"},
      {"a/b", false, "a/b"},
      {"a b\xC3\xA9~_", false, "a%20b%C3%A9~_"},
      {"x+y=z", false, "x%2By%3Dz"},
      {"/a%2Fb/c d~-._\xC3\xA9", false, "/a%252Fb/c%20d~-._%C3%A9"},  // escaped once more, as signed
      {"/a b+", true, "%2Fa%20b%2B"},
  };
  for (const auto& [in, sep, want] : cases) EXPECT_EQ(EscapePath(in, sep), want) << in;
}

// The fields are optional so that a header that was not sent can be told from one that holds an
// empty value.
struct Reply {
  std::optional<int64_t> Status;
  std::optional<bool> Done;
  std::optional<std::string> Name;
  std::optional<std::map<std::string, std::string>> Meta;
};
// Ties each member to its place in a reply. The "headers" location takes a prefix and gathers the
// headers that start with it into the map, keyed by the rest of the name.
constexpr FieldInfo kReplyFields[] = {
    Describe<&Reply::Status>("Status", {.location = "statusCode"}),
    Describe<&Reply::Done>("Done", {.location = "header", .locationName = "X-Done"}),
    Describe<&Reply::Name>("Name", {.location = "header", .locationName = "X-Name"}),
    Describe<&Reply::Meta>("Meta", {.location = "headers", .locationName = "x-meta-"}),
};
const ShapeInfo kReply{"Reply", kReplyFields, false, &MakeShape<Reply>, &DestroyShape<Reply>};

TEST(UnmarshalResponse, BindsStatusHeadersAndHeaderMaps) {
  // The prefix x-meta- has to match X-Meta-Foo whatever the case. The last argument of
  // UnmarshalResponse then decides whether the map key is "foo" or "Foo".
  HeaderMap h{{"X-Done", {"True"}}, {"X-Meta-Foo", {"1"}}, {"X-Zth-Request-Id", {"rid"}}};
  Reply lowerCase, canonical;
  ASSERT_TRUE(UnmarshalResponse(kReply, &lowerCase, 404, h, true).has_value());
  EXPECT_EQ(lowerCase.Status, 404);
  EXPECT_EQ(lowerCase.Done, true);
  EXPECT_FALSE(lowerCase.Name.has_value());
  EXPECT_EQ(lowerCase.Meta, (std::map<std::string, std::string>{{"foo", "1"}}));
  ASSERT_TRUE(UnmarshalResponse(kReply, &canonical, 200, h, false).has_value());
  EXPECT_EQ(canonical.Meta, (std::map<std::string, std::string>{{"Foo", "1"}}));
  EXPECT_EQ(ReplyRequestID(h), "rid");
  // When both id headers are present, X-Zthn-Requestid wins over X-Zth-Request-Id.
  EXPECT_EQ(ReplyRequestID({{"X-Zthn-Requestid", {"first"}}, {"X-Zth-Request-Id", {"second"}}}), "first");

  Reply bad;
  auto st = UnmarshalResponse(kReply, &bad, 200, {{"X-Done", {"yes"}}}, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(errors::Code(st.error()), "SerializationError");
  EXPECT_EQ(st.error().Message().rfind("SerializationError: failed to decode REST response\ncaused by: ", 0), 0u);
}

TEST(ErrInvalidParams, FormatsEntriesAndTheCollection) {
  // Built from the inside out. A nested collection's own Context is replaced by the name given to
  // AddNested, so "Inner" shows up in no path and Limit becomes Outer.Items[2].Deep[0].Limit.
  ErrInvalidParams outer;
  outer.Context = "Outer";
  ErrInvalidParams inner;
  inner.Context = "Inner";
  inner.Add(NewErrParamMinLen("Name", 1));
  ErrInvalidParams innermost;
  innermost.Add(NewErrParamMinValue("Limit", 1));
  inner.AddNested("Deep[0]", innermost);
  outer.Add(NewErrParamRequired("Id"));
  outer.AddNested("Items[2]", inner);

  // Nested entries are flattened: one of outer's own, one of inner's and one of innermost's. This
  // has to be an ASSERT, since the lines below index up to 2.
  ASSERT_EQ(outer.Len(), 3u);
  EXPECT_EQ(outer.Errs()[0].Field(), "Outer.Id");
  EXPECT_EQ(outer.Errs()[1].Field(), "Outer.Items[2].Name");
  EXPECT_EQ(outer.Errs()[2].Field(), "Outer.Items[2].Deep[0].Limit");
  EXPECT_EQ(outer.Errs()[0].Error(), "ParamRequiredError: missing required field, Outer.Id.");
  EXPECT_EQ(outer.Error(),
            "InvalidParameter: 3 validation error(s) found.\n"
            "- missing required field, Outer.Id.\n"
            "- minimum field size of 1, Outer.Items[2].Name.\n"
            "- minimum field value of 1, Outer.Items[2].Deep[0].Limit.\n");
  Error e = outer.AsError();
  EXPECT_EQ(errors::Code(e), "InvalidParameter");
  EXPECT_EQ(e.Message(), outer.Error());

  ErrInvalidParams noContext;
  // With no context the field name stands alone, without a leading dot.
  noContext.Add(NewErrParamRequired("Field"));
  EXPECT_EQ(noContext.Errs()[0].Field(), "Field");
}

TEST(JsonRpcBuild, SendsTheDocumentTargetAndContentType) {
  auto none = jsonrpc::Build(nullptr, nullptr, "Logs_20140328", "1.1", "DescribeLogGroups");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->body, "{}");
  EXPECT_EQ(none->target, "Logs_20140328.DescribeLogGroups");
  EXPECT_EQ(none->contentType, "application/x-zth-json-1.1");

  // With the prefix and the version both empty, the body is unset, which differs from the "{}"
  // sent above for the same null input, and neither a target nor a content type is given.
  auto noPrefix = jsonrpc::Build(nullptr, nullptr, "", "", "Op");
  ASSERT_TRUE(noPrefix.has_value());
  EXPECT_FALSE(noPrefix->body.has_value());
  EXPECT_EQ(noPrefix->target, "");
  EXPECT_EQ(noPrefix->contentType, "");
}

}  // namespace
}  // namespace fg::cloudsdk::protocol
