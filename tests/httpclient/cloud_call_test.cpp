// The one way the core calls a cloud service, against a small HTTP server on loopback: every
// failure reads as the service's texts say, and a 200 reply is read through its record.
#include "httpclient/cloud_call.h"

#include <gtest/gtest.h>

#include <vector>

#include "commons/url.h"
#include "httpclient/http_server.h"
#include "support/peer_text.h"

namespace fg::httpclient {
namespace {

using namespace std::chrono_literals;
using testpeers::HttpReply;
using testpeers::HttpReq;
using testpeers::HttpServer;

struct Thing {
  std::string Name;
  int64_t Count = 0;
};
constexpr commons::JsonField kThingFields[] = {
    commons::Field<&Thing::Name>("Name"),
    commons::Field<&Thing::Count>("Count"),
};
constexpr commons::JsonRecord<Thing> kThing{kThingFields};

Status named(const Thing& t) {
  if (t.Name.empty()) return Fail("no name");
  return Ok();
}

const char* kindName(CloudFailure::Kind k) {
  switch (k) {
    case CloudFailure::Kind::NoAnswer: return "no answer";
    case CloudFailure::Kind::TooLarge: return "too large";
    case CloudFailure::Kind::Refused: return "refused";
    case CloudFailure::Kind::Unparsable: return "unparsable";
    case CloudFailure::Kind::Unreadable: return "unreadable";
    case CloudFailure::Kind::Bad: return "bad";
  }
  return "?";
}

TEST(CloudCall, EachFailureReadsAsTheServiceTextsSay) {
  HttpReply next;
  HttpServer server([&](const HttpReq&) { return std::optional<HttpReply>(next); });
  auto client = GenerateHttpClient(nullptr, 10s);
  const std::string url = CloudUrl("http", "127.0.0.1:" + std::to_string(server.Port()), "things/a");
  EXPECT_EQ(url, server.Url("/things/a"));

  std::vector<std::string> seen;  // the kinds finish was called with
  const CloudTexts texts{
      .noAnswer = "no answer: {cause}",
      .tooLarge = "too large: {cause}",
      .refused = "refused {statusLine} ({status}): {body} [{size}] {method} {url}",
      .unparsable = "unparsable: {body}",
      .unreadable = "unreadable: {cause}",
      .bad = "bad: {cause} in {body}",
      .maxQuoted = 8,
      .cutTail = "... ({size} bytes)",
      .finish = [&](Error made, const CloudFailure& f) {
        seen.push_back(kindName(f.kind));
        return made;
      }};
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;  // empty: success; else the whole text, or its start when it ends in "*"
    const char* kind;
  };
  const Case cases[] = {
      {"a record", HttpServer::Reply(200, R"({"Name":"a","Count":2,"Other":[]})"), "", ""},
      {"a refusal", HttpServer::Reply(404, "no such thing"),
       "refused 404 Not Found (404): no such ... (13 bytes) [13] GET " + url, "refused"},
      {"a status without a reason", HttpServer::Reply(599, ""), "refused 599 (599):  [0] GET " + url, "refused"},
      {"a 201 is no answer", HttpServer::Reply(201, "{}"), "refused 201 Created (201): {} [2] GET " + url, "refused"},
      {"not JSON", HttpServer::Reply(200, "<html>"), "unparsable: <html>", "unparsable"},
      {"not an object", HttpServer::Reply(200, "[1,2]"), "unparsable: [1,2]", "unparsable"},
      {"a member of the wrong type", HttpServer::Reply(200, R"({"Count":"x"})"), "unreadable: json: *",
       "unreadable"},
      {"a record the check refuses", HttpServer::Reply(200, R"({"Count":1})"),
       R"(bad: no name in {"Count"... (11 bytes))", "bad"},
      {"over the cap", HttpServer::Reply(200, std::string(65, 'x')),
       "too large: Get \"" + url + "\": response body exceeds 64 bytes", "too large"},
      {"an error over the cap", HttpServer::Reply(500, std::string(65, 'x')), "too large: *", "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next = c.reply;
    seen.clear();
    auto r = CallCloud(*client, {.url = url, .maxReply = 64}, texts, kThing, named);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Name, "a");
      EXPECT_EQ(r->Count, 2);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_FALSE(r);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(0, c.want.size() - 1))) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_EQ(seen, std::vector<std::string>{c.kind});
    if (std::string_view(c.kind) == "too large") {
      EXPECT_TRUE(r.error().Is(kBodyTooLarge));
    }
  }

  // Nobody listening: no answer, with the transport's error as its cause.
  auto closed = CallCloud(*client, {.url = "http://127.0.0.1:1/x"}, texts);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Message().starts_with("no answer: Get \"http://127.0.0.1:1/x\": "))
      << closed.error().Message();
  ASSERT_NE(closed.error().Cause(), nullptr);
}

