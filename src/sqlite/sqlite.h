#pragma once
// One thin RAII layer over SQLite for every store: a connection (Database), a prepared
// statement (Statement) and a transaction (Transaction). Failures are fg::Error values tagged
// kSqliteError with SQLite's extended result code; their text is "<what was done>: <SQLite's
// own message>" and never holds a bound value.
//
// A Database is one connection and belongs to one thread at a time (it is opened without
// SQLite's own locking, like every object here); a store that is used from several threads
// takes its connections from a Pool (sqlite/pool.h).
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fg::sqlite {

// The kind tag of every error that comes from SQLite; its payload is the extended result code
// in decimal.
inline constexpr ErrorKind kSqliteError{"sqliteError"};

// Primary result codes callers act on (the numbers of SQLite's own constants).
inline constexpr int kError = 1;        // SQLITE_ERROR
inline constexpr int kBusy = 5;         // SQLITE_BUSY: a lock held elsewhere outlasted the busy time-out
inline constexpr int kLocked = 6;       // SQLITE_LOCKED
inline constexpr int kReadOnly = 8;     // SQLITE_READONLY
inline constexpr int kIoErr = 10;       // SQLITE_IOERR
inline constexpr int kCorrupt = 11;     // SQLITE_CORRUPT
inline constexpr int kFull = 13;        // SQLITE_FULL: the disk or the database is full
inline constexpr int kCantOpen = 14;    // SQLITE_CANTOPEN
inline constexpr int kConstraint = 19;  // SQLITE_CONSTRAINT
inline constexpr int kRange = 25;       // SQLITE_RANGE: a parameter index out of range

// True when the error, or an error it wraps, came from SQLite.
bool IsSqliteError(const Error& e);
// The extended result code of the SQLite error in the chain; nothing for other errors.
std::optional<int> ExtendedCode(const Error& e);
// Its primary code (the low byte of the extended one: 13 for every kind of "full").
std::optional<int> PrimaryCode(const Error& e);

// An error carrying an SQLite result code: "<context>: <message>", tagged as above.
Error MakeError(int extendedCode, std::string_view context, std::string_view message);

// PRAGMA synchronous levels; Default leaves the connection's own (FULL unless compiled otherwise).
enum class Synchronous { Default = -1, Off = 0, Normal = 1, Full = 2, Extra = 3 };

struct OpenOptions {
  // The write-ahead journal (PRAGMA journal_mode=WAL): readers run beside one writer. The mode
  // stays with the file; a read-only connection leaves it as it is.
  bool wal = false;
  Synchronous synchronous = Synchronous::Default;
  // How long a statement waits for a lock another connection (or process) holds before it
  // fails with kBusy; 0 fails at once.
  int busyTimeoutMs = 5000;
  // A cap on the database's size in pages (PRAGMA max_page_count), for stores that must not
  // grow without bound; a write past it fails with kFull. It holds for this connection only.
  // 0 keeps SQLite's own limit.
  int64_t maxPageCount = 0;
  // Make the file when it is missing (ignored when read-only).
  bool create = true;
  bool readOnly = false;
};

class Database {
 public:
  // Opens the file at path, taken literally (never as a URI), with extended result codes on.
  static Result<Database> Open(const std::string& path, const OpenOptions& options = {});

  Database() = default;
  ~Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool IsOpen() const { return db_ != nullptr; }
  const std::string& Path() const { return path_; }

  // Runs fixed SQL (one or more statements, no parameters, rows ignored): schema, pragmas.
  Status Exec(std::string_view sql);
  // Rows changed by the last insert, update or delete on this connection.
  int64_t Changes() const;
  // True while a transaction is open on this connection.
  bool InTransaction() const;
  // Closes the connection; statements made on it must be gone first. Closing a closed
  // Database does nothing.
  Status Close();

  // The connection itself, for what this layer does not cover.
  sqlite3* Handle() const { return db_; }

 private:
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_ = nullptr;
  std::string path_;
};

enum class StepResult { Row, Done };

// One value bound to a statement's parameter: a text (from any string), an integer, a double,
// bytes as a blob (Param::Blob) or NULL (Param::Null). It refers to the caller's bytes, which
// must live until the value is bound (binding copies them).
class Param {
 public:
  Param(std::string_view text) : kind_(Kind::Text), bytes_(text) {}
  Param(const std::string& text) : kind_(Kind::Text), bytes_(text) {}
  Param(const char* text) : kind_(Kind::Text), bytes_(text) {}
  template <std::integral T>
  Param(T n) : kind_(Kind::Int), int_(static_cast<int64_t>(n)) {}
  Param(double d) : kind_(Kind::Double), double_(d) {}
  static Param Blob(std::string_view bytes) {
    Param p(bytes);
    p.kind_ = Kind::Blob;
    return p;
  }
  static Param Null() {
    Param p(int64_t{0});
    p.kind_ = Kind::Null;
    return p;
  }

 private:
  friend class Statement;
  enum class Kind : uint8_t { Text, Blob, Int, Double, Null };
  Kind kind_;
  std::string_view bytes_;
  int64_t int_ = 0;
  double double_ = 0;
};

// A prepared statement on one Database, which must outlive it. Parameters and columns count
// from 1 and 0, as in SQLite: Bind*(1, ...) is the first "?", Column*(0) the first column.
class Statement {
 public:
  static Result<Statement> Prepare(Database& db, std::string_view sql);

  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Values are copied; text and blobs are stored byte for byte (NULs and quotes included).
  Status BindText(int index, std::string_view value);
  Status BindBlob(int index, std::string_view bytes);
  Status BindInt64(int index, int64_t value);
  Status BindDouble(int index, double value);
  Status BindNull(int index);
  // Binds the values to the parameters from the first on, stopping at the first failure.
  Status Bind(std::initializer_list<Param> params);

  // The next row, the end, or the error that stopped it.
  Result<StepResult> Step();
  // Steps to the end, for statements that return no rows.
  Status Run();
  // Ready to run again from the start, with its parameters cleared.
  void Reset();
  // Rows changed by the write this statement just ran.
  int64_t Changes() const;

  int ColumnCount() const;
  bool ColumnIsNull(int col) const;
  // Text and blobs as stored (a NULL reads as empty); numbers converted as SQLite does.
  std::string ColumnText(int col) const;
  std::string ColumnBlob(int col) const;
  int64_t ColumnInt64(int col) const;
  double ColumnDouble(int col) const;

 private:
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::string label)
      : stmt_(stmt), db_(db), label_(std::move(label)) {}
  Status bindResult(int rc, int index);
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::string label_;  // the start of the SQL text, for error contexts
};

