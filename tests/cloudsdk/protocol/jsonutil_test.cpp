/*
 * Writes shapes to JSON, reads them back and renders them as text, using small structs whose field
 * tables steer all three. Each table entry ties a member to its JSON key and to flags such as
 * blob, payload or sensitive, and a nested entry points to the table of its record. Most cases
 * fill or parse an Everything, then compare the whole text or the single members. Failures are
 * compared by their exact message where possible, because those texts are part of what is being
 * kept stable. Prettify also serves the parsing tests as a quick check that no unexpected member
 * was set.
 */
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/jsonutil.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloudsdk/protocol/prettify.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/sdkerror.h"
#include "support/peer_text.h"

namespace fg::cloudsdk::protocol {
namespace {

using namespace std::chrono;

// A shape of every value kind, described as the service packages describe theirs.
struct Inner {
  std::optional<std::string> Name;
  std::optional<int64_t> Count;
};
// The member name and the JSON key differ in letter case on purpose: JSON uses the locationName,
// while Prettify prints the member name.
constexpr FieldInfo kInnerFields[] = {
    Describe<&Inner::Name>("Name", {.locationName = "name"}),
    Describe<&Inner::Count>("Count", {.locationName = "count"}),
};
// Has to be declared before kEverythingFields, which stores its address.
const ShapeInfo kInner{"Inner", kInnerFields, false, &MakeShape<Inner>, &DestroyShape<Inner>};

// Optionals keep absent apart from empty or zero, which decides whether a member is written.
struct Everything {
  std::optional<std::string> Text;
  std::optional<int64_t> Number;
  std::optional<double> Real;
  std::optional<bool> Flag;
  std::optional<TimePoint> When;
  std::optional<TimePoint> WhenIso;
  // Holds raw bytes, NULs included; the blob flag in the table turns them into base64 in JSON.
  std::optional<std::string> Bytes;
  std::optional<JSONValue> Doc;
  std::optional<std::vector<std::string>> Names;
  std::optional<std::map<std::string, std::string>> Tags;
  std::shared_ptr<Inner> Nested;
  // The elements are optional too, so that a null in a JSON list keeps its position.
  std::optional<std::vector<std::optional<Inner>>> Items;
  std::optional<std::string> InHeader;
  std::optional<std::string> Token;
  // Described in the table like the others, yet left out of the body because its name starts with
  // a lower-case letter.
  std::optional<std::string> hidden;
};
// The order of these entries is the order of keys in the built JSON, which the expected texts
// below spell out.
constexpr FieldInfo kEverythingFields[] = {
    Describe<&Everything::Text>("Text", {.locationName = "text"}),
    Describe<&Everything::Number>("Number", {.locationName = "number"}),
    Describe<&Everything::Real>("Real", {.locationName = "real"}),
    Describe<&Everything::Flag>("Flag", {.locationName = "flag"}),
    Describe<&Everything::When>("When", {.locationName = "when"}),
    Describe<&Everything::WhenIso>("WhenIso", {.locationName = "whenIso", .timestampFormat = "iso8601"}),
    Describe<&Everything::Bytes>("Bytes", {.locationName = "bytes", .blob = true}),
    Describe<&Everything::Doc>("Doc", {.locationName = "doc"}),
    Describe<&Everything::Names>("Names", {.locationName = "names"}),
    Describe<&Everything::Tags>("Tags", {.locationName = "tags"}),
    Describe<&Everything::Nested>("Nested", {.locationName = "nested"}, &kInner),
    Describe<&Everything::Items>("Items", {.locationName = "items"}, &kInner),
    Describe<&Everything::InHeader>("InHeader", {.location = "header", .locationName = "X-In"}),
    Describe<&Everything::Token>("Token", {.locationName = "token", .flags = kIdempotencyToken}),
    Describe<&Everything::hidden>("hidden", {}),
};
const ShapeInfo kEverything{"Everything", kEverythingFields, false, &MakeShape<Everything>,
                                &DestroyShape<Everything>};

// On failure it reports the error and returns an empty string, so the caller's comparison fails as
// well instead of reading a missing value.
std::string build(const Everything& v) {
  auto out = BuildJSON(kEverything, &v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

TEST(BuildJSON, WritesPresentFieldsInDeclarationOrderAndLeavesAbsentOnesOut) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*fill)(Everything&);
    std::string_view want;  // "*" stands for the idempotency token
  };
  const Case cases[] = {
      {"nothing set (the token field still gets a token)", [](Everything&) {}, R"({"token":"*"})"},
      {"an empty list and an empty map",
       [](Everything& v) {
         // emplace() makes the containers present but empty, so they are written as [] and {}
         // instead of being left out.
         v.Names.emplace();
         v.Tags.emplace();
       },
       R"({"names":[],"tags":{},"token":"*"})"},
      {"map keys in byte order",
       [](Everything& v) { v.Tags = std::map<std::string, std::string>{{"b", "2"}, {"B", "1"}, {"a", "3"}}; },
       R"({"tags":{"B":"1","a":"3","b":"2"},"token":"*"})"},
      {"a control byte, quotes and markup",
       [](Everything& v) { v.Text = std::string("a\x01\"<&>\\\n", 8); },
       R"({"text":"a\u0001\"<&>\\\n","token":"*"})"},
      {"numbers and flags",
       [](Everything& v) {
         v.Number = -42;
         // Written out as plain digits, without an exponent.
         v.Real = 1e21;
         // A false flag is still a present value, so it must appear in the output.
         v.Flag = false;
       },
       R"({"number":-42,"real":1000000000000000000000,"flag":false,"token":"*"})"},
      {"a time without format is bare seconds, iso8601 is quoted",
       [](Everything& v) {
         // The same instant in both forms: 1614834367500 ms is 1614834367.5 s, or 05:06:07.5 UTC
         // on 4 March 2021. The fraction is written without trailing zeros.
         v.When = TimePoint(milliseconds(1614834367500));
         v.WhenIso = TimePoint(milliseconds(1614834367500));
       },
       R"({"when":1614834367.5,"whenIso":"2021-03-04T05:06:07.5Z","token":"*"})"},
      {"bytes as base64, a JSON value as its text in a string",
       [](Everything& v) {
         // The length is passed because the second byte is NUL, where a plain C string would end.
         // The bytes ff 00 68 69 encode to /wBoaQ==.
         v.Bytes = std::string("\xff\x00hi", 4);
         v.Doc = JSONValue{R"({"b":1,"a":"<"})"};
       },
       R"({"bytes":"/wBoaQ==","doc":"{\"a\":\"\\u003c\",\"b\":1}","token":"*"})"},
      {"nested records and a list of them with an absent entry",
       [](Everything& v) {
         v.Nested = std::make_shared<Inner>();
         v.Nested->Name = "n";
         v.Items.emplace();
         v.Items->push_back(Inner{std::nullopt, 7});
         // The absent entry is written as null and not skipped, so the list keeps its length.
         v.Items->push_back(std::nullopt);
       },
       R"({"nested":{"name":"n"},"items":[{"count":7},null],"token":"*"})"},
      {"a header field and a lower-case field stay out; a given token is kept",
       [](Everything& v) {
         v.InHeader = "h";
         v.hidden = "x";
         // A token that is already set must be sent unchanged; generating another would lose the
         // caller's own value.
         v.Token = "given";
       },
       R"({"token":"given"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Everything v;
    c.fill(v);
    std::string got = build(v);
    std::string want(c.want);
    // Copies the generated token into the expected text. The star stands for 36 characters, so the
    // output must be at least 35 longer than the pattern: {"token":"*"} has 13 characters and its
    // output 48. The text before the star has the same length in both, so the star's index also
    // finds the token.
    if (auto star = want.find('*'); star != std::string::npos) {
      ASSERT_GE(got.size(), want.size() + 35);
      std::string token = got.substr(star, 36);
      // Index 14 of a UUID's text is its version digit, and 4 marks a random one.
      EXPECT_EQ(token[14], '4') << token;
      want.replace(star, 1, token);
    }
    EXPECT_EQ(got, want);
  }
}

// JSON has no notation for these values, so the build must fail rather than emit a body that no
// parser accepts.
TEST(BuildJSON, RefusesNonFiniteDoubles) {
  const std::pair<double, std::string_view> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [d, text] : cases) {
    Everything v;
    v.Real = d;
    auto out = BuildJSON(kEverything, &v);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), text);
  }
}

