#pragma once
// Package-private: SQLite, bound at run time. Nothing links it: the first connection loads
// "libsqlite3.so.0" and looks up the functions below, so a program that carries the stores (the
// daemon's cloud module, whose secret vault opens one only when a deployment brings secrets) maps
// SQLite only once it opens a database. <sqlite3.h> is here for types and constants only: calling
// an sqlite3_* function directly would bring the link back.
#include <sqlite3.h>

#include "commons/error.h"

namespace fg::sqlite::internal {

inline constexpr const char* kSqliteLibrary = "libsqlite3.so.0";

// The functions of SQLite this package uses, by their names without the "sqlite3_" prefix.
struct SqliteApi {
  decltype(&::sqlite3_open_v2) open_v2;
  decltype(&::sqlite3_close) close;
  decltype(&::sqlite3_close_v2) close_v2;
  decltype(&::sqlite3_extended_result_codes) extended_result_codes;
  decltype(&::sqlite3_busy_timeout) busy_timeout;
  decltype(&::sqlite3_exec) exec;
  decltype(&::sqlite3_changes64) changes64;
  decltype(&::sqlite3_get_autocommit) get_autocommit;
  decltype(&::sqlite3_vfs_find) vfs_find;
  decltype(&::sqlite3_vfs_register) vfs_register;
  decltype(&::sqlite3_extended_errcode) extended_errcode;
  decltype(&::sqlite3_errmsg) errmsg;
  decltype(&::sqlite3_errstr) errstr;
  decltype(&::sqlite3_prepare_v2) prepare_v2;
  decltype(&::sqlite3_finalize) finalize;
  decltype(&::sqlite3_bind_text64) bind_text64;
  decltype(&::sqlite3_bind_blob64) bind_blob64;
  decltype(&::sqlite3_bind_int64) bind_int64;
  decltype(&::sqlite3_bind_double) bind_double;
  decltype(&::sqlite3_bind_null) bind_null;
  decltype(&::sqlite3_step) step;
  decltype(&::sqlite3_reset) reset;
  decltype(&::sqlite3_clear_bindings) clear_bindings;
  decltype(&::sqlite3_column_count) column_count;
  decltype(&::sqlite3_column_type) column_type;
  decltype(&::sqlite3_column_text) column_text;
  decltype(&::sqlite3_column_blob) column_blob;
  decltype(&::sqlite3_column_bytes) column_bytes;
  decltype(&::sqlite3_column_int64) column_int64;
  decltype(&::sqlite3_column_double) column_double;
};

// The process's SQLite, loaded by the first call; every later call returns the same table, or the
// same error ("cannot load libsqlite3.so.0: ...") when it could not be loaded.
Result<const SqliteApi*> LoadSqlite();
// The table, for calls on a connection or statement: one exists only once LoadSqlite succeeded.
const SqliteApi& Api();

}  // namespace fg::sqlite::internal
