#include "cloudsdk/tokenexchange/provider.h"

#include <gtest/gtest.h>

#include "commons/timefmt.h"
#include "fakes/cloud.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/peer_text.h"

namespace fg::cloudsdk::tokenexchange {
namespace {

using namespace std::chrono_literals;
using fakes::StandInCloud;

class CredswapProvider : public ::testing::Test {
 protected:
  // The loader needs its configuration before the TLS settings can be made from it. A failed
  // ASSERT here also keeps the test body from running with a null provider.
  void SetUp() override {
    auto loader = keyserver::NewSecurityObjectLoader();
    auto doc = keyserver::ConfigureFromNewSchema(cloud.CryptoConfigJson());
    ASSERT_TRUE(doc);
    ASSERT_TRUE(loader->SetConfiguration(cloud.Dir(), *doc));
    auto tls = keyserver::GenerateIvrelHttpTLSConfig(*loader);
    ASSERT_TRUE(tls) << tls.error().Message();
    provider = NewCredbrokerProvider(
        cloudclients::tokenexchange::NewCredswapClient(cloud.HttpEndpoint(), httpclient::GenerateHttpClient(*tls, 10s)), &clock);
  }

  // The exchange's credentials expire this long after the (fake) present.
  void expireIn(commons::Duration d) {
    // The cast drops any fraction of a second, so the expiry can fall just short of the asked
    // moment; the one-second margins used around expiry absorb that.
    auto at = std::chrono::time_point_cast<std::chrono::seconds>(clock.WallNow() + d);
    cloud.SetCoreCredentials(cloud.CoreCredentials(commons::FormatRfc3339(at)));
  }

  StandInCloud cloud;
  commons::FakeClock clock;
  // The provider holds the clock's address. Members are destroyed in reverse order, so standing
  // last lets this reference go before the clock and the cloud do.
  std::shared_ptr<credbrokerProvider> provider;
};

TEST_F(CredswapProvider, ANeverRetrievedProviderIsExpired) { EXPECT_TRUE(provider->IsExpired()); }

TEST_F(CredswapProvider, RetrievesTheExchangesCredentialsUnderItsName) {
  auto v = provider->Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  auto want = cloud.CoreCredentials("");
  EXPECT_EQ(v->AccessKeyID, want.AccessKeyId);
  EXPECT_EQ(v->SecretAccessKey, want.SecretAccessKey);
  EXPECT_EQ(v->SessionToken, want.SessionToken);
  EXPECT_EQ(v->ProviderName, "CredswapProvider");
  EXPECT_FALSE(provider->IsExpired());
}

TEST_F(CredswapProvider, TheCacheEndsAtTheEarlierOfFiveMinutesAndTheExpiration) {
  struct Case {
    const char* name;
    commons::Duration expiresIn;
    commons::Duration lastsFor;  // still valid just before, expired just after
  } cases[] = {
      {"one hour", 1h, 5min},
      {"two minutes", 2min, 2min},
      {"already passed", -1min, 0s},
  };
  // The cases share one provider and one clock, so each retrieval must replace the expiry left by
  // the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expireIn(c.expiresIn);
    auto v = provider->RetrieveWithContext({});
    ASSERT_TRUE(v) << v.error().Message();
    if (c.lastsFor > 0s) {
      // For two minutes this stops at 119 s, still valid, and the next step reaches 121 s,
      // expired; for one hour the five-minute cap gives 299 s and 301 s.
      clock.Advance(c.lastsFor - 1s);
      EXPECT_FALSE(provider->IsExpired());
      clock.Advance(2s);
    } else {
      clock.Advance(1s);
    }
    EXPECT_TRUE(provider->IsExpired());
  }
}

TEST_F(CredswapProvider, AFailedRetrievalKeepsThePreviousExpiryAndNamesTheProvider) {
  ASSERT_TRUE(provider->Retrieve());
  // The pushed reply answers the next call in place of credentials.
  cloud.TokenExchange().Replies().Push({503, "busy"});
  auto failed = provider->Retrieve();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Credbroker responded with status code: 503 and body: busy");
  EXPECT_EQ(cloudsdk::credentials::ProviderNameOf(failed.error()), "CredswapProvider");
  EXPECT_EQ(failed.error().ShouldRetry(), false);
  EXPECT_FALSE(provider->IsExpired());  // still the first retrieval's five minutes
  clock.Advance(5min + 1s);
  EXPECT_TRUE(provider->IsExpired());

  cloud.TokenExchange().Replies().Push({429, "slow down"});
  auto throttled = provider->Retrieve();
  ASSERT_FALSE(throttled);
  EXPECT_EQ(throttled.error().ShouldRetry(), true);  // the verdict survives the provider's name
  EXPECT_TRUE(provider->IsExpired());
}

TEST_F(CredswapProvider, AnUnreadableExpirationIsRefusedWithoutASecretInTheText) {
  cloud.SetCoreCredentials(cloud.CoreCredentials("tomorrow"));
  auto v = provider->Retrieve();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Message().starts_with(
      "Unable to parse Expiration time from Credbroker Response: tomorrow, error: parsing time \"tomorrow\""))
      << v.error().Message();
  EXPECT_EQ(cloudsdk::credentials::ProviderNameOf(v.error()), "CredswapProvider");
  auto c = cloud.CoreCredentials("");
  for (const auto& s : {c.AccessKeyId, c.SecretAccessKey, c.SessionToken})
    EXPECT_EQ(v.error().Message().find(s), std::string::npos);
  EXPECT_TRUE(provider->IsExpired());
}

