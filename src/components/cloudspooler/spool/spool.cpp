/*
 * Holds messages waiting for the cloud in a size-bounded queue in memory, counts those dropped for
 * room, and builds the spool that the environment asks for. SetupSpool settles the size limit and
 * the storage kind, then hands the telemetry manager to the spool it makes. When Add in the memory
 * spool drops messages, it passes their number to that manager, whose background task sends the
 * sum once a period. The drop count is atomic because the adding thread and the task share it; the
 * queue has no lock of its own.
 */
#include "components/cloudspooler/spool/spool.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "commons/parse_int.h"
#include "componentruntime/env.h"

namespace fg::components::cloudspooler::spool {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

namespace {

// currentSize_ is kept equal to the sum of Size over queue_, so each push and pop must adjust it.
// Size is taken as the caller filled it in and is not recomputed from topic and payload.
class inMemorySpool final : public CloudMessageSpool {
 public:
  inMemorySpool(int64_t maxSize, std::shared_ptr<TelemetryManager> telemetry)
      : maxSizeInBytes_(maxSize), telemetryManager_(std::move(telemetry)) {}

  // Room is made before the new message goes in, and an exact fit drops nothing. With a limit of
  // 262144 and held sizes 100000, 100000 and 60000, adding 50000 would give 310000; dropping the
  // first leaves 160000, the new total is 210000, and the result is true with one drop reported.
  Result<bool> Add(const CloudMessage& message) override {
    uint64_t dropped = 0;
    while (!queue_.empty() && maxSizeInBytes_ < currentSize_ + message.Size) {
      currentSize_ -= queue_.front().Size;
      queue_.pop_front();
      ++dropped;
    }
    if (dropped > 0) {
      removed_ += dropped;
      if (telemetryManager_) telemetryManager_->ScheduleTelemetryForDroppedMessages(dropped);
    }
    queue_.push_back(message);
    currentSize_ += message.Size;
    return dropped > 0;
  }
  int64_t Len() const override { return static_cast<int64_t>(queue_.size()); }
  int64_t MaxSize() const override { return maxSizeInBytes_; }
  Result<std::optional<CloudMessage>> Peek() override {
    Logger().Debugf("Get front message to publish.");
    if (queue_.empty()) return std::optional<CloudMessage>();
    // The caller gets a copy, which stays valid if a later Add drops the front message.
    return std::optional<CloudMessage>(queue_.front());
  }
  Status Pop() override {
    if (queue_.empty()) return Ok();
    currentSize_ -= queue_.front().Size;
    queue_.pop_front();
    ++removed_;
    return Ok();
  }
  uint64_t Removed() const override { return removed_; }

 private:
  std::deque<CloudMessage> queue_;
  int64_t currentSize_ = 0;
  int64_t maxSizeInBytes_;
  std::shared_ptr<TelemetryManager> telemetryManager_;
  uint64_t removed_ = 0;
};

// mu_ guards started_ and task_, while the count and running_ are atomic so that a drop can skip
// the mutex once the task runs. The task itself never takes mu_, which lets Stop join it while
// holding that lock.
class telemetryManager final : public TelemetryManager {
 public:
  telemetryManager(std::shared_ptr<telemetry::TelemetryEmitter> emitter, std::chrono::nanoseconds period)
      : emitter_(std::move(emitter)), period_(period) {}
  ~telemetryManager() override { Stop(); }

  void ScheduleTelemetryForDroppedMessages(uint64_t count) override {
    uint64_t old = droppedMessageCount_.load();
    uint64_t next;
    // A failed exchange reloads old, so the sum is worked out again from the current count.
    // Comparing with the room left avoids wrapping: with old at the maximum minus 2 and a count of
    // 5, 5 exceeds 2 and the maximum is stored.
    do {
      next = count > std::numeric_limits<uint64_t>::max() - old ? std::numeric_limits<uint64_t>::max() : old + count;
    } while (!droppedMessageCount_.compare_exchange_weak(old, next));
    // The task starts with the first drop: a spooler that drops nothing holds no thread for it.
    if (!running_.load(std::memory_order_acquire)) {
      std::lock_guard l(mu_);
      startLocked();
    }
  }

  void Start() override {
    std::lock_guard l(mu_);
    started_ = true;
    // Drops counted before Start could not launch the task, since started_ was still false; they
    // launch it here.
    if (droppedMessageCount_.load() != 0) startLocked();
  }

  void Stop() override {
    {
      std::lock_guard l(mu_);
      // Cleared before the join, under the same lock, so a drop arriving during shutdown cannot
      // launch a new task afterwards.
      started_ = false;
      if (task_.joinable()) {
        task_.request_stop();
        task_.join();
        task_ = {};
      }
      running_.store(false, std::memory_order_release);
    }
    droppedMessageCount_.store(0);
  }

