// Telemetry under the real daemon, against the stand-in cloud's broker: the telemetry
// configuration shadow "<core>-fcf" (a get rejected with 404 creates it; a delta sets the
// intervals, which are reported on its update topic) and the payloads on the health topic,
// watched with mosquitto_sub as an operator would: the host's metrics, a killed function, the
// cloud spooler's dropped messages, a function's forged system namespace kept under its own,
// and data gathered while the broker is down published once it is back.
#include <signal.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "fakes/cloud.h"
#include "support/child_program.h"

namespace fg::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kSpoolerZrn = "zrn:zanth:lumo:::function:FGCloudSpooler:1";
const std::string kShadow = "$zanth/things/e2e-core-fcf/shadow/";
const std::string kHealth = "$zanth/things/e2e-core-fts/ferngate/health/json";

class TelemetryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.InstallSysparts(kSysparts);
    broker = &cloud.StartBroker();
    launcher = UseStandInCloud(inst, cloud, broker->Port(), kDaemonBinary);
    inst.Group({{.name = "sender", .program = kProbe, .args = {"idle", inst.results}},
                {.name = "victim", .program = kProbe, .args = {"idle", inst.results}},
                {.name = "later", .program = kProbe, .args = {"idle", inst.results}},
                {.name = "forger", .program = kProbe, .args = {"forge", inst.results}},
                {.name = "spooler",
                 .program = kProbe,
                 .variables = {{"FG_CONFIG_MAX_SIZE_BYTES", "262144"}, {"FG_CONFIG_TELEMETRY_PERIOD_SECONDS", "1"}},
                 .zrn = kSpoolerZrn}},
               {{FunctionZrn("sender"), "e2e/up", "cloud"}});
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr();
      std::istringstream brokerLog(broker->Output());
      std::cout << "--- broker, the core's shadow topics:\n";
      for (std::string line; std::getline(brokerLog, line);) {
        if (line.find("-fcf") != std::string::npos || line.find("e2e-core ") != std::string::npos) std::cout << line << "\n";
      }
      std::istringstream log(ReadFile(inst.RuntimeLog()));
      std::cout << "--- runtime.log, telemetry and the cloud connection:\n";
      for (std::string line; std::getline(log, line);) {
        for (const char* word : {"elemetry", "etric", "-fcf", "cloud", "shadow", "MQTT", "ubscri", "opic"}) {
          if (line.find(word) != std::string::npos) {
            std::cout << line << "\n";
            break;
          }
        }
      }
    }
  }

  size_t Logged(const std::string& text) const {
    std::istringstream log(ReadFile(inst.RuntimeLog()));
    size_t n = 0;
    for (std::string line; std::getline(log, line);) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Kills a function's process; the daemon sends "LumoUngracefullyKilled" for it.
  void Kill(const std::string& name) {
    pid_t pid = 0;
    ASSERT_TRUE(WaitFor([&] { return (pid = inst.FunctionProcess(FunctionZrn(name))) > 0; }, 30s));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }

  fakes::StandInCloud cloud;
  fakes::MosquittoBroker* broker = nullptr;
  Installation inst;
  std::string launcher;
  Daemon daemon;
};