// An Expiration that is no time shows in the error escaped and cut, however hostile (each text
// short enough for the reply to stay within the client's cap).
TEST_F(CredswapProvider, AHostileExpirationShowsEscapedAndCut) {
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    // Cuts the text at 150 * 1024 = 153600 bytes.
    const std::string expiration = h.text.substr(0, std::size_t{150} << 10);
    cloud.SetCoreCredentials(cloud.CoreCredentials(expiration));
    auto v = provider->Retrieve();
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Message().starts_with("Unable to parse Expiration time from Credbroker Response: "))
        << v.error().Message().substr(0, 100);
    // The limit counts the shown text twice because the message quotes the expiration twice, once
    // itself and once inside the parse error; 256 leaves room for the fixed words.
    EXPECT_EQ(fg::testing::ErrorTextFault(v.error(), 2 * commons::kMaxShownTimeText + 256, fg::testing::Decoded(expiration)), "");
  }
}

TEST_F(CredswapProvider, TheSdkCacheAsksAgainOnlyWhenTheProviderExpires) {
  cloudsdk::credentials::Credentials creds(provider);
  // The first Get fetches and the other two are served from the cache, hence one call.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(creds.Get());
  EXPECT_EQ(cloud.TokenExchange().Calls(), 1u);
  clock.Advance(5min + 1s);
  auto v = creds.Get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ProviderName, "CredswapProvider");
  EXPECT_EQ(cloud.TokenExchange().Calls(), 2u);
}

TEST_F(CredswapProvider, TheSdkCacheTellsWhenTheCredentialsEnd) {
  cloudsdk::credentials::Credentials creds(provider);
  auto none = creds.ExpiresAt();
  ASSERT_TRUE(none) << none.error().Message();
  // Before the first Get there is no expiry to tell, which is reported as the zero time and not as
  // an error.
  EXPECT_EQ(*none, commons::WallTime{});
  expireIn(2min);
  ASSERT_TRUE(creds.Get());
  auto at = creds.ExpiresAt();
  ASSERT_TRUE(at) << at.error().Message();
  // The clock has not moved since expireIn, so the same truncation gives an exactly equal time.
  EXPECT_EQ(*at, std::chrono::time_point_cast<std::chrono::seconds>(clock.WallNow() + 2min));
}

}  // namespace
}  // namespace fg::cloudsdk::tokenexchange
