#include "logupload/appender/appender.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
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

std::atomic<uint64_t>& TotalDropped() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// The end of the process's stop: no flush waits past it (the max while none is set).
std::atomic<std::chrono::steady_clock::rep>& StopDeadline() {
  static std::atomic<std::chrono::steady_clock::rep> d{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  return d;
}

std::chrono::steady_clock::time_point StopClamped(std::chrono::steady_clock::time_point deadline) {
  const std::chrono::steady_clock::time_point stop{
      std::chrono::steady_clock::duration(StopDeadline().load(std::memory_order_relaxed))};
  return std::min(deadline, stop);
}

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

  // At the end of a process's output: its lines go to the processor on the hand-off task, and
  // the group's upload is asked to send them soon. Nothing here waits for either.
  void RequestFlush() override {
    urgent_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(bufferMu_);
    handOffLocked(true);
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

  // The buffers are queued for the hand-off task first, each under its own lock for a moment,
  // and waited for with no lock held: logging and the timer's ticks never wait for a flush.
  Status FlushAll(std::chrono::steady_clock::time_point deadline) override {
    deadline = StopClamped(deadline);
    std::vector<std::pair<std::shared_ptr<internalAppender>, uint64_t>> queued;
    bool self = false;
    for (const auto& t : deps_.timer->Targets()) {
      if (auto a = std::dynamic_pointer_cast<internalAppender>(t)) {
        const uint64_t ticket = a->queueForFlush();
        queued.emplace_back(std::move(a), ticket);
        self = self || queued.back().first.get() == this;
      }
    }
    if (!self) queued.emplace_back(shared_from_this(), queueForFlush());  // closed: off the timer, still flushed
    bool late = false;
    for (auto& [a, ticket] : queued) late = !a->waitHandedOff(ticket, deadline) || late;
    for (auto& [a, ticket] : queued)
      if (a->deps_.local) a->deps_.local->Flush();
    Status drained = deps_.processor->Drain(deadline);
    if (late && drained) return Fail("the log hand-off did not finish by the flush's deadline");
    return drained;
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
    bool soon = false;
    {
      std::lock_guard lock(handMu_);
      ++completed_;
      if (!pending_.empty()) {
        next_ = std::move(pending_.front().batch);
        if (pending_.front().byRule) --rulePending_;
        pending_.pop_front();
        again = true;
      } else {
        inFlight_ = false;
        soon = urgent_.exchange(false, std::memory_order_relaxed);
      }
    }
    handCv_.notify_all();
    if (soon) deps_.processor->SendSoon(logGroupName_, deps_.componentType);
    // Behind the other appenders' hand-offs, not before them.
    if (again) deps_.timer->Submit(shared_from_this());
  }

 private:
  // Buffer lock held: the buffered events go to the timer's task, or wait as the pending batch;
  // a batch beyond that is dropped and counted. force: a hand-off runs even for an empty buffer,
  // to carry the urgent flag.
  void handOffLocked(bool force = false) {
    BufferedTexts batch = buffer_.Take(takeSpare());
    quiet_.store(buffer_.Quiet(), std::memory_order_relaxed);
    if (batch.Empty() && !force) return;  // a record too large for any batch found this one empty
    bool submit = false;
    uint64_t dropped = 0;
    {
      std::lock_guard lock(handMu_);
      if (!inFlight_) {
        inFlight_ = true;
        next_ = std::move(batch);
        ++submitted_;
        submit = true;
      } else if (batch.Empty()) {
        // The hand-off under way takes the urgent flag when it ends.
      } else if (rulePending_ == 0) {
        pending_.push_back(Pending{std::move(batch), true});
        ++rulePending_;
        ++submitted_;
      } else {
        dropped_ += batch.Len();
        TotalDropped().fetch_add(batch.Len(), std::memory_order_relaxed);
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

  // Queues what the buffer holds for the hand-off task, never dropping it, and returns the
  // ticket waitHandedOff waits for: every batch queued so far, this one included.
  uint64_t queueForFlush() {
    std::lock_guard lock(bufferMu_);
    BufferedTexts batch = buffer_.Take(takeSpare());
    quiet_.store(buffer_.Quiet(), std::memory_order_relaxed);
    bool submit = false;
    uint64_t ticket = 0;
    {
      std::lock_guard hand(handMu_);
      if (!batch.Empty()) {
        if (!inFlight_) {
          inFlight_ = true;
          next_ = std::move(batch);
          submit = true;
        } else {
          pending_.push_back(Pending{std::move(batch), false});
        }
        ++submitted_;
      }
      ticket = submitted_;
    }
    if (submit) deps_.timer->Submit(shared_from_this());
    return ticket;
  }

  // Waits, holding no lock of the buffer, until the batches up to ticket went to the processor;
  // false when the deadline came first.
  bool waitHandedOff(uint64_t ticket, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock hand(handMu_);
    return handCv_.wait_until(hand, deadline, [&] { return completed_ >= ticket; });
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
  // Batches waiting behind it: one of the send rule's at most, and whatever flushes queued.
  struct Pending {
    BufferedTexts batch;
    bool byRule = false;
  };
  std::deque<Pending> pending_;
  int rulePending_ = 0;
  uint64_t submitted_ = 0;  // batches given to the hand-off task
  uint64_t completed_ = 0;  // of which processed
  std::atomic<bool> urgent_{false};  // send the group soon once the hand-offs under way are done
  uint64_t dropped_ = 0;
  logging::RepeatLimiter dropLimiter_{1, kDropReportWindow};
};

}  // namespace

uint64_t DroppedRecords() { return TotalDropped().load(std::memory_order_relaxed); }

void StopBy(std::chrono::steady_clock::time_point deadline) {
  auto& d = StopDeadline();
  auto cur = d.load();
  const auto want = deadline.time_since_epoch().count();
  while (want < cur && !d.compare_exchange_weak(cur, want)) {
  }
}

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
