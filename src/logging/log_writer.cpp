#include "logging/log_writer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "commons/fork_generation.h"
#include "commons/task_group.h"

namespace fg::logging {

namespace {

// What one file may hold queued; the caller that finds it full writes it out itself.
constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
// How long the writer lets records gather once it is woken: the records of a moment go out in
// one write, and the callers of that moment wake it once instead of once a record. Steady
// logging then costs a hundred writes and wakes a second rather than a thousand, each of which
// also holds up the threads that log; a record still reaches its file within 10 ms and the
// write of the batch ahead of it.
constexpr auto kGatherTime = std::chrono::milliseconds(10);
// A buffer larger than this is let go once a batch no larger than this has been written, so that
// a burst does not keep a mebibyte per file for the rest of the process.
constexpr size_t kKeptCapacity = size_t{64} << 10;
// ... but only once no large batch came for this long: bursts that recur (a message to many
// subscribers, say) would otherwise pay for growing and faulting in a fresh buffer each time.
constexpr auto kBurstMemory = std::chrono::seconds(2);

// The process a record is queued in: a forked child has no writer thread, and what its parent
// had queued is the parent's to write.
uint64_t forkEpoch() { return commons::ForkGeneration().value_or(0); }

class queuedLogFile;

// The process's one writer: files with records queued wait in ready, in the order their first
// record came. Never destroyed: threads that outlive main may still log.
struct Writer {
  std::mutex mu;  // after a file's own lock, never before
  std::condition_variable_any cv;
  std::deque<std::shared_ptr<queuedLogFile>> ready;
  bool idle = false;  // the writer waits for a ready file: only then is a wake needed
  std::vector<std::weak_ptr<queuedLogFile>> files;  // for FlushLogFiles
  // Set once the thread was asked for; running and epoch are fixed from then on.
  std::atomic<bool> started{false};
  bool running = false;  // false when no thread could be had: callers write themselves
  uint64_t epoch = 0;    // the process the thread runs in
  // The logger cannot report on itself, so an escaped exception would go to standard error
  // (the loop lets none escape).
  commons::TaskGroup group{commons::TaskGroup::Options{.name = "the log writer"}};
};

Writer& writer() {
  static Writer* w = [] {
    (void)forkEpoch();  // forks are counted from here on
    // Records still queued when the process exits normally reach their files.
    std::atexit(FlushLogFiles);
    return new Writer;
  }();
  return *w;
}

void run(std::stop_token stop);

// Whether a writer thread serves this process; starts it on first use.
bool writerServes() {
  Writer& w = writer();
  if (!w.started.load(std::memory_order_acquire)) {
    std::lock_guard lock(w.mu);
    if (!w.started.load(std::memory_order_relaxed)) {
      w.epoch = forkEpoch();
      w.running = w.group.Start({}, run).has_value();
      w.started.store(true, std::memory_order_release);
    }
  }
  return w.running && w.epoch == forkEpoch();
}

void reportLost(size_t n) {
  for (size_t i = 0; i < n; ++i) std::fputs("error writing formatted string\n", stdout);
}

class queuedLogFile final : public QueuedLogFile, public std::enable_shared_from_this<queuedLogFile> {
 public:
  explicit queuedLogFile(std::unique_ptr<RotatingFile> file)
      : file_(std::move(file)), epoch_(forkEpoch()) {}

  ~queuedLogFile() override {
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    // A destructor has no caller to report to.
    if (!closed) (void)Close();
  }

  bool Append(const LogRecordT& record) override {
    return append(MaxLogBytesSize(record), [&record](std::string& out) { AppendLogBytes(out, record); });
  }
  bool AppendText(std::string_view text) override {
    return append(text.size(), [text](std::string& out) { out.append(text); });
  }

 private:
  // Queues what put writes (at most need bytes).
  template <class Put>
  bool append(const size_t need, const Put& put) {
    const bool served = writerServes();
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      adoptFork();
      // A full buffer is written out by the caller that finds it full (after the batch being
      // written, if any): waiting for the writer instead would make the caller wait until the
      // writer's thread is scheduled as well. A record larger than the whole buffer goes in alone.
      while (!closed_ && !bytes_.empty() && bytes_.size() + need > kMaxQueuedBytes) {
        writeQueuedLocked(lock);
        adoptFork();
      }
      if (closed_) return false;
      put(bytes_);
      ends_.push_back(static_cast<uint32_t>(bytes_.size()));
      if (!served) {
        writeQueuedLocked(lock);
        return true;
      }
      wake = enqueueLocked();
    }
    if (wake) notifyWriter();
    return true;
  }

 public:
  void Flush() override {
    std::unique_lock lock(mu_);
    adoptFork();
    writeQueuedLocked(lock);
  }

