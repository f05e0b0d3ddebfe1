// The sync manager between a real local shadow store (the shadow operations on SQLite, called
// in-process) and the stand-in cloud's shadow service over mutual TLS, with the real sync store
// in the same database file.
#include "components/shadowsync/manager.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/cloud.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "components/shadowservice/errors.h"
#include "components/shadowservice/operations.h"
#include "components/shadowservice/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "components/shadowsync/logger.h"
#include "support/core_client.h"

namespace fg::components::shadowsync {
namespace {

using namespace std::chrono_literals;
using fakes::StandInCloud;
using json = nlohmann::json;
using components::shadowservice::ShadowJSONDoc;

constexpr const char* kThing = "lamp";

// The local side as the shadow service serves it to the sync: internal get and update.
class InProcessLocal final : public ShadowClient {
 public:
  explicit InProcessLocal(std::shared_ptr<components::shadowservice::BookKeeper> store) : ops{std::move(store), {}} {}

  Result<std::optional<std::string>> GetShadow(std::string_view thing) override {
    ++gets;
    auto doc = components::shadowservice::GetInternalDoc(ops, thing, {});
    if (!doc) {
      if (doc.error().Is(components::shadowservice::kNotFoundError)) return std::optional<std::string>();
      return Fail(doc.error());
    }
    return std::optional<std::string>(std::move(*doc));
  }
  std::string Name() const override { return "local"; }
  Result<std::string> UpdateShadow(std::string_view thing, std::string_view body) override {
    updates.emplace_back(body);
    auto op = components::shadowservice::UpdateDoc(ops, thing, body);
    if (!op) return Fail(op.error());
    return op->AcceptedDoc().Marshal();
  }

  // The shadow service's operations on the local store.
  const components::shadowservice::OperationContext ops;
  int gets = 0;
  std::vector<std::string> updates;
};

// The local side as the shadow service answers a function that floods the shadow: every call
// refused with 429.
class RefusingLocal final : public ShadowClient {
 public:
  Result<std::optional<std::string>> GetShadow(std::string_view) override {
    ++gets;
    return Fail("[zrn:shadow]: response status code: 429");
  }
  std::string Name() const override { return "local"; }
  Result<std::string> UpdateShadow(std::string_view, std::string_view) override {
    return Fail("[zrn:shadow]: response status code: 429");
  }
  std::atomic<int> gets{0};
};

json state(const std::optional<ShadowJSONDoc>& d) {
  if (!d) return nullptr;
  return json::parse(*components::shadowservice::Marshal(d->root.get()))["state"];
}

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    shadowStore->Init();
    syncStore->Init();
  }
  void TearDown() override {
    syncStore->Cleanup();
    shadowStore->Cleanup();
  }

  // A local update through the shadow operations, as a device or function makes it.
  void LocalUpdate(const std::string& body) {
    auto op = components::shadowservice::UpdateDoc(local->ops, kThing, body);
    ASSERT_TRUE(op) << op.error().Message();
  }
  std::optional<ShadowJSONDoc> Local() {
    auto text = local->GetShadow(kThing);
    EXPECT_TRUE(text);
    if (!text || !*text) return std::nullopt;
    ShadowJSONDoc d;
    EXPECT_TRUE(components::shadowservice::ParseShadowJSONDoc(**text, d));
    return d;
  }
  json Cloud() {
    auto d = cloud.Shadow().Document(kThing);
    return d ? json::parse(*d) : json(nullptr);
  }
  int CloudPosts() {
    int n = 0;
    for (const auto& c : cloud.Shadow().Calls()) n += c.method == "POST";
    return n;
  }
  VersionDocs Bases() {
    auto b = syncStore->GetVersionDocs(kThing);
    EXPECT_TRUE(b);
    return b ? std::move(*b) : VersionDocs{};
  }
  // The thing's queued events, taken out.
  std::vector<SyncEventType> Queued() {
    std::vector<SyncEventType> out;
    while (auto e = manager.QueueOf(kThing)->eventChannel.TryRecv()) out.push_back(std::move(*e));
    return out;
  }
  // Both sides with the lamp's first sync done: local and cloud at {"desired":{"on":true}}.
  void Synced() {
    cloud.Shadow().Put(kThing, R"({"desired":{"on":true}})", 5);
    ASSERT_TRUE(manager.fullSync(kThing, kConnect));
  }

