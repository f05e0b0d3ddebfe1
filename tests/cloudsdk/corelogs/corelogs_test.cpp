// The core's log client against the stand-in cloud: built from settings, it signs with the
// token exchange's credentials and reaches the log service; settings it cannot serve fail.
#include "cloudsdk/corelogs/corelogs.h"

#include <gtest/gtest.h>

#include "cloudsdk/logs/client.h"
#include "fakes/cloud.h"
#include "httpclient/httpclient.h"
#include "keyserver/loader.h"
#include "keyserver/tls.h"

namespace fg::cloudsdk::corelogs {
namespace {

using namespace std::chrono_literals;

class CoreLogClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loader = keyserver::NewSecurityObjectLoader();
    auto doc = keyserver::ConfigureFromNewSchema(cloud.CryptoConfigJson());
    ASSERT_TRUE(doc);
    ASSERT_TRUE(loader->SetConfiguration(cloud.Dir(), *doc));
    auto tls = keyserver::GenerateIvrelHttpTLSConfig(*loader);
    ASSERT_TRUE(tls) << tls.error().Message();
    http = httpclient::GenerateHttpClient(*tls, 10s);
  }

  Settings Good() {
    return {.region = "demo-1",
            .tokenExchangeEndpoint = cloud.HttpEndpoint(),
            .endpoint = "https://" + cloud.HttpEndpoint(),
            .http = http};
  }

  fakes::StandInCloud cloud;
  std::shared_ptr<const httpclient::HttpClient> http;
};

TEST_F(CoreLogClient, SignsWithTheExchangesCredentialsAndReachesTheService) {
  auto c = NewLogClient(Good());
  ASSERT_TRUE(c) << c.error().Message();
  auto out = (*c)->CreateLogGroup(logs::CreateLogGroupInput().SetLogGroupName("g"));
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(cloud.TokenExchange().Calls(), 1u);
  const auto got = cloud.Logs().Received();
  ASSERT_EQ(got.size(), 1u);
  const std::string auth = fakes::HeaderValue(fakes::HttpsRequest{.headers = got[0].headers}, "Authorization");
  EXPECT_NE(auth.find("Credential=" + cloud.CoreCredentials("").AccessKeyId + "/"), std::string::npos) << auth;
  EXPECT_NE(auth.find("/demo-1/logs/"), std::string::npos) << auth;
}

TEST_F(CoreLogClient, SettingsItCannotServeFail) {
  struct Case {
    const char* what;
    void (*bend)(Settings&);
  } cases[] = {
      {"no region", [](Settings& s) { s.region.clear(); }},
      {"no HTTP client", [](Settings& s) { s.http = nullptr; }},
      {"no token exchange", [](Settings& s) { s.tokenExchangeEndpoint.clear(); }},
  };
  for (const auto& k : cases) {
    Settings s = Good();
    k.bend(s);
    EXPECT_FALSE(NewLogClient(std::move(s))) << k.what;
  }
  // Without an endpoint of its own, the region's from the built-in model.
  Settings s = Good();
  s.endpoint.clear();
  EXPECT_TRUE(NewLogClient(std::move(s)));
}

}  // namespace
}  // namespace fg::cloudsdk::corelogs
