// The persistent spool: one table "spool" (id INTEGER PRIMARY KEY, topic, qos, payload, size)
// whose ids run without gaps from the first held row on, since rows leave only from the front
// and SQLite gives a new row the largest id plus one. The counters mirror the table; after an
// overflow whose transaction was rolled back they are read from the table again, because the
// cut inside it had already changed them.
#include <fmt/format.h>

#include <mutex>

#include "components/cloudspooler/spool/spool.h"
#include "sqlite/sqlite.h"

namespace fg::components::cloudspooler::spool {
namespace {

constexpr std::string_view kTableExists = "SELECT name FROM sqlite_master WHERE type='table' AND name=?";
constexpr std::string_view kCreateTable =
    "CREATE TABLE spool (id INTEGER PRIMARY KEY, topic TEXT, qos INT, payload BLOB, size INT)";
constexpr std::string_view kCount = "select count(*) from spool";
constexpr std::string_view kMinId = "select min(id) from spool";
constexpr std::string_view kTotalSize = "select sum(size) from spool";
constexpr std::string_view kMessageById = "select topic, qos, payload, size from spool where id = ?";
constexpr std::string_view kDeleteById = "delete from spool where id = ?";
constexpr std::string_view kInsert = "insert into spool (topic, qos, payload, size) values (?, ?, ?, ?)";
constexpr std::string_view kSizeAfter = "select sum(size) from spool where id > ?";
constexpr const char* kDeleteBefore = "delete from spool where id < {}";

// One number from a query of one row; a NULL (an aggregate over no rows) reads as 0.
Result<int64_t> queryInt(sqlite::Database& db, std::string_view sql, std::optional<int64_t> arg = {}) {
  auto row = arg ? sqlite::QueryRow(db, sql, {*arg}) : sqlite::QueryRow(db, sql);
  if (!row) return Fail(row.error());
  if (!*row || (*row)->ColumnIsNull(0)) return int64_t{0};
  return (*row)->ColumnInt64(0);
}

class persistentSpool final : public CloudMessageSpool {
 public:
  persistentSpool(sqlite::Database db, int64_t maxSize, std::shared_ptr<TelemetryManager> telemetry)
      : db_(std::move(db)),
        maxSizeInBytes_(maxSize),
        maxOverflowSizeInBytes_(maxSize * 110 / 100),
        telemetryManager_(std::move(telemetry)) {}

  Status Init() {
    auto found = sqlite::QueryRow(db_, kTableExists, {"spool"});
    if (!found) return Fail(Error::Wrap("unable to determine if a spool table exists", found.error()));
    if (!*found) {
      if (auto c = db_.Exec(kCreateTable); !c)
        return Fail(Error::Wrap("unable to create a table when no spool table exist", c.error()));
      return Ok();
    }
    return reload();
  }

  // Cuts a spool that a lowered maximum left too big; the count of dropped rows.
  Result<uint64_t> FitToMaximum() {
    std::lock_guard l(mu_);
    if (sizeInBytes_ <= maxSizeInBytes_) return uint64_t{0};
    return truncate(maxSizeInBytes_);
  }

  Result<bool> Add(const CloudMessage& message) override {
    std::lock_guard l(mu_);
    if (sizeInBytes_ + message.Size <= maxOverflowSizeInBytes_) {
      if (auto st = add(message); !st) return Fail(st.error());
      return false;
    }
    auto tx = sqlite::Transaction::Begin(db_, sqlite::Transaction::Mode::Immediate);
    if (!tx) return Fail(tx.error());
    const uint64_t removedBefore = removed_;
    auto failed = [&](const Error& err) -> Result<bool> {
      // The message's topic and size only: payloads are the group's data.
      Logger().Error("Failed to add message {{topic: {}, size: {}}} with err {}", message.Topic, message.Size,
                     err.Message());
      (void)tx->Rollback();  // a failed rollback leaves nothing open to act on; reload reads what is there
      removed_ = removedBefore;
      if (auto r = reload(); !r) Logger().Error("Unable to reload the spool state: {}", r.error().Message());
      return Fail(err);
    };
    auto cut = truncate(maxSizeInBytes_ - message.Size);
    if (!cut) return failed(cut.error());
    if (auto st = add(message); !st) return failed(st.error());
    if (auto c = tx->Commit(); !c) return failed(c.error());
    if (*cut > 0 && telemetryManager_) telemetryManager_->ScheduleTelemetryForDroppedMessages(*cut);
    return true;
  }

  int64_t Len() const override {
    std::lock_guard l(mu_);
    return len_;
  }
  int64_t MaxSize() const override { return maxSizeInBytes_; }
  uint64_t Removed() const override {
    std::lock_guard l(mu_);
    return removed_;
  }

  Result<std::optional<CloudMessage>> Peek() override {
    std::lock_guard l(mu_);
    if (len_ == 0) return std::optional<CloudMessage>();
    auto m = messageById(firstMessageId_);
    if (!m) return Fail(m.error());
    return std::optional<CloudMessage>(std::move(*m));
  }

  Status Pop() override {
    std::lock_guard l(mu_);
    if (len_ == 0) return Ok();
    auto m = messageById(firstMessageId_);
    if (!m) return Fail(m.error());
    auto del = prepared(deleteById_, kDeleteById);
    if (!del) return Fail(del.error());
    (*del)->Reset();
    if (auto b = (*del)->Bind({firstMessageId_}); !b) return Fail(b.error());
    if (auto r = (*del)->Run(); !r) return Fail(r.error());
    --len_;
    sizeInBytes_ -= m->Size;
    ++removed_;
    firstMessageId_ = len_ == 0 ? 0 : firstMessageId_ + 1;
    return Ok();
  }