// One body covers every kind of member, plus an unknown key that must be ignored.
TEST(UnmarshalJSON, FillsFieldsByKindFromTheirKeys) {
  Everything v;
  auto st = UnmarshalJSON(kEverything, &v,
                          R"({"text":"t","number":1.5,"real":0.25,"flag":true,"when":12.3456,
                              "whenIso":"2021-03-04T07:06:07.25+02:00","bytes":"/wBoaQ==","doc":"{\"k\":[1]}",
                              "names":["a","b"],"tags":{"k":"v"},"nested":{"name":"n","count":3},
                              "items":[{"count":1},null,{"name":"z"}],"unknown":{"x":1}})");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(v.Text, "t");
  // The fraction is dropped when a number goes into an integer member: 1.5 becomes 1.
  EXPECT_EQ(v.Number, 1);
  EXPECT_EQ(v.Real, 0.25);
  EXPECT_EQ(v.Flag, true);
  // Cut to whole milliseconds, not rounded: 12.3456 s gives 12345 ms.
  EXPECT_EQ(v.When, TimePoint(milliseconds(12345)));
  // The offset is applied: 07:06:07.25 at +02:00 is 05:06:07.25 UTC.
  EXPECT_EQ(v.WhenIso, TimePoint(milliseconds(1614834367250)));
  EXPECT_EQ(v.Bytes, std::string("\xff\x00hi", 4));
  // One level of string quoting has been removed, leaving the document's own text.
  EXPECT_EQ(v.Doc->json, R"({"k":[1]})");
  EXPECT_EQ(v.Names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.Tags, (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_TRUE(v.Nested);
  EXPECT_EQ(v.Nested->Count, 3);
  ASSERT_EQ(v.Items->size(), 3u);
  EXPECT_EQ((*v.Items)[0]->Count, 1);
  EXPECT_FALSE((*v.Items)[1].has_value());
  EXPECT_EQ((*v.Items)[2]->Name, "z");
}

TEST(UnmarshalJSON, LeavesTheShapeUntouchedForAnEmptyBodyAndNullMembers) {
  for (std::string_view body : {"", "  \n", R"({"text":null,"nested":null,"names":null})"}) {
    Everything v;
    ASSERT_TRUE(UnmarshalJSON(kEverything, &v, body).has_value()) << body;
    // This is how a record with nothing set is rendered, so one comparison covers all the members.
    EXPECT_EQ(Prettify(kEverything, &v), "{\n\n}") << body;
  }
}

TEST(UnmarshalJSON, MatchesLetterCaseOnlyInTheCaseInsensitiveForm) {
  Everything exact, folded;
  ASSERT_TRUE(UnmarshalJSON(kEverything, &exact, R"({"TEXT":"x"})").has_value());
  EXPECT_FALSE(exact.Text.has_value());
  ASSERT_TRUE(UnmarshalJSONCaseInsensitive(kEverything, &folded, R"({"TEXT":"x"})").has_value());
  EXPECT_EQ(folded.Text, "x");
  Everything both;
  // With both spellings in the body the exact one supplies the value; here it is also the later of
  // the two.
  ASSERT_TRUE(UnmarshalJSONCaseInsensitive(kEverything, &both, R"({"TEXT":"x","text":"exact"})").has_value());
  EXPECT_EQ(both.Text, "exact");
}

// The messages quote the refused value as JSON and name the expected kind. 1e300 fits a double but
// not 64 bits, so it gets the overflow text, and the base64 error points at the space, at offset 3
// of "not base64".
TEST(UnmarshalJSON, RefusesValuesOfTheWrongTypeWithTypedTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([1])", "JSON value is not a structure ([1])"},
      {R"({"nested":"s"})", "JSON value is not a structure (\"s\")"},
      {R"({"names":{"a":1}})", "JSON value is not a list ({\"a\":1})"},
      {R"({"tags":[1]})", "JSON value is not a map ([1])"},
      {R"({"text":5})", "unsupported value: 5 (text)"},
      {R"({"number":"5"})", "unsupported value: \"5\" (integer)"},
      {R"({"flag":1})", "unsupported value: 1 (bool)"},
      {R"({"text":{"a":1}})", "unsupported JSON value ({\"a\":1})"},
      {R"({"number":1e300})", "json: number 1e300 overflows a 64-bit integer"},
      {R"({"bytes":"not base64"})", "malformed base64 at byte 3"},
  };
  for (const auto& [body, text] : cases) {
    Everything v;
    auto st = UnmarshalJSON(kEverything, &v, body);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(st.error().Message(), text) << body;
  }
}

