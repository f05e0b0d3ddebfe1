#include "logupload/appender/appender.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "logging/repeat_limiter.h"
#include "logupload/appender/buffer.h"
#include "logupload/processor/format.h"
#include "logupload/storage/request.h"

namespace fg::logupload::appender {
namespace logs = cloudsdk::logs;

namespace {

logging::Logger& nearlog() { return logging::GetLogger("nearlog"); }

// What a thread that logged a huge record keeps of the memory for its text.
constexpr size_t kKeptTextBytes = size_t{64} << 10;

class internalAppender final : public InternalAppender,
                               public FlushTimer::Target,
                               public std::enable_shared_from_this<internalAppender> {
 public:
  explicit internalAppender(InternalAppenderDeps deps)
      : deps_(std::move(deps)),
        clock_(deps_.clock ? *deps_.clock : commons::RealClock()),
        logGroupName_(fmt::format("{}/{}", deps_.componentType, deps_.name)),
        buffer_(kMaxBufferSize, logging::NowMillis()) {}

  void LogAppend(const logging::LogRecordT& record) override {
    if (!deps_.processor->ToCloud(deps_.componentType, record.Severity)) {
      if (deps_.local) deps_.local->LogAppend(record);
      return;
    }
    // The record's text is made once, in this thread's own string (no allocation once it has
    // grown), and copied to the file and into the batch.
    thread_local std::string threadText;
    thread_local bool inUse = false;
    std::string ownText;
    std::string& text = inUse ? ownText : threadText;  // a record logged while one is appended
    const bool outer = !inUse;
    inUse = true;
    text.clear();
    logging::AppendLogBytes(text, record);
    if (deps_.local) deps_.local->AppendFormatted(record.Severity, text);
    std::string fixed;
    const std::string_view cloudText = CloudText(text, fixed);
    {
      std::lock_guard lock(bufferMu_);
      if (buffer_.ShouldSend(cloudText, record.Timestamp, clock_.Now())) handOffLocked();
      (void)buffer_.Append(cloudText, record.Timestamp);  // cannot fail: a full buffer was just emptied
    }
    // A huge record does not keep its memory in every thread that ever logged one.
    if (text.capacity() > kKeptTextBytes) std::string().swap(text);
    if (outer) inUse = false;
  }

  void Flush() override {
    if (auto st = FlushAll(std::chrono::steady_clock::now() + kFlushBudget); !st) {
      fmt::print(stderr, "{}\n", st.error().Message());
    }
  }

  void Close() override {
    Flush();
    if (deps_.local) deps_.local->Close();
    deps_.timer->Unregister(this);
  }

  Status ReloadConfig(const logging::AppenderConfig& config) override {
    if (deps_.local) (void)deps_.local->ReloadConfig(config);
    return deps_.processor->ReloadConfig(storage::NewNearlogConfig(group::logconfig::ExecutionConfigOf(config)));
  }

  Status FlushAll(std::chrono::steady_clock::time_point deadline) override {
    bool self = false;
    for (const auto& t : deps_.timer->Targets()) {
      if (auto* a = dynamic_cast<internalAppender*>(t.get())) {
        a->handOffNow(deadline);
        self = self || a == this;
      }
    }
    if (!self) handOffNow(deadline);  // closed: off the timer, still flushed
    return deps_.processor->Drain(deadline);
  }

  uint64_t Dropped() const override {
    std::lock_guard lock(handMu_);
    return dropped_;
  }

  const std::string& LogGroupName() const override { return logGroupName_; }

  void Tick() override {
    std::lock_guard lock(bufferMu_);
    if (buffer_.ShouldSend(std::nullopt, 0, clock_.Now())) {
      handOffLocked();
    } else if (buffer_.Idle()) {
      std::lock_guard spare(spareMu_);
      spare_.reset();
    }
  }

  void RunHandOff() override {
    BufferedTexts batch;
    {
      std::lock_guard lock(handMu_);
      batch = std::move(next_);
      next_ = {};
    }
    processTexts(std::move(batch));
    bool again = false;
    {
      std::lock_guard lock(handMu_);
      if (pending_) {
        next_ = std::move(*pending_);
        pending_.reset();
        again = true;
      } else {
        inFlight_ = false;
      }
    }
    handCv_.notify_all();
    // Behind the other appenders' hand-offs, not before them.
    if (again) deps_.timer->Submit(shared_from_this());
  }

 private:
  // Buffer lock held: the buffered events go to the timer's task, or wait as the pending batch.
  void handOffLocked() {
    BufferedTexts batch = buffer_.Take(takeSpare());
    quiet_.store(buffer_.Quiet(), std::memory_order_relaxed);
    if (batch.Empty()) return;  // a record too large for any batch found this one empty
    bool submit = false;
    uint64_t dropped = 0;
    {
      std::lock_guard lock(handMu_);
      if (!inFlight_) {
        inFlight_ = true;
        next_ = std::move(batch);
        submit = true;
      } else if (!pending_) {
        pending_ = std::move(batch);
      } else {
        dropped_ += batch.Len();
        dropped = dropped_;
      }
    }
    if (submit) {
      deps_.timer->Submit(shared_from_this());
    } else if (dropped > 0) {
      if (dropLimiter_.Admit()) {
        nearlog().Warnf("dropped log records: the log service takes them slower than they come",
                        logging::String("logGroup", logGroupName_), logging::Uint("droppedRecords", dropped));
      }
    }
  }

  // Hands off the buffer on the calling task, after this appender's hand-offs under way.
  void handOffNow(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(bufferMu_);
    {
      std::unique_lock hand(handMu_);
      handCv_.wait_until(hand, deadline, [this] { return !inFlight_; });
    }
    BufferedTexts batch = buffer_.Take(takeSpare());
    quiet_.store(buffer_.Quiet(), std::memory_order_relaxed);
    processTexts(std::move(batch));
    if (deps_.local) deps_.local->Flush();
  }

  // The events of a batch are made here, on the hand-off's task, and its memory is kept for a
  // later batch: the larger of the two, unless the appender has gone quiet.
  void processTexts(BufferedTexts batch) {
    if (batch.Empty()) return;
    deps_.processor->Process(batch.Events(), logGroupName_, deps_.componentType);
    std::lock_guard lock(spareMu_);
    if (quiet_.load(std::memory_order_relaxed)) return;
    if (!spare_ || spare_->Capacity() < batch.Capacity()) spare_ = std::move(batch);
  }

  BufferedTexts takeSpare() {
    std::lock_guard lock(spareMu_);
    BufferedTexts out = spare_ ? std::move(*spare_) : BufferedTexts();
    spare_.reset();
    return out;
  }

  const InternalAppenderDeps deps_;
  commons::Clock& clock_;
  const std::string logGroupName_;

  std::mutex bufferMu_;
  NearlogClientBuffer buffer_;

  std::mutex spareMu_;  // a leaf: taken alone, or last under the buffer lock
  std::optional<BufferedTexts> spare_;
  std::atomic<bool> quiet_{false};

  mutable std::mutex handMu_;
  std::condition_variable handCv_;
  bool inFlight_ = false;         // a hand-off is queued or running (next_ is its batch)
  BufferedTexts next_;
  std::optional<BufferedTexts> pending_;  // the one batch waiting behind it
  uint64_t dropped_ = 0;
  logging::RepeatLimiter dropLimiter_{1, kDropReportWindow};
};

}  // namespace

std::shared_ptr<InternalAppender> NewInternalAppender(InternalAppenderDeps deps) {
  auto timer = deps.timer;
  auto a = std::make_shared<internalAppender>(std::move(deps));
  timer->Register(std::weak_ptr<FlushTimer::Target>(a));
  return a;
}

Result<MadeAppender> NewInternalAppender(const ExecutionConfig& config, std::string_view componentType,
                                         std::string_view name, processor::CloudPusherMaker makeCloud) {
  auto local = group::logconfig::NewLocalLogAppender(config, componentType, name);
  if (!local) return Fail(local.error());
  auto processor = processor::Singleton(storage::NewNearlogConfig(config), std::move(makeCloud));
  MadeAppender out;
  out.appender = NewInternalAppender(InternalAppenderDeps{.processor = processor,
                                                          .local = std::move(*local),
                                                          .timer = ProcessFlushTimer(),
                                                          .clock = nullptr,
                                                          .componentType = std::string(componentType),
                                                          .name = std::string(name)});
  out.cloudError = processor->CloudError();
  return out;
}

}  // namespace fg::logupload::appender
