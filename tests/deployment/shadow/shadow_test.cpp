// The deployment shadow on the daemon's system shadows against the stand-in cloud: documents
// published on the shadow's topics of the real broker reach the shadow over the core's own MQTT
// connection, the recording agent carries the deployments out, the stand-in deployment service
// records the status reports, and the reported state comes back on the broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/systemshadows/systemshadows.h"
#include "deployment/commit/commit.h"
#include "deployment/shadow/deployment_shadow.h"
#include "supervision/supervised_task.h"
#include "cloudclients/deployments/client.h"
#include "fakes/cloud.h"
#include "httpclient/httpclient.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "support/temp_dir.h"
#include "support/recording_agent.h"
#include "support/waiting.h"
#include "support/core_client.h"

namespace fg::deployment::shadow {
namespace {

using namespace std::chrono_literals;
using fg::testing::WaitUntil;
using fakes::StatusReport;

constexpr const char* kCoreZrn = "zrn:zanth:ivrel:us-east-1:150987654321:thing/fg-core-1";
constexpr const char* kShadow = "fg-core-1-fda";
constexpr const char* kAcl = "user fg-core-1\ntopic readwrite $zanth/#\n";
const std::string kDelta = "$zanth/things/fg-core-1-fda/shadow/update/delta";
const std::string kGetAccepted = "$zanth/things/fg-core-1-fda/shadow/get/accepted";
const std::string kUpdate = "$zanth/things/fg-core-1-fda/shadow/update";

std::string groupZrn(const std::string& group) {
  return "zrn:zanth:ferngate:us-east-1:150987654321:/ferngate/groups/" + group + "/versions/v1";
}

std::string delta(const std::string& deployment, const std::string& group, const std::string& type = "NewDeployment") {
  return R"({"state":{"deploymentId":")" + deployment + R"(","groupId":")" + group + R"(","deploymentType":")" +
         type + R"("},"version":7})";
}

std::string getAccepted(const std::string& deployment, const std::string& group) {
  return R"({"state":{"desired":{},"delta":{"deploymentId":")" + deployment + R"(","groupId":")" + group +
         R"(","deploymentType":"NewDeployment"}},"version":7})";
}

// "<status> <deployment> <group>" of each report, in order.
std::vector<std::string> summary(const std::vector<StatusReport>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.status + " " + r.deploymentId + " " + r.groupId);
  return out;
}

