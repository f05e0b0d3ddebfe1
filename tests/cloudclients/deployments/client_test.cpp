// The deployment service's client against the stand-in cloud's deployment service, over mutual
// TLS with the core's certificate as the daemon's key server presents it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloudclients/deployments/client.h"
#include "fakes/cloud.h"
#include "httpclient/httpclient.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/core_client.h"

namespace fg::cloudclients::deployments {
namespace {

using namespace std::chrono_literals;
using fakes::HttpsReply;
using fakes::StandInCloud;

constexpr const char* kCoreZrn = "zrn:zanth:ivrel:us-east-1:150987654321:thing/fg-core-1";

class DeploymentServiceClient : public ::testing::Test {
 protected:
  StandInCloud cloud;
  std::shared_ptr<Client> client = *New(fg::testing::CoreHttpClient(cloud), cloud.HttpEndpoint());

  std::string url(const std::string& path) const { return "https://" + cloud.HttpEndpoint() + path; }
};

TEST(DeploymentServiceClientNew, RefusesAnEmptyEndpointOrNoHttpClient) {
  auto http = httpclient::GenerateHttpClient(nullptr, 1s);
  auto noEndpoint = New(http, "");
  ASSERT_FALSE(noEndpoint);
  EXPECT_EQ(noEndpoint.error().Message(), "invalid empty http endpoint provided");
  auto noClient = New(nullptr, "127.0.0.1:1");
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().Message(), "invalid nil http client provided");
}

TEST(DeploymentServicePaths, IdsAreSingleEscapedSegmentsAndTheCoreAQueryComponent) {
  struct Case {
    std::string group, deployment, core, want;
  };
  const std::vector<Case> cases{
      {"group-a", "dep_1.2~x", kCoreZrn,
       "/ferngate/groups/group-a/deployments/dep_1.2~x/cores/"
       "zrn%3Azanth%3Aivrel%3Aus-east-1%3A150987654321%3Athing%2Ffg-core-1/status"},
      {"a/../b", "x?y#z", "a b+c", "/ferngate/groups/a%2F..%2Fb/deployments/x%3Fy%23z/cores/a+b%2Bc/status"},
      {"..", ".", "..", "/ferngate/groups/%2E%2E/deployments/%2E/cores/%2E%2E/status"},
      {"gr%2F", "d\r\nX: y", "c", "/ferngate/groups/gr%252F/deployments/d%0D%0AX%3A%20y/cores/c/status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(StatusPath(c.group, c.deployment, c.core), c.want);
  }
  EXPECT_EQ(DeploymentPath("g", "d"), "/ferngate/groups/g/deployments/d");
  EXPECT_EQ(ArtifactsPath("g", "d"), "/ferngate/groups/g/deployments/d/artifacts");
  EXPECT_EQ(FullUrl("h:1", "/p"), "https://h:1/p");
  EXPECT_EQ(FullUrl("h:1", "p"), "https://h:1/p");
}

// Each status report reaches the service as one PUT with the ids and the core in its path, the
// JSON content type and both members of the body.
TEST_F(DeploymentServiceClient, EachStatusReportIsOnePutTheServiceUnderstands) {
  struct Case {
    std::string_view status;
    std::string message;
    std::string group, deployment;
  };
  const std::vector<Case> cases{{kStatusInProgress, "", "group-a", "dep-1"},
                                {kStatusSuccess, "", "group-a", "dep-1"},
                                {kStatusFailure, "Deployment dep-2 failed: \"quoted\" <tag> \xc3\xa9", "group/b", "dep 2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string body = EncodeStatusPayload({std::string(c.status), c.message});
    auto st = client->Put(StatusPath(c.group, c.deployment, kCoreZrn), kContentTypeJson, body);
    ASSERT_TRUE(st) << st.error().Message();
    auto reports = cloud.Deployments().Reports();
    ASSERT_FALSE(reports.empty());
    const auto& r = reports.back();
    EXPECT_EQ(r.groupId, c.group);
    EXPECT_EQ(r.deploymentId, c.deployment);
    EXPECT_EQ(r.coreZrn, kCoreZrn);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    const auto call = cloud.Deployments().Calls().back();
    EXPECT_EQ(call.method, "PUT");
    EXPECT_EQ(call.contentType, "application/json");
    EXPECT_EQ(call.clientCn, cloud.CoreCn());
    EXPECT_EQ(call.segments.size(), 8u) << call.target;
  }
  EXPECT_EQ(cloud.Deployments().Reports().size(), cases.size());
  EXPECT_EQ(EncodeStatusPayload({"InProgress", ""}), R"({"DeploymentStatus":"InProgress","DeploymentStatusMessage":""})");
}

TEST_F(DeploymentServiceClient, FetchesADeploymentWithTheAgentHeaderAndItsArtifacts) {
  cloud.Deployments().AddDeployment("group-a", "dep-1", "https://storage.example/group.json?sig=abc");
  cloud.Deployments().AddArtifact("art-1", R"({"ArtifactId":"art-1","PreSignedUrl":"https://storage.example/a1"})");

  auto got = client->GetWithHeaders(DeploymentPath("group-a", "dep-1"), {{std::string(kAgentHeader), "ferngate/1.0"}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"groupDefinitionUrl":"https://storage.example/group.json?sig=abc"})");
  EXPECT_EQ(cloud.Deployments().Calls().back().agentHeader, "ferngate/1.0");

  auto posted = client->Post(ArtifactsPath("group-a", "dep-1"), kContentTypeJson, R"({"artifactIds":["art-1","art-9"]})");
  ASSERT_TRUE(posted) << posted.error().Message();
  EXPECT_EQ(posted->body, R"({"Artifacts":[{"ArtifactId":"art-1","PreSignedUrl":"https://storage.example/a1"}]})");
  EXPECT_EQ(cloud.Deployments().Calls().back().contentType, "application/json");
}

// Only 200 is success; a refusal's error names the URL and the status and ends with the
// service's body; an answer that never came names the URL and the cause.
TEST_F(DeploymentServiceClient, FailuresNameTheUrlTheStatusAndTheServiceBody) {
  const std::string statusPath = StatusPath("group-a", "dep-1", "core");
  const std::string getPath = DeploymentPath("group-a", "dep-1");
  const std::string postPath = ArtifactsPath("group-a", "dep-1");
  struct Case {
    std::string name;
    HttpsReply reply;
    std::string putWant, getWant, postWant;  // the error's start
    std::string tail;                        // how it ends ("" to skip)
  };
  const std::string notFound = R"({"message":"Deployment dep-1 of group group-a not found"})";
  const std::vector<Case> cases{
      {"404", {404, notFound},
       "PUT " + url(statusPath) + ", statusCode: 404 Not Found, error: ",
       "GetWithHeaders " + url(getPath) + ", statusCode: 404 Not Found, error: ",
       "POST " + url(postPath) + ", statusCode: 404 Not Found, error: ", notFound},
      {"204", {204, ""},
       "PUT " + url(statusPath) + ", statusCode: 204 No Content, error: ",
       "GetWithHeaders " + url(getPath) + ", statusCode: 204 No Content, error: ",
       "POST " + url(postPath) + ", statusCode: 204 No Content, error: ", ""},
      {"201", {201, "made"},
       "PUT " + url(statusPath) + ", statusCode: 201 Created, error: made",
       "GetWithHeaders " + url(getPath) + ", statusCode: 201 Created, error: made",
       "POST " + url(postPath) + ", statusCode: 201 Created, error: made", "made"},
      {"dropped", {.closeWithoutAnswer = true},
       "Failed to initiate PUT, endpoint: " + url(statusPath) + ", error: ",
       "Failed to initiate GET with headers, endpoint: " + url(getPath) + ", error: ",
       "Failed to initiate POST, endpoint: " + url(postPath) + ", error: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request on a kept-alive connection that the server closed is sent once more on a new
    // one (by the HTTP library): each call gets a connection of its own here, so that the
    // dropped one is the only answer.
    auto fresh = [&] { return *New(fg::testing::CoreHttpClient(cloud), cloud.HttpEndpoint()); };
    cloud.Deployments().Replies().Push(c.reply);
    auto put = fresh()->Put(statusPath, kContentTypeJson, "{}");
    cloud.Deployments().Replies().Push(c.reply);
    auto get = fresh()->GetWithHeaders(getPath, {});
    cloud.Deployments().Replies().Push(c.reply);
    auto post = fresh()->Post(postPath, kContentTypeJson, "{}");
    ASSERT_FALSE(put);
    ASSERT_FALSE(get);
    ASSERT_FALSE(post);
    EXPECT_TRUE(put.error().Message().starts_with(c.putWant)) << put.error().Message();
    EXPECT_TRUE(get.error().Message().starts_with(c.getWant)) << get.error().Message();
    EXPECT_TRUE(post.error().Message().starts_with(c.postWant)) << post.error().Message();
    if (!c.tail.empty()) {
      EXPECT_TRUE(put.error().Message().ends_with(c.tail)) << put.error().Message();
      EXPECT_TRUE(get.error().Message().ends_with(c.tail)) << get.error().Message();
    }
  }
  // The client is fine afterwards.
  EXPECT_TRUE(client->Put(statusPath, kContentTypeJson, EncodeStatusPayload({"Success", ""})));
}

// Answers over the cap are refused as they arrive, whatever their status; a long refusal is
// quoted in part with its size.
TEST_F(DeploymentServiceClient, BodiesAreCapped) {
  const std::string atCap(kMaxResponseBody, 'x');
  cloud.Deployments().Replies().Push({200, atCap});
  auto ok = client->GetWithHeaders(DeploymentPath("g", "d"), {});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body.size(), kMaxResponseBody);

  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    cloud.Deployments().Replies().Push({status, atCap + "y"});
    auto r = client->GetWithHeaders(DeploymentPath("g", "d"), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("deployment service response exceeds 1048576 bytes"), std::string::npos)
        << r.error().Message().substr(0, 300);
  }

  cloud.Deployments().Replies().Push({500, std::string(10000, 'e')});
  auto put = client->Put(StatusPath("g", "d", "c"), kContentTypeJson, "{}");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Message().ends_with(std::string(kMaxQuotedBody, 'e') + "... (10000 bytes in all)"));
  EXPECT_LT(put.error().Message().size(), kMaxQuotedBody + 200);
}

// Header names and values go into the request's lines: a line break is refused before anything
// is sent.
TEST_F(DeploymentServiceClient, HeadersThatCouldSplitTheRequestAreRefused) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"x-zth-ferngate-agent", "v\r\nX-Injected: 1"}, {"x bad", "v"}, {"", "v"}, {"a:b", "v"}}) {
    SCOPED_TRACE(name);
    auto r = client->GetWithHeaders(DeploymentPath("g", "d"), {{name, value}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("Failed to create new http request, error: ")) << r.error().Message();
  }
  EXPECT_TRUE(cloud.Deployments().Calls().empty());
}

// The service knows the core by its certificate: a client without it never gets an answer.
TEST_F(DeploymentServiceClient, AClientWithoutTheCoreCertificateIsRefused) {
  auto anonymous = *New(httpclient::GenerateHttpClient(nullptr, 5s), cloud.HttpEndpoint());
  auto r = anonymous->Put(StatusPath("g", "d", "c"), kContentTypeJson, "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Failed to initiate PUT, endpoint: ")) << r.error().Message();
  EXPECT_TRUE(cloud.Deployments().Reports().empty());
}

}  // namespace
}  // namespace fg::cloudclients::deployments