 private:
  void startLocked() {
    if (!started_ || task_.joinable()) return;
    task_ = std::jthread([this](std::stop_token st) { run(st); });
    running_.store(true, std::memory_order_release);
  }

  void run(std::stop_token st) {
    std::mutex waitMu;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + period_;
    while (true) {
      std::unique_lock l(waitMu);
      // The predicate is always false, so a spurious wake-up goes back to waiting; the wait ends
      // at the deadline or on a stop request. The mutex is local because it protects no shared
      // data.
      cv.wait_until(l, st, next, [] { return false; });
      if (st.stop_requested()) return;
      // Advancing from the previous deadline rather than from now keeps the time spent emitting
      // from shifting the schedule.
      next += period_;
      // Reading and zeroing in one step loses no concurrent drop: one added after the exchange
      // counts towards the next period.
      const uint64_t count = droppedMessageCount_.exchange(0);
      if (count != 0) emit(count);
    }
  }

  void emit(uint64_t count) {
    telemetry::TelemetryEvent event{
        .TelemetryEventTimeStamp = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count()),
        .Namespace = "CloudSpooler",
        .Metrics = {{.MetricName = "DroppedMessageCount",
                     .MetricValue = static_cast<double>(count),
                     .MetricUnit = "Count"}},
    };
    if (!emitter_) return;
    if (auto st = emitter_->EmitTelemetry(&event); !st) Logger().Error("{}", st.error().Message());
  }

  std::shared_ptr<telemetry::TelemetryEmitter> emitter_;
  std::chrono::nanoseconds period_;
  std::atomic<uint64_t> droppedMessageCount_{0};
  std::mutex mu_;
  bool started_ = false;               // mu_: between Start and Stop
  std::atomic<bool> running_{false};   // the task runs (written under mu_)
  std::jthread task_;                  // mu_
};

}  // namespace

std::shared_ptr<TelemetryManager> NewTelemetryManager(std::shared_ptr<telemetry::TelemetryEmitter> emitter,
                                                      std::chrono::nanoseconds period) {
  return std::make_shared<telemetryManager>(std::move(emitter), period);
}

std::unique_ptr<CloudMessageSpool> NewInMemorySpool(int64_t maxSize, std::shared_ptr<TelemetryManager> telemetry) {
  return std::make_unique<inMemorySpool>(maxSize, std::move(telemetry));
}

Result<std::unique_ptr<CloudMessageSpool>> SetupSpool(std::shared_ptr<TelemetryManager> telemetry) {
  auto& log = Logger();
  int64_t maxSize = kDefaultMaxSizeBytes;
  // The group sets it only to change the default, so its absence is no fault; a value that is
  // not a number is.
  const std::string maxText = componentruntime::EnvOrEmpty("FG_CONFIG_MAX_SIZE_BYTES");
  if (auto parsed = commons::ParseInt(maxText); parsed) {
    maxSize = *parsed;
  } else if (!maxText.empty()) {
    log.Warnf("Environment variable was not set to a valid integer.", logging::String("env", "FG_CONFIG_MAX_SIZE_BYTES"));
  }
  // The floor applies to whatever number was parsed, so 100000 becomes 262144, while an unset or
  // unparsable value keeps the default and passes.
  if (maxSize < kMinMaxSizeBytes) {
    log.Warnf(
        "FG_CONFIG_MAX_SIZE_BYTES in group.json for Spooler Lumo should be no less than 256KB. Set "
        "FG_CONFIG_MAX_SIZE_BYTES to 256KB.");
    maxSize = kMinMaxSizeBytes;
  }
  const std::string storageType = componentruntime::EnvOrEmpty("FG_CONFIG_STORAGE_TYPE");
  const std::string path = componentruntime::EnvOrEmpty("FG_PERSISTENT_DB_FILE");
  // Checked before the storage kind because both branches use the path: one opens the database
  // there, the other deletes it.
  if (path.empty()) return Fail("Persistent storage DB file location undefined.");
  // Returning here keeps the stored file; the deletion below must stay out of reach of the
  // persistent kind.
  if (storageType == kStorageTypeFileSystem) return NewPersistentSpool(maxSize, path, std::move(telemetry));
  // Messages persisted under an earlier setting are discarded with the file.
  for (const char* suffix : {"", "-shm", "-wal"}) (void)::unlink((path + suffix).c_str());
  return NewInMemorySpool(maxSize, std::move(telemetry));
}

}  // namespace fg::components::cloudspooler::spool
