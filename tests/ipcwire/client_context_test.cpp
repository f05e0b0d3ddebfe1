#include "ipcwire/client_context.h"

#include <string>

#include <gtest/gtest.h>

#include "commons/base64.h"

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

}  // namespace
}  // namespace fg::ipcwire
