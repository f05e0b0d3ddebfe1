#include "components/shadowsync/book_keeper.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/shadowservice/errors.h"
#include "sqlite/sqlite.h"
#include "components/shadowsync/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/sqlite_query.h"

namespace fg::components::shadowsync {
namespace {

using components::shadowservice::ShadowJSONDoc;

std::string Query(const std::string& path, std::string_view sql, std::string_view arg = {}) {
  return fg::testing::FirstColumn(path, sql, arg);
}

ShadowJSONDoc Doc(std::string_view text) {
  ShadowJSONDoc doc;
  auto st = components::shadowservice::ParseShadowJSONDoc(text, doc);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  return doc;
}

// The same state, numbered differently by each side.
constexpr std::string_view kLocal = R"({"state":{"desired":{"a":1}},"version":3,"isDeleted":false,
    "metadata":{"desired":{"a":{"timestamp":7}}},"fgFlv":{"desired":{"a":{"version":2}}}})";
constexpr std::string_view kCloud = R"({"state":{"desired":{"a":1}},"version":9,
    "metadata":{"desired":{"a":{"timestamp":8}}}})";

class BookKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.Init(); }
  void TearDown() override { store_.Cleanup(); }

  testing::TempDir dir_{"fg-syncmanager"};
  std::string path_ = dir_ / "shadow.db";
  SQLiteBookKeeper store_{path_, Set{{"lamp", 0}}};
};

TEST_F(BookKeeperTest, AThingWithoutARowHasNoBases) {
  auto docs = store_.GetVersionDocs("lamp");
  ASSERT_TRUE(docs) << docs.error().Message();
  EXPECT_FALSE(docs->local);
  EXPECT_FALSE(docs->cloud);
}

TEST_F(BookKeeperTest, StoresBothBasesInTheirFormsAndUpdatesTheRowInPlace) {
  // Names are bound, never spliced into the SQL.
  for (std::string name : {"lamp", "it's'); drop table sync; --"}) {
    ShadowJSONDoc local = Doc(kLocal), cloud = Doc(kCloud);
    ASSERT_TRUE(store_.PutBaseDocs(name, &local, &cloud));
    EXPECT_EQ(Query(path_, "select local from sync where zrn = ?", name),
              R"({"fgFlv":{"desired":{"a":{"version":2}}},"isDeleted":false,)"
              R"("metadata":{"desired":{"a":{"timestamp":7}}},"state":{"desired":{"a":1}},"version":3})");
    EXPECT_EQ(Query(path_, "select cloud from sync where zrn = ?", name),
              R"({"metadata":{"desired":{"a":{"timestamp":8}}},"state":{"desired":{"a":1}},"version":9})");

    local.SetVersion(4);
    cloud.SetVersion(10);
    ASSERT_TRUE(store_.PutBaseDocs(name, &local, &cloud));
    EXPECT_EQ(Query(path_, "select count(*) from sync where zrn = ?", name), "1");
    auto docs = store_.GetVersionDocs(name);
    ASSERT_TRUE(docs) << docs.error().Message();
    ASSERT_TRUE(docs->local && docs->cloud);
    EXPECT_EQ(docs->local->Version(), 4u);
    EXPECT_EQ(docs->cloud->Version(), 10u);
    EXPECT_EQ(*docs->local->InternalMarshal(), *local.InternalMarshal());
    EXPECT_EQ(docs->cloud->String(), cloud.String());
  }
  EXPECT_EQ(Query(path_, "select count(*) from sync"), "2");
}

TEST_F(BookKeeperTest, RefusedBasePairsWriteNothing) {
  ShadowJSONDoc local = Doc(kLocal), cloud = Doc(kCloud);
  ShadowJSONDoc other = Doc(R"({"state":{"desired":{"a":2}},"version":9,"metadata":{"desired":{"a":{"timestamp":8}}}})");
  struct Case {
    const ShadowJSONDoc* local;
    const ShadowJSONDoc* cloud;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&local, nullptr, "base doc invalid: local base valid: true, cloud base valid: false"},
      {nullptr, &cloud, "base doc invalid: local base valid: false, cloud base valid: true"},
      {nullptr, nullptr, "base doc invalid: local base valid: false, cloud base valid: false"},
      {&local, &other, "local and cloud base docs are not identical"},
  };
  for (const auto& c : cases) {
    auto st = store_.PutBaseDocs("lamp", c.local, c.cloud);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_EQ(Query(path_, "select count(*) from sync"), "0");
}

