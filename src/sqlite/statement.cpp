
/*
 * Runs SQL on a Database through prepared statements. Prepare compiles the text into a handle
 * owned by one Statement; the binds fill its parameters, Step or Run executes it, the column
 * readers copy values from the current row, and the destructor finalizes it. The connection in db_
 * is only borrowed, for error messages and change counts. QueryRow, Exec and UpdateOrInsert chain
 * these steps and stop at the first failure. On an empty or moved-from Statement, binds and steps
 * fail, while column reads give null, zero or empty values.
 */
#include <utility>

#include "sqlite/error_internal.h"
#include "sqlite/library_internal.h"
#include "sqlite/sqlite.h"

namespace fg::sqlite {

using internal::Api;

Result<Statement> Statement::Prepare(Database& db, std::string_view sql) {
  std::string label = internal::Label(sql);
  // Must come before the first Api() call: a Database that was never opened does not prove that
  // SQLite is loaded.
  if (!db.IsOpen()) return Failf("prepare {}: database is closed", label);
  sqlite3_stmt* stmt = nullptr;
  int rc = Api().prepare_v2(db.Handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite leaves stmt null when prepare fails, and finalizing null does nothing, so the
    // connection's error is still there for FromDb.
    Api().finalize(stmt);
    return Fail(internal::FromDb(db.Handle(), rc, "prepare " + label));
  }
  // Empty text or a lone comment compiles to no handle, yet returns SQLITE_OK. The connection
  // holds no error to read then, so the code is supplied here.
  if (stmt == nullptr) return Fail(MakeError(SQLITE_MISUSE, "prepare " + label, "no statement in the text"));
  return Statement(stmt, db.Handle(), std::move(label));
}

Statement::~Statement() {
  // finalize repeats the last step's error, which Step already reported.
  if (stmt_ != nullptr) Api().finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)), label_(std::move(o.label_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this test a self-move would finalize the handle and then store it again, leaving it
  // dangling.
  if (this != &o) {
    if (stmt_ != nullptr) Api().finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    label_ = std::move(o.label_);
  }
  return *this;
}

Status Statement::bindResult(int rc, int index) {
  if (rc == SQLITE_OK) return Ok();
  // The message names the parameter's place, never its value.
  return Fail(internal::FromDb(db_, rc, fmt::format("bind parameter {} of {}", index, label_)));
}

Status Statement::BindText(int index, std::string_view value) {
  if (stmt_ == nullptr) return Fail("bind: no statement");
  // SQLITE_TRANSIENT makes SQLite take its copy during the call, so value need not outlive it.
  return bindResult(Api().bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
                    index);
}

Status Statement::BindBlob(int index, std::string_view bytes) {
  if (stmt_ == nullptr) return Fail("bind: no statement");
  return bindResult(Api().bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT), index);
}

Status Statement::BindInt64(int index, int64_t value) {
  if (stmt_ == nullptr) return Fail("bind: no statement");
  return bindResult(Api().bind_int64(stmt_, index, value), index);
}

Status Statement::BindDouble(int index, double value) {
  if (stmt_ == nullptr) return Fail("bind: no statement");
  return bindResult(Api().bind_double(stmt_, index, value), index);
}

Status Statement::BindNull(int index) {
  if (stmt_ == nullptr) return Fail("bind: no statement");
  return bindResult(Api().bind_null(stmt_, index), index);
}

// Three values for two "?" fail at index 3, with the first two already bound. Parameters beyond
// the list keep what they had, NULL on a fresh statement. After a Step, call Reset first, as
// SQLite refuses to bind to a running statement.
Status Statement::Bind(std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& p : params) {
    Status bound = Ok();
    switch (p.kind_) {
      case Param::Kind::Text: bound = BindText(index, p.bytes_); break;
      case Param::Kind::Blob: bound = BindBlob(index, p.bytes_); break;
      case Param::Kind::Int: bound = BindInt64(index, p.int_); break;
      case Param::Kind::Double: bound = BindDouble(index, p.double_); break;
      case Param::Kind::Null: bound = BindNull(index); break;
    }
    if (!bound) return bound;
    ++index;
  }
  return Ok();
}

