#pragma once
// The shadow sync's store: for every synchronised shadow, the last state on which the local and
// the cloud side agreed (its base), once as the local side numbered it and once as the cloud
// side did. The three-way merge takes both as its common ancestors.
//
// One row per thing in the table `sync`, in the same SQLite file as the shadow service's table
// `doc` (the service writes that one, the sync this one; the write-ahead journal and SQLite's
// file locks keep the two processes apart):
//   create table if not exists sync (zrn text not null, local text, cloud text);
//   create index if not exists sync_by_zrn on sync (zrn);   every statement that finds a row
//           finds it through it; made at every open, so a file written without it gets it then
//   local   the local base in its internal form (ShadowJSONDoc::InternalMarshal)
//   cloud   the cloud base in its external form (ShadowJSONDoc::Marshal)
// Writes are "update, else insert" in one transaction; every value is bound, never spliced
// into the SQL.
//
// Errors: every failure from SQLite is logged once at ERROR level with SQLite's own text and
// returned with that text, tagged components::shadowservice::kDiskFullError when SQLite says the disk or the
// database is full (primary code 13) and components::shadowservice::kInternalServerError otherwise. A failed write
// leaves the row as it was.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "components/shadowservice/document.h"

namespace fg::sqlite {
class Pool;
}  // namespace fg::sqlite

namespace fg::components::shadowsync {

// The thing names to synchronise (the value is always 0).
using Set = std::map<std::string, int, std::less<>>;

// Both bases of a thing; none where nothing is stored.
struct VersionDocs {
  std::optional<components::shadowservice::ShadowJSONDoc> local;
  std::optional<components::shadowservice::ShadowJSONDoc> cloud;
};

class BookKeeper {
 public:
  virtual ~BookKeeper() = default;
  // Deletes the thing's row; a thing without one is no error.
  virtual Status ClearVersionDoc(std::string_view thingName) = 0;
  // Both bases; none and none, without error, for a thing without a row.
  virtual Result<VersionDocs> GetVersionDocs(std::string_view thingName) = 0;
  // Stores both bases together. Both must be present ("base doc invalid: local base valid: %v,
  // cloud base valid: %v") and their states equal ("local and cloud base docs are not
  // identical"); otherwise nothing is written.
  virtual Status PutBaseDocs(std::string_view thingName, const components::shadowservice::ShadowJSONDoc* localBase,
                             const components::shadowservice::ShadowJSONDoc* cloudBase) = 0;
  // Store one base alone; the other column of an existing row stays, a new row has it null.
  virtual Status PutCloudVersionDoc(std::string_view thingName, const components::shadowservice::ShadowJSONDoc& doc) = 0;
  virtual Status PutLocalVersionDoc(std::string_view thingName, const components::shadowservice::ShadowJSONDoc& doc) = 0;
};

struct SQLiteBookKeeperOptions {
  // How long a statement waits for a lock the shadow service holds on the same file.
  int busyTimeoutMs = 5000;
  // A cap on the file's size in pages; 0: none but SQLite's own. A write past it fails as full.
  int64_t maxPageCount = 0;
};

class SQLiteBookKeeper final : public BookKeeper {
 public:
  SQLiteBookKeeper(std::string path, Set shadowsToSync, SQLiteBookKeeperOptions options = {});
  ~SQLiteBookKeeper() override;
  SQLiteBookKeeper(const SQLiteBookKeeper&) = delete;
  SQLiteBookKeeper& operator=(const SQLiteBookKeeper&) = delete;

  // Opens the file and creates the table (either failing ends the process with a FATAL line)
  // and its index (a failure is logged, and the store goes on without it), then drops the rows
  // of things that are no longer listed (its failure is ignored).
  void Init();
  // Deletes the rows of every thing not in shadowsToSync, so a thing taken off the list loses
  // its bases and starts without them when it comes back.
  Status deleteObsoleteEntries();
  // Closes the database; every later operation fails.
  void Cleanup();

  Status ClearVersionDoc(std::string_view thingName) override;
  Result<VersionDocs> GetVersionDocs(std::string_view thingName) override;
  Status PutBaseDocs(std::string_view thingName, const components::shadowservice::ShadowJSONDoc* localBase,
                     const components::shadowservice::ShadowJSONDoc* cloudBase) override;
  Status PutCloudVersionDoc(std::string_view thingName, const components::shadowservice::ShadowJSONDoc& doc) override;
  Status PutLocalVersionDoc(std::string_view thingName, const components::shadowservice::ShadowJSONDoc& doc) override;

 private:
  std::string path_;
  Set shadowsToSync;
  SQLiteBookKeeperOptions options_;
  std::unique_ptr<sqlite::Pool> db;  // none before Init
};

// The process's store: on the first call only, made with shadowsToSync and the file named by
// FGC_SQLITE_DB_PATH, and Init run on it; every later call returns that instance and ignores
// its argument.
std::shared_ptr<BookKeeper> GetBookKeeperInstance(const Set& shadowsToSync);

}  // namespace fg::components::shadowsync
