/*
 * Exercises the SQLite shadow store on real files in temporary directories, checking results
 * through the store's own calls and through separate SQL on the same path, so that a wrong row
 * cannot hide behind a wrong read. A document goes from JSON text through PutDoc, which raises its
 * version in the caller's object, into one row per name and back out through GetDoc. Init has to
 * come before the reads and writes, and Cleanup ends them. Plain cases share a fixture; a full
 * file, a foreign lock, a kill or a first use get a store, path or process of their own.
 */
#include "components/shadowservice/store.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/shadowservice/errors.h"
#include "sqlite/sqlite.h"
#include "support/child_program.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/sqlite_query.h"
#include "support/waiting.h"

namespace fg::components::shadowservice {
namespace {

using namespace std::chrono_literals;

std::string Query(const std::string& path, std::string_view sql, std::string_view arg = {}) {
  return fg::testing::FirstColumn(path, sql, arg);
}

// A parse error is recorded as a non-fatal failure and the document is returned anyway, so the
// calling test runs on. The version in the text is taken as it stands: a document given at 0 is at
// 1 after its first put.
ShadowJSONDoc Doc(std::string_view internal) {
  ShadowJSONDoc doc;
  auto st = ParseShadowJSONDoc(internal, doc);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  return doc;
}

// The members depend on each other in the order declared: the directory comes first, then the path
// inside it, then the store on that path. They are destroyed in reverse, so the store goes before
// its directory. Cleanup has to bear a second call, because one test closes the store itself and
// TearDown then closes it again.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.Init(); }
  void TearDown() override { store_.Cleanup(); }

  testing::TempDir dir_{"fg-shadow-store"};
  std::string path_ = dir_ / "shadow.db";
  SQLiteBookKeeper store_{path_};
};

TEST_F(StoreTest, PutInsertsOneRowThenUpdatesItWithTheNextVersion) {
  // Names are bound, never spliced into the SQL.
  for (std::string name : {"lamp-1", "it's'); drop table doc; --"}) {
    ShadowJSONDoc doc = Doc(R"({"state":{"desired":{"on":true}},"version":0,
                                "metadata":{"desired":{"on":{"timestamp":7}}}})");
    // PutDoc writes the new version back into doc, 0 to 1 here and 1 to 2 below, so the same
    // object can be put again without reading it first.
    ASSERT_TRUE(store_.PutDoc(name, doc));
    EXPECT_EQ(doc.Version(), 1u);
    // The one argument stands in both places, so a count of 1 shows that zrn and name hold the
    // same text.
    EXPECT_EQ(Query(path_, "select count(*) from doc where zrn = ?1 and name = ?1", name), "1");
    // The text is compared exactly: keys come sorted, the leaf gets version 1 although the input
    // gave no fgFlv, and timestamp 7 is kept.
    EXPECT_EQ(Query(path_, "select state from doc where name = ?", name),
              R"({"fgFlv":{"desired":{"on":{"version":1}}},"isDeleted":false,)"
              R"("metadata":{"desired":{"on":{"timestamp":7}}},"state":{"desired":{"on":true}},"version":1})");

    ASSERT_TRUE(store_.PutDoc(name, doc));
    EXPECT_EQ(doc.Version(), 2u);
    EXPECT_EQ(Query(path_, "select count(*) from doc where name = ?", name), "1");
    auto back = store_.GetDoc(name);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Version(), 2u);
    EXPECT_EQ(back->String(), doc.String());
  }
  // One row for each of the two names. Had the second name been run as SQL, the table would be
  // gone and this count would fail.
  EXPECT_EQ(Query(path_, "select count(*) from doc"), "2");
}

TEST_F(StoreTest, MissingRowsAndRowsWithoutZrnAreNotFound) {
  ASSERT_EQ(Query(path_, "insert into doc (zrn, state, name) values ('', '{\"version\":3}', 'blank')"), "<none>");
  // The first name has no row; the second has one with version 3 in its state. Both must end in
  // the same error, so a caller need not tell the two cases apart.
  for (std::string name : {"nothing-here", "blank"}) {
    auto doc = store_.GetDoc(name);
    ASSERT_FALSE(doc) << name;
    EXPECT_TRUE(doc.error().Is(kNotFoundError)) << doc.error().Message();
  }
}