class DeploymentShadowOnBroker : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    log_ = &CaptureLogger("runtime");
    broker_ = &cloud_.StartBroker(kAcl);
    loader_ = fg::testing::CoreLoader(cloud_);
    auto httpTls = keyserver::GenerateIvrelHttpTLSConfig(*loader_);
    ASSERT_TRUE(httpTls) << httpTls.error().Message();
    auto client = cloudclients::deployments::New(httpclient::GenerateHttpClient(*httpTls, 10s), cloud_.HttpEndpoint());
    ASSERT_TRUE(client) << client.error().Message();
    service_ = *client;
  }

  void TearDown() override {
    agent_->Release();
    manager_.reset();
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
    onKick_.reset();
    updates_.reset();
    LoggingTest::TearDown();
  }

  // The shadow, its run loop and the system shadows' connection, with every topic subscribed;
  // a subscriber of the shadow's update topic ending after `updates` messages.
  void Start(int updates = 1) {
    updates_ = broker_->Subscriber(cloud_.Core(), kUpdate, updates);
    auto made = New({.CoreZrn = kCoreZrn,
                     .Worker = agent_,
                     .DeploymentServiceClient = service_,
                     .CloudClient = shared_,
                     .LoadDeployedGroup = [this]() -> Result<group::model::GroupConfig> {
                       std::lock_guard l(groupMu_);
                       if (!deployedGroup_) return Fail("open group.json: no such file");
                       group::model::GroupConfig g;
                       g.Zrn = *deployedGroup_;
                       return g;
                     },
                     .DeploymentRecordFile = record_,
                     .ReportRetryUnit = 1ms,
                     .Wake = [this] {
                       if (onKick_) onKick_->Kick();
                     }});
    ASSERT_TRUE(made) << made.error().Message();
    shadow_ = std::move(*made);
    EXPECT_EQ(shadow_->ShadowName(), kShadow);
    if (onDemand_) {
      // As the daemon runs it: a task while a deployment is pending, and one at the start.
      onKick_ = std::make_unique<supervision::SupervisedTask>(
          log_->logger(), [this](std::stop_token st) { shadow_->RunPending(st); }, commons::RealClock(),
          supervision::SupervisedTask::kDefaultRestartDelay, supervision::SupervisedTask::Starts::OnKick);
      onKick_->Kick();
    } else {
      run_ = std::jthread([this](std::stop_token st) { shadow_->Run(st); });
    }

    daemon::systemshadows::TrackedShadowConfig tracked{
        .ShadowName = shadow_->ShadowName(),
        .GetAcceptedHandler = [this](std::string_view t, std::string_view p) { return shadow_->GetAcceptedHandler(t, p); },
        .DeltaHandler = [this](std::string_view t, std::string_view p) { return shadow_->DeltaHandler(t, p); }};
    auto manager = daemon::systemshadows::New(
        std::vector{tracked},
        {.ThingZrn = kCoreZrn,
         .IvrelMQTTEndpoint = broker_->Address(),
         .MaxConnectionRetryInterval = 1,
         .GenerateTlsConfig = [this] { return keyserver::GenerateIvrelMqttTLSConfig(*loader_); },
         .SharedClient = shared_});
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_ = std::move(*manager);
    ASSERT_TRUE(log_->appender().WaitFor("All topics subscribed.", 20s));
  }

  void SetDeployedGroup(std::optional<std::string> zrn) {
    std::lock_guard l(groupMu_);
    deployedGroup_ = std::move(zrn);
  }

  void Publish(const std::string& topic, const std::string& payload) { broker_->Publish(cloud_.Core(), topic, payload, 1); }

  std::vector<std::string> Reports() { return summary(cloud_.Deployments().Reports()); }
  bool WaitForReports(std::size_t n) {
    return WaitUntil([&] { return cloud_.Deployments().Reports().size() >= n; }, 20s);
  }
  bool Logged(std::string_view text) { return log_->appender().WaitFor(text, 20s); }

  fakes::StandInCloud cloud_;
  fakes::MosquittoBroker* broker_ = nullptr;
  testing::LogCapture* log_ = nullptr;
  std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> loader_;
  std::shared_ptr<cloudclients::deployments::Client> service_;
  std::shared_ptr<testing::RecordingAgent> agent_ = std::make_shared<testing::RecordingAgent>();
  std::shared_ptr<cloudmqtt::SharedCloudClient> shared_ = std::make_shared<cloudmqtt::SharedCloudClient>();
  std::mutex groupMu_;
  std::optional<std::string> deployedGroup_;
  std::unique_ptr<DeploymentShadow> shadow_;
  std::jthread run_;
  bool onDemand_ = false;  // RunPending on a task started by Wake instead of Run on a thread
  std::unique_ptr<supervision::SupervisedTask> onKick_;
  std::unique_ptr<daemon::systemshadows::ShadowManager> manager_;
  std::unique_ptr<fg::testing::ChildProgram> updates_;
  fg::testing::TempDir dir_{"fg-shadow"};
  std::string record_;  // the deployment record; none kept unless a test sets it
};

