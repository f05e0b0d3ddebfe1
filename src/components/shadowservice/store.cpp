/*
 * Keeps shadow documents as text in one SQLite table and shares one store across the process. Init
 * has to run first: it opens the pool, and until then reads and writes fail as on a closed
 * database. A read copies the row out and parses it; a write marshals the whole document and puts
 * it in place of the old one in an immediate transaction. Deleting writes the document back marked
 * and without its state, while purging removes the row. SQLite's errors are logged here and reach
 * callers as DiskFullError or InternalServerError.
 */
#include "components/shadowservice/store.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "logging/logging.h"
#include "components/shadowservice/errors.h"
#include "components/shadowservice/operations.h"
#include "sqlite/pool.h"
#include "sqlite/sqlite.h"

namespace fg::components::shadowservice {

namespace {

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }

constexpr std::string_view kCreateTable = "\n\tcreate table if not exists doc\n\t(zrn text not null, name text, state text);";
constexpr std::string_view kSelect = "select zrn, state from doc where name = ?";
// The parameters stand in the same order as in kInsert (zrn, state, name), because PutDoc binds
// one list to both; change them together.
constexpr std::string_view kUpdate = "update OR ignore doc set zrn = ?, state=? where name =?";
constexpr std::string_view kInsert = "insert into doc (zrn, state, name) values (?, ?, ?)";
constexpr std::string_view kDelete = "delete from doc where name = ?";
// Every statement above that finds a row finds it by name: without this index each one reads the
// whole table. Not unique, as the table never said so; made on every open, so a file written
// before it gets it too, and making it changes no row.
constexpr std::string_view kCreateIndex = "create index if not exists doc_by_name on doc (name);";

// Ends a failed write's transaction; a rollback that fails is logged beside the cause.
void rollBack(sqlite::Transaction& tx, const Error& cause) {
  // A transaction that has already ended has nothing to undo; SQLite can itself roll back on some
  // errors, a full disk among them.
  if (!tx.Active()) return;
  if (auto rb = tx.Rollback(); !rb) Logger().Error("Rollback for {} failed. {}", cause.Message(), rb.error().Message());
}

}  // namespace

// Errors from elsewhere pass unchanged, so a parse failure keeps its own meaning. Of SQLite's
// failures only the full disk gets a reply of its own.
Error MapStoreError(const Error& e) {
  if (!sqlite::IsSqliteError(e)) return e;
  if (sqlite::PrimaryCode(e) == sqlite::kFull) return DiskFullError();
  return InternalServerError();
}

SQLiteBookKeeper::SQLiteBookKeeper(std::string path, SQLiteBookKeeperOptions options)
    : path_(std::move(path)), options_(options) {}

SQLiteBookKeeper::~SQLiteBookKeeper() = default;

void SQLiteBookKeeper::Init() {
  Logger().Info("Using {} file for sqlite3", path_);
  if (path_.empty()) Logger().Fatal("SQLite error: Can't start the Shadow DB store: {}", "no database file named");
  auto pool = sqlite::Pool::Open(
      path_, sqlite::OpenOptions{.wal = true, .synchronous = sqlite::Synchronous::Normal,
                                 .busyTimeoutMs = options_.busyTimeoutMs,
                                 .maxPageCount = options_.maxPageCount});
  if (!pool) Logger().Fatal("SQLite error: Can't start the Shadow DB store: {}", pool.error().Message());
  db = std::make_unique<sqlite::Pool>(std::move(*pool));

  auto conn = db->Acquire();
  // A failed Acquire and a failed create end in the same log line and return. db stays set, so
  // later calls go to the pool again and report their own errors.
  Status created = conn ? (*conn)->Exec(kCreateTable) : Status(Fail(conn.error()));
  if (!created) {
    Logger().Error("SQLite error: unable to create sqlite db. {}", created.error().Message());
    return;
  }
  // Without the index every statement still works, only slower: the store goes on.
  if (auto indexed = (*conn)->Exec(kCreateIndex); !indexed)
    Logger().Error("SQLite error: unable to index the shadow table. {}", indexed.error().Message());
}

void SQLiteBookKeeper::Cleanup() {
  if (db) db->Close();
}