TEST(CloudCall, ASecretReplyIsNeverQuoted) {
  HttpReply next;
  HttpServer server([&](const HttpReq&) { return std::optional<HttpReply>(next); });
  auto client = GenerateHttpClient(nullptr, 10s);
  const CloudTexts texts{.refused = "refused: {body}", .unparsable = "unparsable: {body} ({size} bytes)",
                         .unreadable = "unreadable: {body} {cause}", .bad = "bad: {body}"};
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"Name":"s3cret","Count":)", 200, "unparsable:  (25 bytes)"},
      {R"({"Name":"s3cret","Count":"x"})", 200, "unreadable:  json: *"},
      {R"({"Name":"","Count":"s3cret"})", 200, "unreadable:  json: *"},
      {R"({"Count":7})", 200, "bad: "},
      // A refusal is the service's own text, not the secret.
      {"denied", 403, "refused: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    next = HttpServer::Reply(c.status, c.body);
    auto r = CallCloud(*client, {.url = server.Url("/s"), .secretReply = true}, texts, kThing, named);
    ASSERT_FALSE(r);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(0, c.want.size() - 1))) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// A body quoted in an error shows escaped (no raw control, no invalid UTF-8, no line of the
// service's making) and cut between characters, whatever the service sends.
TEST(CloudCall, AHostileBodyIsQuotedEscapedAndCut) {
  HttpReply next;
  HttpServer server([&](const HttpReq&) { return std::optional<HttpReply>(next); });
  auto client = GenerateHttpClient(nullptr, 10s);
  const CloudTexts texts{.refused = "refused: {body}", .unparsable = "unparsable: {body}", .bad = "bad: {body}",
                         .cutTail = "... ({size} bytes)"};
  for (const auto& h : testing::HostileTexts()) {
    for (int status : {403, 200}) {
      SCOPED_TRACE(h.name + " " + std::to_string(status));
      next = HttpServer::Reply(status, h.text);
      auto r = CallCloud(*client, {.url = server.Url("/t"), .maxReply = std::size_t{4} << 20}, texts, kThing, named);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(status == 200 ? "unparsable: " : "refused: ")) << r.error().Message();
      EXPECT_EQ(testing::ErrorTextFault(r.error(), 1024, h.text), "");
    }
  }
}

TEST(CloudCall, RequestsGoOutAsGiven) {
  HttpServer server([](const HttpReq& q) { return std::optional<HttpReply>(HttpServer::Reply(200, "echo:" + q.body)); });
  auto client = GenerateHttpClient(nullptr, 10s);
  auto r = CallCloud(*client,
                     {.method = "PUT", .url = server.Url("/a/b"), .headers = {{"Content-Type", "application/json"}},
                      .body = "{}"},
                     {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "echo:{}");
  auto seen = server.Requests().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/a/b");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
}

TEST(CloudCall, UrlsAndQuotedBodies) {
  EXPECT_EQ(CloudUrl("https", "h:1", "/p"), "https://h:1/p");
  EXPECT_EQ(CloudUrl("https", "h:1", "p/q"), "https://h:1/p/q");
  EXPECT_EQ(QuoteBody("abc", 3), "abc");
  EXPECT_EQ(QuoteBody("abcd", 3), "abc...");
  EXPECT_EQ(QuoteBody("abcd", 2, " ({size} in all)"), "ab (4 in all)");
  // Quote marks and backslashes stay, so that a JSON body reads as sent; the rest is escaped, and
  // the bound counts what is shown.
  EXPECT_EQ(QuoteBody(R"({"message":"a\"b"})", 512), R"({"message":"a\"b"})");
  EXPECT_EQ(QuoteBody("a\"b\\\r\n\xc3\xa9", 8), "a\"b\\\\r\\n...");
  EXPECT_EQ(QuoteBody("ab\xc3\xa9", 3), "ab...");
  EXPECT_EQ(QuoteBody("a\xff\xe2\x80\xae", 100), "a\\xff\\u202e");
}

// The URL a refusal names is shown as errors show URLs: its password masked, and cut where it is
// longer than any URL an error shows whole.
TEST(CloudCall, ARefusalShowsItsURLWithThePasswordMaskedAndCut) {
  HttpServer server([](const HttpReq&) { return std::optional<HttpReply>(HttpServer::Reply(403, "")); });
  auto client = GenerateHttpClient(nullptr, 10s);
  const std::string origin = "127.0.0.1:" + std::to_string(server.Port());
  const std::string longPath(3 * commons::kMaxShownUrl, 'p');
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://u:s3cretpw@" + origin + "/x", "GET http://u:xxxxx@" + origin + "/x: 403 Forbidden"},
      {"http://" + origin + "/" + longPath,
       "GET " + ("http://" + origin + "/" + longPath).substr(0, commons::kMaxShownUrl) +
           "\n[URL cut at 4096 bytes]: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    auto r = CallCloud(*client, {.url = c.url}, CloudTexts{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace fg::httpclient