// Prepares sql, binds params and steps once: the statement standing on its first row, whose
// columns the caller reads, or nothing when the query gives no row. Failures are those of
// Prepare, Bind and Step.
Result<std::optional<Statement>> QueryRow(Database& db, std::string_view sql, std::initializer_list<Param> params = {});
// Prepares sql, binds params and runs it to its end: the count of rows it changed.
Result<int64_t> Exec(Database& db, std::string_view sql, std::initializer_list<Param> params = {});
// Runs update with params and, when it changed no row, insert with the same params: the write of
// a row by a key the table does not hold unique.
Status UpdateOrInsert(Database& db, std::string_view update, std::string_view insert,
                      std::initializer_list<Param> params);

// An open transaction on one Database, which must outlive it. When it goes without Commit or
// Rollback it is rolled back, and a failing rollback is logged. SQLite itself rolls a
// transaction back after some failures of a write (a full disk, an I/O error, a failed commit);
// ending such a transaction has nothing left to do and succeeds.
class Transaction {
 public:
  // Deferred takes the write lock at the first write; Immediate at once, so a busy database
  // fails here rather than half way.
  enum class Mode { Deferred, Immediate };
  static Result<Transaction> Begin(Database& db, Mode mode = Mode::Deferred);

  Transaction() = default;
  ~Transaction();
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&& o) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // After a failed Commit the transaction counts as still open: Rollback (or the destructor)
  // ends it, or finds that SQLite already has.
  Status Commit();
  Status Rollback();
  bool Active() const { return db_ != nullptr; }

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace fg::sqlite