  testing::TempDir dir{"fg-syncmanager"};
  std::string path = dir / "shadow.db";
  std::shared_ptr<components::shadowservice::SQLiteBookKeeper> shadowStore = std::make_shared<components::shadowservice::SQLiteBookKeeper>(path);
  std::shared_ptr<SQLiteBookKeeper> syncStore = std::make_shared<SQLiteBookKeeper>(path, Set{{kThing, 0}});
  StandInCloud cloud;
  std::shared_ptr<InProcessLocal> local = std::make_shared<InProcessLocal>(shadowStore);
  UmbrelSyncManager manager{Set{{kThing, 0}},
                            SyncManagerConfig{"zrn:sync", "zrn:shadow", "zrn:spooler"},
                            ManagerParts{.localShadowClient = local,
                                         .cloudShadowClient =
                                             std::make_shared<CloudShadowClient>(fg::testing::CoreHttpClient(cloud), cloud.HttpEndpoint()),
                                         .store = syncStore,
                                         .retryInterval = 100ms}};
};

TEST_F(Manager, AFirstSyncBringsTheCloudShadowHomeAndStoresBothBases) {
  cloud.Shadow().Put(kThing, R"({"desired":{"on":true},"reported":{"w":3}})", 5);
  ASSERT_TRUE(manager.fullSync(kThing, kConnect));
  EXPECT_EQ(CloudPosts(), 0);  // the cloud already holds everything
  ASSERT_EQ(local->updates.size(), 1u);
  EXPECT_FALSE(json::parse(local->updates[0]).contains("version"));
  auto l = Local();
  ASSERT_TRUE(l);
  EXPECT_EQ(state(l), (json{{"desired", {{"on", true}}}, {"reported", {{"w", 3}}}}));
  auto bases = Bases();
  ASSERT_TRUE(bases.local && bases.cloud);
  EXPECT_EQ(bases.local->Version(), 1u);
  EXPECT_EQ(bases.cloud->Version(), 5u);
  EXPECT_EQ(state(bases.local), state(bases.cloud));

  // Nothing changed since: nothing is sent and the bases stay.
  local->updates.clear();
  ASSERT_TRUE(manager.fullSync(kThing, kRetryFullSync));
  EXPECT_EQ(CloudPosts(), 0);
  EXPECT_TRUE(local->updates.empty());
  EXPECT_EQ(Bases().local->Version(), 1u);
}

TEST_F(Manager, ALocalShadowWithoutCloudShadowIsSentWhole) {
  LocalUpdate(R"({"state":{"reported":{"temp":21}}})");
  ASSERT_TRUE(manager.fullSync(kThing, kConnect));
  ASSERT_EQ(CloudPosts(), 1);
  EXPECT_EQ(Cloud()["state"], (json{{"reported", {{"temp", 21}}}}));
  EXPECT_TRUE(local->updates.empty());
  auto bases = Bases();
  ASSERT_TRUE(bases.local && bases.cloud);
  EXPECT_EQ(bases.local->Version(), Local()->Version());
  EXPECT_EQ(bases.cloud->Version(), Cloud()["version"].get<uint32_t>());
}

TEST_F(Manager, ChangesOnBothSidesMergeAndBothSidesReceiveWhatTheyLack) {
  ASSERT_NO_FATAL_FAILURE(Synced());
  LocalUpdate(R"({"state":{"reported":{"temp":21}}})");
  cloud.Shadow().Put(kThing, R"({"desired":{"on":true,"level":7}})", 6);
  const uint32_t localBefore = Local()->Version();
  local->updates.clear();
  ASSERT_TRUE(manager.fullSync(kThing, kVersionDiscontinued));

  const json merged = {{"desired", {{"on", true}, {"level", 7}}}, {"reported", {{"temp", 21}}}};
  EXPECT_EQ(Cloud()["state"], merged);
  ASSERT_EQ(local->updates.size(), 1u);
  EXPECT_EQ(json::parse(local->updates[0])["version"], localBefore);
  EXPECT_EQ(state(Local()), merged);
  auto bases = Bases();
  EXPECT_EQ(state(bases.local), merged);
  EXPECT_EQ(bases.local->Version(), Local()->Version());
  EXPECT_EQ(bases.cloud->Version(), Cloud()["version"].get<uint32_t>());
}