TEST_F(StoreTest, DeleteKeepsTheRowWithoutStateAndASecondDeleteFails) {
  ShadowJSONDoc doc = Doc(R"({"state":{"reported":{"t":21}},"version":6,
                              "metadata":{"reported":{"t":{"timestamp":9}}}})");
  // This put turns version 6 into 7. The delete then overwrites the row with version 0 and empty
  // metadata and leaves out the state member, so nothing of the old count remains.
  ASSERT_TRUE(store_.PutDoc("thermo", doc));
  ASSERT_TRUE(store_.DeleteDoc("thermo"));
  EXPECT_EQ(Query(path_, "select state from doc where name = 'thermo'"),
            R"({"fgFlv":{},"isDeleted":true,"metadata":{},"version":0})");
  // A deleted document is still found. Success from GetDoc therefore does not mean a live shadow;
  // the caller has to ask IsDeleted.
  auto deleted = store_.GetDoc("thermo");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->IsDeleted());

  // The row is there but already marked deleted, which gives its own message and an error that is
  // not rejectable. A name without a row, tried below, gives kNotFoundError instead.
  auto again = store_.DeleteDoc("thermo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Delete failed. Shadow thermo doesn't exist");
  EXPECT_FALSE(IsRejectable(again.error()));

  auto missing = store_.DeleteDoc("never");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFoundError));
}

TEST_F(StoreTest, PutOfADeletedDocumentStoresVersionZero) {
  ShadowJSONDoc doc = Doc(R"({"version":41,"isDeleted":true})");
  // A live document at 41 would go to 42; isDeleted makes PutDoc set the count to 0 instead, in
  // the caller's object as well as in the row.
  ASSERT_TRUE(store_.PutDoc("gone", doc));
  EXPECT_EQ(doc.Version(), 0u);
  EXPECT_EQ(Query(path_, "select json_extract(state, '$.version') from doc where name = 'gone'"), "0");
}

TEST_F(StoreTest, PurgeRemovesTheRowAndIgnoresMissingNames) {
  ShadowJSONDoc doc;
  ASSERT_TRUE(store_.PutDoc("p", doc));
  ASSERT_TRUE(store_.PurgeDoc("p"));
  // The second purge matches no row and still succeeds, unlike a second DeleteDoc.
  ASSERT_TRUE(store_.PurgeDoc("p"));
  EXPECT_EQ(Query(path_, "select count(*) from doc"), "0");
}

TEST_F(StoreTest, AClosedStoreFailsWithAPlainError) {
  store_.Cleanup();
  ShadowJSONDoc doc;
  auto read = store_.GetDoc("x");
  ASSERT_FALSE(read);
  // The text arrives unmapped, because MapStoreError leaves an error without an SQLite code as it
  // is.
  EXPECT_EQ(read.error().Message(), "sqlite: database is closed");
  for (const Status& st : {store_.PutDoc("x", doc), store_.PurgeDoc("x")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "sqlite: database is closed");
  }
}

