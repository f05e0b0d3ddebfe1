// The credentials proxy against the stand-in cloud's token exchange, over the core's own TLS
// configuration; time is a fake clock so cache lifetimes are crossed without waiting.
#include "components/credentialsproxy/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commons/timefmt.h"
#include "fakes/cloud.h"
#include "ipcclient/client.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "support/fake_context.h"
#include "support/core_client.h"

namespace fg::components::credentialsproxy {
namespace {

using namespace std::chrono_literals;
using fakes::HttpsReply;
using fakes::ScriptedReply;
using fakes::TokenFault;

using NoContext = fg::testing::FakeContext;

class CredentialsProxy : public testing::LoggingTest {
 protected:
  void SetUp() override {
    capture = &CaptureLogger(kDefaultLoggerName);
    expireIn(1h);
    auto p = NewCredbrokerProxy(fg::testing::CoreHttpTls(cloud), cloud.HttpEndpoint(), 10s, {.clock = &clock});
    ASSERT_TRUE(p) << p.error().Message();
    proxy = *p;
  }

  // The core's credentials now expire this long after the fake clock's present.
  void expireIn(commons::Duration d) {
    cloud.SetCoreCredentials(cloud.CoreCredentials(commons::FormatRfc3339(clock.WallNow() + d)));
  }
  void setExpiration(const std::string& text) { cloud.SetCoreCredentials(cloud.CoreCredentials(text)); }

  std::string expectedReply() const {
    auto c = cloud.CoreCredentials("");
    return R"({"Credentials":{"AccessKeyId":")" + c.AccessKeyId + R"(","SecretAccessKey":")" + c.SecretAccessKey +
           R"(","SessionToken":")" + c.SessionToken + R"(","Expiration":")";
  }
  size_t calls() { return cloud.TokenExchange().Calls(); }

  void TearDown() override {
    // Whatever happened, no secret reached a log line.
    auto c = cloud.CoreCredentials("");
    for (const auto& line : capture->Lines()) {
      for (const auto& s : {c.SecretAccessKey, c.SessionToken}) EXPECT_EQ(line.find(s), std::string::npos) << line;
    }
    LoggingTest::TearDown();
  }

  fakes::StandInCloud cloud;
  commons::FakeClock clock;
  testing::LogCapture* capture = nullptr;
  std::shared_ptr<CredbrokerProxy> proxy;
};

TEST_F(CredentialsProxy, AnswersEveryPayloadWithTheSameCredentialsAndCallsTheCloudOncePerLifetime) {
  NoContext ctx;
  auto first = proxy->Handle("anything at all", ctx);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->rfind(expectedReply(), 0), 0u) << *first;
  EXPECT_TRUE(capture->Contains("Received Permia credentials that will be cached until"));

  clock.Advance(10s);
  auto second = proxy->Handle("{\"other\":true}", ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(calls(), 1u);

  // Five minutes before they expire they are fetched again.
  clock.Advance(55min - 10s + 1s);
  ASSERT_TRUE(proxy->Respond());
  EXPECT_EQ(calls(), 2u);
}

// An Expiration that is no time shows in the error escaped and cut, however hostile (each text
// short enough for the reply to stay within the client's cap).
TEST_F(CredentialsProxy, AHostileExpirationShowsEscapedAndCut) {
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    const std::string expiration = h.text.substr(0, std::size_t{150} << 10);
    setExpiration(expiration);
    auto r = proxy->Respond();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("Unable to parse Expiration time from Credbroker Response: "))
        << r.error().Message().substr(0, 100);
    EXPECT_EQ(fg::testing::ErrorTextFault(r.error(), 2 * commons::kMaxShownTimeText + 256, fg::testing::Decoded(expiration)), "");
  }
}

TEST_F(CredentialsProxy, CredentialsThatCannotBeCachedAreFetchedAgainAtTheNextRequest) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // empty: served
    std::string warn;
  };
  const std::vector<Case> cases = {
      {"expire within the margin", [&] { expireIn(4min); }, "",
       "Can't cache credentials because new credentials "},
      {"already expired", [&] { setExpiration("2001-02-03T04:05:06Z"); },
       "Unable to cache an expired credentials which expired at 2001-02-03T04:05:06Z", ""},
      {"unreadable expiration", [&] { setExpiration("tomorrow"); },
       "Unable to parse Expiration time from Credbroker Response: tomorrow : ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const size_t before = calls();
    for (int i = 0; i < 2; ++i) {
      auto r = proxy->Respond();
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->rfind(expectedReply(), 0), 0u);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
        EXPECT_TRUE(capture->Contains("Credbroker Encountered runtime error: " + c.error));
      }
    }
    EXPECT_EQ(calls(), before + 2);
    if (!c.warn.empty()) {
      EXPECT_TRUE(capture->appender().WaitUntil([&](const auto& records) {
        for (const auto& r : records) {
          if (r.Severity == logging::LogLevel::Warn && r.Message.find(c.warn) != std::string::npos &&
              r.Message.find(" will expire in less than 5 minutes") != std::string::npos)
            return true;
        }
        return false;
      }, 1s));
    }
  }
}