// A reply's value that its field cannot hold shows in the error escaped and cut, between
// characters, with the reply's own line breaks escaped too.
TEST(UnmarshalJSON, AHostileValueShowsEscapedAndCut) {
  struct Reply {
    std::string body;
    std::string value;  // what the error shows: the time text, or the value's JSON text
  };
  // Sixty-one single-byte letters and one three-byte character make 64 bytes, so a cut after 62 or
  // 63 bytes would split the character.
  const std::string euros = std::string(61, 'y') + "\xe2\x82\xac";
  std::vector<Reply> replies = {{"{\"nested\":[\r\n\"FORGED\"]}", "FORGED"},
                                {"{\"nested\":\"" + euros + "\"}", euros}};
  for (const auto& h : testing::HostileTexts()) {
    const std::string text = testing::JsonStringOf(h.text);
    // These two kinds show the refused value as JSON text, so the expected value is the decoded
    // text quoted again. The doubled braces in the format string stand for literal ones.
    for (const char* key : {"number", "nested"}) {
      replies.push_back({fmt::format(R"({{"{}":{}}})", key, text), testing::JsonStringOf(testing::Decoded(h.text))});
    }
    // The time members show the text itself, so here the decoded form is expected without JSON
    // quoting.
    for (const char* key : {"whenIso", "when"}) {
      replies.push_back({fmt::format(R"({{"{}":{}}})", key, text), testing::Decoded(h.text)});
    }
  }
  for (const auto& [body, value] : replies) {
    // The body is quoted and cut for the trace as well, so that its control characters do not
    // reach the test log.
    SCOPED_TRACE(commons::QuoteCut(body, 80, "body"));
    Everything v;
    auto st = UnmarshalJSON(kEverything, &v, body);
    ASSERT_FALSE(st.has_value());
    // The helper returns a description of what is wrong with the error text, so an empty string
    // means that the text passed.
    EXPECT_EQ(testing::ErrorTextFault(st.error(), 2 * errors::kMaxPeerText, value), "");
  }
}