TEST_F(DeploymentShadowOnBroker, ADeltaIsDeployedReportedAndAcknowledgedInTheShadow) {
  Start();
  Publish(kDelta, delta("dep-1", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(2));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-1 group-a", "RestartDaemon dep-1"}));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"InProgress dep-1 group-a", "Success dep-1 group-a"}));
  for (const auto& r : cloud_.Deployments().Reports()) {
    EXPECT_EQ(r.coreZrn, kCoreZrn);
    EXPECT_EQ(r.message, "");
  }
  EXPECT_EQ(cloud_.Deployments().Calls().back().target,
            "/ferngate/groups/group-a/deployments/dep-1/cores/"
            "zrn%3Azanth%3Aivrel%3Aus-east-1%3A150987654321%3Athing%2Ffg-core-1/status");
  ASSERT_TRUE(updates_->WaitForOutputEnd());
  EXPECT_NE(updates_->Output().find(R"({"state": {"reported": {"deploymentId": "dep-1"}}})"), std::string::npos)
      << updates_->Output();
}

// Run on demand, the loop holds a task only while a deployment is pending or under way, and the
// next deployment gets one again.
TEST_F(DeploymentShadowOnBroker, OnDemandTheLoopRunsOnlyWhileADeploymentIsPending) {
  onDemand_ = true;
  Start(/*updates=*/2);
  ASSERT_TRUE(WaitUntil([&] { return onKick_->Finished(); }));
  agent_->Hold();
  Publish(kDelta, delta("dep-1", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(1));
  EXPECT_FALSE(onKick_->Finished());
  agent_->Release();
  ASSERT_TRUE(agent_->WaitForCalls(2));
  EXPECT_TRUE(WaitUntil([&] { return onKick_->Finished(); }));

  Publish(kDelta, delta("dep-2", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(4));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-1 group-a", "RestartDaemon dep-1",
                                                       "Deploy dep-2 group-a", "RestartDaemon dep-2"}));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"InProgress dep-1 group-a", "Success dep-1 group-a",
                                                 "InProgress dep-2 group-a", "Success dep-2 group-a"}));
  EXPECT_TRUE(WaitUntil([&] { return onKick_->Finished(); }));
}

TEST_F(DeploymentShadowOnBroker, AFailedDeploymentIsReportedWithItsErrorAndTheDaemonStays) {
  Start();
  agent_->QueueDeployResult(Fail("unable to execute download step in deployment"));
  Publish(kGetAccepted, getAccepted("dep-1", "group-a"));
  ASSERT_TRUE(WaitForReports(2));
  auto reports = cloud_.Deployments().Reports();
  EXPECT_EQ(summary(reports), (std::vector<std::string>{"InProgress dep-1 group-a", "Failure dep-1 group-a"}));
  EXPECT_EQ(reports[1].message,
            "Deployment dep-1 of type NewDeployment for group group-a failed error: unable to execute download step in "
            "deployment");
  ASSERT_TRUE(updates_->WaitForOutputEnd());
  EXPECT_NE(updates_->Output().find(R"("deploymentId": "dep-1")"), std::string::npos);
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-1 group-a"}));
}

// Whatever the failed deployment's error chain holds (an archive's entry name, a value of the
// group), the report holds no raw control byte and at most 16 KiB: the deployment and the start
// of the error, and its final cause.
TEST_F(DeploymentShadowOnBroker, AFailureReportHoldsNoRawControlByteAndAtMost16KiB) {
  Start();
  const std::string hostile = "\x1b[2J\r\nFORGED line\n" + std::string(40000, 'n') + "\x1b" "THE-END";
  agent_->QueueDeployResult(Fail(Error::Wrap("unable to execute download step in deployment", Error(hostile))));
  Publish(kGetAccepted, getAccepted("dep-1", "group-a"));
  ASSERT_TRUE(WaitForReports(2));
  const auto reports = cloud_.Deployments().Reports();
  const std::string& message = reports.at(1).message;
  EXPECT_LE(message.size(), 16u * 1024);
  EXPECT_EQ(fg::testing::PeerTextFault(message, 16 * 1024, hostile), "");
  EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](char c) { return c >= 0 && (c < 0x20 || c == 0x7f); }));
  EXPECT_TRUE(message.starts_with("Deployment dep-1 of type NewDeployment for group group-a failed error: unable to "
                                  "execute download step in deployment: "))
      << message.substr(0, 200);
  EXPECT_TRUE(message.ends_with("\\x1bTHE-END")) << message.substr(message.size() - 200);
}