// An extended SQLite code keeps its primary code in the low byte: 10 | (3 << 8) is 778, and 778 &
// 255 is 10 again. Code 13 gets a message of its own, the other codes tried here share the general
// one. Wrapping an error must not hide its code.
TEST(StoreErrors, DatabaseFailuresAreMappedByTheirPrimaryCode) {
  const struct {
    Error in;
    std::string message;
  } cases[] = {
      {sqlite::MakeError(13, "step", "database or disk is full"), "Disk full"},
      {sqlite::MakeError(13 | (0 << 8), "commit", "full"), "Disk full"},
      {sqlite::MakeError(5, "begin", "database is locked"), "Internal Server Error"},
      {sqlite::MakeError(11, "step", "database disk image is malformed"), "Internal Server Error"},
      {Error::Wrap("read", sqlite::MakeError(10 | (3 << 8), "step", "disk I/O error")), "Internal Server Error"},
      {Error("sqlite: database is closed"), "sqlite: database is closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapStoreError(c.in).Message(), c.message) << c.in.Message();
  // The indexes point at the full and the locked database in the table above, so a row added
  // before them shifts both checks.
  EXPECT_EQ(RejectCode(MapStoreError(cases[0].in)), 503);
  EXPECT_EQ(RejectCode(MapStoreError(cases[2].in)), 500);
}

TEST(StoreFull, AFullDatabaseGivesDiskFullAndKeepsTheOldRow) {
  testing::TempDir dir("fg-shadow-store");
  testing::LogCapture log("");
  // A new file holds the schema page and the table's root page; a small document fits in the
  // root, a large one needs overflow pages that the cap refuses.
  SQLiteBookKeeper store(dir / "shadow.db", {.maxPageCount = 3});
  store.Init();
  ShadowJSONDoc small = Doc(R"({"state":{"reported":{"v":"old"}},"version":0,
                                "metadata":{"reported":{"v":{"timestamp":1}}}})");
  ASSERT_TRUE(store.PutDoc("t", small));

  // The clone must share no node with small, since small is the expected text at the end and the
  // next line changes the clone's tree in place.
  ShadowJSONDoc large = small.Clone();
  large.root->stateN->reportedN.node->childrenNodesMap->at("v")->value = std::string(64 * 1024, 'x');
  auto st = store.PutDoc("t", large);
  ASSERT_FALSE(st);
  // The caller gets the mapped error, while SQLite's own wording is looked for in the log.
  EXPECT_TRUE(st.error().Is(kDiskFullError)) << st.error().Message();
  EXPECT_TRUE(log.Contains("SQLite error: Put doc error: ")) << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Contains("full"));

  auto back = store.GetDoc("t");
  ASSERT_TRUE(back) << back.error().Message();
  // small took version 1 from its own put, so the texts are equal only if the refused write left
  // both the old value and the old version in the row.
  EXPECT_EQ(back->String(), small.String());
  EXPECT_EQ(Query(dir / "shadow.db", "PRAGMA integrity_check"), "ok");
  store.Cleanup();
}

TEST(StoreBusy, AWriteLockHeldElsewhereGivesInternalServerErrorAfterTheTimeOut) {
  testing::TempDir dir("fg-shadow-store");
  const std::string path = dir / "shadow.db";
  SQLiteBookKeeper store(path, {.busyTimeoutMs = 150});
  store.Init();
  ShadowJSONDoc doc;
  ASSERT_TRUE(store.PutDoc("t", doc));

  // The sqlite3 program holds the write lock until the file "release" appears.
  const std::string release = dir / "release";
  const std::string locked = dir / "locked";
  // The program takes its arguments in order, so the file "locked" appears after BEGIN IMMEDIATE.
  // The shell loop sleeps 0.01 s at most 2000 times, about 20 s, so the lock is let go even if the
  // test ends early and never creates "release".
  testing::ChildProgram holder({"sqlite3", path, "BEGIN IMMEDIATE;", ".shell touch " + locked,
                                ".shell for i in $(seq 2000); do [ -e " + release +
                                    " ] && break; sleep 0.01; done",
                                "COMMIT;"});
  ASSERT_TRUE(testing::WaitUntil([&] { return access(locked.c_str(), F_OK) == 0; }, 20s)) << holder.Output();

  const auto t0 = std::chrono::steady_clock::now();
  auto st = store.PutDoc("t", doc);
  // The store waits up to 150 ms for the lock; a bound of 140 leaves 10 ms of slack for the
  // clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kInternalServerError)) << st.error().Message();
  EXPECT_EQ(RejectCode(st.error()), 500);
  // Readers go on beside the writer.
  auto read = store.GetDoc("t");
  ASSERT_TRUE(read) << read.error().Message();
  // The row is still the one from the first put, although doc itself is already at 2.
  EXPECT_EQ(read->Version(), 1u);

  ASSERT_EQ(testing::RunProgram({"touch", release}).status, 0);
  // The holder must have committed and ended before the next put, or that put would run into the
  // lock again.
  ASSERT_EQ(holder.Wait(20s), 0) << holder.Output();
  ASSERT_TRUE(store.PutDoc("t", doc));
  EXPECT_EQ(store.GetDoc("t")->Version(), 3u);  // the failed write had raised it already
  store.Cleanup();
}

