// The shadow sync under the real daemon, beside the real shadow service and cloud spooler, against
// the stand-in cloud (its shadow service over mutual TLS, and its broker, on which the cloud
// announces every accepted update): a first sync brings the cloud's shadow home; a local update
// reaches the cloud; a cloud update reaches the local shadow through the spooler; an update that
// conflicts with a change the sync missed ends in a full sync; changes made while the sync is
// killed meet once it runs again; and a restart with a shorter sync list drops the thing's
// stored bases.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "fakes/cloud.h"
#include "support/child_program.h"

namespace fg::e2e {
namespace {

using json = nlohmann::json;

const std::string kUpdate = "$zanth/things/lamp/shadow/update";

std::string sqlite3(const std::string& db, const std::string& sql) {
  fg::testing::ChildProgram cli({"sqlite3", db, sql});
  cli.Wait(30s);
  return cli.Output();
}

class ShadowSyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.InstallSysparts(kSysparts);
    broker = &cloud.StartBroker();
    launcher = UseStandInCloud(inst, cloud, broker->Port(), kDaemonBinary);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon->Stderr();
      for (const char* name : {"FGShadowSyncManager.log", "FGCloudSpooler.log", "FGShadowService.log"}) {
        const std::string log = ReadFile(inst.write + "/var/log/system/" + name);
        std::cout << "--- " << name << ":\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
      }
    }
  }

  // "caller" publishes the lamp's shadow requests; the service's accepted updates go to the sync.
  void Start(std::vector<std::string> synced) {
    inst.shadowSync = std::move(synced);
    inst.Group({{.name = "caller", .program = kProbe, .args = {"idle", inst.results}}},
               {{FunctionZrn("caller"), kUpdate, "FGShadowService"},
                {"FGShadowService", kUpdate + "/accepted", "FGShadowSyncManager"}});
    daemon.emplace();
    ASSERT_TRUE(daemon->Launch(launcher, inst, SystemFunctionsOffBut({"shadow", "cloudSpooler", "shadowSync"})));
    ASSERT_EQ(daemon->WaitForStart(60s), Daemon::Start::Ready) << daemon->Stderr();
    auto caller = inst.WaitForProbe("caller");
    ASSERT_TRUE(caller);
    client.emplace(inst.port, caller->authorization, FunctionZrn("caller"));
  }
  void Stop() {
    daemon->Terminate();
    ASSERT_TRUE(daemon->WaitForExit(60s).has_value());
  }

  std::string db() const { return inst.write + "/var/state/shadow/shadow.db"; }
  json LocalState() {
    const std::string text = sqlite3(db(), "select state from doc where name = 'lamp';");
    json doc = json::parse(text, nullptr, false);
    return doc.is_object() ? doc["state"] : json(nullptr);
  }
  json CloudState() {
    auto doc = cloud.Shadow().Document("lamp");
    return doc ? json::parse(*doc)["state"] : json(nullptr);
  }
  static bool Has(const json& state, const json::json_pointer& at, const json& value) {
    return state.is_object() && state.contains(at) && state[at] == value;
  }
  bool WaitLocal(const std::string& at, const json& value) {
    return WaitFor([&] { return Has(LocalState(), json::json_pointer(at), value); }, 60s);
  }
  bool WaitCloud(const std::string& at, const json& value) {
    return WaitFor([&] { return Has(CloudState(), json::json_pointer(at), value); }, 60s);
  }

  fakes::StandInCloud cloud;
  fakes::MosquittoBroker* broker = nullptr;
  Installation inst;
  std::string launcher;
  std::optional<Daemon> daemon;
  std::optional<FunctionClient> client;
};

TEST_F(ShadowSyncE2E, LocalAndCloudChangesMeetAndConflictsEndInAFullSync) {
  cloud.Shadow().Put("lamp", R"({"desired":{"color":"red"}})", 3);
  ASSERT_NO_FATAL_FAILURE(Start({"lamp"}));
  // The first sync brings the cloud's shadow home.
  ASSERT_TRUE(WaitLocal("/desired/color", "red")) << LocalState();

  // A local update reaches the cloud.
  ASSERT_EQ(client->Publish(kUpdate, R"({"state":{"reported":{"temp":21}}})").status, 202);
  ASSERT_TRUE(WaitCloud("/reported/temp", 21)) << CloudState();

  // A cloud update reaches the local shadow, announced on the broker and forwarded by the spooler.
  ASSERT_EQ(cloud.Shadow().Update("lamp", R"({"state":{"desired":{"color":"blue"}}})").status, 200);
  ASSERT_TRUE(WaitLocal("/desired/color", "blue")) << LocalState();

  // The cloud changes without telling anyone; the next local update conflicts with it (409), and
  // the full sync that follows gives each side what the other has.
  const auto version = json::parse(*cloud.Shadow().Document("lamp"))["version"].get<int64_t>();
  cloud.Shadow().Put("lamp", R"({"desired":{"color":"blue","mode":"eco"},"reported":{"temp":21}})", version + 5);
  ASSERT_EQ(client->Publish(kUpdate, R"({"state":{"reported":{"temp":22}}})").status, 202);
  ASSERT_TRUE(WaitCloud("/reported/temp", 22)) << CloudState();
  ASSERT_TRUE(WaitLocal("/desired/mode", "eco")) << LocalState();
  EXPECT_EQ(LocalState(), CloudState());
  EXPECT_EQ(sqlite3(db(), "select count(*) from sync where zrn = 'lamp';"), "1\n");

  // The sync is killed; changes on both sides while it is gone still meet once the daemon has
  // started it again.
  const pid_t sync = inst.FunctionProcess("zrn:zanth:lumo:::function:FGShadowSyncManager");
  ASSERT_GT(sync, 0);
  ::kill(sync, SIGKILL);
  ASSERT_EQ(client->Publish(kUpdate, R"({"state":{"reported":{"temp":23}}})").status, 202);
  ASSERT_EQ(cloud.Shadow().Update("lamp", R"({"state":{"desired":{"color":"white"}}})").status, 200);
  ASSERT_TRUE(WaitCloud("/reported/temp", 23)) << CloudState();
  ASSERT_TRUE(WaitLocal("/desired/color", "white")) << LocalState();
  EXPECT_TRUE(WaitFor([&] { return LocalState() == CloudState(); }, 30s)) << LocalState() << CloudState();

  // Taken off the sync list, the lamp loses its bases at the next start.
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Start({"door"}));
  ASSERT_TRUE(WaitFor([&] { return sqlite3(db(), "select count(*) from sync where zrn = 'lamp';") == "0\n"; }, 60s));
}

}  // namespace
}  // namespace fg::e2e