// While one deployment runs: the same one again is dropped, a pending one is dropped when it
// comes again, and each newer one supersedes the pending one, which is reported "Failure"; only
// the last runs next. The same deployment id for another group is another deployment.
TEST_F(DeploymentShadowOnBroker, DuplicatesAreDroppedAndNewerDeploymentsSupersedeThePendingOne) {
  Start(/*updates=*/4);
  agent_->Hold();
  Publish(kDelta, delta("dep-1", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(1));

  Publish(kGetAccepted, getAccepted("dep-1", "group-a"));
  ASSERT_TRUE(Logged("The incoming deployment is already in progress. Abandon this request."));
  Publish(kDelta, delta("dep-2", "group-a"));
  ASSERT_TRUE(Logged(R"(Deployment is in pending state.	{"deploymentId": "dep-2"})"));
  Publish(kDelta, delta("dep-2", "group-a", "Redeployment"));
  ASSERT_TRUE(Logged("The incoming deployment is already pending. Abandon this request."));
  Publish(kDelta, delta("dep-2", "group-b"));
  Publish(kDelta, delta("dep-3", "group-b"));
  ASSERT_TRUE(WaitForReports(3));
  EXPECT_TRUE(Logged(R"("previousDeployment": {"groupId": "group-a", "deploymentId": "dep-2", "deploymentType": "NewDeployment"})"));

  agent_->Release();
  ASSERT_TRUE(agent_->WaitForCalls(4));
  ASSERT_TRUE(WaitForReports(6));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-1 group-a", "RestartDaemon dep-1",
                                                       "Deploy dep-3 group-b", "RestartDaemon dep-3"}));
  auto reports = cloud_.Deployments().Reports();
  auto all = summary(reports);
  // The handler's reports and the run loop's interleave only where they may.
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3),
            (std::vector<std::string>{"InProgress dep-1 group-a", "Failure dep-2 group-a", "Failure dep-2 group-b"}));
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
            (std::vector<std::string>{"Success dep-1 group-a", "InProgress dep-3 group-b", "Success dep-3 group-b"}));
  EXPECT_EQ(reports[1].message,
            "There's a newer deployment (Group ID: group-b, Deployment ID: dep-2, Deployment Type: NewDeployment). We "
            "will abandon the pending deployment (Group ID: group-a, Deployment ID: dep-2, Deployment Type: "
            "NewDeployment) and set its deployment status to failure.");
  EXPECT_NE(reports[2].message.find("(Group ID: group-b, Deployment ID: dep-3"), std::string::npos);
  ASSERT_TRUE(updates_->WaitForOutputEnd());
}

// Documents that are not deployment documents, or lack a member, change nothing and never end
// the connection's delivery; what they hold never reaches the log.
TEST_F(DeploymentShadowOnBroker, GarbageAndIncompleteDocumentsAreSkipped) {
  Start();
  const std::vector<std::string> garbage{
      "",
      "not json s3cr3t",
      "{",
      "[]",
      "null",
      R"({"state":"s3cr3t"})",
      R"({"state":{"deploymentId":5,"groupId":"g","deploymentType":"t"}})",
      R"({"state":{"groupId":"group-a","deploymentType":"NewDeployment"}})",
      R"({"state":{"deploymentId":"dep-x","groupId":"","deploymentType":"NewDeployment"}})",
      std::string(20000, '['),
      "{\"state\":{\"deploymentId\":\"\xff\xfe\",\"note\":\"s3cr3t\"}}",
  };
  for (const auto& g : garbage) {
    Publish(kDelta, g);
    Publish(kGetAccepted, g);
  }
  Publish(kDelta, delta("dep-ok", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(2));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-ok group-a", "RestartDaemon dep-ok"}));
  EXPECT_TRUE(log_->Contains(R"(Skipping deployment as there is no change in DeploymentId.)"));
  EXPECT_TRUE(log_->Contains(R"("payloadSize": 20000)"));
  EXPECT_FALSE(log_->Contains("s3cr3t"));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"InProgress dep-ok group-a", "Success dep-ok group-a"}));
}