TEST(StoreCrash, AWriterKilledMidWayLeavesAnIntactFileWithItsLastAcknowledgedVersion) {
  testing::TempDir dir("fg-shadow-store");
  const std::string path = dir / "shadow.db";
  const std::string big(3000, 'v');

  testing::ChildEnd end = testing::RunInChild(
      [&](int fd) {
        SQLiteBookKeeper store(path);
        store.Init();
        ShadowJSONDoc doc;
        // Each round puts once and n starts at 1, so n and the document's version stay equal,
        // which the last check relies on. The loop ends by the kill or by exit code 4 or 5, and an
        // exit code fails the parent's check for SIGKILL.
        for (int64_t n = 1;; n++) {
          ShadowJSONDoc change = Doc(R"({"state":{"reported":{"n":)" + std::to_string(n) + R"(,"pad":")" + big +
                                     R"("}},"version":0,"metadata":{"reported":{"n":{"timestamp":1},"pad":{"timestamp":1}}}})");
          // Update merges the state and leaves the document's version alone, so the 0 in change
          // does not restart the count.
          doc.Update(change);
          if (!store.PutDoc("crash", doc)) _exit(4);
          // The line goes out after PutDoc has returned, so a number in the output stands for a
          // write the store has already reported as done.
          const std::string line = std::to_string(doc.Version()) + "\n";
          if (write(fd, line.data(), line.size()) < 0) _exit(5);
        }
      },
      [&](pid_t pid) {
        testing::WaitUntil(
            [&] {
              std::string v = Query(path, "select json_extract(state, '$.version') from doc where name = 'crash'");
              return !v.empty() && std::isdigit(static_cast<unsigned char>(v[0])) && std::stoll(v) >= 500;
            },
            10s);
        // The kill comes whether or not the wait reached 500 in its 10 s; a child that was too
        // slow is caught by the check on the acknowledged version.
        kill(pid, SIGKILL);
      });
  ASSERT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL) << end.status << end.out;
  ASSERT_FALSE(end.out.empty());
  // The kill may leave half a line, so the text is cut at the last newline: "500\n501\n50" becomes
  // "500\n501", and the number after the remaining newline is 501. With one line left rfind gives
  // npos, npos + 1 is 0, and the whole text is read.
  std::string out = end.out.substr(0, end.out.rfind('\n'));
  const int64_t acknowledged = std::stoll(out.substr(out.rfind('\n') + 1));
  ASSERT_GE(acknowledged, 500);

  EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok");
  SQLiteBookKeeper after(path);
  after.Init();
  auto doc = after.GetDoc("crash");
  ASSERT_TRUE(doc) << doc.error().Message();
  // The last acknowledged write is there, or one that committed after it before the kill.
  EXPECT_TRUE(doc->Version() == acknowledged || doc->Version() == acknowledged + 1)
      << doc->Version() << " after " << acknowledged;
  // The number n and the version were written by the same put, so they must agree whichever write
  // came last.
  EXPECT_EQ(Query(path, "select json_extract(state, '$.state.reported.n') from doc where name = 'crash'"),
            std::to_string(doc->Version()));
  after.Cleanup();
}

