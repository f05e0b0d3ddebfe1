#include "sqlite/pool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace fg::sqlite {

struct Pool::Lease::State {
  std::string path;
  OpenOptions options;
  size_t maxIdle = 0;
  std::mutex mu;
  bool closed = false;
  std::vector<Database> idle;
};

Result<Pool> Pool::Open(std::string path, OpenOptions options, size_t maxIdle) {
  auto first = Database::Open(path, options);
  if (!first) return Fail(first.error());
  auto s = std::make_shared<Lease::State>();
  s->path = std::move(path);
  s->options = options;
  s->maxIdle = maxIdle;
  s->idle.push_back(std::move(*first));
  return Pool(std::move(s));
}

Result<Pool::Lease> Pool::Acquire() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Fail("sqlite: database is closed");
    if (!state_->idle.empty()) {
      Database db = std::move(state_->idle.back());
      state_->idle.pop_back();
      return Lease(state_, std::move(db));
    }
  }
  // Opened outside the lock: opening can wait on the file's locks for the busy time-out.
  auto db = Database::Open(state_->path, state_->options);
  if (!db) return Fail(db.error());
  return Lease(state_, std::move(*db));
}

void Pool::Close() {
  std::vector<Database> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
  }
  // Closed here, outside the lock, as they go out of scope.
}

void Pool::Lease::giveBack() {
  if (!pool_ || !db_.IsOpen()) return;
  if (db_.InTransaction()) (void)db_.Exec("ROLLBACK");  // checked just below
  if (db_.InTransaction()) return;                        // closed with db_ by the caller
  std::lock_guard lock(pool_->mu);
  if (pool_->closed || pool_->idle.size() >= pool_->maxIdle) return;
  pool_->idle.push_back(std::move(db_));
}

Pool::Lease::~Lease() { giveBack(); }

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    giveBack();
    pool_ = std::move(o.pool_);
    db_ = std::move(o.db_);
  }
  return *this;
}

}  // namespace fg::sqlite