  Status Close() override {
    {
      std::unique_lock lock(mu_);
      adoptFork();
      writeQueuedLocked(lock);
      closed_ = true;
    }
    cv_.notify_all();  // callers waiting for room find the file closed
    return file_->Close();
  }

  RotatingFile& File() override { return *file_; }

  // The writer's turn at this file.
  void WriteQueued() {
    std::unique_lock lock(mu_);
    queued_ = false;
    writeQueuedLocked(lock);
  }

 private:
  // Records the parent had queued when this process was forked are the parent's to write.
  void adoptFork() {
    const uint64_t epoch = forkEpoch();
    if (epoch == epoch_) return;
    epoch_ = epoch;
    bytes_.clear();
    ends_.clear();
    queued_ = false;
    writing_ = false;
  }

  // Puts the file in the writer's ready list unless it is there; true when the writer should
  // be woken.
  bool enqueueLocked() {
    if (queued_) return false;
    queued_ = true;
    Writer& w = writer();
    std::lock_guard lock(w.mu);
    w.ready.push_back(shared_from_this());
    return w.idle;
  }

  static void notifyWriter() { writer().cv.notify_one(); }

  // Writes what is queued, after any batch being written now; lock held on entry and exit.
  void writeQueuedLocked(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [this] { return !writing_; });
    if (ends_.empty()) return;
    writing_ = true;
    std::swap(bytes_, batch_);
    std::swap(ends_, batchEnds_);
    lock.unlock();
    const size_t lost = file_->WriteRecords(batch_, batchEnds_);
    reportLost(lost);
    // A busy file keeps its buffers (a fresh mebibyte costs its page faults again); one that
    // wrote a small batch, and no large one for a while, lets a large one go.
    const auto now = std::chrono::steady_clock::now();
    if (batch_.size() > kKeptCapacity) {
      lastLargeBatch_ = now;
    } else if (batch_.capacity() > kKeptCapacity && now - lastLargeBatch_ >= kBurstMemory) {
      std::string().swap(batch_);
      std::vector<uint32_t>().swap(batchEnds_);
    }
    batch_.clear();
    batchEnds_.clear();
    lock.lock();
    writing_ = false;
    cv_.notify_all();  // the next flusher may write
  }

  const std::unique_ptr<RotatingFile> file_;
  std::mutex mu_;
  std::condition_variable cv_;  // the writing turn is free
  std::string bytes_;           // the text of the records queued
  std::vector<uint32_t> ends_;  // where each of them ends in bytes_
  bool queued_ = false;         // in the writer's ready list
  bool writing_ = false;        // a batch is being written (batch_, batchEnds_ are its)
  bool closed_ = false;
  uint64_t epoch_;
  std::string batch_;
  std::vector<uint32_t> batchEnds_;
  std::chrono::steady_clock::time_point lastLargeBatch_{};  // the writing turn's, like batch_
};

void run(std::stop_token stop) {
  Writer& w = writer();
  std::deque<std::shared_ptr<queuedLogFile>> turn;
  // After a batch the writer pauses once more before it sleeps: records that keep coming are
  // taken batch after batch without a caller having to wake it (a wake is a system call on the
  // caller's thread, and a contended lock besides).
  bool wrote = false;
  for (;;) {
    {
      std::unique_lock lock(w.mu);
      if (!wrote) {
        w.idle = true;
        w.cv.wait(lock, stop, [&w] { return !w.ready.empty(); });
        w.idle = false;
        if (w.ready.empty()) return;
      }
      // Not a poll: one pause per batch, and only while records come.
      w.cv.wait_for(lock, stop, kGatherTime, [] { return false; });
      wrote = !w.ready.empty();
      if (!wrote) continue;
      turn.swap(w.ready);
    }
    for (auto& f : turn) {
      try {
        f->WriteQueued();
      } catch (...) {
      }
    }
    turn.clear();
  }
}

}  // namespace

std::shared_ptr<QueuedLogFile> NewQueuedLogFile(std::unique_ptr<RotatingFile> file) {
  auto f = std::make_shared<queuedLogFile>(std::move(file));
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  std::erase_if(w.files, [](const auto& p) { return p.expired(); });
  w.files.push_back(f);
  return f;
}

void FlushLogFiles() {
  std::vector<std::shared_ptr<queuedLogFile>> files;
  {
    Writer& w = writer();
    std::lock_guard lock(w.mu);
    files.reserve(w.files.size());
    for (const auto& p : w.files)
      if (auto f = p.lock()) files.push_back(std::move(f));
  }
  for (const auto& f : files) f->Flush();
}

}  // namespace fg::logging
