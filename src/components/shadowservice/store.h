#pragma once
// The shadow document store: one row of the table `doc` per thing name in an SQLite file, the
// document kept in its internal form (shadow/document.h).
//
//   create table if not exists doc (zrn text not null, name text, state text);
//   create index if not exists doc_by_name on doc (name);   every statement below finds its
//            row through it; made at every open, so a file written without it gets it then
//   read     select zrn, state from doc where name = ?
//   write    update OR ignore doc set zrn = ?, state=? where name =?   then, when no row
//            changed, insert into doc (zrn, state, name) values (?, ?, ?), in one transaction
//   purge    delete from doc where name = ?, in one transaction
// Every value is bound, never spliced into the SQL.
//
// Errors of the store: a missing row (or one whose zrn is empty) is NotFoundError; a stored
// state that no longer parses gives the parse error; every failure that comes from SQLite is
// logged with SQLite's own text and returned as DiskFullError when SQLite says the disk or the
// database is full (primary code 13), else as InternalServerError; other failures (a store
// already cleaned up) are returned as they are.
//
// The file is opened with the write-ahead journal and synchronous=NORMAL; a connection waits up
// to the busy time-out (2000 ms) for a lock another process holds. The shadow sync process
// keeps its own table in the same file, so every write is one short transaction.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "components/shadowservice/document.h"

namespace fg::sqlite {
class Pool;
}  // namespace fg::sqlite

namespace fg::components::shadowservice {

class BookKeeper {
 public:
  virtual ~BookKeeper() = default;
  // Marks the document deleted and stores it without state at version 0; the row stays until
  // the next update purges it. A document already deleted gives the plain error
  // "Delete failed. Shadow <name> doesn't exist"; read errors are GetDoc's.
  virtual Status DeleteDoc(std::string_view name) = 0;
  virtual Result<ShadowJSONDoc> GetDoc(std::string_view name) = 0;
  // Removes the row; a name without a row is no error.
  virtual Status PurgeDoc(std::string_view name) = 0;
  // Raises doc's version by the document-version rule (the caller sees the new version, even
  // when the write then fails) and writes doc; a failed write leaves the stored row as it was.
  virtual Status PutDoc(std::string_view name, ShadowJSONDoc& doc) = 0;
};

struct SQLiteBookKeeperOptions {
  // How long a statement waits for a lock held by another connection before it fails. Shorter
  // than the 3 s the daemon gives a system function's work item: a longer wait would have the
  // component stopped and restarted mid-request, again and again while the lock is held, and
  // the requester would never hear of it; this way it gets its 500.
  int busyTimeoutMs = 2000;
  // A cap on the file's size in pages; 0: none but SQLite's own. A write past it is DiskFullError.
  int64_t maxPageCount = 0;
};

class SQLiteBookKeeper final : public BookKeeper {
 public:
  explicit SQLiteBookKeeper(std::string path, SQLiteBookKeeperOptions options = {});
  ~SQLiteBookKeeper() override;
  SQLiteBookKeeper(const SQLiteBookKeeper&) = delete;
  SQLiteBookKeeper& operator=(const SQLiteBookKeeper&) = delete;

  // Opens the file and creates the table and its index when missing. A file that cannot be
  // opened ends the process (FATAL "SQLite error: Can't start the Shadow DB store: ..."); a
  // table that cannot be created is logged and every later statement fails; an index that
  // cannot be made is logged and the store goes on without it.
  void Init();
  // Closes the database; every later operation fails with a plain error.
  void Cleanup();

  Status DeleteDoc(std::string_view name) override;
  Result<ShadowJSONDoc> GetDoc(std::string_view name) override;
  Status PurgeDoc(std::string_view name) override;
  Status PutDoc(std::string_view name, ShadowJSONDoc& doc) override;

 private:
  std::string path_;
  SQLiteBookKeeperOptions options_;
  std::unique_ptr<sqlite::Pool> db;  // none before Init
};

// The process's store: made, opened (Init) and kept on the first call, with the file named by
// FGC_SQLITE_DB_PATH at that moment; every call returns the same instance. Only the shadow
// components call it, so other processes never open a database. An empty path ends the process
// as a file that cannot be opened does.
std::shared_ptr<BookKeeper> GetBookKeeperInstance();

// A database failure as the store returns it (see above).
Error MapStoreError(const Error& e);

}  // namespace fg::components::shadowservice