TEST_F(Manager, ThingsWithNothingToAgreeOnOrAMissingLocalShadow) {
  // A cloud shadow with an empty state and no local one: done, nothing stored, no failure.
  cloud.Shadow().Put(kThing, "{}", 2);
  EXPECT_TRUE(manager.fullSync(kThing, kConnect));
  EXPECT_FALSE(Bases().local || Bases().cloud);

  // The local shadow vanished after a sync: a failure to retry, nothing written, no exit.
  cloud.Shadow().Put(kThing, R"({"desired":{"on":true}})", 5);
  ASSERT_TRUE(manager.fullSync(kThing, kConnect));
  ASSERT_TRUE(shadowStore->PurgeDoc(kThing));
  const int posts = CloudPosts();
  auto st = manager.fullSync(kThing, kConnect);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("missing local shadow"), std::string::npos);
  EXPECT_EQ(CloudPosts(), posts);
  EXPECT_TRUE(Bases().local);
}

TEST_F(Manager, PlaybackReplaysTheNextChangeAndIgnoresEchoes) {
  ASSERT_NO_FATAL_FAILURE(Synced());
  local->updates.clear();
  const auto before = Bases();
  auto op = components::shadowservice::UpdateDoc(local->ops, kThing, R"({"state":{"reported":{"temp":21}}})");
  ASSERT_TRUE(op);
  const std::string accepted = *op->AcceptedDoc().Marshal();
  ASSERT_EQ(json::parse(accepted)["version"], before.local->Version() + 1);

  ASSERT_TRUE(manager.sync({kThing, std::string(kLocalUpdate), accepted}));
  ASSERT_EQ(CloudPosts(), 1);
  EXPECT_EQ(Cloud()["version"], before.cloud->Version() + 1);  // sent with the cloud base's version
  EXPECT_EQ(Cloud()["state"], (json{{"desired", {{"on", true}}}, {"reported", {{"temp", 21}}}}));
  auto after = Bases();
  EXPECT_EQ(after.local->Version(), before.local->Version() + 1);
  EXPECT_EQ(after.cloud->Version(), before.cloud->Version() + 1);
  EXPECT_EQ(state(after.local), state(after.cloud));

  // The cloud's echo of that write carries the cloud base's version: nothing to do.
  json echo = {{"state", {{"reported", {{"temp", 21}}}}}, {"version", after.cloud->Version()}};
  ASSERT_TRUE(manager.sync({kThing, std::string(kCloudUpdate), echo.dump()}));
  EXPECT_TRUE(local->updates.empty());
  EXPECT_EQ(Bases().cloud->Version(), after.cloud->Version());
  EXPECT_TRUE(Queued().empty());
}

TEST_F(Manager, GapsConflictsAndMissingBasesBecomeOneFullSync) {
  struct Case {
    const char* name;
    bool synced;
    int versionAhead;  // the accepted document's version past the source base's
    bool cloudConflict;
  };
  for (const Case& c : {Case{"no bases", false, 1, false}, Case{"a gap", true, 2, false},
                        Case{"the cloud answers 409", true, 1, true}}) {
    SCOPED_TRACE(c.name);
    uint32_t base = 0;
    if (c.synced) {
      ASSERT_NO_FATAL_FAILURE(Synced());
      base = Bases().local->Version();
    }
    if (c.cloudConflict) {
      cloud.Shadow().Replies().Push({.status = 409, .body = R"({"code":409,"message":"Version conflict"})"});
    }
    json accepted = {{"state", {{"reported", {{"x", 1}}}}}, {"version", base + c.versionAhead}};
    const int posts = CloudPosts();
    ASSERT_TRUE(manager.sync({kThing, std::string(kLocalUpdate), accepted.dump()}));
    EXPECT_EQ(CloudPosts(), posts + (c.cloudConflict ? 1 : 0));
    auto q = Queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].EventSource, kVersionDiscontinued);
    EXPECT_TRUE(q[0].ShadowAcceptedDoc.empty());
  }
}

TEST_F(Manager, HostileAcceptedDocumentsFailOnlyTheirEvent) {
  ASSERT_NO_FATAL_FAILURE(Synced());
  const auto before = Bases();
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += R"({"a":)";
  std::mt19937 rng(7);
  std::vector<std::string> docs = {"{", "null", "[]", R"({"state":5,"version":2})", R"({"state":{"reported":[1,2]}})",
                                   R"({"state":{"desired":)" + deep, std::string(1 << 20, '{')};
  for (int i = 0; i < 50; ++i) {
    std::string bytes(rng() % 200, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    docs.push_back(bytes);
  }
  for (const auto& doc : docs) {
    for (auto source : {kLocalUpdate, kCloudUpdate}) (void)manager.sync({kThing, std::string(source), doc});
  }
  EXPECT_EQ(Bases().local->Version(), before.local->Version());
  EXPECT_EQ(Bases().cloud->Version(), before.cloud->Version());

  // An oversized one is not even queued: it becomes a full sync.
  manager.enqueueNewSyncEventGuaranteed(kThing, kCloudUpdate, std::string(kMaxQueuedDocument + 1, ' '));
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].ShadowAcceptedDoc.empty());
}