TEST_F(TelemetryE2E, TheShadowSetsTheIntervalsAndTheHealthTopicCarriesTheSums) {
  ASSERT_TRUE(daemon.Launch(launcher, inst, SystemFunctionsOffBut("cloudSpooler")));
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
  auto sender = inst.WaitForProbe("sender");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(inst.WaitForProbe("victim"));
  ASSERT_TRUE(inst.WaitForProbe("forger"));

  // No document in the cloud: the answer 404 to the core's get makes the core create it with
  // the intervals it runs with.
  auto updates = broker->Subscriber(cloud.Stranger(), kShadow + "update", 50);
  const std::string created =
      R"({"state":{"reported":{"telemetryConfiguration":{"publishIntervalSeconds":86400,"aggregationIntervalSeconds":3600}},)"
      R"("desired":{"telemetryConfiguration":{"publishIntervalSeconds":86400,"aggregationIntervalSeconds":3600}}}})";
  ASSERT_TRUE(WaitFor([&] {
    broker->Publish(cloud.Stranger(), kShadow + "get/rejected", R"({"code":404,"message":"No shadow exists"})", 1);
    return updates->WaitForOutput(created, 3s).has_value();
  }, 60s)) << updates->Output();

  // The desired intervals arrive as a delta: applied, and reported.
  const std::string delta =
      R"({"state":{"telemetryConfiguration":{"aggregationIntervalSeconds":1,"publishIntervalSeconds":3}}})";
  broker->Publish(cloud.Stranger(), kShadow + "update/delta", delta, 1);
  ASSERT_TRUE(updates->WaitForOutput(
      R"({"state":{"reported":{"telemetryConfiguration":{"publishIntervalSeconds":3,"aggregationIntervalSeconds":1}}}})", 30s))
      << updates->Output();
  // The shadow logs on the daemon's runtime log, as the agent does.
  EXPECT_TRUE(WaitFor([&] { return Logged("Start to process new metrics config messages from the cloud.") > 0; }, 30s));

  auto health = broker->Subscriber(cloud.Stranger(), kHealth, 1000);
  // A function killed: the supervisor's event under its ZRN.
  ASSERT_NO_FATAL_FAILURE(Kill("victim"));
  // The cloud spooler drops what does not fit while the broker does not answer, and reports
  // the count on its error pipe.
  FunctionClient client(inst.port, sender->authorization, FunctionZrn("sender"));
  broker->Pause();
  const std::string big(120000, 'x');
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client.Publish("e2e/up", big).status, 202);
  // Taken into the spool (which holds two of them) before the broker answers again.
  ASSERT_TRUE(WaitFor([&] {
    std::istringstream log(ReadFile(inst.write + "/var/log/system/FGCloudSpooler.log"));
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("Message received with.") != std::string::npos ? 1 : 0;
    return n >= 5;
  }, 60s));
  broker->Resume();

  ASSERT_TRUE(health->WaitForOutput(R"("NS":"CloudSpooler","M":[{"N":"DroppedMessageCount","Sum":)", 90s))
      << health->Output();
  ASSERT_TRUE(health->WaitForOutput(FunctionZrn("victim") + R"(","M":[{"N":"LumoUngracefullyKilled","Sum":)", 60s))
      << health->Output();
  const std::string out = health->Output();
  EXPECT_THAT(out, HasSubstr(R"("Schema":"2020-06-30")"));
  EXPECT_THAT(out, HasSubstr(R"("NS":"SystemMetrics","M":[{"N":"CpuUsage","Sum":)"));
  EXPECT_THAT(out, HasSubstr(R"({"N":"SystemMemUsage","Sum":)"));
  EXPECT_THAT(out, HasSubstr(R"({"N":"TotalNumberOfFDs","Sum":)"));
  // The forged line stays the forger's: never a system figure.
  EXPECT_THAT(out, HasSubstr(FunctionZrn("forger") + R"(/SystemMetrics","M":[{"N":"CpuUsage","Sum":4242})"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(R"("NS":"SystemMetrics","M":[{"N":"CpuUsage","Sum":4242)")));

  // The broker goes away: what happens meanwhile is kept and published once it is back.
  broker->Stop();
  const size_t failedBefore = Logged("unable to upload telemetry data through shadow.");
  ASSERT_NO_FATAL_FAILURE(Kill("later"));
  ASSERT_TRUE(WaitFor([&] { return Logged("unable to upload telemetry data through shadow.") >= failedBefore + 2; }, 60s));
  broker->Restart();
  auto after = broker->Subscriber(cloud.Stranger(), kHealth, 1000);
  ASSERT_TRUE(after->WaitForOutput(FunctionZrn("later") + R"(","M":[{"N":"LumoUngracefullyKilled","Sum":)", 90s))
      << after->Output();
  EXPECT_FALSE(daemon.Exited());
}

// With the default intervals (publication every 86,400 s, first after a random delay) a core
// that stops about daily would never publish: an orderly stop publishes what telemetry holds,
// while the cloud connection is up, before the process ends.
TEST_F(TelemetryE2E, AnOrderlyStopPublishesWhatTelemetryHolds) {
  ASSERT_TRUE(daemon.Launch(launcher, inst, kSystemFunctionsOff));
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
  ASSERT_TRUE(inst.WaitForProbe("victim"));
  // The core's cloud connection is up once it answers for its shadow: a 404 to its get makes it
  // create the document.
  auto updates = broker->Subscriber(cloud.Stranger(), kShadow + "update", 50);
  ASSERT_TRUE(WaitFor([&] {
    broker->Publish(cloud.Stranger(), kShadow + "get/rejected", R"({"code":404,"message":"No shadow exists"})", 1);
    return updates->WaitForOutput(R"("publishIntervalSeconds":86400)", 3s).has_value();
  }, 60s)) << updates->Output();

  auto health = broker->Subscriber(cloud.Stranger(), kHealth, 1000);
  ASSERT_NO_FATAL_FAILURE(Kill("victim"));
  ASSERT_TRUE(WaitFor([&] { return Logged("Worker is ungracefully killed.") > 0; }, 30s));
  EXPECT_THAT(health->Output(), ::testing::Not(HasSubstr(R"("ADP")"))) << "nothing is published before its time";

  daemon.Terminate();
  ASSERT_EQ(daemon.WaitForExit(60s), 0) << daemon.Stderr();
  // The victim's metrics in any order: a LumoError may come before the kill's.
  ASSERT_TRUE(health->WaitForOutput(R"({"N":"LumoUngracefullyKilled","Sum":)", 30s)) << health->Output();
  EXPECT_THAT(health->Output(), ::testing::ContainsRegex(FunctionZrn("victim") +
                                                         R"(","M":\[[^]]*\{"N":"LumoUngracefullyKilled","Sum":)"));
  EXPECT_THAT(health->Output(), HasSubstr(R"("NS":"SystemMetrics","M":[{"N":"CpuUsage","Sum":)"));
}

}  // namespace
}  // namespace fg::e2e