TEST_F(BookKeeperTest, OneBaseAloneLeavesTheOtherColumn) {
  ASSERT_TRUE(store_.PutLocalVersionDoc("lamp", Doc(kLocal)));
  EXPECT_EQ(Query(path_, "select cloud from sync where zrn = ?", "lamp"), "<null>");
  ASSERT_TRUE(store_.PutCloudVersionDoc("lamp", Doc(kCloud)));
  EXPECT_EQ(Query(path_, "select count(*) from sync"), "1");
  auto docs = store_.GetVersionDocs("lamp");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_TRUE(docs->local && docs->cloud);
  EXPECT_EQ(docs->local->Version(), 3u);
  EXPECT_EQ(docs->cloud->Version(), 9u);

  ASSERT_TRUE(store_.PutCloudVersionDoc("heater", Doc(kCloud)));
  docs = store_.GetVersionDocs("heater");
  ASSERT_TRUE(docs);
  EXPECT_FALSE(docs->local);
  EXPECT_TRUE(docs->cloud);
}

TEST_F(BookKeeperTest, AStoredBaseThatNoLongerParsesIsAnError) {
  auto db = sqlite::Database::Open(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("insert into sync (zrn, local) values ('lamp', 'not json')"));
  auto docs = store_.GetVersionDocs("lamp");
  ASSERT_FALSE(docs);
  EXPECT_TRUE(docs.error().Is(components::shadowservice::kBadRequestError)) << docs.error().Message();
}

TEST(BookKeeperStart, RowsOfThingsNoLongerListedGoAtStart) {
  testing::TempDir dir("fg-syncmanager");
  const std::string path = dir / "shadow.db";
  ShadowJSONDoc local = Doc(kLocal), cloud = Doc(kCloud);
  {
    SQLiteBookKeeper first(path, Set{{"A", 0}, {"B", 0}});
    first.Init();
    ASSERT_TRUE(first.PutBaseDocs("A", &local, &cloud));
    ASSERT_TRUE(first.PutBaseDocs("B", &local, &cloud));
    first.Cleanup();
  }
  SQLiteBookKeeper second(path, Set{{"A", 0}});
  second.Init();
  EXPECT_EQ(Query(path, "select count(*) from sync where zrn = 'B'"), "0");
  auto a = second.GetVersionDocs("A");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->local && a->cloud);
  EXPECT_EQ(Query(path, "PRAGMA journal_mode"), "wal");
  second.Cleanup();
}

// Every statement of the store that finds rows, and how SQLite must find them: by the zrn's
// index, never by reading the whole table.
constexpr std::string_view kByZrn = "SEARCH sync USING INDEX sync_by_zrn (zrn=?)";
const std::vector<testing::KeyedStatement> kKeyedStatements = {
    {"select * from sync where zrn=?", {kByZrn}},
    {"update OR ignore sync set local=?, cloud=? where zrn=? ", {kByZrn}},
    {"update OR ignore sync set local=? where zrn=? ", {kByZrn}},
    {"update OR ignore sync set cloud=? where zrn=? ", {kByZrn}},
    {"delete from sync where zrn = ?", {kByZrn}},
};

TEST(BookKeeperIndex, EveryStatementThatFindsARowSearchesTheZrnIndex) {
  testing::TempDir dir("fg-syncmanager");
  const std::string path = dir / "shadow.db";
  ShadowJSONDoc local = Doc(kLocal), cloud = Doc(kCloud);
  std::vector<std::string> ran;
  {
    // What the store runs, recorded as it runs it: the table above must hold every statement
    // that finds rows.
    testing::StatementRecorder recorder;
    ASSERT_EQ(recorder.Failure(), "");
    {
      SQLiteBookKeeper first(path, Set{{"lamp", 0}, {"heater", 0}});
      first.Init();
      ASSERT_TRUE(first.PutBaseDocs("lamp", &local, &cloud));
      ASSERT_TRUE(first.PutBaseDocs("lamp", &local, &cloud));
      ASSERT_TRUE(first.PutLocalVersionDoc("heater", local));
      ASSERT_TRUE(first.PutCloudVersionDoc("heater", cloud));
      ASSERT_TRUE(first.GetVersionDocs("lamp"));
      first.Cleanup();
    }
    // The next start drops the row of a thing no longer listed.
    SQLiteBookKeeper second(path, Set{{"lamp", 0}});
    second.Init();
    EXPECT_EQ(Query(path, "select count(*) from sync"), "1");
    second.Cleanup();
    ran = recorder.KeyedStatements();
  }
  EXPECT_THAT(ran, ::testing::UnorderedElementsAreArray(testing::Texts(kKeyedStatements)));

  SQLiteBookKeeper store(path, Set{{"lamp", 0}});
  store.Init();
  EXPECT_EQ(testing::PlanFaults(path, "sync", kKeyedStatements), "");
  store.Cleanup();
}