// Numbers stay text until their field is known: one beyond a double fails only a field that
// must hold it, not a reply that carries it where the shape has no member.
TEST(UnmarshalJSON, ANumberBeyondADoubleFailsOnlyItsField) {
  Everything v;
  // The shape has no logStreams member, so the oversized number inside it is passed over and text
  // is still filled.
  ASSERT_TRUE(UnmarshalJSON(kEverything, &v, R"({"logStreams":[{"storedBytes":1e400}],"text":"t"})").has_value());
  EXPECT_EQ(v.Text, "t");
  // Both exceed the range of a double, about 1.8e308, and so fail even before an integer member's
  // own range matters; compare the overflow text for 1e300 above.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"real":1e400})", "json: field real of type double cannot hold the number 1e400"},
      {R"({"number":-1e400})", "json: field number of type double cannot hold the number -1e400"},
  };
  for (const auto& [body, text] : cases) {
    Everything w;
    auto st = UnmarshalJSON(kEverything, &w, body);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(st.error().Message(), text) << body;
  }
}

TEST(UnmarshalJSON, KeepsFieldsSetBeforeAFailureAndLeavesTheRefusedOneUnset) {
  for (std::string_view body : {R"({"text":"kept","number":"x"})", R"({"text":"kept","names":{}})",
                                R"({"text":"kept","tags":[]})", R"({"text":"kept","nested":1})"}) {
    Everything v;
    auto st = UnmarshalJSON(kEverything, &v, body);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(v.Text, "kept");
    // Also shows that a refused list, map or record is not left behind as an empty one, which
    // would be rendered as a second member.
    EXPECT_EQ(Prettify(kEverything, &v), "{\n  Text: \"kept\"\n}") << body;
  }
}

