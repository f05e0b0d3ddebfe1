#include "ipcwire/client_context.h"

#include <string>

#include <gtest/gtest.h>

#include "commons/base64.h"
#include "support/malformed_subjects.h"

namespace fg::ipcwire {
namespace {

std::string decoded(const ClientContext& c) {
  auto text = c.Encode();
  EXPECT_TRUE(text.has_value());
  return commons::Base64Decode(text.value_or("")).value_or("<not base64>");
}

TEST(ClientContext, EncodesToExactBytes) {
  auto ctx = ClientContextBuilder().WithSubject("a/b").WithSource("cloud").Build();
  // Names in byte order, compact, standard base64 with padding.
  EXPECT_EQ(ctx.Encode().value(), "eyJjdXN0b20iOnsic291cmNlIjoiY2xvdWQiLCJzdWJqZWN0IjoiYS9iIn19");
  EXPECT_EQ(decoded(ctx), R"({"custom":{"source":"cloud","subject":"a/b"}})");

  struct Case {
    ClientContext ctx;
    std::string json;
  };
  const Case cases[] = {
      {ClientContext(), R"({"custom":null})"},
      {ClientContextBuilder().Build(), R"({"custom":{}})"},
      {ClientContextBuilder().WithTargetDevice("client/d1").WithQueueFullPolicy("AllOrError").Build(),
       R"({"custom":{"deviceId":"client/d1","queueFullPolicy":"AllOrError"}})"},
      // Upper-case names sort before lower-case ones.
      {ClientContextBuilder().WithSubject("t").WithKeyValue("SubscribeTopic", "x/#").Build(),
       R"({"custom":{"SubscribeTopic":"x/#","subject":"t"}})"},
      // The JSON writer's escapes: quotes, HTML characters, control bytes, invalid UTF-8.
      {ClientContextBuilder().WithSubject("\"<a&b>\"\n\x01\xff").Build(),
       R"({"custom":{"subject":"\"\u003ca\u0026b\u003e\"\n\u0001\ufffd"}})"},
      {ClientContextBuilder().WithSubject("é/€").Build(), "{\"custom\":{\"subject\":\"é/€\"}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.ctx), c.json);
}

TEST(ClientContext, RoundTripsThroughParse) {
  auto text = ClientContextBuilder().WithSubject("$zanth/x").WithSource("cloud").Build().Encode().value();
  auto back = ParseClientContext(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Custom(), (CustomValues{{"source", "cloud"}, {"subject", "$zanth/x"}}));
  EXPECT_EQ(back->Get("subject"), "$zanth/x");
  EXPECT_EQ(back->Get("deviceId"), "");
}

TEST(ClientContext, BuilderReplacesValuesAndSharesItsMap) {
  ClientContextBuilder b;
  auto ctx = b.WithSubject("first").WithSubject("second").Build();
  EXPECT_EQ(ctx.Get("subject"), "second");
  b.WithSource("later");
  EXPECT_EQ(ctx.Get("source"), "later");
}

TEST(ClientContext, ParsesTheAcceptedForms) {
  struct Case {
    std::string json;
    CustomValues want;
  };
  const Case cases[] = {
      {R"({"custom":{}})", {}},
      {R"({})", {}},
      {R"({"custom":null})", {}},
      {"null", {}},
      {R"({"other":[1,2],"custom":{"a":"1"}})", {{"a", "1"}}},
      // The member name matches without regard to case, as the JSON reader does everywhere.
      {R"({"Custom":{"a":"1"}})", {{"a", "1"}}},
      // Names inside the map are kept exactly; a repeated name keeps the last value.
      {R"({"custom":{"A":"1","a":"2","a":"3"}})", {{"A", "1"}, {"a", "3"}}},
      {R"({"custom":{"a":null}})", {{"a", ""}}},
  };
  for (const auto& c : cases) {
    auto ctx = ParseClientContext(commons::Base64Encode(c.json));
    ASSERT_TRUE(ctx.has_value()) << c.json << ": " << ctx.error().Message();
    EXPECT_EQ(ctx->Custom(), c.want) << c.json;
  }
}

TEST(ClientContext, RefusesBadText) {
  struct Case {
    std::string text;
    std::string wantPrefix;
  };
  const std::string decodeFail = "Failed to decode client context: ";
  const std::string jsonFail = "Failed to unmarshal client context, error: ";
  const Case cases[] = {
      {"eyJjdXN0b20iOnt9fQ", decodeFail + "eyJjdXN0b20iOnt9fQ, error: malformed base64 at byte 16"},
      {"eyJj-XN0", decodeFail + "eyJj-XN0, error: malformed base64 at byte 4"},
      {"", jsonFail + "json: input ends before the value is complete"},
      {commons::Base64Encode("{\"custom\":"), jsonFail},
      {commons::Base64Encode(R"({"custom":{"a":1}})"), jsonFail},
      {commons::Base64Encode(R"({"custom":{"a":{"b":"c"}}})"), jsonFail},
      {commons::Base64Encode(R"({"custom":["a"]})"), jsonFail},
      {commons::Base64Encode(R"({"custom":"a"})"), jsonFail},
      {commons::Base64Encode("[]"), jsonFail},
      {commons::Base64Encode("5"), jsonFail},
  };
  for (const auto& c : cases) {
    auto ctx = ParseClientContext(c.text);
    ASSERT_FALSE(ctx.has_value()) << c.text;
    EXPECT_TRUE(ctx.error().Message().starts_with(c.wantPrefix))
        << c.text << ": " << ctx.error().Message();
  }
}

// A text that is not base64 shows in its error escaped and cut, however long it is: the error
// reaches log lines and the answer to the caller.
TEST(ClientContext, ARefusedTextShowsOnlyItsStartEscaped) {
  std::string text = "\x1b[2J\r\n";
  text += std::string(size_t{5} << 20, '!');
  auto ctx = ParseClientContext(text);
  ASSERT_FALSE(ctx.has_value());
  const std::string& message = ctx.error().Message();
  EXPECT_LT(message.size(), 2 * kMaxShownClientContext) << message.substr(0, 600);
  EXPECT_TRUE(message.starts_with("Failed to decode client context: \\x1b[2J\\r\\n!!!")) << message.substr(0, 600);
  EXPECT_EQ(message.find('\x1b'), std::string::npos);
  EXPECT_NE(message.find("client context cut at 256 bytes"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(", error: malformed base64 at byte 0")) << message;
}

// A context rebuilt from one it read (another source, another device) keeps the mark of each
// value that came as text that is not UTF-8: its wire form reads back to the same values, with
// the same marks. A value set anew loses its mark; one marked by hand is read back marked.
TEST(ClientContext, RebuildingKeepsTheMarkOfTextThatWasNotUtf8) {
  for (const auto& c : testing::MalformedSubjects()) {
    SCOPED_TRACE(c.name);
    auto read = ParseClientContext(commons::Base64Encode(c.json));
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_FALSE(read->WellFormed(kSubjectKey));
    const std::string subject(read->Get(kSubjectKey));
    ASSERT_NE(subject.find("\xEF\xBF\xBD"), std::string::npos);

    auto rebuilt = ClientContextBuilder(*read).WithSource("zrn:caller").Build();
    EXPECT_FALSE(rebuilt.WellFormed(kSubjectKey));
    auto text = rebuilt.Encode();
    ASSERT_TRUE(text) << text.error().Message();
    auto again = ParseClientContext(*text);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(again->WellFormed(kSubjectKey));
    EXPECT_EQ(again->Get(kSubjectKey), subject);
    EXPECT_EQ(again->Get(kSourceKey), "zrn:caller");
    EXPECT_TRUE(again->WellFormed(kSourceKey));
    EXPECT_TRUE(again->WellFormed(kDeviceIdKey));
    EXPECT_EQ(again->Get(kDeviceIdKey), "lamp");

    auto replaced = ClientContextBuilder(*read).WithSubject("good/topic").Build().Encode();
    ASSERT_TRUE(replaced);
    auto clean = ParseClientContext(*replaced);
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->WellFormed(kSubjectKey));
    EXPECT_EQ(clean->Get(kSubjectKey), "good/topic");
  }
  // Well-formed values, a real U+FFFD among them, stay unmarked and are written as before.
  auto plain = ParseClientContext(commons::Base64Encode("{\"custom\":{\"subject\":\"a/\xEF\xBF\xBD\"}}"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->WellFormed(kSubjectKey));
  EXPECT_EQ(decoded(ClientContextBuilder(*plain).Build()), "{\"custom\":{\"subject\":\"a/\xEF\xBF\xBD\"}}");
  // A mark set by hand on a value with no U+FFFD still reads back marked.
  auto marked = ClientContextBuilder().WithSubject("t/1").MarkNotWellFormed(kSubjectKey).Build();
  EXPECT_FALSE(marked.WellFormed(kSubjectKey));
  auto back = ParseClientContext(marked.Encode().value());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->WellFormed(kSubjectKey));
  EXPECT_TRUE(back->Get(kSubjectKey).starts_with("t/1"));
}

}  // namespace
}  // namespace fg::ipcwire
