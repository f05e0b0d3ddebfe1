#pragma once
// The raw SQLite peer of the stores' write path: one connection in WAL with synchronous=NORMAL
// and a table shaped as the document store's (its index on the key too), written by
// update-or-insert of one row per key, each put in its own transaction, straight over the C API
// with statements prepared once.
// Kept apart so that a store's benchmark can run it beside its own loop.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace fg::bench {

class RawUpsert {
 public:
  // Opens (creating) the file at path; Ok() tells whether every step worked.
  explicit RawUpsert(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return;  // Ok() stays false
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=1;"
                     "create table if not exists doc (zrn text not null, name text, state text);"
                     "create index if not exists doc_by_name on doc (name);",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "update OR ignore doc set zrn = ?, state=? where name =?", -1, &update_, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db_, "insert into doc (zrn, state, name) values (?, ?, ?)", -1, &insert_, nullptr) !=
            SQLITE_OK)
      return;  // Ok() stays false
    ok_ = true;
  }
  ~RawUpsert() {
    sqlite3_finalize(update_);
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
  }
  RawUpsert(const RawUpsert&) = delete;
  RawUpsert& operator=(const RawUpsert&) = delete;

  bool Ok() const { return ok_; }
  // SQLite's message for the last failure.
  std::string LastError() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

  // One put: begin, update the key's row, insert it when no row changed, commit.
  bool Put(std::string_view key, std::string_view value) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool done = run(update_, key, value) && (sqlite3_changes(db_) > 0 || run(insert_, key, value)) &&
                sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!done && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
  }

 private:
  bool run(sqlite3_stmt* st, std::string_view key, std::string_view value) {
    sqlite3_bind_text64(st, 1, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(st, 2, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(st, 3, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  bool ok_ = false;
};

// The raw peer of a message queue on SQLite: one connection in WAL with synchronous=NORMAL and
// a table shaped as the cloud spool's, where each cycle inserts a row at the back, reads the
// front row and deletes it, each statement its own transaction, prepared once.
class RawQueue {
 public:
  explicit RawQueue(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return;  // Ok() stays false
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=1;"
                     "create table if not exists q (id INTEGER PRIMARY KEY, topic TEXT, payload BLOB);",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "insert into q (topic, payload) values (?, ?)", -1, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "select id, topic, payload from q order by id limit 1", -1, &front_, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db_, "delete from q where id = ?", -1, &delete_, nullptr) != SQLITE_OK)
      return;  // Ok() stays false
    ok_ = true;
  }
  ~RawQueue() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(front_);
    sqlite3_finalize(delete_);
    sqlite3_close_v2(db_);
  }
  RawQueue(const RawQueue&) = delete;
  RawQueue& operator=(const RawQueue&) = delete;

  bool Ok() const { return ok_; }
  std::string LastError() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

  bool Push(std::string_view topic, std::string_view payload) {
    sqlite3_bind_text64(insert_, 1, topic.data(), topic.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_blob64(insert_, 2, payload.data(), payload.size(), SQLITE_STATIC);
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    return rc == SQLITE_DONE;
  }
  // Reads the front row (its payload's size into *size) and deletes it.
  bool Pop(size_t* size) {
    if (sqlite3_step(front_) != SQLITE_ROW) {
      sqlite3_reset(front_);
      return false;
    }
    const sqlite3_int64 id = sqlite3_column_int64(front_, 0);
    *size = static_cast<size_t>(sqlite3_column_bytes(front_, 2));
    sqlite3_reset(front_);
    sqlite3_bind_int64(delete_, 1, id);
    const int rc = sqlite3_step(delete_);
    sqlite3_reset(delete_);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* front_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  bool ok_ = false;
};

}  // namespace fg::bench