TEST(StoreInstance, OpensTheFileNamedAtFirstUseOnceForEveryCaller) {
  testing::TempDir dir("fg-shadow-store");
  const std::string first = dir / "first.db";
  const std::string second = dir / "second.db";
  // This runs in a child process because the instance and the environment variable last as long as
  // the process does. The child returns a text naming the first step that failed.
  EXPECT_EQ(testing::InChild([&]() -> std::string {
              setenv("FGC_SQLITE_DB_PATH", first.c_str(), 1);
              if (access(first.c_str(), F_OK) == 0) return "opened before first use";
              std::vector<std::shared_ptr<BookKeeper>> got(8);
              {
                // Leaving the block joins the threads, so all eight results are in place before
                // they are compared. Each thread writes its own element and needs no lock for it.
                std::vector<std::jthread> callers;
                for (auto& g : got) callers.emplace_back([&g] { g = GetBookKeeperInstance(); });
              }
              for (const auto& g : got) {
                if (!g || g != got[0]) return "callers got different stores";
              }
              setenv("FGC_SQLITE_DB_PATH", second.c_str(), 1);
              // The path is not read again: with the variable now naming the second file, the same
              // store comes back and that file is never created.
              if (GetBookKeeperInstance() != got[0]) return "a later call made another store";
              ShadowJSONDoc doc;
              if (!got[0]->PutDoc("t", doc)) return "put failed";
              if (access(first.c_str(), F_OK) != 0) return "first file missing";
              if (access(second.c_str(), F_OK) == 0) return "second file opened";
              return "";
            }),
            "");
}

// Every statement of the store that finds rows, and how SQLite must find them: by the name's
// index, never by reading the whole table.
constexpr std::string_view kByName = "SEARCH doc USING INDEX doc_by_name (name=?)";
// The texts have to match what the store runs to the letter, odd case and spacing included,
// because they are compared as strings with the recorded ones. The insert is not listed, as it
// looks up no row.
const std::vector<testing::KeyedStatement> kKeyedStatements = {
    {"select zrn, state from doc where name = ?", {kByName}},
    {"update OR ignore doc set zrn = ?, state=? where name =?", {kByName}},
    {"delete from doc where name = ?", {kByName}},
};

// The statements' faults on the file once a store has opened it.
std::string PlanFaultsOnceOpened(const std::string& path) {
  // Init is what brings the index into the file, so the plans are asked for after it.
  SQLiteBookKeeper store(path);
  store.Init();
  std::string faults = testing::PlanFaults(path, "doc", kKeyedStatements);
  store.Cleanup();
  return faults;
}

TEST(StoreIndex, EveryStatementThatFindsARowSearchesTheNameIndex) {
  testing::TempDir dir("fg-shadow-store");
  const std::string path = dir / "shadow.db";
  std::vector<std::string> ran;
  {
    // What the store runs, recorded as it runs it: the table above must hold every statement
    // that finds rows.
    testing::StatementRecorder recorder;
    // The recorder has to be at work before the store opens, or early statements would be missed.
    ASSERT_EQ(recorder.Failure(), "");
    SQLiteBookKeeper store(path);
    store.Init();
    ShadowJSONDoc doc = Doc(R"({"state":{"reported":{"t":1}},"version":0})");
    ASSERT_TRUE(store.PutDoc("lamp", doc));
    // The second put finds the row the first one made, so both ways through PutDoc are recorded.
    ASSERT_TRUE(store.PutDoc("lamp", doc));
    ASSERT_TRUE(store.GetDoc("lamp"));
    ASSERT_TRUE(store.DeleteDoc("lamp"));
    ASSERT_TRUE(store.PurgeDoc("lamp"));
    store.Cleanup();
    ran = recorder.KeyedStatements();
  }
  // The match is one to one, order aside: a new lookup in the store fails here until it is listed,
  // and so does a listed one that the store no longer runs.
  EXPECT_THAT(ran, ::testing::UnorderedElementsAreArray(testing::Texts(kKeyedStatements)));
  EXPECT_EQ(PlanFaultsOnceOpened(path), "");
}

