/*
 * Answers tests' questions about a SQLite file as text; a failure comes back as its message in
 * place of the result. The overloads that take a path open their own connection, which does not
 * create a missing file, and pass on to those that take a Database. The recorder works through a
 * process-wide hook: SQLite runs watchConnection on a new connection, that sets onTrace, and
 * onTrace hands each statement's text to the one recorder registered under recorderMu.
 */
#include "support/sqlite_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace fg::testing {

std::string FirstColumn(sqlite::Database& db, std::string_view sql, std::string_view arg) {
  // An empty arg means no binding at all, so an empty string cannot be passed as a value here.
  auto row = arg.empty() ? sqlite::QueryRow(db, sql) : sqlite::QueryRow(db, sql, {arg});
  if (!row) return row.error().Message();
  if (!*row) return "<none>";
  return (*row)->ColumnIsNull(0) ? "<null>" : (*row)->ColumnText(0);
}

std::string FirstColumn(const std::string& path, std::string_view sql, std::string_view arg) {
  auto db = sqlite::Database::Open(path, {.busyTimeoutMs = 5000, .create = false});
  if (!db) return db.error().Message();
  return FirstColumn(*db, sql, arg);
}

std::string TableRows(const std::string& path, std::string_view table) {
  auto db = sqlite::Database::Open(path, {.busyTimeoutMs = 5000, .create = false});
  if (!db) return db.error().Message();
  auto columns = sqlite::Statement::Prepare(*db, "select name from pragma_table_info(?) order by cid");
  if (!columns) return columns.error().Message();
  if (auto bound = columns->Bind({table}); !bound) return bound.error().Message();
  // For columns a and b this grows to quote(rowid) || '|' || quote("a") || '|' || quote("b").
  // quote() turns NULL into the word NULL; a bare NULL would make the whole joined row NULL, and
  // group_concat would skip it.
  std::string row = "quote(rowid)";
  for (;;) {
    auto step = columns->Step();
    if (!step) return step.error().Message();
    if (*step == sqlite::StepResult::Done) break;
    row += " || '|' || quote(\"" + columns->ColumnText(0) + "\")";
  }
  // The inner select sorts the rows before they are joined. A table without rows gives "<null>",
  // as group_concat over nothing is NULL; a missing table has no columns to list and ends here
  // with the error's text.
  return FirstColumn(*db, "select group_concat(" + row + ", char(10)) from (select rowid, * from \"" + std::string(table) +
                              "\" order by rowid)");
}

std::string QueryPlan(sqlite::Database& db, std::string_view sql) {
  auto st = sqlite::Statement::Prepare(db, "EXPLAIN QUERY PLAN " + std::string(sql));
  if (!st) return st.error().Message();
  std::string plan;
  for (;;) {
    auto step = st->Step();
    if (!step) return step.error().Message();
    if (*step == sqlite::StepResult::Done) return plan;
    plan += st->ColumnText(3);  // id, parent, notused, detail
    plan += '\n';
  }
}

std::string QueryPlan(const std::string& path, std::string_view sql) {
  auto db = sqlite::Database::Open(path, {.busyTimeoutMs = 5000, .create = false});
  if (!db) return db.error().Message();
  return QueryPlan(*db, sql);
}

std::string PlanFaults(const std::string& path, std::string_view table, const std::vector<KeyedStatement>& statements) {
  const std::string scan = "SCAN " + std::string(table);
  std::string faults;
  for (const auto& [sql, searches] : statements) {
    const std::string plan = QueryPlan(path, sql);
    // A scan's line is "SCAN doc" or "SCAN doc USING ...": the table's name ends at a blank or the line's end.
    bool scans = false;
    // With table doc and the plan "SCAN docs\nSCAN doc\n", the hit at 0 is refused for the "s"
    // after it; the search goes on and takes the hit at 10, which starts a line and ends at a line
    // break.
    for (size_t at = plan.find(scan); at != std::string::npos && !scans; at = plan.find(scan, at + 1)) {
      const size_t end = at + scan.size();
      scans = (at == 0 || plan[at - 1] == '\n') && (end == plan.size() || plan[end] == ' ' || plan[end] == '\n');
    }
    bool found = true;
    for (auto search : searches) found = found && plan.find(search) != std::string::npos;
    if (scans || !found) faults += std::string(sql) + "\n" + plan;
  }
  return faults;
}

std::vector<std::string> Texts(const std::vector<KeyedStatement>& statements) {
  std::vector<std::string> texts;
  for (const auto& k : statements) texts.emplace_back(k.sql);
  return texts;
}

namespace {

std::mutex recorderMu;
StatementRecorder* recorder = nullptr;  // the one recording, under recorderMu

int onTrace(unsigned event, void*, void* stmt, void*) {
  if (event != SQLITE_TRACE_STMT) return 0;
  const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  // Held through Add, so a recorder cannot be destroyed while a statement is being handed to it.
  // The order is recorderMu, then the recorder's mu_; code holding mu_ must not ask for
  // recorderMu.
  std::lock_guard l(recorderMu);
  if (recorder && text) recorder->Add(text);
  return 0;
}

// Run by SQLite on every connection it opens while registered.
int watchConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onTrace, nullptr);
  return SQLITE_OK;
}

using AutoExtensionEntry = void (*)();

}  // namespace

StatementRecorder::StatementRecorder() {
  std::lock_guard l(recorderMu);
  if (recorder) {
    failure_ = "another statement recorder is running";
    return;
  }
  if (sqlite3_auto_extension(reinterpret_cast<AutoExtensionEntry>(&watchConnection)) != SQLITE_OK) {
    failure_ = "SQLite refused the connection hook";
    return;
  }
  recorder = this;
}

StatementRecorder::~StatementRecorder() {
  std::lock_guard l(recorderMu);
  // A recorder that failed to start must not take away the hook of the one running. Connections
  // already watched keep their trace callback, which finds a null recorder afterwards and drops
  // the text.
  if (recorder != this) return;
  sqlite3_cancel_auto_extension(reinterpret_cast<AutoExtensionEntry>(&watchConnection));
  recorder = nullptr;
}

void StatementRecorder::Add(std::string_view sql) {
  std::lock_guard l(mu_);
  if (std::find(statements_.begin(), statements_.end(), sql) == statements_.end()) statements_.emplace_back(sql);
}

std::vector<std::string> StatementRecorder::Statements() const {
  std::lock_guard l(mu_);
  return statements_;
}

std::vector<std::string> StatementRecorder::KeyedStatements() const {
  std::vector<std::string> keyed;
  // Statements() returns a copy, so moving texts out of it leaves the record whole. "delete from
  // t\nWHERE(id=?)" matches once folded to " delete from t where id=?  ", while a name such as
  // "elsewhere" does not.
  for (auto& sql : Statements()) {
    // "where" as a word, in any case: every white space and parenthesis made a blank first.
    std::string words = " " + sql + " ";
    for (char& c : words) {
      const auto u = static_cast<unsigned char>(c);
      c = std::isspace(u) || c == '(' || c == ')' ? ' ' : static_cast<char>(std::tolower(u));
    }
    if (words.find(" where ") != std::string::npos) keyed.push_back(std::move(sql));
  }
  return keyed;
}

}  // namespace fg::testing