 private:
  Result<sqlite::Statement*> prepared(std::optional<sqlite::Statement>& slot, std::string_view sql) {
    if (!slot) {
      auto st = sqlite::Statement::Prepare(db_, sql);
      if (!st) return Fail(st.error());
      slot = std::move(*st);
    }
    return &*slot;
  }

  Result<CloudMessage> messageById(int64_t id) {
    auto st = prepared(byId_, kMessageById);
    if (!st) return Fail(st.error());
    auto& s = **st;
    s.Reset();
    if (auto b = s.Bind({id}); !b) return Fail(b.error());
    auto step = s.Step();
    if (!step) return Fail(step.error());
    if (*step == sqlite::StepResult::Done) return Failf("no message with id {} in the spool", id);
    CloudMessage m{.Topic = s.ColumnText(0),
                   .Qos = static_cast<uint8_t>(s.ColumnInt64(1)),
                   .Payload = s.ColumnBlob(2),
                   .Size = s.ColumnInt64(3)};
    s.Reset();
    return m;
  }

  Status add(const CloudMessage& message) {
    auto st = prepared(insert_, kInsert);
    if (!st) return Fail(st.error());
    auto& s = **st;
    s.Reset();
    // The size is bound as text, as it always was; the column's affinity keeps it as a number.
    if (auto b = s.Bind({message.Topic, message.Qos, sqlite::Param::Blob(message.Payload), std::to_string(message.Size)});
        !b)
      return Fail(b.error());
    if (auto r = s.Run(); !r) return Fail(r.error());
    if (len_ == 0) {
      // The id SQLite gave the row, rather than an assumed 1.
      auto first = queryInt(db_, kMinId);
      if (!first) return Fail(first.error());
      firstMessageId_ = *first;
    }
    ++len_;
    sizeInBytes_ += message.Size;
    return Ok();
  }

  // The counters as the table has them.
  Status reload() {
    auto n = queryInt(db_, kCount);
    if (!n) return Fail(Error::Wrap("unable to get number of existing messages", n.error()));
    int64_t first = 0, size = 0;
    if (*n > 0) {
      auto f = queryInt(db_, kMinId);
      if (!f) return Fail(Error::Wrap("unable to get the first message in the existing spool", f.error()));
      auto s = queryInt(db_, kTotalSize);
      if (!s) return Fail(Error::Wrap("unable to get the total size of the existing spool", s.error()));
      first = *f;
      size = *s;
    }
    len_ = *n;
    firstMessageId_ = first;
    sizeInBytes_ = size;
    return Ok();
  }

  // The fewest oldest rows whose removal leaves at most limit: the smallest i in 0..n-1 for
  // which the rows from id f+i on sum to at most limit (the test turns true once as i grows),
  // found by binary search; n when none does.
  int64_t findIndexForMaxSize(int64_t limit) {
    auto first = queryInt(db_, kMinId);
    auto count = queryInt(db_, kCount);
    const int64_t f = first ? *first : 0;
    const int64_t n = count ? *count : 0;
    int64_t lo = 0, hi = n;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      auto sum = queryInt(db_, kSizeAfter, f + mid - 1);
      if ((sum ? *sum : 0) <= limit) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return f + lo;
  }

  Result<uint64_t> truncate(int64_t limit) {
    if (sizeInBytes_ < limit) return uint64_t{0};
    const int64_t cut = findIndexForMaxSize(limit);
    if (auto r = db_.Exec(fmt::format(kDeleteBefore, cut)); !r) return Fail(r.error());
    const int64_t changed = db_.Changes();
    const uint64_t deleted = changed < 0 ? 0 : static_cast<uint64_t>(changed);
    if (static_cast<int64_t>(deleted) >= len_) {
      len_ = 0;
      firstMessageId_ = 0;
      sizeInBytes_ = 0;
    } else {
      auto size = queryInt(db_, kTotalSize);
      if (!size) return Fail(size.error());
      auto first = queryInt(db_, kMinId);
      if (!first) return Fail(first.error());
      sizeInBytes_ = *size;
      len_ -= static_cast<int64_t>(deleted);
      firstMessageId_ = *first;
    }
    removed_ += deleted;
    return deleted;
  }

  mutable std::mutex mu_;  // over the connection and the counters
  sqlite::Database db_;
  std::optional<sqlite::Statement> byId_, deleteById_, insert_;
  int64_t maxSizeInBytes_;
  int64_t maxOverflowSizeInBytes_;
  std::shared_ptr<TelemetryManager> telemetryManager_;
  int64_t firstMessageId_ = 0;
  int64_t len_ = 0;
  int64_t sizeInBytes_ = 0;
  uint64_t removed_ = 0;
};

}  // namespace

Result<std::unique_ptr<CloudMessageSpool>> NewPersistentSpool(int64_t maxSize, const std::string& path,
                                                              std::shared_ptr<TelemetryManager> telemetry) {
  Logger().Debugf("Using persistent file for sqlite3.", logging::String("file", path));
  auto db = sqlite::Database::Open(path, {.wal = true, .synchronous = sqlite::Synchronous::Normal});
  if (!db) return Fail(Error::Wrap("Failed to set up sqlite DB.", db.error()));
  auto spool = std::make_unique<persistentSpool>(std::move(*db), maxSize, telemetry);
  if (auto st = spool->Init(); !st) return Fail(Error::Wrap("Failed to initialize spool state.", st.error()));
  auto dropped = spool->FitToMaximum();
  if (!dropped) return Fail(Error::Wrap("Unable to resize the spool.", dropped.error()));
  if (*dropped > 0 && telemetry) telemetry->ScheduleTelemetryForDroppedMessages(*dropped);
  return std::unique_ptr<CloudMessageSpool>(std::move(spool));
}

}  // namespace fg::components::cloudspooler::spool