TEST(UnmarshalJSONError, ReadsCodeAndMessageOrFailsAsUnmarshalError) {
  auto ok = UnmarshalJSONError(R"({"__type":"ns#Code","Message":"m"})");
  ASSERT_TRUE(ok.has_value());
  // The code is returned whole, with the part before the # still in place.
  EXPECT_EQ(ok->Code, "ns#Code");
  EXPECT_EQ(ok->Message, "m");

  // An empty body is told apart from one that cannot be decoded. Only the start of each message is
  // compared, so further detail may follow it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "UnmarshalError: error message missing"},
      {"{", "UnmarshalError: failed decoding error message"},
      {"[]", "UnmarshalError: failed decoding error message"},
      {R"({"__type":5})", "UnmarshalError: failed decoding error message"},
  };
  for (const auto& [body, prefix] : cases) {
    auto r = UnmarshalJSONError(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(errors::Code(r.error()), "UnmarshalError");
    EXPECT_EQ(r.error().Message().substr(0, prefix.size()), prefix) << body;
  }
}

// The payload flag on Body makes that record the entire JSON body; Other has no place in it.
struct Payloaded {
  std::shared_ptr<Inner> Body;
  std::optional<std::string> Other;
};
constexpr FieldInfo kPayloadedFields[] = {
    Describe<&Payloaded::Body>("Body", {.payload = true}, &kInner),
    Describe<&Payloaded::Other>("Other", {}),
};
const ShapeInfo kPayloaded{"Payloaded", kPayloadedFields, false, &MakeShape<Payloaded>,
                               &DestroyShape<Payloaded>};

TEST(BuildJSON, WritesOnlyThePayloadFieldOfAShapeThatNamesOne) {
  Payloaded p;
  p.Other = "x";
  // An unset payload gives an empty body, not {}. The "?" fallback keeps a failed build from
  // looking like that empty result.
  EXPECT_EQ(BuildJSON(kPayloaded, &p).value_or("?"), "");
  p.Body = std::make_shared<Inner>();
  p.Body->Name = "b";
  EXPECT_EQ(BuildJSON(kPayloaded, &p).value_or("?"), R"({"name":"b"})");
  Payloaded back;
  // Reading mirrors writing: the top-level object is taken as the Body record itself, without a
  // Body key around it.
  ASSERT_TRUE(UnmarshalJSON(kPayloaded, &back, R"({"name":"c"})").has_value());
  EXPECT_EQ(back.Body->Name, "c");
}

// Three short entries stay on one line and a fourth puts each on its own line. Bytes are shown by
// length alone. Members are reset between steps so that each expected text holds just what was set
// last.
TEST(Prettify, RendersRecordsListsAndBytesAsIndentedText) {
  Everything v;
  v.Text = "x";
  EXPECT_EQ(Prettify(kEverything, &v), "{\n  Text: \"x\"\n}");
  v.Text.reset();
  v.Names = std::vector<std::string>{"1", "2", "3"};
  EXPECT_EQ(Prettify(kEverything, &v), "{\n  Names: [\"1\",\"2\",\"3\"]\n}");
  v.Names->push_back("4");
  EXPECT_EQ(Prettify(kEverything, &v), "{\n  Names: [\n    \"1\",\n    \"2\",\n    \"3\",\n    \"4\"\n  ]\n}");
  v.Names.reset();
  v.Bytes = std::string(10, 'b');
  v.Nested = std::make_shared<Inner>();
  v.Nested->Count = 2;
  EXPECT_EQ(Prettify(kEverything, &v), "{\n  Bytes: <binary> len 10,\n  Nested: {\n    Count: 2\n  }\n}");
}

struct Secret {
  std::optional<std::string> User;
  std::optional<std::string> Password;
};
// Password carries the sensitive flag and User does not, so one rendering shows both treatments.
constexpr FieldInfo kSecretFields[] = {
    Describe<&Secret::User>("User", {}),
    Describe<&Secret::Password>("Password", {.flags = kSensitive}),
};
const ShapeInfo kSecret{"Secret", kSecretFields, false, &MakeShape<Secret>, &DestroyShape<Secret>};

// A sensitive member that is set still appears by name, with a placeholder where its value would
// be.
TEST(Prettify, NeverRendersASensitiveFieldByValue) {
  Secret s{"u", "hunter2"};
  std::string text = Prettify(kSecret, &s);
  EXPECT_EQ(text, "{\n  User: \"u\",\n  Password: <sensitive>\n}");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace fg::cloudsdk::protocol
