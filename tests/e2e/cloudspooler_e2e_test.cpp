// The cloud spooler under the real daemon, against the stand-in cloud's broker (TLS with client
// certificates): a function's publish routed to the cloud reaches the broker, in order; a
// message the cloud publishes on a subscribed topic reaches a function; and with the SQLite spool,
// messages accepted while the broker hangs outlive a SIGKILL of the spooler.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

class CloudSpoolerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.InstallSysparts(kSysparts);
    broker = &cloud.StartBroker();
    launcher = UseStandInCloud(inst, cloud, broker->Port(), kDaemonBinary);
    Group({});
  }

  // The group: "sender" (idle, its token borrowed), "listener" (recording), the routes to and
  // from the cloud, and the spooler's own settings, when given.
  void Group(const std::vector<std::pair<std::string, std::string>>& spoolerSettings) {
    std::vector<FunctionDef> functions = {{.name = "sender", .program = kProbe, .args = {"idle", inst.results}},
                                          {.name = "listener", .program = kProbe, .args = {"record", inst.results}}};
    if (!spoolerSettings.empty()) {
      functions.push_back({.name = "spooler", .program = kProbe, .variables = spoolerSettings, .zrn = kSpoolerZrn});
    }
    inst.Group(functions, {{FunctionZrn("sender"), "e2e/up", "cloud"}, {"cloud", "e2e/down", FunctionZrn("listener")}});
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr();
      const std::string log = ReadFile(inst.write + "/var/log/system/FGCloudSpooler.log");
      std::cout << "--- FGCloudSpooler.log:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
  }

  void Start() {
    ASSERT_TRUE(daemon.Launch(launcher, inst, SystemFunctionsOffBut("cloudSpooler")));
    ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();
    auto sender = inst.WaitForProbe("sender");
    ASSERT_TRUE(sender);
    ASSERT_TRUE(inst.WaitForProbe("listener"));
    client.emplace(inst.port, sender->authorization, FunctionZrn("sender"));
    // Connected and subscribed once the spooler says so in its log.
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(inst.write + "/var/log/system/FGCloudSpooler.log").find("e2e/down") != std::string::npos;
    }, 30s));
  }

  fakes::StandInCloud cloud;
  fakes::MosquittoBroker* broker = nullptr;
  Installation inst;
  std::string launcher;
  Daemon daemon;
  std::optional<FunctionClient> client;
};

TEST_F(CloudSpoolerE2E, FunctionMessagesReachTheCloudInOrderAndCloudMessagesReachFunctions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto watcher = broker->Subscriber(cloud.Stranger(), "e2e/up", 20);
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(client->Publish("e2e/up", "m" + std::to_string(i)).status, 202);
  ASSERT_TRUE(watcher->Wait(30s).has_value()) << watcher->Output();
  std::string expected;
  for (int i = 1; i <= 20; ++i) expected += "m" + std::to_string(i) + "\n";
  std::string got;
  std::istringstream lines(watcher->Output());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("m")) got += line + "\n";
  }
  EXPECT_EQ(got, expected);

  // Subscribed: a message from the cloud reaches the listener.
  ASSERT_TRUE(WaitFor([&] {
    broker->Publish(cloud.Stranger(), "e2e/down", "from the cloud", 1);
    return inst.Messages("listener").find("from the cloud") != std::string::npos;
  }, 30s));
}

TEST_F(CloudSpoolerE2E, WithTheSqliteSpoolAcceptedMessagesOutliveAKilledSpooler) {
  Group({{"FG_CONFIG_STORAGE_TYPE", "FileSystem"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  // At least once: a message in flight at the kill may come twice.
  auto watcher = broker->Subscriber(cloud.Stranger(), "e2e/up", 20);
  // The broker hangs: the spooler takes the messages into its spool but cannot send them.
  broker->Pause();
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(client->Publish("e2e/up", "k" + std::to_string(i)).status, 202);
  const pid_t spooler = inst.FunctionProcess(kSpoolerZrn);
  ASSERT_GT(spooler, 0);
  // Acknowledged: all ten rows are in the spool file (the first may be out already, in flight).
  const std::string db = inst.write + "/var/state/spooler/spooler.db";
  ASSERT_TRUE(WaitFor([&] {
    fg::testing::ChildProgram count({"sqlite3", db, "select count(*) from spool;"});
    count.Wait(10s);
    return count.Output() == "10\n" || count.Output() == "9\n";
  }, 20s));
  ::kill(spooler, SIGKILL);
  broker->Resume();
  // The daemon starts the spooler again, and it sends what its spool holds.
  ASSERT_TRUE(watcher->WaitForOutput("k10\n", 90s)) << watcher->Output();
  for (int i = 1; i <= 10; ++i) EXPECT_THAT(watcher->Output(), HasSubstr("k" + std::to_string(i) + "\n"));
}

}  // namespace
}  // namespace fg::e2e
