#include "support/sqlite_query.h"

namespace fg::testing {

std::string FirstColumn(sqlite::Database& db, std::string_view sql, std::string_view arg) {
  auto st = sqlite::Statement::Prepare(db, sql);
  if (!st) return st.error().Message();
  if (!arg.empty() && !st->BindText(1, arg)) return "bind failed";
  auto step = st->Step();
  if (!step) return step.error().Message();
  if (*step == sqlite::StepResult::Done) return "<none>";
  return st->ColumnIsNull(0) ? "<null>" : st->ColumnText(0);
}

std::string FirstColumn(const std::string& path, std::string_view sql, std::string_view arg) {
  auto db = sqlite::Database::Open(path, {.busyTimeoutMs = 5000, .create = false});
  if (!db) return db.error().Message();
  return FirstColumn(*db, sql, arg);
}

}  // namespace fg::testing
