/*
 * Binds SQLite's functions at run time into one table of pointers. LoadSqlite reaches load through
 * loaded, which keeps the single result, good or failed, in a static. Api returns the same table
 * without checking it, so LoadSqlite must have succeeded before the first call through Api.
 */
#include "commons/dynlib.h"
#include "sqlite/library_internal.h"

namespace fg::sqlite::internal {
namespace {

Result<SqliteApi> load() {
  // Local, and never closed: the table lives as long as the process.
  auto opened = commons::OpenLibrary(kSqliteLibrary);
  if (!opened) return Fail(opened.error());
  void* lib = *opened;
  // Generic in fn because the table's entries have different function pointer types.
  auto bind = [&](const char* name, auto& fn) { return commons::BindSymbol(lib, kSqliteLibrary, name, fn); };
  SqliteApi api{};
  // The whole list is built, and so every lookup made, before the loop tests the first Status. One
  // failed lookup fails the load, so a partly bound table is not returned; the error reported is
  // the first in list order.
  for (Status st : {
           bind("sqlite3_open_v2", api.open_v2),
           bind("sqlite3_close", api.close),
           bind("sqlite3_close_v2", api.close_v2),
           bind("sqlite3_extended_result_codes", api.extended_result_codes),
           bind("sqlite3_busy_timeout", api.busy_timeout),
           bind("sqlite3_exec", api.exec),
           bind("sqlite3_changes64", api.changes64),
           bind("sqlite3_get_autocommit", api.get_autocommit),
           bind("sqlite3_vfs_find", api.vfs_find),
           bind("sqlite3_vfs_register", api.vfs_register),
           bind("sqlite3_extended_errcode", api.extended_errcode),
           bind("sqlite3_errmsg", api.errmsg),
           bind("sqlite3_errstr", api.errstr),
           bind("sqlite3_prepare_v2", api.prepare_v2),
           bind("sqlite3_finalize", api.finalize),
           bind("sqlite3_bind_text64", api.bind_text64),
           bind("sqlite3_bind_blob64", api.bind_blob64),
           bind("sqlite3_bind_int64", api.bind_int64),
           bind("sqlite3_bind_double", api.bind_double),
           bind("sqlite3_bind_null", api.bind_null),
           bind("sqlite3_step", api.step),
           bind("sqlite3_reset", api.reset),
           bind("sqlite3_clear_bindings", api.clear_bindings),
           bind("sqlite3_column_count", api.column_count),
           bind("sqlite3_column_type", api.column_type),
           bind("sqlite3_column_text", api.column_text),
           bind("sqlite3_column_blob", api.column_blob),
           bind("sqlite3_column_bytes", api.column_bytes),
           bind("sqlite3_column_int64", api.column_int64),
           bind("sqlite3_column_double", api.column_double),
       }) {
    if (!st) return Fail(st.error());
  }
  return api;
}

const Result<SqliteApi>& loaded() {
  // The language initializes a local static once and makes other threads wait for it, so racing
  // first connections share one load. A returned failure is kept as well and not tried again.
  static const Result<SqliteApi> api = load();
  return api;
}

}  // namespace

Result<const SqliteApi*> LoadSqlite() {
  if (!loaded()) return Fail(loaded().error());
  // Points into the static itself, so callers share the table and must not free it.
  return &*loaded();
}

const SqliteApi& Api() { return *loaded(); }

}  // namespace fg::sqlite::internal
