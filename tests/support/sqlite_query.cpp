#include "support/sqlite_query.h"

namespace fg::testing {

std::string FirstColumn(sqlite::Database& db, std::string_view sql, std::string_view arg) {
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

}  // namespace fg::testing
