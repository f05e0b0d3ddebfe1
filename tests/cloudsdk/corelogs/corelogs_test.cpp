// The core's log client against the stand-in cloud: built from settings, it signs with the
// token exchange's credentials and reaches the log service at the region's host (named by a
// hosts file of the test's own); settings it cannot serve fail.
#include "cloudsdk/corelogs/corelogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "cloudsdk/logs/client.h"
#include "fakes/cloud.h"
#include "support/core_client.h"
#include "httpclient/httpclient.h"
#include "support/files.h"
#include "support/in_child.h"
#include "support/temp_dir.h"

namespace fg::cloudsdk::corelogs {
namespace {

using namespace std::chrono_literals;

class CoreLogClient : public ::testing::Test {
 protected:
  // The stand-in and the client in a child whose /etc/hosts names the stand-in's hosts; the
  // child prints its failures and fails the test here.
  void ByName(const std::function<void()>& checks) {
    testing::TempDir dir("corelogs-hosts");
    testing::WriteFile(dir / "hosts", "");
    const std::string r = testing::InChildWithHosts(dir / "hosts", [&] {
      cloud = std::make_unique<fakes::StandInCloud>();
      testing::WriteFile(dir / "hosts", cloud->HostsFile());
      start();
      if (!HasFatalFailure()) checks();
      // The child ends through _exit: what it made (the stand-in's folder and peers) goes here.
      http.reset();
      cloud.reset();
      return HasFailure() ? std::string("a check failed in the child (above)") : std::string();
    });
    EXPECT_EQ(r, "");
  }

  void start() {
    http = testing::CoreHttpClient(*cloud);
  }

  Settings Good() {
    return {.region = fakes::kDemoRegion,
            .tokenExchangeEndpoint = cloud->HttpEndpoint(),
            .http = http};
  }

  std::unique_ptr<fakes::StandInCloud> cloud;
  std::shared_ptr<const httpclient::HttpClient> http;
};

TEST_F(CoreLogClient, SignsWithTheExchangesCredentialsAndReachesTheService) {
  ByName([&] {
    auto c = NewLogClient(Good());
    ASSERT_TRUE(c) << c.error().Message();
    auto out = (*c)->CreateLogGroup(logs::CreateLogGroupInput().SetLogGroupName("g"));
    ASSERT_FALSE(out.Err) << out.Err->Message();
    EXPECT_EQ(cloud->TokenExchange().Calls(), 1u);
    const auto got = cloud->Logs().Received();
    ASSERT_EQ(got.size(), 1u);
    const std::string auth = fakes::HeaderValue(fakes::HttpsRequest{.headers = got[0].headers}, "Authorization");
    EXPECT_NE(auth.find("Credential=" + cloud->CoreCredentials("").AccessKeyId + "/"), std::string::npos) << auth;
    EXPECT_NE(auth.find(std::string("/") + fakes::kDemoRegion + "/logs/"), std::string::npos) << auth;
  });
}

TEST_F(CoreLogClient, SettingsItCannotServeFail) {
  cloud = std::make_unique<fakes::StandInCloud>();
  start();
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
}

}  // namespace
}  // namespace fg::cloudsdk::corelogs
