#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "fakes/cloud.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "components/shadowservice/errors.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "components/shadowsync/clients.h"
#include "components/shadowsync/logger.h"
#include "support/core_client.h"
#include "support/waiting.h"

namespace fg::components::shadowsync {
namespace {

using namespace std::chrono_literals;
using fakes::HttpsReply;
using fakes::StandInCloud;

// Sets environment variables for one test and removes them after.
class EnvScope {
 public:
  ~EnvScope() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

class CloudClient : public ::testing::Test {
 protected:
  StandInCloud cloud;
  std::shared_ptr<const httpclient::HttpClient> http = fg::testing::CoreHttpClient(cloud);
  CloudShadowClient client{http, cloud.HttpEndpoint()};
};

TEST_F(CloudClient, ReadsTheDocumentOverMutualTls) {
  cloud.Shadow().Put("lamp", R"({"reported":{"on":true}})", 3);
  auto doc = client.GetShadow("lamp");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(**doc, *cloud.Shadow().Document("lamp"));
  auto calls = cloud.Shadow().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].thing, "lamp");
  EXPECT_EQ(calls[0].clientCn, cloud.CoreCn());
  EXPECT_EQ(client.Name(), "cloud");
}

TEST_F(CloudClient, AMissingShadowIsNoneWithAWarning) {
  testing::LogCapture log(kDefaultLoggerName);
  auto doc = client.GetShadow("ghost");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_FALSE(doc->has_value());
  EXPECT_TRUE(log.Contains("Cloud shadow client error: cloud shadow ghost doesn't exist"));
}

TEST_F(CloudClient, UpdatePostsTheBodyAndReturnsTheAcceptedDocument) {
  cloud.Shadow().Put("lamp", R"({"reported":{"on":true,"level":2}})", 3);
  auto accepted = client.UpdateShadow("lamp", R"({"state":{"reported":{"on":false,"level":null}},"version":3})");
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_NE(accepted->find(R"("version":4)"), std::string::npos) << *accepted;
  auto stored = cloud.Shadow().Document("lamp");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("state":{"reported":{"on":false}})"), std::string::npos) << *stored;
  EXPECT_EQ(cloud.Shadow().Calls().back().method, "POST");
}

TEST_F(CloudClient, AStaleVersionIsAVersionConflict) {
  cloud.Shadow().Put("lamp", R"({"reported":{"on":true}})", 5);
  auto r = client.UpdateShadow("lamp", R"({"state":{"desired":{"on":false}},"version":4})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(components::shadowservice::kVersionConflictError)) << r.error().Message();
  EXPECT_NE(cloud.Shadow().Document("lamp")->find(R"("version":5)"), std::string::npos);
}

TEST_F(CloudClient, ADeletedShadowReadsAsNone) {
  cloud.Shadow().Put("lamp", R"({"reported":{"on":true}})");
  auto del = http->Do({.method = "DELETE", .url = "https://" + cloud.HttpEndpoint() + "/things/lamp/shadow"});
  ASSERT_TRUE(del) << del.error().Message();
  ASSERT_EQ(del->status, 200);
  auto doc = client.GetShadow("lamp");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_FALSE(doc->has_value());
}

// Every status but 200 is its shadow error on update, 404 included; on read only 404 is none.
TEST_F(CloudClient, StatusesMapToShadowErrors) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
  };
  const std::vector<Case> cases{{404, R"({"code":404})", components::shadowservice::kNotFoundError},
                                {409, R"({"code":409})", components::shadowservice::kVersionConflictError},
                                {413, R"({"code":413})", components::shadowservice::kPayloadTooLargeError},
                                {403, "who are you", components::shadowservice::kForbiddenError},
                                {502, "bad gateway", components::shadowservice::kUnknownHttpError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    cloud.Shadow().Replies().Push({c.status, c.body});
    auto r = client.UpdateShadow("lamp", R"({"state":{}})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Message();
    if (c.status == 502) {
      EXPECT_NE(r.error().Message().find("bad gateway"), std::string::npos);
    }
    if (c.status == 404) continue;
    cloud.Shadow().Replies().Push({c.status, c.body});
    auto g = client.GetShadow("lamp");
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(c.kind)) << g.error().Message();
  }
}

// The cloud's refusal body reaches the shadow error escaped and cut, however hostile, and the
// error keeps the kind the sync tells refusals apart by.
TEST_F(CloudClient, AHostileRefusalBodyReachesTheErrorEscapedAndCut) {
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    for (const auto& [status, kind] : {std::pair{400, components::shadowservice::kBadRequestError},
                                       std::pair{403, components::shadowservice::kForbiddenError},
                                       std::pair{502, components::shadowservice::kUnknownHttpError}}) {
      SCOPED_TRACE(status);
      // Within the reply cap, far beyond what an error shows.
      const std::string body = h.text.substr(0, kMaxResponseBody / 2);
      cloud.Shadow().Replies().Push({status, body});
      auto r = client.UpdateShadow("lamp", R"({"state":{}})");
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kind)) << r.error().Message().substr(0, 200);
      EXPECT_EQ(fg::testing::ErrorTextFault(r.error(), components::shadowservice::kMaxShownReplyText + 64, body), "");
    }
  }
}

TEST_F(CloudClient, BodiesOverTheCapAreRefused) {
  const std::string atCap(kMaxResponseBody, 'x');
  cloud.Shadow().Replies().Push({200, atCap});
  auto ok = client.GetShadow("lamp");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->size(), kMaxResponseBody);

  for (int status : {200, 502}) {
    SCOPED_TRACE(status);
    cloud.Shadow().Replies().Push({status, atCap + "y"});
    auto r = client.UpdateShadow("lamp", R"({"state":{}})");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(components::shadowservice::kUnknownHttpError));
    EXPECT_NE(r.error().Message().find("exceeds"), std::string::npos) << r.error().Message();
  }
}