TEST(BookKeeperIndex, AFileWrittenWithoutTheIndexGetsItOnOpenAndKeepsItsRows) {
  testing::TempDir dir("fg-syncmanager");
  const std::string path = dir / "shadow.db";
  {
    // The file as the store wrote it before it made the index, rows and all: a null base too.
    auto db = sqlite::Database::Open(path, {.wal = true, .synchronous = sqlite::Synchronous::Normal});
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->Exec("create table if not exists sync (zrn text not null, local text, cloud text);"));
    for (const char* name : {"lamp", "heater", "fan"}) {
      auto put = sqlite::Exec(*db, "insert into sync (local, cloud, zrn) values (?, ?, ?)", {kLocal, kCloud, name});
      ASSERT_TRUE(put) << put.error().Message();
    }
    ASSERT_TRUE(db->Exec("update sync set cloud = null where zrn = 'fan'"));
    ASSERT_THAT(testing::QueryPlan(*db, kKeyedStatements[0].sql), ::testing::HasSubstr("SCAN sync"));
  }
  const std::string before = testing::TableRows(path, "sync");
  ASSERT_THAT(before, ::testing::HasSubstr("'heater'"));

  SQLiteBookKeeper store(path, Set{{"lamp", 0}, {"heater", 0}, {"fan", 0}});
  store.Init();
  EXPECT_EQ(testing::PlanFaults(path, "sync", kKeyedStatements), "");
  EXPECT_EQ(testing::TableRows(path, "sync"), before);
  auto docs = store.GetVersionDocs("heater");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_TRUE(docs->local && docs->cloud);
  EXPECT_EQ(docs->cloud->Version(), 9u);
  store.Cleanup();
}

TEST(BookKeeperStart, AFileThatCannotBeOpenedEndsTheProcess) {
  testing::TempDir dir("fg-syncmanager");
  testing::LogCapture log(kDefaultLoggerName);
  SQLiteBookKeeper store(dir / "missing/shadow.db", Set{});
  EXPECT_THROW(store.Init(), testing::FatalCalled);
  EXPECT_TRUE(log.Contains("SQLite error: Can't start the Shadow DB store: "));
}

TEST(BookKeeperFull, AFullDatabaseGivesDiskFullAndKeepsTheOldRow) {
  testing::TempDir dir("fg-syncmanager");
  testing::LogCapture log(kDefaultLoggerName);
  const std::string path = dir / "shadow.db";
  // A new file holds the schema page and the table's root page; small bases fit in the root,
  // large ones need overflow pages that the cap refuses.
  SQLiteBookKeeper store(path, Set{{"lamp", 0}}, {.maxPageCount = 3});
  store.Init();
  ShadowJSONDoc local = Doc(kLocal), cloud = Doc(kCloud);
  ASSERT_TRUE(store.PutBaseDocs("lamp", &local, &cloud));

  ShadowJSONDoc bigLocal = local.Clone(), bigCloud = cloud.Clone();
  for (auto* d : {&bigLocal, &bigCloud})
    d->root->stateN->desiredN.node->childrenNodesMap->at("a")->value = std::string(64 * 1024, 'x');
  auto st = store.PutBaseDocs("lamp", &bigLocal, &bigCloud);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(components::shadowservice::kDiskFullError)) << st.error().Message();
  EXPECT_EQ(components::shadowservice::RejectCode(st.error()), 503);
  EXPECT_TRUE(log.Contains("SQLite error: Put local and cloud base doc error: ")) << ::testing::PrintToString(log.Messages());
  st = store.PutLocalVersionDoc("lamp", bigLocal);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(components::shadowservice::kDiskFullError));

  auto docs = store.GetVersionDocs("lamp");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_TRUE(docs->local);
  EXPECT_EQ(*docs->local->InternalMarshal(), *local.InternalMarshal());
  EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok");
  store.Cleanup();
}

TEST(BookKeeperInstance, TheFirstCallMakesTheOneStoreOfTheProcess) {
  testing::TempDir dir("fg-syncmanager");
  const std::string path = dir / "shadow.db";
  // A row of a thing that the first set does not list goes at that first start.
  {
    SQLiteBookKeeper seed(path, Set{{"B", 0}});
    seed.Init();
    ShadowJSONDoc local = Doc(kLocal), cloud = Doc(kCloud);
    ASSERT_TRUE(seed.PutBaseDocs("B", &local, &cloud));
    seed.Cleanup();
  }
  ASSERT_EQ(setenv("FGC_SQLITE_DB_PATH", path.c_str(), 1), 0);
  auto first = GetBookKeeperInstance(Set{{"A", 0}});
  ASSERT_TRUE(first);
  EXPECT_EQ(Query(path, "select count(*) from sync"), "0");
  ASSERT_EQ(setenv("FGC_SQLITE_DB_PATH", (dir / "other.db").c_str(), 1), 0);
  auto second = GetBookKeeperInstance(Set{{"B", 0}});
  EXPECT_EQ(first, second);
  unsetenv("FGC_SQLITE_DB_PATH");
  ShadowJSONDoc local = Doc(kLocal), cloud = Doc(kCloud);
  ASSERT_TRUE(second->PutBaseDocs("A", &local, &cloud));
  EXPECT_EQ(Query(path, "select count(*) from sync where zrn = 'A'"), "1");
}

}  // namespace
}  // namespace fg::components::shadowsync