TEST(StoreIndex, AFileWrittenWithoutTheIndexGetsItOnOpenAndKeepsItsRows) {
  testing::TempDir dir("fg-shadow-store");
  const std::string path = dir / "shadow.db";
  {
    // The file as the store wrote it before it made the index, rows and all.
    auto db = sqlite::Database::Open(path, {.wal = true, .synchronous = sqlite::Synchronous::Normal});
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->Exec("\n\tcreate table if not exists doc\n\t(zrn text not null, name text, state text);"));
    for (const char* name : {"lamp", "thermo", "gone", "lamp-2"}) {
      auto put = sqlite::Exec(*db, "insert into doc (zrn, state, name) values (?, ?, ?)",
                              {name, R"({"state":{"reported":{"t":21}},"version":4,"isDeleted":false})", name});
      ASSERT_TRUE(put) << put.error().Message();
    }
    // Removing the third of four rows leaves rowids 1, 2 and 4, so the file has a gap as one in
    // real use would.
    ASSERT_TRUE(sqlite::Exec(*db, "delete from doc where name = 'gone'"));
    // The lookup must start out as a full scan, or the plan check after Init would prove nothing
    // about the index being added.
    ASSERT_THAT(testing::QueryPlan(*db, kKeyedStatements[0].sql), ::testing::HasSubstr("SCAN doc"));
  }
  const std::string before = testing::TableRows(path, "doc");
  ASSERT_THAT(before, ::testing::HasSubstr("'thermo'"));

  SQLiteBookKeeper store(path);
  store.Init();
  EXPECT_EQ(testing::PlanFaults(path, "doc", kKeyedStatements), "");
  EXPECT_EQ(testing::TableRows(path, "doc"), before);
  auto doc = store.GetDoc("thermo");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Version(), 4u);
  store.Cleanup();
}

TEST(StoreIndex, AnIndexThatCannotBeMadeIsLoggedAndTheStoreGoesOnWithoutIt) {
  testing::TempDir dir("fg-shadow-store");
  const std::string path = dir / "shadow.db";
  auto holder = sqlite::Database::Open(path, {.wal = true});
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(holder->Exec("\n\tcreate table if not exists doc\n\t(zrn text not null, name text, state text);"));
  // Table and row are written before the lock is taken; Init then finds the table in place and the
  // index is what it has left to make.
  ASSERT_TRUE(sqlite::Exec(*holder, "insert into doc (zrn, state, name) values ('thermo', ?, 'thermo')",
                           {R"({"state":{"reported":{"t":21}},"version":4,"isDeleted":false})"}));
  {
    // Another connection holds the write lock the index needs, longer than the store waits.
    auto lock = sqlite::Transaction::Begin(*holder, sqlite::Transaction::Mode::Immediate);
    ASSERT_TRUE(lock) << lock.error().Message();
    testing::LogCapture log("");
    SQLiteBookKeeper store(path, {.busyTimeoutMs = 100});
    // Init gives up on the index after about 100 ms and returns normally, leaving a store that
    // works by scanning.
    store.Init();
    EXPECT_TRUE(log.Contains("SQLite error: unable to index the shadow table. ")) << ::testing::PrintToString(log.Messages());
    // The lock is still held here; in WAL mode a reader does not wait for the writer.
    auto read = store.GetDoc("thermo");
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Version(), 4u);
    // A put needs the write lock too, so the other connection has to let go first. The put then
    // raises version 4 to 5.
    ASSERT_TRUE(lock->Rollback());
    ASSERT_TRUE(store.PutDoc("thermo", *read));
    EXPECT_EQ(store.GetDoc("thermo")->Version(), 5u);
    store.Cleanup();
  }
  // The next open makes it.
  EXPECT_EQ(PlanFaultsOnceOpened(path), "");
}

TEST(StoreInstance, AFileThatCannotBeOpenedEndsTheProcess) {
  testing::LogCapture log("");
  SQLiteBookKeeper store("/nonexistent-dir/shadow.db");
  // The constructor stands outside this check, so a bad path must do no harm until Init opens it.
  // The fatal end arrives here as an exception, which lets the log be examined afterwards.
  EXPECT_THROW(store.Init(), testing::FatalCalled);
  EXPECT_TRUE(log.Contains("SQLite error: Can't start the Shadow DB store: ")) << ::testing::PrintToString(log.Messages());
}

}  // namespace
}  // namespace fg::components::shadowservice
