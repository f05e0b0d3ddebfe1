#include <utility>

#include "logging/logging.h"
#include "sqlite/sqlite.h"

namespace fg::sqlite {

namespace {
logging::Logger& logger() { return logging::GetLogger("runtime"); }
}  // namespace

Result<Transaction> Transaction::Begin(Database& db, Mode mode) {
  auto st = db.Exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st) return Fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ == nullptr) return;
  const Database* db = db_;
  auto st = Rollback();
  if (!st) logger().Error("sqlite: rollback of an abandoned transaction on {} failed: {}", db->Path(), st.error());
}

Transaction::Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    Transaction old(std::move(*this));  // rolls back what this one held
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Status Transaction::Commit() {
  if (db_ == nullptr) return Fail("commit: no transaction");
  auto st = db_->Exec("COMMIT");
  if (!st) return st;  // still open: a busy commit can be retried or rolled back
  db_ = nullptr;
  return Ok();
}

Status Transaction::Rollback() {
  if (db_ == nullptr) return Fail("rollback: no transaction");
  Database* db = std::exchange(db_, nullptr);
  // A write that failed for want of room or on an I/O error (a failed commit among them) may
  // have had SQLite roll the whole transaction back already: its changes are gone, which is
  // what was asked, and a ROLLBACK now would only fail with "no transaction is active".
  if (!db->InTransaction()) return Ok();
  return db->Exec("ROLLBACK");
}

}  // namespace fg::sqlite
