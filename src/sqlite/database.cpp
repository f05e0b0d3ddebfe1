
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "sqlite/error_internal.h"
#include "sqlite/library_internal.h"
#include "sqlite/sqlite.h"

namespace fg::sqlite {

using internal::Api;

namespace {

// Runs a pragma and returns the first column of its first row.
Result<std::string> Pragma(Database& db, std::string_view sql) {
  auto st = Statement::Prepare(db, sql);
  if (!st) return Fail(st.error());
  auto step = st->Step();
  if (!step) return Fail(step.error());
  if (*step != StepResult::Row) return std::string();
  return st->ColumnText(0);
}

// The system's own VFS keeps a path below /proc/ as it is given. The default one turns every
// path into its target by reading each symbolic link on the way, which makes a magic link such
// as /proc/self/cwd (how a function that runs as another user reaches its working directory,
// whose parents it may not search) into a path the process cannot open. The database and its
// "-wal" and "-shm" files are then all opened through the link, in the same directory.
constexpr const char* kVfsName = "fg-proc-paths";
sqlite3_vfs* gBaseVfs = nullptr;

int fullPathname(sqlite3_vfs*, const char* path, int size, char* out) {
  if (std::strncmp(path, "/proc/", 6) != 0) return gBaseVfs->xFullPathname(gBaseVfs, path, size, out);
  const size_t len = std::strlen(path);
  if (len + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, path, len + 1);
  return SQLITE_OK;
}

// Registered once; the same as the default VFS in everything else (its file methods read the
// VFS record they are called with, so the record is a copy with only the name and one method
// changed).
const char* vfsName() {
  static std::once_flag once;
  static sqlite3_vfs vfs;
  static const char* name = nullptr;
  std::call_once(once, [] {
    gBaseVfs = Api().vfs_find(nullptr);
    if (gBaseVfs == nullptr) return;
    vfs = *gBaseVfs;
    vfs.pNext = nullptr;
    vfs.zName = kVfsName;
    vfs.xFullPathname = fullPathname;
    if (Api().vfs_register(&vfs, 0) == SQLITE_OK) name = kVfsName;
  });
  return name;
}

// Switches the file to the write-ahead journal. The switch needs the exclusive lock, and when two
// connections that both hold the shared lock ask for it at once (two components opening one new
// file), SQLite answers one of them "database is locked" at once, without its busy handler, which
// would deadlock there. So a busy answer is retried, after a short random pause that parts the
// two, until the connection's busy time-out has run out as it would have in the handler.
Result<std::string> SwitchToWal(Database& db, int busyTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
  std::minstd_rand jitter(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  for (int attempt = 0;; ++attempt) {
    auto mode = Pragma(db, "PRAGMA journal_mode=WAL");
    if (mode || PrimaryCode(mode.error()) != kBusy) return mode;
    const auto pause = std::chrono::microseconds(500 + jitter() % (1000u << std::min(attempt, 4)));
    if (std::chrono::steady_clock::now() + pause >= deadline) return mode;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

Result<Database> Database::Open(const std::string& path, const OpenOptions& options) {
  const std::string context = "open " + path;
  if (auto loaded = internal::LoadSqlite(); !loaded) return Fail(Error::Wrap(context, loaded.error()));
  // Each connection is owned by one thread at a time (a Pool hands them out), so SQLite's own
  // per-connection mutex would only cost time. No URI flag: the path is a path, never options.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.readOnly) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  // SQLite is often built to read any name starting with "file:" as a URI whatever the flags;
  // such a (relative) name is made to start otherwise.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* raw = nullptr;
  int rc = Api().open_v2(name.c_str(), &raw, flags, vfsName());
  Database db(raw, path);  // closes the handle on every way out, as SQLite asks even on failure
  if (rc != SQLITE_OK) return Fail(internal::FromDb(raw, rc, context));
  Api().extended_result_codes(raw, 1);
  rc = Api().busy_timeout(raw, options.busyTimeoutMs > 0 ? options.busyTimeoutMs : 0);
  if (rc != SQLITE_OK) return Fail(internal::FromDb(raw, rc, context));

  if (options.wal && !options.readOnly) {
    auto mode = SwitchToWal(db, options.busyTimeoutMs);
    if (!mode) return Fail(Error::Wrap(context, mode.error()));
    // SQLite answers with the mode now in force; a file that cannot take WAL keeps its own.
    if (*mode != "wal") return Fail(MakeError(SQLITE_ERROR, context, "journal mode " + *mode + " instead of wal"));
  }
  if (options.synchronous != Synchronous::Default) {
    auto set = db.Exec(fmt::format("PRAGMA synchronous={}", static_cast<int>(options.synchronous)));
    if (!set) return Fail(Error::Wrap(context, set.error()));
  }
  if (options.maxPageCount > 0) {
    auto set = Pragma(db, fmt::format("PRAGMA max_page_count={}", options.maxPageCount));
    if (!set) return Fail(Error::Wrap(context, set.error()));
  }
  return db;
}

Database::~Database() {
  // close_v2 waits for statements still alive instead of failing; nothing to report here.
  if (db_ != nullptr) Api().close_v2(db_);
}

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), path_(std::move(o.path_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) Api().close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

Status Database::Exec(std::string_view sql) {
  if (db_ == nullptr) return Failf("exec {}: database is closed", internal::Label(sql));
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  int rc = Api().exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(internal::FromDb(db_, rc, "exec " + internal::Label(sql)));
  return Ok();
}

int64_t Database::Changes() const { return db_ == nullptr ? 0 : Api().changes64(db_); }

bool Database::InTransaction() const { return db_ != nullptr && Api().get_autocommit(db_) == 0; }

Status Database::Close() {
  if (db_ == nullptr) return Ok();
  int rc = Api().close(db_);
  if (rc != SQLITE_OK) return Fail(internal::FromDb(db_, rc, "close " + path_));
  db_ = nullptr;
  return Ok();
}

}  // namespace fg::sqlite