Result<StepResult> Statement::Step() {
  if (stmt_ == nullptr) return Fail("step: no statement");
  int rc = Api().step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::Row;
  if (rc == SQLITE_DONE) return StepResult::Done;
  return Fail(internal::FromDb(db_, rc, "step " + label_));
}

Status Statement::Run() {
  for (;;) {
    auto r = Step();
    // Rows are stepped over and dropped, so a write that returns rows still reaches its end.
    if (!r) return Fail(r.error());
    if (*r == StepResult::Done) return Ok();
  }
}

void Statement::Reset() {
  if (stmt_ == nullptr) return;
  // reset repeats the last step's error, which Step already reported.
  Api().reset(stmt_);
  // SQLite's reset keeps the bound values; clearing makes them NULL, so one from the last run
  // cannot slip into the next.
  Api().clear_bindings(stmt_);
}

// The count belongs to the connection, so read it before another write runs there.
int64_t Statement::Changes() const { return db_ == nullptr ? 0 : Api().changes64(db_); }

int Statement::ColumnCount() const { return stmt_ == nullptr ? 0 : Api().column_count(stmt_); }

bool Statement::ColumnIsNull(int col) const {
  return stmt_ == nullptr || Api().column_type(stmt_, col) == SQLITE_NULL;
}

std::string Statement::ColumnText(int col) const {
  if (stmt_ == nullptr) return {};
  // The pointer first, then the size, as SQLite asks: the size is that of the converted text.
  const unsigned char* p = Api().column_text(stmt_, col);
  int n = Api().column_bytes(stmt_, col);
  if (p == nullptr) return {};
  // Copied because SQLite's pointer lasts only until the next step, reset or conversion; using n
  // keeps any NUL inside the text.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Statement::ColumnBlob(int col) const {
  if (stmt_ == nullptr) return {};
  const void* p = Api().column_blob(stmt_, col);
  int n = Api().column_bytes(stmt_, col);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL; ColumnIsNull tells
  // them apart.
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Statement::ColumnInt64(int col) const { return stmt_ == nullptr ? 0 : Api().column_int64(stmt_, col); }

double Statement::ColumnDouble(int col) const { return stmt_ == nullptr ? 0 : Api().column_double(stmt_, col); }

Result<std::optional<Statement>> QueryRow(Database& db, std::string_view sql, std::initializer_list<Param> params) {
  auto st = Statement::Prepare(db, sql);
  if (!st) return Fail(st.error());
  if (auto b = st->Bind(params); !b) return Fail(b.error());
  auto step = st->Step();
  if (!step) return Fail(step.error());
  if (*step == StepResult::Done) return std::optional<Statement>();
  // The move hands over the handle still on its row, so st finalizes nothing. The query stays open
  // until the caller resets or drops the result.
  return std::optional<Statement>(std::move(*st));
}

Result<int64_t> Exec(Database& db, std::string_view sql, std::initializer_list<Param> params) {
  auto st = Statement::Prepare(db, sql);
  if (!st) return Fail(st.error());
  if (auto b = st->Bind(params); !b) return Fail(b.error());
  if (auto r = st->Run(); !r) return Fail(r.error());
  return st->Changes();
}

Status UpdateOrInsert(Database& db, std::string_view update, std::string_view insert,
                      std::initializer_list<Param> params) {
  // Both texts get the same params, so they must number them alike: with the key as ?1 and the
  // value as ?2, the update can name ?2 first.
  auto updated = Exec(db, update, params);
  if (!updated) return Fail(updated.error());
  // SQLite counts the rows the update matched, even if their values stayed the same, so 0 means
  // that no row has the key.
  if (*updated > 0) return Ok();
  auto inserted = Exec(db, insert, params);
  if (!inserted) return Fail(inserted.error());
  return Ok();
}

}  // namespace fg::sqlite
