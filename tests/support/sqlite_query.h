#pragma once
// Reading a store's file the way a test checks it: the first column of the first row, as text.
// Header only, for the test programs that link the SQLite layer.
#include <string>
#include <string_view>

#include "sqlite/sqlite.h"

namespace fg::testing {

// "<none>" without a row, "<null>" for NULL, the error's text when the query fails; arg, when
// given, is bound to the first parameter.
inline std::string FirstColumn(sqlite::Database& db, std::string_view sql, std::string_view arg = {}) {
  auto st = sqlite::Statement::Prepare(db, sql);
  if (!st) return st.error().Message();
  if (!arg.empty() && !st->BindText(1, arg)) return "bind failed";
  auto step = st->Step();
  if (!step) return step.error().Message();
  if (*step == sqlite::StepResult::Done) return "<none>";
  return st->ColumnIsNull(0) ? "<null>" : st->ColumnText(0);
}

// The same on a file of its own connection (which waits out a writer for up to 5 s).
inline std::string FirstColumn(const std::string& path, std::string_view sql, std::string_view arg = {}) {
  auto db = sqlite::Database::Open(path, {.busyTimeoutMs = 5000, .create = false});
  if (!db) return db.error().Message();
  return FirstColumn(*db, sql, arg);
}

}  // namespace fg::testing
