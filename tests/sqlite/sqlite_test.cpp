/*
 * Tests the SQLite wrapper on real files: open options, transactions, bound values, error codes
 * and texts, and the connection pool. The fixture gives each test an open connection in WAL mode
 * and a table kv with one row, a = 'old', and tests of refused or abandoned writes check that this
 * row is unchanged. What would disturb the test process, such as a change of user or directory, a
 * full disk or a kill, happens in a child process. Those children report by text or by exit
 * status, as the assertions of a child would not reach the parent's test run.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>


#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/pool.h"
#include "sqlite/sqlite.h"
#include "support/child_program.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/sqlite_query.h"
#include "support/waiting.h"

namespace fg::sqlite {
namespace {

using namespace std::chrono_literals;

// The fixture's connection and many others use this. The time-out of five seconds lets writers
// that meet wait for each other; a test that wants to see the lock refused sets a short one of its
// own.
const OpenOptions kWalNormal{.wal = true, .synchronous = Synchronous::Normal, .busyTimeoutMs = 5000};

// Records a failure but lets the test go on with a closed Database, because gtest's ASSERT macros
// cannot be used in a function that returns a value. The caller's next query then fails as well.
Database MustOpen(const std::string& path, const OpenOptions& options = kWalNormal) {
  auto db = Database::Open(path, options);
  if (!db) ADD_FAILURE() << db.error().Message();
  return db ? std::move(*db) : Database();
}

std::string QueryText(Database& db, std::string_view sql) { return fg::testing::FirstColumn(db, sql); }

// Update-or-insert of the row of key, each statement prepared in the caller's transaction.
Status Upsert(Database& db, std::string_view key, std::string_view value) {
  // Both statements name the value first and the key second, so a single parameter list serves
  // either of them.
  return UpdateOrInsert(db, "update kv set v = ? where k = ?", "insert into kv (v, k) values (?, ?)", {value, key});
}

// Members are destroyed in reverse order, so the connection closes before its directory is
// removed.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(path_);
    // k has no unique constraint, so the table itself would accept two rows of one key. The tests
    // that count rows therefore really check that Upsert updates an existing row.
    ASSERT_TRUE(db_.Exec("create table if not exists kv (k text not null, v text);").has_value());
    auto tx = Transaction::Begin(db_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(Upsert(db_, "a", "old").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }

  testing::TempDir dir_{"fg-sqlite"};
  std::string path_ = dir_ / "store.db";
  Database db_;
};

TEST_F(SqliteTest, WalAndSynchronousNormalAreInForce) {
  EXPECT_EQ(QueryText(db_, "PRAGMA journal_mode"), "wal");
  // SQLite answers with the number of the level: 1 is NORMAL and 2, seen below, is FULL. Unlike
  // the journal mode, the level belongs to the connection, so the plain one has the default again.
  EXPECT_EQ(QueryText(db_, "PRAGMA synchronous"), "1");
  // The journal mode stays with the file: a connection that asks for nothing finds it.
  Database plain = MustOpen(path_, OpenOptions{});
  EXPECT_EQ(QueryText(plain, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(plain, "PRAGMA synchronous"), "2");
}

TEST_F(SqliteTest, OpenFailuresNameThePathAndKeepSQLitesCode) {
  // Without create, a missing file has to be an error; otherwise a mistyped path would yield a
  // new, empty database.
  auto missing = Database::Open(dir_ / "missing.db", OpenOptions{.create = false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(PrimaryCode(missing.error()), kCantOpen);
  EXPECT_EQ(missing.error().Message(), "open " + (dir_ / "missing.db") + ": unable to open database file");

  // A path is a path: a name that reads as a URI does not set options.
  EXPECT_EQ(testing::InChild([&]() -> std::string {
              if (chdir(dir_.path().c_str()) != 0) return "chdir failed";
              auto uri = Database::Open("file:u.db?mode=ro", OpenOptions{});
              if (!uri) return uri.error().Message();
              if (auto st = uri->Exec("create table t (x)"); !st) return st.error().Message();
              return access("file:u.db?mode=ro", F_OK) == 0 ? "" : "not made under its own name";
            }),
            "");
}

// A process that runs as another user reaches its working directory through /proc/self/cwd even
// where it may not search the directories above it; its database opens the same way, in WAL.
TEST_F(SqliteTest, APathThroughProcSelfCwdOpensWhereTheParentsCannotBeSearched) {
  const std::string locked = dir_ / "locked", work = dir_ / "locked/work";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  // Only a privileged process may give a directory to another user, so this test has to run as
  // root.
  ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
  EXPECT_EQ(testing::InChild([&]() -> std::string {
              // The order matters: the directory is entered while the parents can still be
              // searched, and the group is changed before the user, since after setuid the right
              // to change the group is gone.
              if (chdir(work.c_str()) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return "no user switch";
              // The link leads straight to the working directory, so the kernel never has to
              // search "locked", which this user may not enter.
              auto db = Database::Open("/proc/self/cwd/kv.db", kWalNormal);
              if (!db) return db.error().Message();
              if (auto st = db->Exec("create table t (x); insert into t values (1);"); !st) return st.error().Message();
              return QueryText(*db, "PRAGMA journal_mode");
            }),
            "wal");
  // The parent kept its rights and can check by the full path that the file landed in the intended
  // directory.
  EXPECT_TRUE(std::filesystem::exists(work + "/kv.db"));
}

TEST_F(SqliteTest, TransactionEndedWithoutCommitLeavesTheOldRow) {
  {
    // The block ends without a commit, so the destructor of tx has to roll back both the changed
    // row and the added one.
    auto tx = Transaction::Begin(db_, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(Upsert(db_, "a", "new").has_value());
    ASSERT_TRUE(Upsert(db_, "b", "new").has_value());
    EXPECT_EQ(QueryText(db_, "select v from kv where k = 'a'"), "new");
  }
  EXPECT_FALSE(db_.InTransaction());
  EXPECT_EQ(QueryText(db_, "select v from kv where k = 'a'"), "old");
  // One row means that "b" went too, not only the change to "a".
  EXPECT_EQ(QueryText(db_, "select count(*) from kv"), "1");

  // A rollback after SQLite has nothing open has nothing to end; the connection goes on.
  auto tx = Transaction::Begin(db_);
  ASSERT_TRUE(tx.has_value());
  // Ends the transaction behind the back of tx, which still believes it is active. Its Rollback
  // must notice that nothing is open and count this as success.
  ASSERT_TRUE(db_.Exec("ROLLBACK").has_value());
  auto rb = tx->Rollback();
  EXPECT_TRUE(rb.has_value()) << rb.error().Message();
  EXPECT_FALSE(tx->Active());
  EXPECT_FALSE(tx->Rollback().has_value());  // ended once: a second end is the caller's mistake
  // A new transaction can begin only if the connection was really left outside the old one.
  auto next = Transaction::Begin(db_);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  ASSERT_TRUE(next->Commit().has_value());
}

TEST_F(SqliteTest, FullDatabaseGivesCode13AndLeavesTheOldRow) {
  const std::string pages = QueryText(db_, "PRAGMA page_count");
  // The limit equals the present size, so the file cannot grow by a single page. This gives the
  // error of a full disk without needing one.
  ASSERT_TRUE(db_.Exec("PRAGMA max_page_count = " + pages).has_value());
  // The value is far larger than any space left in the existing pages. It starts with a word that
  // the error text is searched for below.
  const std::string big = "secret-value-" + std::string(256 * 1024, 'x');

  auto tx = Transaction::Begin(db_);
  ASSERT_TRUE(tx.has_value());
  auto st = Upsert(db_, "a", big);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsSqliteError(st.error()));
  EXPECT_EQ(PrimaryCode(st.error()), kFull);
  // SQLITE_FULL comes here without a finer code, so the extended code equals the primary one.
  EXPECT_EQ(ExtendedCode(st.error()), kFull);
  EXPECT_EQ(st.error().Message(), "step update kv set v = ? where k = ?: database or disk is full");
  // The message quotes the statement with its question marks, never the bound value.
  EXPECT_EQ(st.error().Message().find("secret"), std::string::npos);
  auto rb = tx->Rollback();  // whether SQLite had ended it or not
  EXPECT_TRUE(rb.has_value()) << rb.error().Message();
  EXPECT_EQ(QueryText(db_, "select v from kv where k = 'a'"), "old");
  EXPECT_EQ(QueryText(db_, "PRAGMA integrity_check"), "ok");
}

// A write refused on a real full disk: SQLite rolls the whole transaction back itself, whether
// the refusal came at a statement (the cache spilled into the journal) or at the commit. Ending
// the transaction then succeeds, by Rollback or by abandoning it, without a second rollback or a
// logged failure; the old row stays, and once there is room the same connection writes again.
TEST(SqliteFullDisk, ATransactionSQLiteRolledBackEndsWithoutASecondRollback) {
  // Runs four cases in turn on one connection, refused at the statement or at the commit and ended
  // by Rollback or by the destructor. Each leaves the connection usable for the next, and the
  // child gathers complaints in a string that must end up empty.
  testing::TempDir dir("fg-sqlite");
  const std::string disk = dir / "disk";
  std::filesystem::create_directories(disk);
  EXPECT_EQ(testing::InChildWithSmallDisk(disk, 512, [&]() -> std::string {
              // Listens to the logger so that a failed rollback in the destructor, which has no
              // way to return an error, still shows up in the result.
              testing::LogCapture log("runtime");
              auto db = Database::Open(disk + "/store.db", kWalNormal);
              if (!db) return db.error().Message();
              if (auto st = db->Exec("create table kv (k text not null, v text); insert into kv values ('a', 'old')");
                  !st)
                return st.error().Message();
              // The cache size decides where the write is refused. At SQLite's default page of
              // 4096 bytes the value of 256 KiB needs 64 pages: 2000 cached pages hold them all
              // until the commit, while 10 overflow during the statement and force pages out to
              // the journal.
              const struct {
                std::string name;
                std::string pragma;  // how many pages the connection caches while writing
                bool byRollback;     // ended by Rollback, else by abandoning it
              } cases[] = {
                  {"a refused commit, rolled back", "PRAGMA cache_size=2000", true},
                  {"a refused commit, abandoned", "PRAGMA cache_size=2000", false},
                  {"a refused statement, rolled back", "PRAGMA cache_size=10", true},
                  {"a refused statement, abandoned", "PRAGMA cache_size=10", false},
              };
              const std::string big(256 * 1024, 'x');
              std::string out;
              for (const auto& c : cases) {
                auto failed = [&](std::string_view what) { out += c.name + ": " + std::string(what) + "; "; };
                if (auto st = db->Exec(c.pragma); !st) return st.error().Message();
                // The disk is filled again for each case, after the table and its first row exist,
                // so that only the large write lacks room.
                const std::string filler = testing::FillDisk(disk);
                if (filler.empty()) return "no filler";
                {
                  auto tx = Transaction::Begin(*db, Transaction::Mode::Immediate);
                  if (!tx) return tx.error().Message();
                  Status st = Upsert(*db, "a", big);
                  // Noted before st takes the result of the commit, because afterwards the two
                  // places of refusal could no longer be told apart.
                  const bool atStatement = !st;
                  if (st) st = tx->Commit();
                  if (st || PrimaryCode(st.error()) != kFull)
                    failed("not refused for want of room: " + (st ? std::string("ok") : st.error().Message()));
                  // Makes sure that the case met the refusal it is named for; otherwise two cases
                  // could test the same path unnoticed.
                  if (atStatement != (c.pragma == "PRAGMA cache_size=10")) failed("refused at the other step");
                  if (db->InTransaction()) failed("SQLite kept the transaction open");
                  // In the other cases nothing is called, and the end of the block leaves the
                  // transaction to its destructor.
                  if (c.byRollback) {
                    if (auto rb = tx->Rollback(); !rb) failed("rollback: " + rb.error().Message());
                  }
                }
                if (db->InTransaction()) failed("still in a transaction");
                if (QueryText(*db, "select v from kv where k = 'a'") != "old") failed("the old row is gone");
                // The room must be back before the next write. It also clears the way for the
                // filler of the next case.
                std::filesystem::remove(filler);
                auto tx = Transaction::Begin(*db, Transaction::Mode::Immediate);
                // Each case writes a key of its own, so the row "a" still reads 'old' when the
                // next case looks at it.
                Status after = tx ? Upsert(*db, c.name, "after") : Status(Fail(tx.error()));
                if (after) after = tx->Commit();
                if (!after) failed("no write once there is room: " + after.error().Message());
              }
              if (QueryText(*db, "PRAGMA integrity_check") != "ok") out += "the file is damaged; ";
              // Any captured line counts as a failure, since ending a transaction that is already
              // over must be silent.
              for (const auto& line : log.Messages()) out += "logged: " + line + "; ";
              return out;
            }),
            "");
}

TEST_F(SqliteTest, LockHeldByAnotherProcessGivesBusyAfterTheTimeOut) {
  // The sqlite3 program holds the write lock until the file "release" appears.
  const std::string release = dir_ / "release";
  const std::string locked = dir_ / "locked";
  // The shell runs these arguments in order, so "locked" appears only once the write lock is held.
  // The loop gives up after 2000 steps of 0.01 s, about 20 seconds, so the program ends even if
  // the test stops early.
  testing::ChildProgram holder({"sqlite3", path_, "BEGIN IMMEDIATE;", ".shell touch " + locked,
                                ".shell for i in $(seq 2000); do [ -e " + release +
                                    " ] && break; sleep 0.01; done",
                                "COMMIT;"});
  // Waits for the sign of the lock rather than for a fixed time; without it the test could begin
  // its own transaction first.
  ASSERT_TRUE(testing::WaitUntil([&] { return access(locked.c_str(), F_OK) == 0; }, 20s)) << holder.Output();

  Database other = MustOpen(path_, OpenOptions{.busyTimeoutMs = 100});
  const auto t0 = std::chrono::steady_clock::now();
  auto tx = Transaction::Begin(other, Transaction::Mode::Immediate);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(PrimaryCode(tx.error()), kBusy) << tx.error().Message();
  // Shows that the connection waited before giving up. The bound is 10 ms under the time-out, so
  // small differences in timing do not fail the test.
  EXPECT_GE(waited, 90ms);

  // Readers are not held up by the writer in WAL mode.
  EXPECT_EQ(QueryText(other, "select v from kv where k = 'a'"), "old");

  ASSERT_TRUE(testing::RunProgram({"touch", release}).status == 0);
  // Waits until the holder has committed and exited; only then must the same connection get the
  // lock.
  ASSERT_EQ(holder.Wait(20s), 0) << holder.Output();
  auto again = Transaction::Begin(other, Transaction::Mode::Immediate);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
}

TEST_F(SqliteTest, BoundValuesAreStoredVerbatim) {
  // Each value would break if it were pasted into the statement or cut at a NUL. The third has 3 +
  // 1 + 6 + 1 = 11 bytes and also ends in a NUL, and the empty one has to stay different from
  // NULL.
  const std::string values[] = {
      "it's",
      "'); drop table kv; --",
      std::string("nul\0inside\0", 11),
      "\"double\" and `back` quotes",
      "",
      "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93",
  };
  ASSERT_TRUE(db_.Exec("create table raw (i integer, t text, b blob)").has_value());
  for (size_t i = 0; i < std::size(values); i++) {
    auto ins = Statement::Prepare(db_, "insert into raw (i, t, b) values (?, ?, ?)");
    ASSERT_TRUE(ins.has_value());
    ASSERT_TRUE(ins->BindInt64(1, static_cast<int64_t>(i)).has_value());
    ASSERT_TRUE(ins->BindText(2, values[i]).has_value());
    ASSERT_TRUE(ins->BindBlob(3, values[i]).has_value());
    ASSERT_TRUE(ins->Run().has_value());
  }
  // SQLite's length() of a text stops at the first NUL, so the cast to blob is needed to count all
  // the stored bytes.
  auto sel = Statement::Prepare(db_, "select t, b, length(cast(t as blob)) from raw where i = ?");
  ASSERT_TRUE(sel.has_value());
  for (size_t i = 0; i < std::size(values); i++) {
    // A statement that has been stepped takes no new values until it is reset. On the first round
    // this has no effect.
    sel->Reset();
    ASSERT_TRUE(sel->BindInt64(1, static_cast<int64_t>(i)).has_value());
    ASSERT_EQ(sel->Step(), StepResult::Row);
    EXPECT_EQ(sel->ColumnText(0), values[i]) << i;
    EXPECT_EQ(sel->ColumnBlob(1), values[i]) << i;
    EXPECT_EQ(sel->ColumnInt64(2), static_cast<int64_t>(values[i].size())) << i;
  }
  // All the rows are there and kv still answers, so the text that tries to drop it was stored as
  // data and not run.
  EXPECT_EQ(QueryText(db_, "select count(*) from raw"), std::to_string(std::size(values)));
  EXPECT_EQ(QueryText(db_, "select v from kv where k = 'a'"), "old");

  // Numbers and NULL come back as they went in; a parameter out of range names its place only.
  auto ins = Statement::Prepare(db_, "insert into raw (i, t, b) values (?, ?, ?)");
  ASSERT_TRUE(ins.has_value());
  ASSERT_TRUE(ins->BindInt64(1, INT64_MIN).has_value());
  // Column t has text affinity, so SQLite stores the number as text and converts it back on
  // reading. 0.25 has an exact binary form, which allows the plain comparison below.
  ASSERT_TRUE(ins->BindDouble(2, 0.25).has_value());
  ASSERT_TRUE(ins->BindNull(3).has_value());
  ASSERT_TRUE(ins->Run().has_value());
  ins->Reset();
  // The statement has three parameters, so place 4 does not exist.
  auto range = ins->BindText(4, "secret");
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(PrimaryCode(range.error()), kRange);
  EXPECT_EQ(range.error().Message().find("secret"), std::string::npos);
  auto back = Statement::Prepare(db_, "select i, t, b from raw where b is null");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Step(), StepResult::Row);
  EXPECT_EQ(back->ColumnInt64(0), INT64_MIN);
  EXPECT_EQ(back->ColumnDouble(1), 0.25);
  EXPECT_TRUE(back->ColumnIsNull(2));
  // No second row may match: the empty string bound as a blob earlier must have been stored as an
  // empty blob, not as NULL.
  EXPECT_EQ(back->Step(), StepResult::Done);
}

// The one-row query and the exec with parameters: every kind of value goes in as bound, a query
// without a row says so, and failures keep the texts of the steps they came from.
TEST_F(SqliteTest, QueryRowAndExecBindEveryKindOfValue) {
  ASSERT_TRUE(db_.Exec("create table vals (t text, b blob, i integer, d real, n text)").has_value());
  // The length is 3 + 1 + 20 = 24 bytes, so the part after the NUL is bound as well.
  const std::string text("nul\0'; drop table kv; --", 24);
  const std::string bytes("\0\xff\x01", 3);
  auto added = Exec(db_, "insert into vals values (?, ?, ?, ?, ?)",
                    {text, Param::Blob(bytes), INT64_MIN, 0.25, Param::Null()});
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(*added, 1);
  EXPECT_EQ(Exec(db_, "insert into vals (t, i) values (?, ?)", {"second", 7}).value(), 1);
  // Only the second row has a positive i, as the first holds INT64_MIN, so exactly one row
  // changes. Its new d is read back further down.
  EXPECT_EQ(Exec(db_, "update vals set d = ? where i > ?", {1.5, int64_t{0}}).value(), 1);

  auto row = QueryRow(db_, "select t, b, i, d, n, typeof(b) from vals where t = ?", {std::string_view(text)});
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  ASSERT_TRUE(row->has_value());
  // Two layers are unwrapped: the outer one says whether the query worked, the inner one whether
  // there was a row. What remains is the statement standing on that row, and its columns are read
  // from there.
  Statement& r = **row;
  EXPECT_EQ(r.ColumnText(0), text);
  EXPECT_EQ(r.ColumnBlob(1), bytes);
  EXPECT_EQ(r.ColumnInt64(2), INT64_MIN);
  EXPECT_EQ(r.ColumnDouble(3), 0.25);
  EXPECT_TRUE(r.ColumnIsNull(4));
  // Comparing the bytes alone would not tell a blob from a text, so SQLite is asked for the type
  // it stored.
  EXPECT_EQ(r.ColumnText(5), "blob");
  EXPECT_EQ(QueryRow(db_, "select d from vals where i = ?", {7}).value().value().ColumnDouble(0), 1.5);

  // No row is nothing, not an error; nor is a statement that changes nothing.
  auto none = QueryRow(db_, "select t from vals where t = ?", {"absent"});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Exec(db_, "delete from vals where t = ?", {"absent"}).value(), 0);

  // Failures read as those of the statement's own steps; a bound value never shows.
  auto unknown = QueryRow(db_, "select x from nowhere where y = ?", {"secret"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "prepare select x from nowhere where y = ?: no such table: nowhere");
  // Two values for one question mark: the second has no place to go, and the call fails instead of
  // dropping it.
  auto extra = Exec(db_, "delete from vals where t = ?", {"a", "secret"});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(PrimaryCode(extra.error()), kRange);
  EXPECT_EQ(extra.error().Message().find("secret"), std::string::npos);
  ASSERT_TRUE(db_.Exec("create table one (k text primary key)").has_value());
  ASSERT_TRUE(Exec(db_, "insert into one values (?)", {"k"}).has_value());
  auto twice = Exec(db_, "insert into one values (?)", {"k"});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(PrimaryCode(twice.error()), kConstraint);
  // A result of 0 from rfind with start position 0 means that the text begins with these words.
  // The rest is SQLite's own wording and is left open.
  EXPECT_EQ(twice.error().Message().rfind("step insert into one values (?): ", 0), 0u) << twice.error().Message();
}

TEST_F(SqliteTest, KilledWriterLeavesAnIntactFileWithItsLastCommittedRow) {
  ASSERT_TRUE(db_.Close().has_value());  // nothing of this process's SQLite state crosses the fork
  // The value can be rebuilt from its number, so a row that was only partly written would differ
  // from valueOf of the number it starts with.
  const auto valueOf = [](int64_t n) { return "row-" + std::to_string(n) + std::string(1000, 'v'); };

  testing::ChildEnd end = testing::RunInChild(
      [&](int fd) {
        auto db = Database::Open(path_, kWalNormal);
        // Each step that can fail has its own exit code, which the assertion on the status prints.
        // _exit is used so that the forked child skips the parent's exit handlers and buffered
        // output.
        if (!db) _exit(3);
        for (int64_t n = 1;; n++) {
          auto tx = Transaction::Begin(*db, Transaction::Mode::Immediate);
          if (!tx || !Upsert(*db, "last", valueOf(n)) || !tx->Commit()) _exit(4);
          // The number is reported only after the commit has returned, so every number in the
          // output stands for a committed row. A kill between the two steps leaves one commit
          // unreported.
          const std::string line = std::to_string(n) + "\n";
          if (write(fd, line.data(), line.size()) < 0) _exit(5);
        }
      },
      [&](pid_t pid) {
        // Opened after the fork, in the parent, so that the two processes share no connection.
        Database watcher = MustOpen(path_);
        testing::WaitUntil(
            [&] {
              std::string v = QueryText(watcher, "select v from kv where k = 'last'");
              // stoll stops at the first character that is not a digit, so "row-300vvv" gives 300
              // despite the filler.
              return v.starts_with("row-") && std::stoll(v.substr(4)) >= 300;
            },
            10s);
        kill(pid, SIGKILL);
      });
  ASSERT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL) << end.status << end.out;
  ASSERT_FALSE(end.out.empty());
  // Drops whatever follows the last newline, as the kill may have cut a line short. From
  // "299\n300\n30" this leaves "299\n300", and the next line takes 300 from it.
  std::string out = end.out.substr(0, end.out.rfind('\n'));
  const int64_t reported = std::stoll(out.substr(out.rfind('\n') + 1));
  ASSERT_GE(reported, 300);

  Database after = MustOpen(path_);
  EXPECT_EQ(QueryText(after, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(after, "select count(*) from kv where k = 'last'"), "1");
  // The last reported commit is there, or one that committed after it before the kill.
  const std::string last = QueryText(after, "select v from kv where k = 'last'");
  ASSERT_TRUE(last.starts_with("row-")) << last.substr(0, 40);
  const int64_t stored = std::stoll(last.substr(4));
  EXPECT_TRUE(stored == reported || stored == reported + 1) << stored << " after " << reported;
  // Compares the whole value, filler included, and not just its number.
  EXPECT_EQ(last, valueOf(stored));
}

// Four threads compete for a pool opened with 2, each writing its own key in 50 transactions. A
// connection shared by two threads at once would show up as a nested transaction or a lost write.
TEST_F(SqliteTest, PoolLendsEachThreadAConnectionOfItsOwn) {
  auto pool = Pool::Open(path_, kWalNormal, 2);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  std::vector<std::thread> threads;
  // Each thread writes only to its own element, and the vector is not resized meanwhile, so no
  // lock is needed. The main thread reads them after the joins.
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        auto lease = pool->Acquire();
        if (!lease) {
          failures[t] = lease.error().Message();
          return;
        }
        // Takes the write lock at the start, where the busy time-out applies. A transaction that
        // first reads and then wants to write can be refused at once in WAL mode. tx is declared
        // after the lease and so ends before the connection goes back.
        auto tx = Transaction::Begin(**lease, Transaction::Mode::Immediate);
        Status st = tx ? Upsert(**lease, "t" + std::to_string(t), std::to_string(i)) : Status(Fail(tx.error()));
        if (st) st = tx->Commit();
        if (!st) {
          failures[t] = st.error().Message();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  for (int t = 0; t < 4; t++) {
    // The loop counts from 0 to 49, so 49 is the value of the last commit of each thread.
    EXPECT_EQ(QueryText(db_, "select v from kv where k = 't" + std::to_string(t) + "'"), "49");
  }

  // A lease given back inside a transaction comes back without it.
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value());
    // Opens a transaction by plain SQL, so no Transaction object is there to end it; giving the
    // lease back has to do that.
    ASSERT_TRUE((*lease)->Exec("BEGIN; update kv set v = 'lost' where k = 'a'").has_value());
  }
  EXPECT_EQ(QueryText(db_, "select v from kv where k = 'a'"), "old");

  pool->Close();
  auto closed = pool->Acquire();
  ASSERT_FALSE(closed.has_value());
  // The refusal comes from the pool and not from SQLite, so it must not carry one of SQLite's
  // codes.
  EXPECT_FALSE(IsSqliteError(closed.error()));
  EXPECT_EQ(closed.error().Message(), "sqlite: database is closed");
}

// Two components that open one new file at once both switch it to the write-ahead journal; SQLite
// answers one of two such switches "database is locked" at once, whatever the busy time-out.
TEST(SqliteWalOpen, ConnectionsOpeningOneNewFileAtOnceAllGetTheWriteAheadJournal) {
  testing::TempDir dir{"fg-sqlite-wal"};
  constexpr int kRounds = 150;
  constexpr int kConnections = 8;
  std::vector<std::string> failures;
  // The collision depends on timing, so many rounds are run, each on a new file, since only the
  // first switch of a file can collide. The loop stops at the first round with a failure.
  for (int round = 0; round < kRounds && failures.empty(); round++) {
    const std::string path = dir / ("new-" + std::to_string(round) + ".db");
    std::latch start(kConnections);
    std::vector<std::string> results(kConnections);
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; t++) {
      threads.emplace_back([&, t] {
        // Holds every thread until all eight have arrived, so that the opens fall as close
        // together as possible.
        start.arrive_and_wait();
        auto db = Database::Open(path, {.wal = true, .synchronous = Synchronous::Normal, .busyTimeoutMs = 2000});
        Status st = db ? db->Exec("create table if not exists kv (k text not null, v text)") : Status(Fail(db.error()));
        // No transaction is open here, but each thread uses its own key, so no two of them can
        // insert the same row.
        if (st) st = Upsert(*db, "t" + std::to_string(t), "opened");
        if (!st) results[t] = st.error().Message();
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& r : results) {
      if (!r.empty()) failures.push_back("round " + std::to_string(round) + ": " + r);
    }
    if (failures.empty()) {
      // Opened without asking for WAL, so the mode reported is the one kept in the file.
      Database check = MustOpen(path, OpenOptions{});
      EXPECT_EQ(QueryText(check, "PRAGMA journal_mode"), "wal");
      // One row for each connection: all eight writes arrived, none of them in a file that was
      // lost or replaced.
      EXPECT_EQ(QueryText(check, "select count(*) from kv"), std::to_string(kConnections));
    }
  }
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace fg::sqlite
