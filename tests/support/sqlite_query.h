#pragma once
// Reading a store's file the way a test checks it: the first column of the first row, as text;
// what SQLite's planner does with a statement; the statements a store really runs.
// In fg_testing_sqlite.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite.h"

namespace fg::testing {

// "<none>" without a row, "<null>" for NULL, the error's text when the query fails; arg, when
// given, is bound to the first parameter.
std::string FirstColumn(sqlite::Database& db, std::string_view sql, std::string_view arg = {});
// The same on a file of its own connection (which waits out a writer for up to 5 s).
std::string FirstColumn(const std::string& path, std::string_view sql, std::string_view arg = {});

// Every row of the table in the file at path, in rowid order, one a line: the rowid and each
// column as SQLite quotes it (so a value's type shows: 'text', X'626C6F62', 3, NULL), joined
// by "|"; or the error's text.
std::string TableRows(const std::string& path, std::string_view table);

// What EXPLAIN QUERY PLAN says of sql: the detail of each step, one a line ("SEARCH doc USING
// INDEX doc_by_name (name=?)", "SCAN doc"), or the error's text.
std::string QueryPlan(sqlite::Database& db, std::string_view sql);
// The same on a file of its own connection.
std::string QueryPlan(const std::string& path, std::string_view sql);

// A statement of a store that finds rows, and the steps of its plan that must find them
// ("SEARCH doc USING INDEX doc_by_name (name=?)").
struct KeyedStatement {
  std::string_view sql;
  std::vector<std::string_view> searches;
};
// Each statement whose plan on the file at path lacks one of its search steps or reads the whole
// of table ("SCAN <table>"), with its plan; empty when every one searches as it must.
std::string PlanFaults(const std::string& path, std::string_view table, const std::vector<KeyedStatement>& statements);
// The statements' texts.
std::vector<std::string> Texts(const std::vector<KeyedStatement>& statements);

// Records the text of every statement run on each SQLite connection this process opens while it
// lives, as SQLite keeps it (parameters unexpanded), each text once, in the order first run. One
// at a time in a process; connections opened before it are not watched.
class StatementRecorder {
 public:
  StatementRecorder();
  ~StatementRecorder();
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  // Empty, or why nothing can be recorded.
  const std::string& Failure() const { return failure_; }
  std::vector<std::string> Statements() const;
  // The recorded statements that read or change rows by a condition (those with a "where").
  std::vector<std::string> KeyedStatements() const;

  // Called by SQLite's trace hook.
  void Add(std::string_view sql);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> statements_;
  std::string failure_;
};

}  // namespace fg::testing