// A deployment for another group than the deployed one resets the core and restarts the
// daemon first. A failed reset is logged and tried again on the next wake; once a reset has
// succeeded it is not repeated, even when the restart after it failed.
TEST_F(DeploymentShadowOnBroker, AnotherGroupResetsFirstAndOnlyUntilAResetSucceeded) {
  SetDeployedGroup(groupZrn("group-old"));
  agent_->QueueResetResult(Fail("unable to delete user lumos"));
  agent_->OnCall([this](const std::string& call) {
    // A reset leaves the group file "{}": no group to compare with.
    if (call == "Reset" && agent_->Calls().size() > 2) SetDeployedGroup(std::nullopt);
  });
  Start(/*updates=*/3);

  Publish(kDelta, delta("dep-1", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(3));
  EXPECT_TRUE(Logged("The deployed group config is different from the new group id. We will perform a reset."));
  EXPECT_TRUE(Logged(R"(failed to reset ferngate for group change.	{"errorString": "unable to delete user lumos"})"));
  EXPECT_EQ(log_->appender().Messages(logging::LogLevel::Error).size(), 1u);

  Publish(kDelta, delta("dep-2", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(7));
  Publish(kDelta, delta("dep-3", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(9));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{
                                 "Reset", "Deploy dep-1 group-a", "RestartDaemon dep-1",
                                 "Reset", "RestartDaemon group-id-change-reset", "Deploy dep-2 group-a", "RestartDaemon dep-2",
                                 "Deploy dep-3 group-a", "RestartDaemon dep-3"}));
}

// A reset deployment is carried out as the deployment itself, whatever group it names; it never
// asks for the group-change reset.
TEST_F(DeploymentShadowOnBroker, AResetDeploymentNeverAsksForTheGroupChangeReset) {
  SetDeployedGroup(groupZrn("group-old"));
  Start(/*updates=*/2);
  Publish(kDelta, delta("dep-r", "group-b", "ResetDeployment"));
  ASSERT_TRUE(agent_->WaitForCalls(2));
  Publish(kDelta, delta("dep-f", "group-c", "ForceResetDeployment"));
  ASSERT_TRUE(agent_->WaitForCalls(4));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Reset", "RestartDaemon dep-r", "Reset", "RestartDaemon dep-f"}));
  EXPECT_FALSE(log_->Contains("We will perform a reset."));
}

// A deployed group whose ZRN names no group cannot tell a group change: no reset on a guess.
TEST_F(DeploymentShadowOnBroker, ADeployedGroupWithoutAGroupIdIsNoReasonToReset) {
  SetDeployedGroup("zrn:zanth:ferngate:somewhere");
  Start();
  Publish(kDelta, delta("dep-1", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(2));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-1 group-a", "RestartDaemon dep-1"}));
  EXPECT_TRUE(log_->Contains("Existing group config has no group id in its zrn."));
}

// The report of a superseded deployment lands before any report of the deployments after it,
// even when the service is slow to take it: the shadow's reported id never goes back to it.
TEST_F(DeploymentShadowOnBroker, ASupersededDeploymentsSlowReportStillLandsBeforeTheNewerOnes) {
  Start(/*updates=*/3);
  agent_->Hold();
  Publish(kDelta, delta("dep-1", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(1));
  Publish(kDelta, delta("dep-2", "group-a"));
  ASSERT_TRUE(Logged(R"(Deployment is in pending state.	{"deploymentId": "dep-2"})"));
  cloud_.Deployments().Replies().Push({.status = 200, .body = "{}", .delay = 3s});
  Publish(kDelta, delta("dep-3", "group-a"));
  ASSERT_TRUE(WaitUntil([&] { return cloud_.Deployments().Calls().size() == 2; }, 10s));

  agent_->Release();
  ASSERT_TRUE(agent_->WaitForCalls(4, 30s));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-1 group-a", "RestartDaemon dep-1",
                                                       "Deploy dep-3 group-a", "RestartDaemon dep-3"}));
  ASSERT_TRUE(updates_->WaitForOutputEnd(20s));
  const std::string out = updates_->Output();
  const auto two = out.find(R"("deploymentId": "dep-2")"), one = out.find(R"("deploymentId": "dep-1")"),
             three = out.find(R"("deploymentId": "dep-3")");
  ASSERT_NE(two, std::string::npos) << out;
  ASSERT_NE(one, std::string::npos) << out;
  ASSERT_NE(three, std::string::npos) << out;
  EXPECT_LT(two, one) << out;
  EXPECT_LT(one, three) << out;
  // The service heard them in the same order (the slow answer took the superseded one's).
  std::vector<std::string> order;
  for (const auto& c : cloud_.Deployments().Calls()) {
    const auto status = c.body.find(R"("DeploymentStatus":")");
    if (c.method == "PUT" && status != std::string::npos)
      order.push_back(c.segments[4] + " " + c.body.substr(status + 20, c.body.find('"', status + 20) - status - 20));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"dep-1 InProgress", "dep-2 Failure", "dep-1 Success", "dep-3 InProgress",
                                             "dep-3 Success"}));
}