TEST_F(Manager, AFullQueueCollapsesIntoOneFullSyncAndBestEffortDrops) {
  for (int i = 0; i < 128; ++i) manager.enqueueNewSyncEventGuaranteed(kThing, kLocalUpdate, "{}");
  EXPECT_FALSE(manager.enqueueNewSyncEventBestEffort(kThing, kRetryFullSync, {}));
  manager.enqueueNewSyncEventGuaranteed(kThing, kCloudUpdate, R"({"state":{}})");
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].EventSource, kCloudUpdate);
  EXPECT_TRUE(q[0].ShadowAcceptedDoc.empty());
  EXPECT_TRUE(manager.enqueueNewSyncEventBestEffort(kThing, kRetryFullSync, {}));
}

// The one sync task serves every listed shadow from its own queue: the first syncs of two
// shadows queued at once both finish and store their bases.
TEST_F(Manager, TheOneSyncTaskServesTheQueueOfEveryListedShadow) {
  const Set both{{kThing, 0}, {"fan", 0}};
  auto store = std::make_shared<SQLiteBookKeeper>(path, both);
  store->Init();
  UmbrelSyncManager two{both, SyncManagerConfig{"zrn:sync", "zrn:shadow", "zrn:spooler"},
                        ManagerParts{.localShadowClient = local,
                                     .cloudShadowClient = std::make_shared<CloudShadowClient>(
                                         fg::testing::CoreHttpClient(cloud), cloud.HttpEndpoint()),
                                     .store = store,
                                     .retryInterval = 100ms}};
  cloud.Shadow().Put(kThing, R"({"desired":{"on":true}})", 5);
  cloud.Shadow().Put("fan", R"({"desired":{"speed":2}})", 3);
  std::stop_source stop;
  std::jthread task([&](std::stop_token) { two.ReactToSyncEvents(stop.get_token()); });
  two.fullSyncAllShadows();
  auto synced = [&](const char* thing) {
    auto bases = store->GetVersionDocs(thing);
    return bases && bases->local && bases->cloud;
  };
  EXPECT_TRUE(testing::WaitUntil([&] { return synced(kThing) && synced("fan"); }, 20s));
  stop.request_stop();
}

TEST_F(Manager, AFailedSyncIsRetriedAtEveryTickUntilItSucceeds) {
  cloud.Shadow().Put(kThing, R"({"desired":{"on":true}})", 5);
  for (int i = 0; i < 3; ++i) {
    cloud.Shadow().Replies().Push({.status = 500, .body = R"({"code":500,"message":"down"})"});
  }
  std::stop_source stop;
  std::jthread task([&](std::stop_token) { manager.ReactToSyncEvents(stop.get_token()); });
  manager.fullSyncAllShadows();
  // Three failed reads, then a retry that succeeds and stores the bases.
  EXPECT_TRUE(testing::WaitUntil([&] { return Bases().cloud.has_value(); }, 20s));
  EXPECT_GE(cloud.Shadow().Calls().size(), 4u);
  stop.request_stop();
}

// A shadow the shadow service refuses at will (a function floods it) fails every sync: the two
// lines each failure writes are limited.
TEST_F(Manager, SyncsThatTheShadowServiceRefusesAtWillWriteLimitedLines) {
  auto refusing = std::make_shared<RefusingLocal>();
  manager.WithLocalShadowClient(refusing);
  testing::LogCapture log(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
  testing::ExpectRepeatsHeldBack(log, "response status code: 429", 60,
                                 [&] { EXPECT_FALSE(manager.fullSync(kThing, kConnect)); });

  std::stop_source stop;
  std::jthread task([&](std::stop_token) { manager.ReactToSyncEvents(stop.get_token()); });
  testing::ExpectRepeatsHeldBack(log, "Failed to execute sync operation", 60, [&] {
    const int before = refusing->gets;
    manager.enqueueNewSyncEventGuaranteed(kThing, kConnect, "");
    EXPECT_TRUE(testing::WaitUntil([&] { return refusing->gets > before; }, 20s));
  });
  stop.request_stop();
}

}  // namespace
}  // namespace fg::components::shadowsync
