// The cloud module's log client factory: it builds the log client through the daemon's one
// session, signing with the token exchange's credentials over the key server's certificate, and
// fails until the key server knows the certificate. The client reaches the log service at the
// region's host, or at the FIPS endpoint it is given, named by a hosts file of the test's own in
// a child, trusting the stand-in's authority through the CA bundle the environment names.
#include "daemon/logclients/logclients.h"

#include <gtest/gtest.h>

#include "cloudsdk/logs/client.h"
#include "fakes/cloud.h"
#include "keyserver/loader.h"
#include "support/files.h"
#include "support/in_child.h"
#include "support/temp_dir.h"

namespace fg::daemon::logclients {
namespace {

TEST(LogClientFactory, BuildsAClientOverTheCoresCertificateAndTheTokenExchange) {
  testing::TempDir dir("logclients-hosts");
  const std::string hosts = dir / "hosts";
  testing::WriteFile(hosts, "");
  const std::string r = testing::InChildWithHosts(hosts, [&] {
    [&] {
      fakes::StandInCloud stand;
      testing::WriteFile(hosts, stand.HostsFile());
      ::setenv("ZANTH_CA_BUNDLE", stand.Ca().CaFile().c_str(), 1);
      // Read when the daemon's session is made, at the first client.
      ::setenv("ZANTH_REGION", fakes::kDemoRegion, 1);
      auto keys = keyserver::NewSecurityObjectLoader();
      auto factory = NewFactory(keys);
      const LogClientSettings settings{.region = fakes::kDemoRegion,
                                       .tokenExchangeEndpoint = stand.HttpEndpoint(),
                                       .timeout = std::chrono::seconds(10)};

      // Before the key server knows the core's certificate: no TLS configuration.
      auto early = factory->NewLogClient(settings);
      ASSERT_FALSE(early);
      EXPECT_EQ(early.error().Message().rfind("Error occured while generating TLS config: ", 0), 0u) << early.error().Message();

      auto doc = keyserver::ConfigureFromNewSchema(stand.CryptoConfigJson());
      ASSERT_TRUE(doc);
      ASSERT_TRUE(keys->SetConfiguration(stand.Dir(), *doc));
      auto client = factory->NewLogClient(settings);
      ASSERT_TRUE(client) << client.error().Message();
      auto out = (*client)->CreateLogGroup(cloudsdk::logs::CreateLogGroupInput().SetLogGroupName("g"));
      ASSERT_FALSE(out.Err) << out.Err->Message();
      EXPECT_EQ(stand.TokenExchange().Calls(), 1u);
      EXPECT_EQ(stand.Logs().Received().size(), 1u);

      // Without a region from the group, the environment's; the same session and credentials.
      auto fromEnv = factory->NewLogClient({.tokenExchangeEndpoint = stand.HttpEndpoint(), .timeout = std::chrono::seconds(10)});
      ASSERT_TRUE(fromEnv) << fromEnv.error().Message();
      out = (*fromEnv)->CreateLogGroup(cloudsdk::logs::CreateLogGroupInput().SetLogGroupName("h"));
      ASSERT_FALSE(out.Err) << out.Err->Message();
      EXPECT_EQ(stand.TokenExchange().Calls(), 1u);
      EXPECT_EQ(stand.Logs().Received().size(), 2u);

      // In FIPS mode the region's FIPS endpoint is given: the requests go to that host, signed
      // for the region all the same.
      auto hostOf = [&](std::size_t i) {
        const auto received = stand.Logs().Received();
        for (const auto& [n, v] : received.at(i).headers)
          if (fakes::IsHeader(n, "Host")) return v;
        return std::string();
      };
      EXPECT_EQ(hostOf(0), stand.LogsHost());
      LogClientSettings fipsSettings = settings;
      fipsSettings.endpoint = "https://" + stand.LogsFipsHost();
      auto fips = factory->NewLogClient(fipsSettings);
      ASSERT_TRUE(fips) << fips.error().Message();
      out = (*fips)->CreateLogGroup(cloudsdk::logs::CreateLogGroupInput().SetLogGroupName("f"));
      ASSERT_FALSE(out.Err) << out.Err->Message();
      ASSERT_EQ(stand.Logs().Received().size(), 3u);
      EXPECT_EQ(hostOf(2), stand.LogsFipsHost());
      EXPECT_NE(stand.LogsFipsHost(), stand.LogsHost());
      EXPECT_EQ(stand.TokenExchange().Calls(), 1u);

      // An endpoint that is not the log service's for the region is refused before any request.
      for (const std::string endpoint :
           {"http://logs-fips.eu-north-1.zanthcloud.com", "https://logs-fips.eu-north-1.zanthcloud.com:8443",
            "https://logs-fips.eu-north-1.zanthcloud.com/x", "https://user@logs-fips.eu-north-1.zanthcloud.com",
            "https://logs-fips.eu-west-1.zanthcloud.com", "https://eu-north-1.evil.example",
            "https://logs.eu-north-1.zanthcloud.com.evil.example", "https://x.logs-fips.eu-north-1.zanthcloud.com",
            "https://.eu-north-1.zanthcloud.com", "https://LOGS-FIPS.eu-north-1.zanthcloud.com", "logs-fips"}) {
        LogClientSettings odd = settings;
        odd.endpoint = endpoint;
        auto refused = factory->NewLogClient(odd);
        ASSERT_FALSE(refused) << endpoint;
        EXPECT_EQ(refused.error().Message().rfind("log client: endpoint ", 0), 0u) << refused.error().Message();
      }
      EXPECT_EQ(stand.Logs().Received().size(), 3u);

      // A region that is no region identifier never reaches a host name.
      auto bad = factory->NewLogClient({.region = "eu-west-1.evil.example/x", .tokenExchangeEndpoint = stand.HttpEndpoint()});
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().Message(), "log client: invalid region \"eu-west-1.evil.example/x\"");
    }();
    return ::testing::Test::HasFailure() ? std::string("a check failed in the child (above)") : std::string();
  });
  EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace fg::daemon::logclients