TEST_F(CredentialsProxy, RefusalsAreServedFromTheCacheForTheirStatusesTime) {
  struct Case {
    int status;
    commons::Duration cached;
  } cases[] = {{400, 120s}, {403, 120s}, {404, 120s}, {500, 60s}, {502, 300s}, {429, 300s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    proxy->CacheExpiry = {};  // a fresh start for each status
    const size_t before = calls();
    cloud.TokenExchange().Replies().Push({c.status, R"({"message":"no"})"});
    const std::string want =
        "Credbroker responded with status code: " + std::to_string(c.status) + R"( and body: {"message":"no"})";
    for (commons::Duration later : {commons::Duration(0), c.cached - 1s}) {
      clock.Advance(later);
      auto r = proxy->Respond();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), want);
    }
    EXPECT_EQ(calls(), before + 1);
    clock.Advance(2s);
    // The refusal was used up: the next fetch gets credentials again.
    expireIn(1h);
    auto r = proxy->Respond();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(calls(), before + 2);
  }
}

// A refusal's error, logged and kept, shows the body escaped and cut however hostile; the
// function error it is posted as carries the body as it came, which the credentials endpoint
// hands on to the function.
TEST_F(CredentialsProxy, AHostileRefusalShowsEscapedAndCutAndIsPostedAsItCame) {
  NoContext ctx;
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    proxy->CacheExpiry = {};
    capture->appender().Clear();
    const std::string body = h.text.substr(0, std::size_t{150} << 10);
    cloud.TokenExchange().Replies().Push({403, body});
    auto r = proxy->Handle("", ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(fg::testing::ErrorTextFault(r.error(), cloudclients::tokenexchange::kMaxShownBody + 128, body), "");
    // Every line that says the refusal shows the body, and no line holds anything unfit.
    size_t saying = 0;
    for (const auto& m : capture->Messages()) {
      const bool says = m.find("Credbroker responded with status code: 403") != std::string::npos;
      saying += says;
      EXPECT_EQ(fg::testing::PeerTextFault(m, cloudclients::tokenexchange::kMaxShownBody + 256, says ? body : ""), "");
    }
    EXPECT_GE(saying, 1u);
    auto posted = r.error().Payload(ipcclient::kHandlerErrorMessage);
    ASSERT_TRUE(posted);
    EXPECT_TRUE(*posted == "Credbroker responded with status code: 403 and body: " + body) << "the body differs";
    auto typed = cloudclients::tokenexchange::CredbrokerCommunicationError::From(r.error());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->StatusCode(), 403);
  }
  // Other failures are posted as their text.
  proxy->CacheExpiry = {};
  cloud.TokenExchange().Replies().Push(TokenFault::Missing({"SessionToken"}));
  auto r = proxy->Handle("", ctx);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Payload(ipcclient::kHandlerErrorMessage));
}

// A refusal of the exchange is kept for a while, and any function may ask again at will meanwhile:
// thousands of answers from it leave a few lines, not one each.
TEST_F(CredentialsProxy, ACachedRefusalAskedForAtWillIsHeldBackInTheLog) {
  cloud.TokenExchange().Replies().Push({403, "no"});
  NoContext ctx;
  testing::ExpectRepeatsHeldBack(*capture, "Credbroker Encountered runtime error: ", 3000,
                                 [&] { EXPECT_FALSE(proxy->Handle("", ctx)); });
  EXPECT_EQ(calls(), 1u);
}

TEST_F(CredentialsProxy, FailuresWithoutAStatusAreNotCached) {
  struct Case {
    ScriptedReply fault;
    bool dropped;
    std::string error;
  } cases[] = {
      {HttpsReply{.closeWithoutAnswer = true}, true, "Failed to get credentials from Credbroker: "},
      {HttpsReply{200, "<html>not json"}, false, "Unparsable Credbroker response: "},
      {HttpsReply{.closeWithoutAnswer = true}, true, "Failed to get credentials from Credbroker: "},
      {TokenFault::Missing({"SessionToken"}), false, "Bad Credbroker response: missing SessionToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const size_t before = calls();
    // A kept-alive connection that is dropped is tried once more on a fresh one, as HTTP clients
    // do with a connection the server may have closed while idle: that try is dropped too.
    const bool dropped = c.dropped;
    cloud.TokenExchange().Replies().Push(c.fault);
    if (dropped) cloud.TokenExchange().Replies().Push(c.fault);
    auto r = proxy->Respond();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
    cloud.TokenExchange().Replies().Clear();
    const size_t asked = calls();
    EXPECT_GE(asked, before + 1);
    EXPECT_LE(asked, before + (dropped ? 2 : 1));
    // Nothing is cached: the very next request, however soon, goes to the cloud again, and the
    // same client reaches it after a dropped connection.
    clock.Advance(1ms);
    EXPECT_TRUE(proxy->AreCredentialsExpired());
    auto next = proxy->Respond();
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(calls(), asked + 1);
    proxy->CacheExpiry = {};
  }
}

TEST(CredentialsProxyBuild, RefusesMissingPieces) {
  EXPECT_EQ(NewCredbrokerProxy(nullptr, "host", 1s).error().Message(), "Cannot create Credbroker Proxy with nil tlsConfig");
  fakes::StandInCloud cloud;
  CredbrokerProxyDeps deps;
  deps.newCredswapClient = [](std::string, std::shared_ptr<const httpclient::HttpClient>) {
    return std::shared_ptr<cloudclients::tokenexchange::CredswapClientI>();
  };
  EXPECT_EQ(NewCredbrokerProxy(fg::testing::CoreHttpTls(cloud), "host", 1s, deps).error().Message(), "failed to create Credbroker client");
}

}  // namespace
}  // namespace fg::components::credentialsproxy