Result<ShadowJSONDoc> SQLiteBookKeeper::GetDoc(std::string_view name) {
  if (!db) return Fail("sqlite: database is closed");
  // Filled inside the block below, so that the row and its connection are gone before the parsing
  // starts.
  std::string zrn;
  std::string state;
  {
    auto failed = [](const Error& e) -> std::unexpected<Error> {
      Logger().Error("SQLite error: Get doc error: {}", e.Message());
      return Fail(MapStoreError(e));
    };
    auto conn = db->Acquire();
    if (!conn) return failed(conn.error());
    auto row = sqlite::QueryRow(**conn, kSelect, {name});
    if (!row) return failed(row.error());
    if (!*row) return Fail(NotFoundError());
    zrn = (*row)->ColumnText(0);
    state = (*row)->ColumnText(1);
  }
  // A row with an empty zrn counts as missing, so an update starts afresh over it.
  if (zrn.empty()) return Fail(NotFoundError());
  ShadowJSONDoc doc;
  if (auto parsed = ParseShadowJSONDoc(state, doc); !parsed) return Fail(parsed.error());
  return doc;
}

Status SQLiteBookKeeper::PutDoc(std::string_view name, ShadowJSONDoc& doc) {
  // The new version comes before marshalling, so that the stored bytes carry it. It changes the
  // caller's doc even when the write then fails, so after a failed put the doc no longer matches
  // its row.
  doc.NewMetadataVersion();
  auto bytes = doc.InternalMarshal();
  if (!bytes) return Fail(bytes.error());
  if (!db) return Fail("sqlite: database is closed");

  auto conn = db->Acquire();
  if (!conn) {
    Logger().Error("SQLite error: Put doc error: {}", conn.error().Message());
    return Fail(MapStoreError(conn.error()));
  }
  // Immediate: a lock held by the other process is waited for here, before anything is read.
  auto tx = sqlite::Transaction::Begin(**conn, sqlite::Transaction::Mode::Immediate);
  if (!tx) {
    Logger().Error("SQLite error: Put doc error: {}", tx.error().Message());
    return Fail(MapStoreError(tx.error()));
  }
  // Both statements take the name, the state and the name again.
  Status done = sqlite::UpdateOrInsert(**conn, kUpdate, kInsert, {name, *bytes, name});
  if (done) done = tx->Commit();
  if (!done) {
    Logger().Error("SQLite error: Put doc error: {}", done.error().Message());
    rollBack(*tx, done.error());
    return Fail(MapStoreError(done.error()));
  }
  return Ok();
}

Status SQLiteBookKeeper::DeleteDoc(std::string_view name) {
  auto doc = GetDoc(name);
  if (!doc) return Fail(doc.error());
  if (doc->IsDeleted()) return Failf("Delete failed. Shadow {} doesn't exist", name);
  doc->metadata.isDeleted = true;
  // The row stays, holding the metadata with its deleted mark, and only the state is dropped.
  // PutDoc gives the deletion a new version.
  doc->root->stateN.reset();
  return PutDoc(name, *doc);
}

Status SQLiteBookKeeper::PurgeDoc(std::string_view name) {
  if (!db) return Fail("sqlite: database is closed");
  auto failed = [](const Error& e) -> std::unexpected<Error> {
    Logger().Error("SQLite error: Purge doc error: {}", e.Message());
    return Fail(MapStoreError(e));
  };
  auto conn = db->Acquire();
  if (!conn) return failed(conn.error());
  auto tx = sqlite::Transaction::Begin(**conn, sqlite::Transaction::Mode::Immediate);
  if (!tx) return failed(tx.error());
  // The lambda gathers a failed delete and a failed commit into one status, so both are logged,
  // rolled back and mapped in one place.
  Status done = [&]() -> Status {
    if (auto deleted = sqlite::Exec(**conn, kDelete, {name}); !deleted) return Fail(deleted.error());
    return tx->Commit();
  }();
  if (!done) {
    Logger().Error("SQLite error: Purge doc error: {}", done.error().Message());
    rollBack(*tx, done.error());
    return Fail(MapStoreError(done.error()));
  }
  return Ok();
}

std::shared_ptr<BookKeeper> GetBookKeeperInstance() {
  static std::once_flag once;
  static auto* instance = new std::shared_ptr<BookKeeper>();  // lives to the end of the process
  // The path is read once, at first use; an unset variable becomes the empty path, which Init
  // refuses. Callers arriving meanwhile wait in call_once until the store is set, so none sees the
  // pointer empty.
  std::call_once(once, [] {
    const char* path = std::getenv("FGC_SQLITE_DB_PATH");
    auto store = std::make_shared<SQLiteBookKeeper>(path ? path : "");
    store->Init();
    *instance = std::move(store);
  });
  return *instance;
}

}  // namespace fg::components::shadowservice
