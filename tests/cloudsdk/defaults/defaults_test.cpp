/*
 * Checks what the SDK hands out before a caller changes anything: a base configuration, the
 * handler lists, and a verdict on whether a credentials URI may be used. The verdict is an
 * optional text, where no value means accepted and a text is the reason for refusal. The
 * configuration test changes the process environment, so it removes the region variable before and
 * after its checks.
 */
#include "cloudsdk/defaults/defaults.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commons/url.h"
#include "support/peer_text.h"

namespace fg::cloudsdk::defaults {
namespace {

using Names = std::vector<std::string>;

// The variable is removed first because a region exported by the calling shell would break the
// check for an empty one.
TEST(DefaultConfig, SetsTheSdkDefaultsAndNothingElse) {
  ::unsetenv("ZANTH_REGION");
  config::Config c = Config();
  ASSERT_TRUE(c.Region);  // set, and empty
  EXPECT_EQ(*c.Region, "");
  EXPECT_EQ(c.Credentials, config::AnonymousCredentials());
  EXPECT_EQ(c.MaxRetries, -1);
  EXPECT_EQ(c.LogLevel, config::LogOff);
  EXPECT_TRUE(c.Logger);
  EXPECT_EQ(c.HTTPClient, DefaultHTTPClient());
  EXPECT_FALSE(c.Endpoint);
  EXPECT_FALSE(c.DisableSSL);
  EXPECT_FALSE(c.Retryer.has_value());
  ::setenv("ZANTH_REGION", "eu-north-1", 1);
  EXPECT_EQ(Config().Region, "eu-north-1");  // read at each call
  ::unsetenv("ZANTH_REGION");
}

TEST(DefaultHandlers, CoreHandlersInTheirLists) {
  request::Handlers h = Handlers();
  // Names are compared as an ordered list, so a handler that moved fails just like a missing one.
  // In Send, the signature check has to stand before the handler that sends.
  EXPECT_EQ(h.Validate.Names(), (Names{"core.ValidateEndpointHandler"}));
  EXPECT_EQ(h.Build.Names(), (Names{"core.SDKVersionUserAgentHandler", "core.AddHostExecEnvUserAgentHander"}));
  EXPECT_EQ(h.Sign.Names(), (Names{"core.BuildContentLengthHandler"}));
  EXPECT_EQ(h.Send.Names(), (Names{"core.ValidateReqSigHandler", "core.SendHandler"}));
  EXPECT_EQ(h.ValidateResponse.Names(), (Names{"core.ValidateResponseHandler"}));
  EXPECT_EQ(h.AfterRetry.Names(), (Names{"core.AfterRetryHandler"}));
  EXPECT_TRUE(h.Validate.AfterEachFn);
  EXPECT_TRUE(h.Build.AfterEachFn);
  EXPECT_FALSE(h.Send.AfterEachFn);
  for (const auto* l : {&h.BuildStream, &h.Unmarshal, &h.UnmarshalStream, &h.UnmarshalMeta, &h.UnmarshalError,
                        &h.Retry, &h.CompleteAttempt, &h.Complete})
    EXPECT_EQ(l->Len(), 0);
  // A new set on every call.
  request::Handlers other = Handlers();
  // If the lists were shared, clearing this copy would make the next call report 0 instead of 2.
  other.Send.Clear();
  EXPECT_EQ(Handlers().Send.Len(), 2);
}

TEST(LocalHttpCredUri, OnlyLoopbackHostsAreAccepted) {
  struct Case {
    std::string uri;
    std::optional<std::string> want;
  };
  // The last row has a port but no host, so it is refused as a URL and never reaches the loopback
  // rule.
  const Case cases[] = {
      {"http://localhost:8080/creds", std::nullopt},
      {"http://127.0.0.1:8080/creds", std::nullopt},
      {"http://[::1]:8080/creds", std::nullopt},
      {"http://192.0.2.1/creds", R"(invalid endpoint host, "192.0.2.1", only loopback hosts are allowed.)"},
      {"http://:80/creds", R"(invalid URL, URL "http://:80/creds": No host part in the URL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckLocalHTTPCredURI(c.uri), c.want) << c.uri;
  auto unresolvable = CheckLocalHTTPCredURI("http://no-such-host.invalid/creds");
  ASSERT_TRUE(unresolvable);
  // The rest of the text comes from the failed lookup and may differ between systems, so only the
  // start is compared. Searching backwards from position 0 can match only there.
  EXPECT_EQ(unresolvable->rfind(R"(failed to resolve host "no-such-host.invalid", )", 0), 0u) << *unresolvable;
  auto bad = CheckLocalHTTPCredURI("not a url");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->rfind("invalid URL, ", 0), 0u);
}

// The URI comes from the environment a container host set: the reason that refuses it shows it
// escaped, cut and still there. (A blank in the host refuses every text before any lookup.)
TEST(LocalHttpCredUri, AHostileURIShowsEscapedAndCutInTheReason) {
  for (const auto& h : testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    const std::string uri = "http://127.0.0.1 :1/" + h.text;
    auto reason = CheckLocalHTTPCredURI(uri);
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("invalid URL, ")) << reason->substr(0, 300);
    EXPECT_EQ(testing::PeerTextFault(*reason, 2 * commons::kMaxShownUrl, uri), "");
    EXPECT_NE(reason->find("127.0.0.1 :1/" + testing::ShownHead(h.text)), std::string::npos)
        << reason->substr(0, 300);
  }
}

TEST(IsLoopbackHost, LiteralAddresses) {
  EXPECT_TRUE(*IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(*IsLoopbackHost("127.8.9.10"));
  EXPECT_TRUE(*IsLoopbackHost("::1"));
  EXPECT_FALSE(*IsLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(*IsLoopbackHost("::2"));
}

}  // namespace
}  // namespace fg::cloudsdk::defaults
