/*
 * Stores and reads the pair of base documents of a thing as text in one SQLite row. Init has to
 * run first: it opens the pool, prepares the table and drops rows of unlisted things; before it,
 * database calls fail because db is empty. The Put methods turn documents into text and hand it to
 * one shared update-or-insert transaction, while reading parses the two columns back. SQLite
 * failures are logged and tagged with a shadow error kind on the way out.
 */
#include "components/shadowsync/book_keeper.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "logging/logging.h"
#include "components/shadowservice/errors.h"
#include "components/shadowsync/logger.h"
#include "sqlite/pool.h"
#include "sqlite/sqlite.h"

namespace fg::components::shadowsync {

namespace {

constexpr std::string_view kCreateTable = "create table if not exists sync (zrn text not null, local text, cloud text);";
constexpr std::string_view kSelectNames = "\n\tselect zrn from sync;";
// The star yields the columns in table order, zrn, local, cloud, and GetVersionDocs reads them by
// position as 1 and 2; a changed column order would break it.
constexpr std::string_view kSelect = "select * from sync where zrn=?";
constexpr std::string_view kDelete = "delete from sync where zrn = ?";
// Every statement that finds a row finds it by zrn: without this index each one reads the whole
// table. Not unique, as the table never said so; made on every open, so a file written before it
// gets it too, and making it changes no row.
constexpr std::string_view kCreateIndex = "create index if not exists sync_by_zrn on sync (zrn);";

// One "update, else insert" write: both statements take the same values in the same order.
struct WriteOp {
  // Both statements name zrn last, because the update needs it in its where clause and the insert
  // is bound from the same list.
  std::string_view update;
  std::string_view insert;
  std::string_view message;
};
constexpr WriteOp kPutBases{"update OR ignore sync set local=?, cloud=? where zrn=? ",
                            "insert into sync (local, cloud, zrn) values (?, ?, ?)",
                            "SQLite error: Put local and cloud base doc error: {}"};
constexpr WriteOp kPutLocal{"update OR ignore sync set local=? where zrn=? ", "insert into sync (local, zrn) values (?, ?)",
                            "SQLite error: Put local version doc error: {}"};
constexpr WriteOp kPutCloud{"update OR ignore sync set cloud=? where zrn=? ", "insert into sync (cloud, zrn) values (?, ?)",
                            "SQLite error: Put cloud version doc error: {}"};

// SQLite's failures keep their text and gain the kind the shadow errors give them.
Error mapped(const Error& e) {
  if (!sqlite::IsSqliteError(e)) return e;
  return e.Tagged(sqlite::PrimaryCode(e) == sqlite::kFull ? components::shadowservice::kDiskFullError : components::shadowservice::kInternalServerError);
}

// The format string is only known at run time, so the compiler can't check it: a message needs
// exactly one {} for the error text.
void logFailure(std::string_view message, const Error& e) {
  Logger().Error(fmt::runtime(message), e.Message());
}

// Ends a failed operation's transaction; a rollback that fails is logged beside the cause.
void rollBack(sqlite::Transaction& tx, const Error& cause) {
  // The failure may already have ended the transaction, as SQLite rolls back by itself on some
  // errors, such as a full disk.
  if (!tx.Active()) return;
  if (auto rb = tx.Rollback(); !rb) Logger().Error("Rollback for {} failed. {}", cause.Message(), rb.error().Message());
}

// Runs op as one transaction. With kPutLocal and {text, thing}, the update sets local on the
// thing's row; if there is none, the insert binds the same two values and cloud stays null. A
// failed commit is handled like a failed statement. conn is declared before tx so that tx is
// destroyed first, while its connection is still held.
Status write(sqlite::Pool* db, const WriteOp& op, std::initializer_list<sqlite::Param> values) {
  if (!db) return Fail("sqlite: database is closed");
  auto conn = db->Acquire();
  if (!conn) {
    logFailure(op.message, conn.error());
    return Fail(mapped(conn.error()));
  }
  // Taken after Acquire, so the logged duration includes waiting for the write lock but not for a
  // connection.
  const auto start = std::chrono::steady_clock::now();
  // Immediate: a lock the shadow service holds is waited for here, before anything is written.
  auto tx = sqlite::Transaction::Begin(**conn, sqlite::Transaction::Mode::Immediate);
  if (!tx) {
    logFailure(op.message, tx.error());
    return Fail(mapped(tx.error()));
  }
  Status done = sqlite::UpdateOrInsert(**conn, op.update, op.insert, values);
  if (done) done = tx->Commit();
  if (!done) {
    logFailure(op.message, done.error());
    rollBack(*tx, done.error());
    return Fail(mapped(done.error()));
  }
  Logger().Debug("[{}]:[{}]:[{}]", "DBWrite", "Duration",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return Ok();
}

// Serves both columns, though local holds the internal form and cloud the external one. SQL null
// means that no base was stored; an empty text is not null and goes to the parser.
Result<std::optional<components::shadowservice::ShadowJSONDoc>> parseColumn(const sqlite::Statement& st, int col) {
  if (st.ColumnIsNull(col)) return std::optional<components::shadowservice::ShadowJSONDoc>();
  components::shadowservice::ShadowJSONDoc doc;
  if (auto parsed = components::shadowservice::ParseShadowJSONDoc(st.ColumnText(col), doc); !parsed) return Fail(parsed.error());
  return std::optional<components::shadowservice::ShadowJSONDoc>(std::move(doc));
}

}  // namespace

SQLiteBookKeeper::SQLiteBookKeeper(std::string path, Set shadowsToSync, SQLiteBookKeeperOptions options)
    : path_(std::move(path)), shadowsToSync(std::move(shadowsToSync)), options_(options) {}

// Defined here because the header only declares Pool, and unique_ptr needs the complete type to
// delete it.
SQLiteBookKeeper::~SQLiteBookKeeper() = default;

void SQLiteBookKeeper::Init() {
  Logger().Info("Using {} file for sqlite3", path_);
  // SQLite takes an empty file name as a temporary database that is deleted on close, so the bases
  // would not outlast the process.
  if (path_.empty()) Logger().Fatal("SQLite error: Can't start the Shadow DB store: {}", "no database file named");
  auto pool = sqlite::Pool::Open(
      path_, sqlite::OpenOptions{.wal = true, .synchronous = sqlite::Synchronous::Normal,
                                 .busyTimeoutMs = options_.busyTimeoutMs, .maxPageCount = options_.maxPageCount});
  if (!pool) Logger().Fatal("SQLite error: Can't start the Shadow DB store: {}", pool.error().Message());
  db = std::make_unique<sqlite::Pool>(std::move(*pool));

  // Held until Init returns, so deleteObsoleteEntries acquires its connections beside this one and
  // the pool needs a second to give out.
  auto conn = db->Acquire();
  Status created = conn ? (*conn)->Exec(kCreateTable) : Status(Fail(conn.error()));
  if (!created) {
    Logger().Fatal("SQLite error: unable to create sqlite db. {}", created.error().Message());
  } else if (auto indexed = (*conn)->Exec(kCreateIndex); !indexed) {
    // Without the index every statement still works, only slower: the store goes on.
    Logger().Error("SQLite error: unable to index the sync table. {}", indexed.error().Message());
  }
  (void)deleteObsoleteEntries();
}

void SQLiteBookKeeper::Cleanup() {
  if (db) db->Close();
}

Status SQLiteBookKeeper::deleteObsoleteEntries() {
  if (!db) return Fail("sqlite: database is closed");
  // Names are collected first, so the select and its connection are released before the deletes
  // start. The set folds duplicate rows, as zrn is not unique: rows a, b, b with only a listed
  // lead to one ClearVersionDoc(b), which removes both.
  std::set<std::string> names;
  {
    auto conn = db->Acquire();
    if (!conn) return Fail(mapped(conn.error()));
    auto st = sqlite::Statement::Prepare(**conn, kSelectNames);
    if (!st) return Fail(mapped(st.error()));
    for (;;) {
      auto step = st->Step();
      if (!step) return Fail(mapped(step.error()));
      if (*step == sqlite::StepResult::Done) break;
      if (!st->ColumnIsNull(0)) names.insert(st->ColumnText(0));
    }
  }
  for (const auto& name : names) {
    // A delete that fails is logged by ClearVersionDoc and doesn't stop the others. An empty list
    // clears the whole table.
    if (!shadowsToSync.contains(name)) (void)ClearVersionDoc(name);
  }
  return Ok();
}

Result<VersionDocs> SQLiteBookKeeper::GetVersionDocs(std::string_view thingName) {
  if (!db) return Fail("sqlite: database is closed");
  auto failed = [](const Error& e) -> std::unexpected<Error> {
    Logger().Error("SQLite error: Get doc error: {}", e.Message());
    return Fail(mapped(e));
  };
  auto conn = db->Acquire();
  if (!conn) return failed(conn.error());
  auto row = sqlite::QueryRow(**conn, kSelect, {thingName});
  if (!row) return failed(row.error());
  if (!*row) return VersionDocs{};
  // A parse error goes back untagged and unlogged, and one unreadable column fails the whole call,
  // even if the other is good.
  auto local = parseColumn(**row, 1);
  if (!local) return Fail(local.error());
  auto cloud = parseColumn(**row, 2);
  if (!cloud) return Fail(cloud.error());
  return VersionDocs{std::move(*local), std::move(*cloud)};
}

Status SQLiteBookKeeper::PutBaseDocs(std::string_view thingName, const components::shadowservice::ShadowJSONDoc* localBase,
                                     const components::shadowservice::ShadowJSONDoc* cloudBase) {
  if (!localBase || !cloudBase)
    return Failf("base doc invalid: local base valid: {}, cloud base valid: {}", localBase != nullptr, cloudBase != nullptr);
  // Compares the states; the two documents are still stored separately because each side numbers
  // its versions itself. Both are turned into text before the write, so a failure there leaves the
  // row untouched.
  auto same = components::shadowservice::CompareShadowState(localBase, cloudBase);
  if (!same) return Fail(same.error());
  if (!*same) return Fail("local and cloud base docs are not identical");
  auto cloud = cloudBase->Marshal();
  if (!cloud) return Fail(cloud.error());
  auto local = localBase->InternalMarshal();
  if (!local) return Fail(local.error());
  // The order must match kPutBases. Swapped texts would still bind, as both columns are text, and
  // each base would land in the other's column.
  return write(db.get(), kPutBases, {*local, *cloud, thingName});
}

Status SQLiteBookKeeper::PutLocalVersionDoc(std::string_view thingName, const components::shadowservice::ShadowJSONDoc& doc) {
  auto text = doc.InternalMarshal();
  if (!text) return Fail(text.error());
  return write(db.get(), kPutLocal, {*text, thingName});
}

Status SQLiteBookKeeper::PutCloudVersionDoc(std::string_view thingName, const components::shadowservice::ShadowJSONDoc& doc) {
  auto text = doc.Marshal();
  if (!text) return Fail(text.error());
  return write(db.get(), kPutCloud, {*text, thingName});
}

Status SQLiteBookKeeper::ClearVersionDoc(std::string_view thingName) {
  if (!db) return Fail("sqlite: database is closed");
  auto failed = [](const Error& e) -> std::unexpected<Error> {
    Logger().Error("SQLite error: Purge doc error: {}", e.Message());
    return Fail(mapped(e));
  };
  auto conn = db->Acquire();
  if (!conn) return failed(conn.error());
  auto tx = sqlite::Transaction::Begin(**conn, sqlite::Transaction::Mode::Immediate);
  if (!tx) return failed(tx.error());
  auto deleted = sqlite::Exec(**conn, kDelete, {thingName});
  // Deleting no row is a success too and is committed like any other delete.
  Status done = deleted ? tx->Commit() : Status(Fail(deleted.error()));
  if (!done) {
    Logger().Error("SQLite error: Purge doc error: {}", done.error().Message());
    rollBack(*tx, done.error());
    return Fail(mapped(done.error()));
  }
  return Ok();
}

std::shared_ptr<BookKeeper> GetBookKeeperInstance(const Set& shadowsToSync) {
  static std::once_flag once;
  static auto* instance = new std::shared_ptr<BookKeeper>();  // lives to the end of the process
  // Concurrent first callers wait here until Init is done, and the instance is set only after it,
  // so nobody gets a store that isn't open. An unset variable becomes an empty path, which Init
  // treats as fatal.
  std::call_once(once, [&] {
    const char* path = std::getenv("FGC_SQLITE_DB_PATH");
    auto store = std::make_shared<SQLiteBookKeeper>(path ? path : "", shadowsToSync);
    store->Init();
    *instance = std::move(store);
  });
  return *instance;
}

}  // namespace fg::components::shadowsync