// ---- a deployment the last process did not see to its end ----

class UnfinishedDeployment : public DeploymentShadowOnBroker {
 protected:
  void Left(std::string_view state, int64_t attempts, const std::string& deployment = "dep-1") {
    record_ = dir_ / "deployment.json";
    ASSERT_TRUE(deployment::commit::WriteRecord(record_, deployment::commit::Record{.DeploymentId = deployment,
                                                            .GroupId = "group-a",
                                                            .DeploymentType = "NewDeployment",
                                                            .State = std::string(state),
                                                            .Attempts = attempts}));
  }
  bool RecordGone() {
    return WaitUntil([&] {
      auto r = deployment::commit::ReadRecord(record_);
      return r && !*r;
    }, 20s);
  }
};

// Interrupted before its commit, the deployment runs again when the cloud still asks for it; its
// record counts the starts.
TEST_F(UnfinishedDeployment, RunsAgainWhenTheCloudStillAsksForIt) {
  Left(deployment::commit::kStaged, 1);
  int64_t attemptsDuringTheRun = 0;
  agent_->OnCall([&](const std::string& call) {
    if (call != "Deploy dep-1 group-a") return;
    auto r = deployment::commit::ReadRecord(record_);
    if (r && *r) attemptsDuringTheRun = (*r)->Attempts;
  });
  Start();
  Publish(kGetAccepted, getAccepted("dep-1", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(2));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-1 group-a", "RestartDaemon dep-1"}));
  EXPECT_EQ(attemptsDuringTheRun, 2);
  EXPECT_EQ(Reports(), (std::vector<std::string>{"InProgress dep-1 group-a", "Success dep-1 group-a"}));
  EXPECT_TRUE(log_->Contains("Resuming the deployment that a stop of the daemon interrupted."));
  EXPECT_TRUE(RecordGone());
}

// The same run on demand: the record is read at the start, and handled with the first document.
TEST_F(UnfinishedDeployment, RunsAgainWhenTheCloudStillAsksForItAlsoOnDemand) {
  Left(deployment::commit::kStaged, 1);
  onDemand_ = true;
  Start();
  EXPECT_TRUE(Logged("The last deployment was not seen to its end."));
  Publish(kGetAccepted, getAccepted("dep-1", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(2));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-1 group-a", "RestartDaemon dep-1"}));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"InProgress dep-1 group-a", "Success dep-1 group-a"}));
  EXPECT_TRUE(RecordGone());
}

// Interrupted as often as it may start, it is reported as failed and not run again.
TEST_F(UnfinishedDeployment, IsAFailureOnceItRanOutOfStarts) {
  Left(deployment::commit::kStarted, deployment::commit::kMaxAttempts);
  Start();
  Publish(kDelta, delta("dep-1", "group-a"));
  ASSERT_TRUE(WaitForReports(1));
  ASSERT_TRUE(RecordGone());
  auto reports = cloud_.Deployments().Reports();
  EXPECT_EQ(summary(reports), (std::vector<std::string>{"Failure dep-1 group-a"}));
  EXPECT_EQ(reports[0].message,
            "Deployment dep-1 of type NewDeployment for group group-a failed error: the daemon stopped before the "
            "deployment was committed, 3 of 3 times; the previous group was kept");
  ASSERT_TRUE(updates_->WaitForOutputEnd());
  EXPECT_NE(updates_->Output().find(R"("deploymentId": "dep-1")"), std::string::npos);
  EXPECT_TRUE(agent_->Calls().empty());
}

// When the cloud has moved on, the interrupted deployment is reported as failed first, then the
// newer one runs.
TEST_F(UnfinishedDeployment, IsAFailureWhenTheCloudAsksForAnotherOne) {
  Left(deployment::commit::kStarted, 1);
  Start(/*updates=*/2);
  Publish(kDelta, delta("dep-2", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(2));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-2 group-a", "RestartDaemon dep-2"}));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"Failure dep-1 group-a", "InProgress dep-2 group-a",
                                                 "Success dep-2 group-a"}));
  EXPECT_TRUE(RecordGone());
}

