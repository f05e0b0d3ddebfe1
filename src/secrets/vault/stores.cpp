/*
 * Keeps data keys and sealed secret versions in SQLite tables. Init opens a pool and creates the
 * table; until then, and after Close, the reading and writing methods fail with closedStore. Each
 * operation leases one connection, and writes run in a transaction on it. getSecret and getEDK
 * work on a connection given to them, so the single reads and the combined GetSecretAndEDK share
 * the same queries and error kinds.
 */
#include "secrets/vault/stores.h"

#include <optional>
#include <utility>

#include "commons/json.h"
#include "sqlite/pool.h"
#include "sqlite/sqlite.h"
#include "secrets/vault/errors.h"

namespace fg::secrets::vault {
namespace {

namespace db = ::fg::sqlite;
using vault::GetSecretRequest;
using vault::GetSecretResponse;
using vault::PutSecretRequest;
using vault::SecretMetadata;
using vault::VaultError;

constexpr std::string_view kNoRows = "sql: no rows in result set";
constexpr std::string_view kDefaultEdkName = "default";

// value is declared text, but PutEDKWithName binds a blob; SQLite's text affinity does not convert
// blobs, so the bytes come back as they were stored.
constexpr std::string_view kCreateEdk =
    "create table if not exists edk (name text not null, value text, PRIMARY KEY (name));";
// The primary key allows one row per name and version id, which PutSecret relies on to ignore a
// repeat. stages holds the version's stages in one string, written by joinStages and read by
// splitStages.
constexpr std::string_view kCreateSecrets =
    "create table if not exists secrets (name text not null, versionid text not null, zrn text, stages text, "
    "value blob, type int, createddate bigint, PRIMARY KEY (name, versionid));";
// A secret is read by its name or its zrn: the primary key serves the name, this index the zrn,
// so the read searches both instead of reading the whole table. Made on every open, so a file
// written before it gets it too, and making it changes no row.
constexpr std::string_view kIndexSecrets = "create index if not exists secrets_by_zrn on secrets (zrn);";

db::OpenOptions openOptions() {
  db::OpenOptions o;
  // A reader waits for the daemon's writer instead of failing at once.
  o.busyTimeoutMs = 5000;
  return o;
}

// Opens the pool and makes sure the table exists.
Result<db::Pool> openPool(const std::string& path, std::string_view createSql, std::string_view openText,
                          std::string_view createText) {
  auto pool = db::Pool::Open(path, openOptions(), 2);
  // Failing to open or lease is a setup failure, while a failing create statement below is an
  // operation failure, so callers can tell them apart by kind.
  if (!pool) return Fail(VaultError(vault::kErrPersistenceSetupFailure, fmt::format("{}: {}", openText, pool.error())));
  auto lease = pool->Acquire();
  if (!lease) return Fail(VaultError(vault::kErrPersistenceSetupFailure, fmt::format("{}: {}", openText, lease.error())));
  if (auto st = (*lease)->Exec(createSql); !st)
    return Fail(VaultError(vault::kErrPersistenceOperationFailure, fmt::format("{}: {}", createText, st.error())));
  return std::move(*pool);
}

// What the methods return before Init or after Close, so that an empty pool_ is not dereferenced.
Error closedStore() { return VaultError(vault::kErrPersistenceOperationFailure, "the store is not open"); }

// "|A|B|" -> {A, B}; empty runs are dropped.
std::vector<std::string> splitStages(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive: for "|A|B|" (size 5) the runs start at 0, 1, 3 and 5; those at 0 and 5
  // are empty, and start = 6 ends the loop. Text without a closing bar still yields its last run.
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    if (bar > start) out.emplace_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

// Writes the form splitStages reads: {A, B} becomes "|A|B|", and an empty list becomes "|", which
// splits back to nothing. A stage must not contain a bar, since that is where the text is cut.
std::string joinStages(const std::vector<std::string>& stages) {
  std::string out = "|";
  for (const auto& s : stages) {
    out += s;
    out += '|';
  }
  return out;
}

// The version a request names on one connection (see SecretStore::GetSecret).
Result<GetSecretResponse> getSecret(db::Database& conn, const GetSecretRequest& request) {
  const std::string stage =
      request.VersionStage.empty() ? std::string(vault::kDefaultVersionStage) : request.VersionStage;
  auto opFail = [](const Error& e) { return Fail(VaultError(vault::kErrPersistenceOperationFailure, e.Message())); };
  // The stage is compared here, whole and exactly (ASCII case aside), so no character of it
  // can widen the match; the order makes the choice among several versions stable.
  auto stmt = db::Statement::Prepare(conn,
                                     "select name, versionid, zrn, stages, value, type, createddate from secrets "
                                     "where (name = ? or zrn = ?) order by createddate desc, versionid asc");
  if (!stmt) return opFail(stmt.error());
  if (auto st = stmt->Bind({request.Name, request.Zrn}); !st) return opFail(st.error());
  // Rows arrive newest first, so the first match is the answer. With versions dated 200 (stage
  // OLD) and 100 (ZANTHCURRENT), a request without a stage passes over the 200 row and returns the
  // 100 row.
  for (;;) {
    auto step = stmt->Step();
    if (!step) return opFail(step.error());
    if (*step == db::StepResult::Done) break;
    std::vector<std::string> stages = splitStages(stmt->ColumnText(3));
    bool match = false;
    for (const auto& s : stages) match = match || ::fg::commons::EqualFoldAscii(s, stage);
    if (!match) continue;
    GetSecretResponse r;
    r.Name = stmt->ColumnText(0);
    r.VersionId = stmt->ColumnText(1);
    r.Zrn = stmt->ColumnText(2);
    r.VersionStages = std::move(stages);
    r.SecretValue = stmt->ColumnBlob(4);
    r.ValueType = static_cast<vault::SecretValueType>(stmt->ColumnInt64(5));
    r.CreatedDate = stmt->ColumnInt64(6);
    return r;
  }
  // Reached both when no row has the name or zrn and when rows exist but none carries the stage.
  return Fail(VaultError(vault::kErrSecretResourceNotFound, fmt::format("encrypted secret entry not found: {}", kNoRows)));
}

// The data-key row of a name on one connection (see EdkStore::GetEDKByName).
Result<std::string> getEDK(db::Database& conn, const std::string& name) {
  auto opFail = [](const Error& e) { return Fail(VaultError(vault::kErrPersistenceOperationFailure, e.Message())); };
  auto row = db::QueryRow(conn, "select value from edk where name = ?", {name});
  // The outer result tells whether the query ran, the value inside it whether a row was found.
  // Each case has its own kind, so a caller can tell a missing key from a failing database.
  if (!row) return opFail(row.error());
  if (!*row)
    return Fail(VaultError(vault::kErrEDKResourceNotFound, fmt::format("encrypted edk entry not found: {}", kNoRows)));
  return (*row)->ColumnBlob(0);
}

class edkStore final : public vault::EdkStore {
 public:
  explicit edkStore(std::string path) : sqliteFilePath_(std::move(path)) {}

  Status Init() override {
    auto pool = openPool(sqliteFilePath_, kCreateEdk, "Failed to open EDK Accessor", "Failed to create EDK Accessor table");
    if (!pool) return Fail(pool.error());
    pool_.emplace(std::move(*pool));
    return Ok();
  }

  Result<std::string> GetEDK() override { return GetEDKByName(std::string(kDefaultEdkName)); }

  Result<std::string> GetEDKByName(const std::string& name) override {
    if (!pool_) return Fail(closedStore());
    auto lease = pool_->Acquire();
    if (!lease) return Fail(VaultError(vault::kErrPersistenceOperationFailure, lease.error().Message()));
    return getEDK(**lease, name);
  }

  Status PutEDK(const std::string& value) override { return PutEDKWithName(std::string(kDefaultEdkName), value); }

  Status PutEDKWithName(const std::string& name, const std::string& value) override {
    if (!pool_) return Fail(closedStore());
    auto fail = [](const Error& e) {
      return Fail(VaultError(vault::kErrPersistenceOperationFailure,
                             fmt::format("Fail to persist the encrypted data key entry: {}", e)));
    };
    auto lease = pool_->Acquire();
    if (!lease) return fail(lease.error());
    auto tx = db::Transaction::Begin(**lease);
    if (!tx) return fail(tx.error());
    // A plain insert: the primary key makes a name already stored an error, so a stored data key
    // cannot be overwritten here. On that failure the transaction ends without a commit.
    auto inserted = db::Exec(**lease, "insert into edk(name, value) values(?, ?);", {name, db::Param::Blob(value)});
    if (!inserted) return fail(inserted.error());
    // A failed commit is returned as SQLite reports it; the transaction's end rolls back.
    return tx->Commit();
  }

  // Does nothing on a store that is not open, so it may be called twice. The path is kept, which
  // lets Init open the store again.
  Status Close() override {
    if (!pool_) return Ok();
    pool_->Close();
    pool_.reset();
    return Ok();
  }

 private:
  std::string sqliteFilePath_;
  std::optional<db::Pool> pool_;
};

class secretStore final : public vault::SecretStore {
 public:
  secretStore(std::string path, logging::Logger& log) : sqliteFilePath_(std::move(path)), log_(log) {}

  Status Init() override {
    auto pool = openPool(sqliteFilePath_, kCreateSecrets, "failed to open Secrets Accessor",
                         "failed to create Secrets Accessor table");
    if (!pool) return Fail(pool.error());
    // Without the index every read still works, only slower (a reader that may not write an old
    // file, say): the store opens.
    {
      auto lease = pool->Acquire();
      // A failed lease and a failed statement end in one Status, and either is logged, not
      // returned.
      Status indexed = lease ? (*lease)->Exec(kIndexSecrets) : Status(Fail(lease.error()));
      if (!indexed)
        log_.Errorf("Unable to index the secrets table.", logging::String("error", indexed.error().Message()));
    }
    pool_.emplace(std::move(*pool));
    return Ok();
  }

  Result<GetSecretResponse> GetSecret(const GetSecretRequest& request) override {
    if (!pool_) return Fail(closedStore());
    auto lease = pool_->Acquire();
    if (!lease) return Fail(VaultError(vault::kErrPersistenceOperationFailure, lease.error().Message()));
    return getSecret(**lease, request);
  }

  Result<std::pair<GetSecretResponse, std::string>> GetSecretAndEDK(const GetSecretRequest& request,
                                                                    const std::string& edkName) override {
    if (!pool_) return Fail(closedStore());
    auto opFail = [](const Error& e) { return Fail(VaultError(vault::kErrPersistenceOperationFailure, e.Message())); };
    auto lease = pool_->Acquire();
    if (!lease) return opFail(lease.error());
    auto tx = db::Transaction::Begin(**lease);
    if (!tx) return opFail(tx.error());
    // Both reads use the one leased connection that holds the transaction; calling GetSecret here
    // instead would take a lease of its own, outside it.
    auto secret = getSecret(**lease, request);
    // Errors pass through unchanged, keeping the kinds that tell a missing secret from a missing
    // data key; tx going out of scope ends the transaction.
    if (!secret) return Fail(secret.error());
    auto edk = getEDK(**lease, edkName);
    if (!edk) return Fail(edk.error());
    // Only read: ending the transaction cannot lose anything.
    (void)tx->Rollback();
    return std::pair{std::move(*secret), std::move(*edk)};
  }

  Result<std::vector<SecretMetadata>> ListSecretsMetadata() override {
    if (!pool_) return Fail(closedStore());
    auto lease = pool_->Acquire();
    if (!lease) return Fail(lease.error());
    // distinct folds a secret's versions into one entry: three versions with the same name and zrn
    // give one row.
    auto stmt = db::Statement::Prepare(**lease, "select distinct name, zrn from secrets order by name, zrn");
    if (!stmt) return Fail(stmt.error());
    std::vector<SecretMetadata> out;
    for (;;) {
      auto step = stmt->Step();
      if (!step) return Fail(step.error());
      if (*step == db::StepResult::Done) return out;
      out.push_back({stmt->ColumnText(0), stmt->ColumnText(1)});
    }
  }

  Status PutSecret(const PutSecretRequest& request) override {
    log_.Debugf("Putting secret into secretStore database.", logging::String("secret.Name", request.Name),
                logging::String("secret.VersionId", request.VersionId));
    if (!pool_) return Fail(closedStore());
    auto fail = [](std::string_view what, const Error& e) {
      return Fail(VaultError(vault::kErrPersistenceOperationFailure,
                             fmt::format("failed to {} the marshalled encrypted secret entry: {}", what, e)));
    };
    auto lease = pool_->Acquire();
    if (!lease) return fail("begin", lease.error());
    auto tx = db::Transaction::Begin(**lease);
    if (!tx) return fail("begin", tx.error());
    // "or ignore" turns a repeated name and version id into a successful no-op: the first row
    // stays, and the caller gets Ok without learning that nothing was written.
    auto stmt = db::Statement::Prepare(**lease,
                                       "insert or ignore into secrets(name, versionid, zrn, stages, value, type, "
                                       "createddate) values(?, ?, ?, ?, ?, ?, ?);");
    if (!stmt) return fail("prepare", stmt.error());
    // The values follow the column order of the insert. The sealed value is bound as a blob so
    // that its bytes, zeros included, are kept whole.
    Status bound = stmt->Bind({request.Name, request.VersionId, request.Zrn, joinStages(request.VersionStages),
                               db::Param::Blob(request.SecretValue), request.ValueType, request.CreatedDate});
    if (bound) bound = stmt->Run();
    if (!bound) return fail("exec", bound.error());
    *stmt = db::Statement();
    // The statement was replaced by an empty one first, so it is no longer open on the connection
    // at commit.
    if (auto st = tx->Commit(); !st) return fail("commit", st.error());
    return Ok();
  }

  Status Close() override {
    if (!pool_) return Ok();
    pool_->Close();
    pool_.reset();
    return Ok();
  }

 private:
  std::string sqliteFilePath_;
  logging::Logger& log_;
  std::optional<db::Pool> pool_;
};

}  // namespace

std::unique_ptr<vault::EdkStore> NewEdkStore(std::string sqliteFilePath) {
  return std::make_unique<edkStore>(std::move(sqliteFilePath));
}

std::unique_ptr<vault::SecretStore> NewSecretStore(std::string sqliteFilePath, logging::Logger& log) {
  return std::make_unique<secretStore>(std::move(sqliteFilePath), log);
}

}  // namespace fg::secrets::vault