TEST_F(CloudClient, ADroppedConnectionFailsThatCallOnly) {
  testing::LogCapture log(kDefaultLoggerName);
  cloud.Shadow().Replies().Push({.closeWithoutAnswer = true});
  auto r = client.GetShadow("lamp");
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.Contains("Cloud shadow client error: unable to get cloud shadow lamp for synchronization."));

  cloud.Shadow().Replies().Push({.closeWithoutAnswer = true});
  auto u = client.UpdateShadow("lamp", R"({"state":{"reported":{"secret":"s3cr3t-value"}}})");
  ASSERT_FALSE(u);
  EXPECT_TRUE(log.Contains("Cloud shadow client error: unable to update cloud update lamp for synchronization."));
  EXPECT_FALSE(log.Contains("s3cr3t-value"));

  auto again = client.UpdateShadow("lamp", R"({"state":{"reported":{"on":true}}})");
  EXPECT_TRUE(again) << again.error().Message();
}

// A thing name is put into the path as it is: one that could name another resource is refused
// before anything is sent.
// A stop ends a call the cloud does not answer (the stand-in holds its reply for ten minutes),
// as a call without an answer, and every later call at once.
TEST_F(CloudClient, AStopEndsACallTheCloudHoldsAndEveryLaterOne) {
  std::stop_source stop;
  client.StopWith(stop.get_token());
  cloud.Shadow().Replies().Push({.status = 200, .body = "{}", .delay = 10min});
  auto held = std::async(std::launch::async, [&] { return client.GetShadow("lamp"); });
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return cloud.Shadow().Calls().size() == 1; }, 30s));
  stop.request_stop();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready) << "the call outlived its stop";
  const auto r = held.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpclient::kCanceled)) << r.error().Message();
  const auto later = client.UpdateShadow("lamp", "{}");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(httpclient::kCanceled)) << later.error().Message();
  EXPECT_EQ(cloud.Shadow().Calls().size(), 1u);
}

TEST_F(CloudClient, ThingNamesThatCouldChangeThePathAreRefused) {
  for (const std::string name : {"", "../other", "a/b", "a?b", "a%2Fb", "a b", "a#b"}) {
    SCOPED_TRACE(name);
    auto got = client.GetShadow(name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid thing name for a cloud shadow");
    EXPECT_FALSE(client.UpdateShadow(name, "{}"));
  }
  EXPECT_TRUE(cloud.Shadow().Calls().empty());
}

TEST(CloudClientPlaceholder, FailsWithoutAnHttpClient) {
  CloudShadowClient client;
  EXPECT_FALSE(client.GetShadow("lamp"));
  EXPECT_FALSE(client.UpdateShadow("lamp", "{}"));
}

TEST(CloudClientTimeout, TakesTheOverrideOrTheDefaultAndEndsOnBadValues) {
  struct Case {
    const char* def;
    const char* override;
    std::chrono::seconds want;  // 0: fatal
    std::string line;
  };
  const std::vector<Case> cases{
      {"7", nullptr, 7s, "No overrides found for shadow sync timeout, using default threshold 7"},
      {"7", "", 7s, "No overrides found for shadow sync timeout, using default threshold 7"},
      {"7", "12", 12s, ""},
      {"7", "abc", 0s, "Expect configuration FG_SHADOW_SYNC_CLOUD_TIMEOUT to be integer. Got abc"},
      {"7", "4294967296", 0s, "Expect configuration FG_SHADOW_SYNC_CLOUD_TIMEOUT to be integer. Got 4294967296"},
      {"", nullptr, 0s, "Cloud shadow client error: Unable to parse default HTTP timeout:"},
      {"-1", "5", 0s, "Cloud shadow client error: Unable to parse default HTTP timeout:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.def) + "/" + (c.override ? c.override : "unset"));
    EnvScope env;
    env.Set(std::string(kHttpTimeoutEnv), c.def);
    if (c.override) env.Set(std::string(kCloudTimeoutEnv), c.override);
    testing::LogCapture log(kDefaultLoggerName);
    if (c.want == 0s) {
      EXPECT_THROW(parseTimeoutEnvConfig(), testing::FatalCalled);
    } else {
      EXPECT_EQ(parseTimeoutEnvConfig(), std::chrono::nanoseconds(c.want));
    }
    if (c.line.empty()) {
      EXPECT_FALSE(log.Contains("No overrides found"));
    } else {
      EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.Messages());
    }
  }
}

// Made as Main makes it, the client logs the proxy of the environment without its password,
// and works against the cloud when the cloud is not behind the proxy.
TEST(CloudClientConstruction, MasksTheProxyPasswordAndTalksToTheCloud) {
  StandInCloud cloud;
  cloud.Shadow().Put("lamp", R"({"reported":{"on":true}})");
  EnvScope env;
  env.Set(std::string(kHttpTimeoutEnv), "10");
  env.Set("HTTPS_PROXY", "http://edge:pr0xy-pa55@proxy.invalid:3128");
  env.Set("NO_PROXY", "127.0.0.1");
  testing::LogCapture log(kDefaultLoggerName);
  auto client = NewCloudShadowClient(*fg::testing::CoreLoader(cloud), cloud.HttpEndpoint());
  EXPECT_TRUE(log.Contains("proxy.invalid:3128"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("pr0xy-pa55"), std::string::npos) << line;
  auto doc = client->GetShadow("lamp");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_TRUE(doc->has_value());
}

}  // namespace
}  // namespace fg::components::shadowsync