// Committed before the stop, the deployment's group is the one the start loaded: it is reported
// as succeeded, and not run again.
TEST_F(UnfinishedDeployment, IsASuccessWhenItWasCommitted) {
  Left(deployment::commit::kCommitted, 1);
  Start();
  Publish(kDelta, delta("dep-1", "group-a"));
  ASSERT_TRUE(WaitForReports(1));
  ASSERT_TRUE(RecordGone());
  EXPECT_EQ(Reports(), (std::vector<std::string>{"Success dep-1 group-a"}));
  ASSERT_TRUE(updates_->WaitForOutputEnd());
  EXPECT_NE(updates_->Output().find(R"("deploymentId": "dep-1")"), std::string::npos);
  EXPECT_TRUE(agent_->Calls().empty());
}

// A failed "InProgress" report drops the deployment (three attempts, nothing carried out); a
// failed final report leaves the daemon as it is and the shadow unacknowledged.
TEST_F(DeploymentShadowOnBroker, FailedReportsDropTheDeploymentOrTheRestart) {
  Start();
  for (int i = 0; i < 3; ++i) cloud_.Deployments().Replies().Push({503, R"({"message":"busy"})"});
  Publish(kDelta, delta("dep-1", "group-a"));
  ASSERT_TRUE(Logged("Ferngate deployment error: failed to report deployment status back to cloud\t"));
  EXPECT_EQ(cloud_.Deployments().Calls().size(), 3u);
  EXPECT_TRUE(agent_->Calls().empty());

  agent_->Hold();
  Publish(kDelta, delta("dep-2", "group-a"));
  ASSERT_TRUE(agent_->WaitForCalls(1));
  for (int i = 0; i < 3; ++i) cloud_.Deployments().Replies().Push({500, R"({"message":"down"})"});
  agent_->Release();
  ASSERT_TRUE(Logged(R"(Ferngate deployment error: failed to report deployment status back to cloud.	{"deploymentId": "dep-2", "deploymentErr": "", "reportStatusErr": )"));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Deploy dep-2 group-a"}));
  EXPECT_FALSE(updates_->WaitForOutput("dep-2", 1s));
}

// A deployment whose id is too long for its status URL is dropped at its "InProgress" report (the
// stand-in's server refuses so long a request head), and nothing of it runs. One line says why:
// the id cut short, and the report's error cut in its middle so that its cause still shows.
TEST_F(DeploymentShadowOnBroker, ADeploymentDroppedAtItsStartSaysWhyOnOneShortLine) {
  Start();
  const std::string id = "dep-" + std::string(10240, 'i');
  Publish(kDelta, delta(id, "group-a"));
  const std::string line = "Ferngate deployment error: failed to report deployment status back to cloud\t";
  ASSERT_TRUE(Logged(line));
  const auto errors = log_->appender().Messages(logging::LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  const std::string& said = errors[0];
  EXPECT_TRUE(said.starts_with(line + R"({"deploymentId": ")" + id.substr(0, 128) + R"(\n[deployment id cut at 128 bytes]", )"))
      << said.substr(0, 300);
  EXPECT_NE(said.find(R"("errorString": "the deployment is dropped: )"), std::string::npos) << said.substr(0, 400);
  EXPECT_NE(said.find(" bytes of the error cut]"), std::string::npos);
  EXPECT_TRUE(said.ends_with(R"(: Empty reply from server]"})")) << said.substr(said.size() - 300);
  EXPECT_LT(said.size(), 3000u);
  EXPECT_FALSE(log_->appender().Contains("Deployment failed."));
  EXPECT_TRUE(agent_->Calls().empty());
  EXPECT_TRUE(cloud_.Deployments().Reports().empty());
}

TEST(DeploymentShadowNew, ChecksItsDependenciesAndTheCoreName) {
  auto base = [] {
    return DeploymentShadowDeps{.CoreZrn = kCoreZrn,
                                .Worker = std::make_shared<testing::RecordingAgent>(),
                                .DeploymentServiceClient = *cloudclients::deployments::New(httpclient::GenerateHttpClient(nullptr, 1s), "h:1"),
                                .CloudClient = std::make_shared<cloudmqtt::SharedCloudClient>(),
                                .LoadDeployedGroup = [] { return Result<group::model::GroupConfig>(Fail("none")); }};
  };
  const std::string zrn124 = "zrn:zanth:ivrel:us-east-1:150987654321:thing/" + std::string(124, 'n');
  struct Case {
    std::string name;
    std::function<void(DeploymentShadowDeps&)> change;
    std::string want;  // empty: made, with the shadow name below
    std::string shadowName;
  };
  const std::vector<Case> cases{
      {"ok", [](auto&) {}, "", "fg-core-1-fda"},
      {"no worker", [](auto& d) { d.Worker = nullptr; }, "invalid required attribute: worker", ""},
      {"not a thing", [](auto& d) { d.CoreZrn = "zrn:zanth:ivrel:us-east-1:1:group/x"; },
       "invalid core thing zrn provided: zrn:zanth:ivrel:us-east-1:1:group/x", ""},
      {"124 bytes", [&](auto& d) { d.CoreZrn = zrn124; }, "", std::string(124, 'n') + "-fda"},
      {"125 bytes", [&](auto& d) { d.CoreZrn = zrn124 + "n"; }, "core name length has exceeded the limit length 124", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto deps = base();
    c.change(deps);
    auto made = New(std::move(deps));
    if (c.want.empty()) {
      ASSERT_TRUE(made) << made.error().Message();
      EXPECT_EQ((*made)->ShadowName(), c.shadowName);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Message(), c.want);
    }
  }
}

TEST(DeploymentShadowDocuments, TheReportedIdIsAJsonString) {
  EXPECT_EQ(ReportedDocument("dep-1"), R"({"state": {"reported": {"deploymentId": "dep-1"}}})");
  EXPECT_EQ(ReportedDocument(R"(a"},"x":{")"), R"({"state": {"reported": {"deploymentId": "a\"},\"x\":{\""}}})");
}

}  // namespace
}  // namespace fg::deployment::shadow
