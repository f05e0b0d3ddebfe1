#include "ipc/work_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "commons/after_answer.h"
#include "commons/chan.h"
#include "commons/task_group.h"
#include "logging/logging.h"
#include "logging/task_report.h"
#include "commons/counter.h"

namespace fg::ipc {

Error UnknownInvocationErr(std::string_view invocationId) {
  return Error(fmt::format("Unknown invocation ID [{}]", invocationId))
      .Tagged(kUnknownInvocationErr, std::string(invocationId));
}

Error WorkItemPoolFullErr(int64_t poolSize, int64_t sizeIfOverflow) {
  return Error(fmt::format("Reach maximum work item limit {}, would have overflowed to {}", poolSize, sizeIfOverflow))
      .Tagged(kWorkItemPoolFullErr);
}

Error WorkQueueBytesFullErr(int64_t budget, std::string_view functionZrn, int64_t sizeIfOverflow) {
  return Error(fmt::format("Reach maximum queued bytes {} of function {}, would have overflowed to {}", budget,
                           functionZrn, sizeIfOverflow))
      .Tagged(kWorkItemPoolFullErr);
}

Error TimeoutInvocationErr(std::string_view invocationId) {
  return Error(fmt::format("Invocation [{}] timed out", invocationId))
      .Tagged(kTimeoutInvocationErr, std::string(invocationId));
}

Error ConnectionClosedErr(std::string_view workerId) {
  return Error(fmt::format("Worker [{}] failed to get work item: connection is closed", workerId))
      .Tagged(kConnectionClosedErr, std::string(workerId));
}

Error ResultWaitClosedErr(std::string_view invocationId) {
  return Error(fmt::format("Invocation [{}] result wait ended: connection is closed", invocationId))
      .Tagged(kConnectionClosedErr, std::string(invocationId));
}

Error ForbiddenInvocationErr(std::string_view target) {
  return Error(fmt::format("Not allowed to invoke {} directly", target))
      .Tagged(kForbiddenInvocationErr, std::string(target));
}

namespace {

using logging::NamedErrorString;
using logging::String;

// How long a handed-over request-response result stays fetchable.
constexpr commons::Duration kResultRetention = std::chrono::seconds(5);
// How much later than its end a result may be cleared out: the ends that come due meanwhile are
// cleared by the same timer.
constexpr commons::Duration kRetentionSlack = std::chrono::milliseconds(100);
// Time-outs an Event invocation may have before it is answered "Unhandled" (so three tries).
constexpr int64_t kMaxEventRetries = 2;
// A function time-out longer than this is taken as this: far beyond any real limit, and short
// enough not to overflow the clock's nanosecond durations.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

// What WorkItem.Timer points at while a worker holds an item: the item's place among the
// manager's deadlines, which only the item's result (or its firing) ends.
class HeldMark final : public commons::Timer {
 public:
  bool Stop() override { return false; }
};

// Where a live item's invocation time-out stands.
enum class Timing { None, Armed, Fired };
using DeadlineKey = std::pair<commons::SteadyTime, uint64_t>;

// A live item: the record as posted, which never changes and is what the monitor sees, plus what
// taking it sets. The poster's record is not shared with the takers, so a worker that still reads
// the copy it got never races with the item being taken again after a retry.
struct LiveItem {
  explicit LiveItem(std::shared_ptr<const WorkItem> posted) : item(std::move(posted)) {}

  const std::shared_ptr<const WorkItem> item;
  HeldMark mark;
  // Guarded by the manager's deadline lock. The taker is the worker instance that took the item:
  // a restart keeps the worker id but not the instance.
  std::string targetId;
  std::weak_ptr<WorkerProxy> taker;
  Timing timing = Timing::None;
  DeadlineKey deadline{};  // while Armed
};
using LivePtr = std::shared_ptr<LiveItem>;

// A worker's wait for its next item. Whoever ends the wait (the take itself, a put that hands
// it an item, its close signal) calls `done` once, under no lock.
struct PendingTake {
  PendingTake(std::string workerId_, std::weak_ptr<WorkerProxy> worker_, std::string functionZrn_,
              std::function<void(Result<WorkItem>)> done_)
      : workerId(std::move(workerId_)),
        worker(std::move(worker_)),
        functionZrn(std::move(functionZrn_)),
        done(std::move(done_)) {}

  const std::string workerId;
  const std::weak_ptr<WorkerProxy> worker;  // the instance that asked
  const std::string functionZrn;
  std::function<void(Result<WorkItem>)> done;
  // Guarded by the queues' lock: waiting among the takers; the close signal has fired.
  bool queued = false;
  bool cancelled = false;
  // Set before the take is tried; reset by whoever ends the wait, except the signal itself.
  std::optional<std::stop_callback<std::function<void()>>> onClose;
};
using TakerPtr = std::shared_ptr<PendingTake>;

// The main and the retry queue of one function, and the workers waiting for either. They share
// one lock, so that a put hands its item to the worker that has waited longest, and retried
// items go before the main queue. While anyone waits, both queues are empty.
class FunctionQueues {
 public:
  FunctionQueues(std::size_t mainCapacity, std::size_t retryCapacity)
      : mainCap_(mainCapacity), retryCap_(retryCapacity) {}

  // Whether the item was admitted, and the taker it went straight to (which the caller then
  // finishes, outside every lock).
  struct Put {
    bool accepted = false;
    TakerPtr taker;
    LivePtr item;  // with the taker
  };

  // The pool admission keeps every main queue below its capacity, so this put is never refused;
  // a refusal would mean that rule was broken.
  Put TryPutMain(LivePtr item) { return tryPut(main_, mainCap_, std::move(item)); }
  Put TryPutRetry(LivePtr item) { return tryPut(retry_, retryCap_, std::move(item)); }

  LivePtr TryTakeMain() {
    std::lock_guard lk(mu_);
    if (main_.empty()) return nullptr;
    LivePtr it = std::move(main_.front());
    main_.pop_front();
    return it;
  }

  // The next item, retried ones first; when there is none, the taker waits for one. Nothing and
  // `cancelled` when its close signal fired first, even with an item ready: a worker whose
  // connection is gone must not take work it cannot answer.
  struct Taken {
    LivePtr item;
    bool cancelled = false;
  };
  Taken TakeOrWait(const TakerPtr& taker) {
    std::lock_guard lk(mu_);
    if (taker->cancelled) return {nullptr, true};
    if (!retry_.empty() || !main_.empty()) {
      auto& q = retry_.empty() ? main_ : retry_;
      LivePtr it = std::move(q.front());
      q.pop_front();
      return {std::move(it), false};
    }
    taker->queued = true;
    takers_.push_back(taker);
    return {};
  }

  // The close signal of a taker: the taker when it was still waiting (its wait is the caller's
  // to end), null when it already has its item or has not begun to wait.
  TakerPtr Cancel(PendingTake& taker) {
    std::lock_guard lk(mu_);
    taker.cancelled = true;
    if (!taker.queued) return nullptr;
    taker.queued = false;
    auto it = std::find_if(takers_.begin(), takers_.end(), [&](const TakerPtr& t) { return t.get() == &taker; });
    if (it == takers_.end()) return nullptr;
    TakerPtr t = std::move(*it);
    takers_.erase(it);
    return t;
  }

  // Takers still waiting when the queues go: the manager is going away.
  std::deque<TakerPtr> TakeWaiting() {
    std::lock_guard lk(mu_);
    for (auto& t : takers_) t->queued = false;
    return std::exchange(takers_, {});
  }

 private:
  Put tryPut(std::deque<LivePtr>& q, std::size_t cap, LivePtr item) {
    std::lock_guard lk(mu_);
    if (!takers_.empty()) {
      TakerPtr t = std::move(takers_.front());
      takers_.pop_front();
      t->queued = false;
      return {true, std::move(t), std::move(item)};
    }
    if (q.size() >= cap) return {};
    q.push_back(std::move(item));
    return {true, nullptr, nullptr};
  }

  const std::size_t mainCap_;
  const std::size_t retryCap_;
  std::mutex mu_;
  std::deque<LivePtr> main_;
  std::deque<LivePtr> retry_;
  std::deque<TakerPtr> takers_;
};

// The one-place queue of a request-response invocation's result, and when the handed-over
// result stops being fetchable (never, until it is handed over). The fetch judges by that time
// itself, so clearing the slot out may come a little later, together with others.
// A wait for a result that holds no thread (GetResultAsync).
struct ResultWaiter {
  ResultWaiter(std::string invocationId_, std::function<void(Result<WorkResult>)> done_)
      : invocationId(std::move(invocationId_)), done(std::move(done_)) {}

  const std::string invocationId;
  std::function<void(Result<WorkResult>)> done;
  // Set before the waiter is registered; reset by whoever ends the wait, except the signal itself.
  std::optional<std::stop_callback<std::function<void()>>> onClose;
};

struct ResultSlot : commons::Chan<WorkResult> {
  ResultSlot() : commons::Chan<WorkResult>(1) {}
  std::atomic<commons::SteadyTime::rep> retainedUntil{std::numeric_limits<commons::SteadyTime::rep>::max()};

  // False when another wait is registered already.
  bool Register(std::shared_ptr<ResultWaiter> w) {
    std::lock_guard lk(waiterMu);
    if (waiter) return false;
    waiter = std::move(w);
    return true;
  }
  // The registered wait, taken out: whoever takes it ends it.
  std::shared_ptr<ResultWaiter> TakeWaiter() {
    std::lock_guard lk(waiterMu);
    return std::exchange(waiter, nullptr);
  }
  // Ends a taken wait with the result when there is one, else as GetResult would end: the slot
  // closed without one (timed out), or the caller's connection closed.
  void Finish(ResultWaiter& w) {
    std::optional<WorkResult> r = TryRecv();
    auto done = std::move(w.done);
    if (r) return done(std::move(*r));
    if (Closed()) return done(Fail(TimeoutInvocationErr(w.invocationId)));
    done(Fail(ResultWaitClosedErr(w.invocationId)));
  }

  std::mutex waiterMu;  // guards waiter
  std::shared_ptr<ResultWaiter> waiter;
};

// An entry among the manager's deadlines: an invocation time-out (the item) or the end of a
// handed-over result's retention (its slot and id).
struct Deadline {
  LivePtr live;
  std::shared_ptr<ResultSlot> slot;
  std::string resultId;
};

// What an item holds in memory for as long as it is live.
int64_t heldBytes(const WorkItem& item) {
  return static_cast<int64_t>(item.InputBytes().size() + item.ClientContext.size());
}

// The posted record as a taker or a listing gets it: with its own Input.
WorkItem copyOut(const WorkItem& posted) {
  WorkItem w = posted;
  if (w.SharedInput) {
    w.Input.assign(*w.SharedInput);
    w.SharedInput.reset();
  }
  return w;
}

class defaultWorkManager final : public WorkManager, public std::enable_shared_from_this<defaultWorkManager> {
 public:
  defaultWorkManager(std::shared_ptr<WorkerManager> workerManager, std::shared_ptr<Monitor> monitor,
                     int workerAckTimeoutMs, std::function<void(const Error&)> lifecycleStop,
                     WorkManagerSettings settings, WorkManagerHooks hooks)
      : log_(logging::GetLogger("runtime")),
        workerManager_(std::move(workerManager)),
        monitor_(std::move(monitor)),
        clock_(hooks.clock ? *hooks.clock : commons::RealClock()),
        workerAckTimeoutMs_(workerAckTimeoutMs),
        lifecycleStop_(std::move(lifecycleStop)),
        sendTelemetryEvent_(std::move(hooks.sendTelemetryEvent)),
        spawn_(std::move(hooks.spawn)),
        tasks_(commons::TaskGroup::Options{.name = "the work manager", .report = logging::TaskReport(log_)}) {
    if (settings.maxWorkItemCount < 1) {
      log_.Warnf("Invalid maxWorkItemCount, using the default one.",
                 logging::Int("maxWorkItemCount", settings.maxWorkItemCount));
      settings.maxWorkItemCount = WorkManagerSettings{}.maxWorkItemCount;
    }
    if (settings.maxConcurrentLimit < 1) {
      log_.Warnf("Invalid maxConcurrentLimit, using the default one.",
                 logging::Int("maxConcurrentLimit", settings.maxConcurrentLimit));
      settings.maxConcurrentLimit = WorkManagerSettings{}.maxConcurrentLimit;
    }
    if (settings.maxQueueBytesPerFunction < 1) {
      log_.Warnf("Invalid maxQueueBytesPerFunction, using the default one.",
                 logging::Int("maxQueueBytesPerFunction", settings.maxQueueBytesPerFunction));
      settings.maxQueueBytesPerFunction = WorkManagerSettings{}.maxQueueBytesPerFunction;
    }
    maxWorkItemCount_ = static_cast<std::size_t>(settings.maxWorkItemCount);
    maxConcurrentLimit_ = static_cast<std::size_t>(settings.maxConcurrentLimit);
    maxQueueBytes_ = settings.maxQueueBytesPerFunction;
  }

  ~defaultWorkManager() override {
    // The watch and the timer handlers first: they use everything below. A handler that has not
    // begun is skipped; one that has finishes its worker restart, which its own limits bound.
    tasks_.Stop();
    tasks_.Wait();
    // Workers still waiting for an item are told, as if their connections had closed.
    for (auto& [zrn, q] : workItemCh_) {
      for (TakerPtr& t : q->TakeWaiting()) {
        t->onClose.reset();
        auto done = std::move(t->done);
        done(Fail(ConnectionClosedErr(t->workerId)));
      }
    }
    // Result waits still open end as if their callers' connections had closed.
    std::vector<std::shared_ptr<ResultSlot>> slots;
    {
      std::shared_lock lk(resultMu_);
      for (auto& [id, slot] : workResults_) slots.push_back(slot);
    }
    for (auto& slot : slots) {
      if (auto w = slot->TakeWaiter()) {
        w->onClose.reset();
        auto done = std::move(w->done);
        done(Fail(ResultWaitClosedErr(w->invocationId)));
      }
    }
    // The clock would otherwise hold the timer until it comes due.
    if (armedTimer_) armedTimer_->Stop();
    for (auto& [id, t] : workerTimers_) t.timer->Stop();
  }

  // Queues of the functions pinned now get a retry queue of one slot; the watch starts.
  void Start(const Registry& registry) {
    for (const FunctionConfig& f : registry.GetLumos(PriorityType::All, PinnedType::Pinned)) {
      workItemCh_.emplace(f.FunctionZrn, std::make_shared<FunctionQueues>(maxWorkItemCount_, 1));
    }
    // Told by the table itself where it can: then no thread waits on the channel.
    if (workerManager_->OnStartingWorker([weak = weak_from_this()](const std::string& workerId) {
          if (auto self = weak.lock()) self->onStartingWorker(workerId);
        })) {
      return;
    }
    if (auto st = tasks_.Start("watching starting workers", [this](std::stop_token st) { listenToStartingWorkers(st); });
        !st) {
      log_.Errorf("Unable to watch starting workers.", NamedErrorString("errorString", st.error()));
    }
  }

  Result<WorkResult> GetResult(const std::string& invocationId, std::stop_token closeSignal) override {
    std::shared_ptr<ResultSlot> slot = lookupResultSlot(invocationId);
    if (!slot || retentionOver(*slot)) return Fail(UnknownInvocationErr(invocationId));
    std::optional<WorkResult> r = slot->Recv(closeSignal);
    if (r) return std::move(*r);
    if (closeSignal.stop_requested() && !slot->Closed()) return Fail(ResultWaitClosedErr(invocationId));
    return Fail(TimeoutInvocationErr(invocationId));
  }

  void GetResultAsync(const std::string& invocationId, std::stop_token closeSignal,
                      std::function<void(Result<WorkResult>)> done) override {
    std::shared_ptr<ResultSlot> slot = lookupResultSlot(invocationId);
    if (!slot || retentionOver(*slot)) return done(Fail(UnknownInvocationErr(invocationId)));
    if (std::optional<WorkResult> r = slot->TryRecv()) return done(std::move(*r));
    if (slot->Closed()) return done(Fail(TimeoutInvocationErr(invocationId)));
    if (closeSignal.stop_requested()) return done(Fail(ResultWaitClosedErr(invocationId)));
    auto waiter = std::make_shared<ResultWaiter>(invocationId, std::move(done));
    if (closeSignal.stop_possible()) {
      // The slot outlives the wait: the waiter holds it only through this callback.
      waiter->onClose.emplace(closeSignal, [slot] {
        std::shared_ptr<ResultWaiter> mine = slot->TakeWaiter();
        if (!mine) return;  // it has its result, or is not registered yet and looks itself
        slot->Finish(*mine);
        // `mine` may go last, with this very callback: nothing of it is touched after.
      });
    }
    if (!slot->Register(waiter)) {
      waiter->onClose.reset();
      auto told = std::move(waiter->done);
      return told(Fail(TimeoutInvocationErr(invocationId)));
    }
    // A result (or the close) that came between the look above and the registration found no
    // waiter: this thread ends the wait then.
    if (slot->Closed() || closeSignal.stop_requested()) {
      if (std::shared_ptr<ResultWaiter> mine = slot->TakeWaiter()) {
        mine->onClose.reset();
        slot->Finish(*mine);
      }
    }
  }

  Result<WorkItem> GetWork(const std::string& workerId, const std::string& functionZrn,
                           std::stop_token closeSignal) override {
    auto got = std::make_shared<commons::Chan<Result<WorkItem>>>(1);
    GetWorkAsync(workerId, functionZrn, std::move(closeSignal),
                 [got](Result<WorkItem> r) { got->TrySend(std::move(r)); });
    return std::move(*got->Recv());
  }

  void GetWorkAsync(const std::string& workerId, const std::string& functionZrn, std::stop_token closeSignal,
                    std::function<void(Result<WorkItem>)> done) override {
    auto found = workerManager_->MakeAvailableAndGet(workerId);
    if (!found) return done(Fail(std::move(found.error())));
    const std::shared_ptr<WorkerProxy>& worker = *found;
    if (!worker) return done(Failf("Worker [{}] does not exist", workerId));
    if (const std::string& own = worker->FunctionConfig().FunctionZrn; own != functionZrn) {
      return done(Failf("Worker [{}] of function [{}] cannot get work of function [{}]", workerId, own, functionZrn));
    }
    if (Status s = stopWorkerTimeoutIfExists(workerId); !s) return done(Fail(s.error()));

    std::shared_ptr<FunctionQueues> q = getOrCreateWorkItemChannel(functionZrn);
    if (closeSignal.stop_requested()) return done(Fail(ConnectionClosedErr(workerId)));
    auto taker = std::make_shared<PendingTake>(workerId, worker, functionZrn, std::move(done));
    if (closeSignal.stop_possible()) {
      // The queues outlive every taker in them: the manager's end tells those left.
      taker->onClose.emplace(closeSignal, [q = q.get(), t = taker.get()] {
        TakerPtr mine = q->Cancel(*t);
        if (!mine) return;  // it has its item, or finds itself cancelled when it tries
        auto told = std::move(mine->done);
        told(Fail(ConnectionClosedErr(mine->workerId)));
        // `mine` goes last, with this very callback: nothing of it is touched after.
      });
    }
    FunctionQueues::Taken taken = q->TakeOrWait(taker);
    if (taken.item) return finishTake(*q, taker, std::move(taken.item));
    if (taken.cancelled) {
      taker->onClose.reset();
      auto told = std::move(taker->done);
      return told(Fail(ConnectionClosedErr(workerId)));
    }
    // Waits among the takers: a put or the close signal ends it.
  }

  std::vector<WorkItem> ListWorks() override {
    std::vector<LivePtr> live;
    {
      std::shared_lock lk(itemMu_);
      live.reserve(workItems_.size());
      for (const auto& [id, it] : workItems_) live.push_back(it);
    }
    std::vector<WorkItem> out;
    out.reserve(live.size());
    for (const LivePtr& it : live) {
      WorkItem w = copyOut(*it->item);
      std::lock_guard lk(deadlineMu_);
      w.TargetId = it->targetId;
      if (it->timing != Timing::None) w.Timer = std::shared_ptr<commons::Timer>(it, &it->mark);
      out.push_back(std::move(w));
    }
    return out;
  }

  Status PutInitializationResult(const std::string& workerId, const InitializationResult& result) override {
    return workerManager_->MarkWorkerInitialized(workerId, result.Success, result.Response);
  }

  Status PutResult(const WorkResult& result) override {
    log_.Debugf("WorkManager putting work result.", String("workerId", result.TargetId),
                String("invocationId", result.InvocationId));
    LivePtr live = lookupItem(result.InvocationId);
    if (!live) return Fail(UnknownInvocationErr(result.InvocationId));
    {
      std::lock_guard lk(deadlineMu_);
      // An item still waiting has no taker, and one retaken after a retry has another.
      if (live->targetId.empty() || live->targetId != result.TargetId || live->timing == Timing::None) {
        return Fail(UnknownInvocationErr(result.InvocationId));
      }
      // Taking the deadline out decides the race with the time-out: once it has fired, the
      // time-out handling owns the item and this result is late.
      if (live->timing == Timing::Fired) return Fail(TimeoutInvocationErr(result.InvocationId));
      deadlines_.erase(live->deadline);
      live->timing = Timing::None;
    }

    std::vector<std::string> failures;
    auto [found, checkedOut] = workerManager_->FindAndCheckOut(result.TargetId);
    if (!found) failures.push_back(fmt::format("Worker [{}] does not exist", result.TargetId));
    if (!checkedOut) failures.push_back(checkedOut.error().Message());
    if (Status s = handleWorkResult(live, result); !s) failures.push_back(s.error().Message());
    if (!failures.empty()) {
      return Failf("Failed to put result for invocation id: {}, {}", result.InvocationId, fmt::join(failures, ", "));
    }
    log_.Debugf("WorkManager put work result successfully.", String("workerId", result.TargetId),
                String("invocationId", result.InvocationId));
    return Ok();
  }

  Status PutWork(std::vector<WorkItem> items) override {
    for (const WorkItem& it : items) {
      if (!it.FunctionConfig) return Failf("work item {} has no function configuration", it.InvocationId);
    }
    std::vector<Handed> handed;
    Status admitted = admitWork(std::move(items), handed);
    if (handed.empty()) return admitted;
    // Waiting workers get their items once the pool's lock is free: finishing a take uses it.
    // The items are theirs already, so a publisher's answer need not wait for the hand-over.
    commons::AfterAnswer::Defer([this, handed = std::move(handed)]() mutable {
      for (Handed& h : handed) finishTake(*h.queues, h.taker, std::move(h.item));
    });
    return admitted;
  }

 private:
  // An item put straight into a waiting worker's hands.
  struct Handed {
    std::shared_ptr<FunctionQueues> queues;
    TakerPtr taker;
    LivePtr item;
  };

  Status admitWork(std::vector<WorkItem> items, std::vector<Handed>& handed) {
    std::unique_lock lk(itemMu_);
    const std::size_t sum = workItems_.size() + items.size();
    if (sum > maxWorkItemCount_) {
      return Fail(WorkItemPoolFullErr(static_cast<int64_t>(maxWorkItemCount_), static_cast<int64_t>(sum)));
    }
    // A function that never takes its work must not hold the daemon's memory: each one's items
    // share a byte budget, checked for the whole batch before anything is admitted.
    if (items.size() == 1) {
      // A batch of one (each item of a best-effort publish) is charged without a table.
      const WorkItem& one = items.front();
      auto held = queuedBytes_.find(one.FuncZrn);
      const int64_t total = (held == queuedBytes_.end() ? 0 : held->second) + heldBytes(one);
      if (total > maxQueueBytes_) return Fail(WorkQueueBytesFullErr(maxQueueBytes_, one.FuncZrn, total));
      if (held == queuedBytes_.end()) {
        queuedBytes_.emplace(one.FuncZrn, total);
      } else {
        held->second = total;
      }
    } else {
      std::unordered_map<std::string, int64_t> batchBytes;
      for (const WorkItem& it : items) batchBytes[it.FuncZrn] += heldBytes(it);
      for (const auto& [zrn, bytes] : batchBytes) {
        auto held = queuedBytes_.find(zrn);
        const int64_t total = (held == queuedBytes_.end() ? 0 : held->second) + bytes;
        if (total > maxQueueBytes_) return Fail(WorkQueueBytesFullErr(maxQueueBytes_, zrn, total));
      }
      for (const auto& [zrn, bytes] : batchBytes) queuedBytes_[zrn] += bytes;
    }
    for (WorkItem& it : items) {
      it.TargetId.clear();
      it.Timer.reset();
      auto posted = std::make_shared<const WorkItem>(std::move(it));
      auto live = std::make_shared<LiveItem>(posted);
      LivePtr& entry = workItems_[posted->InvocationId];
      // An id posted again replaces the earlier item, whose bytes leave with it.
      if (entry) unholdBytes(*entry->item);
      entry = live;
      std::shared_ptr<FunctionQueues> q = getOrCreateWorkItemChannel(posted->FuncZrn);
      monitor_->ReportPutWork(posted);
      // The slot exists before any worker can see the item, so no result (a fast worker's, or
      // the time-out's of a zero time limit) can arrive to find it missing.
      if (posted->InvocationType == kInvocationRequestResponse) {
        std::unique_lock rl(resultMu_);
        workResults_[posted->InvocationId] = std::make_shared<ResultSlot>();
      }
      FunctionQueues::Put put = q->TryPutMain(std::move(live));
      if (put.taker) handed.push_back(Handed{std::move(q), std::move(put.taker), std::move(put.item)});
    }
    return Ok();
  }

  // The rest of a take once the worker has its item; then the worker is told, under no lock.
  void finishTake(FunctionQueues& q, const TakerPtr& taker, LivePtr live) {
    taker->onClose.reset();
    Result<WorkItem> r = completeTake(q, *taker, std::move(live));
    auto done = std::move(taker->done);
    done(std::move(r));
  }

  Result<WorkItem> completeTake(FunctionQueues& q, const PendingTake& taker, LivePtr live) {
    const std::string& workerId = taker.workerId;
    const std::string& functionZrn = taker.functionZrn;
    const WorkItem& item = *live->item;
    log_.Debugf("WorkManager getting work", String("workerId", workerId), String("funcZrn", functionZrn),
                String("invocationId", item.InvocationId));

    // The instance that asked, not whatever holds its id by now: a poll of a process that was
    // killed and replaced while it waited must not mark its successor working.
    std::shared_ptr<WorkerProxy> worker = taker.worker.lock();
    if (Status s = worker ? workerManager_->CheckInInstance(worker) : Status(Fail(WorkerGone(workerId))); !s) {
      FunctionQueues::Put put = q.TryPutRetry(live);
      if (!put.accepted) {
        log_.Warnf("Dropping work item. Could not retry.", String("invocationId", item.InvocationId),
                   String("workerId", workerId), String("funcZrn", functionZrn));
        if (!monitor_->ReportGetWork(functionZrn)) {
          log_.Warnf("Failed to drop work item.", String("invocationId", item.InvocationId),
                     String("workerId", workerId), String("funcZrn", functionZrn));
        }
        sendUnhandledResponse(live, targetIdOf(*live));
      } else if (put.taker) {
        finishTake(q, put.taker, std::move(put.item));
      }
      return Fail(Error::Wrap("fail to check in worker", s.error()));
    }

    if (!monitor_->ReportGetWork(functionZrn)) {
      log_.Warnf("No work removed from monitor", String("invocationId", item.InvocationId),
                 String("workerId", workerId), String("funcZrn", functionZrn));
    }
    armInvocationTimeout(live, workerId, worker);
    WorkItem out = copyOut(*live->item);
    out.TargetId = workerId;
    out.Timer = std::shared_ptr<commons::Timer>(live, &live->mark);
    return out;
  }

  LivePtr lookupItem(const std::string& invocationId) {
    std::shared_lock lk(itemMu_);
    auto it = workItems_.find(invocationId);
    return it == workItems_.end() ? nullptr : it->second;
  }

  void removeItem(const LivePtr& live) {
    std::unique_lock lk(itemMu_);
    auto it = workItems_.find(live->item->InvocationId);
    if (it == workItems_.end() || it->second != live) return;
    workItems_.erase(it);
    unholdBytes(*live->item);
  }

  // Under itemMu_, exclusive.
  void unholdBytes(const WorkItem& item) {
    auto held = queuedBytes_.find(item.FuncZrn);
    if (held != queuedBytes_.end() && (held->second -= heldBytes(item)) <= 0) queuedBytes_.erase(held);
  }

  std::shared_ptr<ResultSlot> lookupResultSlot(const std::string& invocationId) {
    std::shared_lock lk(resultMu_);
    auto it = workResults_.find(invocationId);
    return it == workResults_.end() ? nullptr : it->second;
  }

  // Makes the function's queues on first use. Functions not pinned when the manager was built get
  // as many retry slots as there may be on-demand workers.
  std::shared_ptr<FunctionQueues> getOrCreateWorkItemChannel(const std::string& functionZrn) {
    if (auto q = lookupWorkItemChannel(functionZrn)) return q;
    std::unique_lock lk(itemChMu_);
    auto& q = workItemCh_[functionZrn];
    if (!q) q = std::make_shared<FunctionQueues>(maxWorkItemCount_, maxConcurrentLimit_);
    return q;
  }

  // Time-out handlers only look: a function without queues has nothing waiting.
  std::shared_ptr<FunctionQueues> lookupWorkItemChannel(const std::string& functionZrn) {
    std::shared_lock lk(itemChMu_);
    auto it = workItemCh_.find(functionZrn);
    return it == workItemCh_.end() ? nullptr : it->second;
  }

  // Runs fn on a task of its own while the manager is still there.
  template <class F>
  std::function<void()> deferred(F fn) {
    return [weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) self->runHandler(std::move(fn));
    };
  }

  template <class F>
  void runHandler(F fn) {
    if (spawn_) {
      spawn_([self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
      return;
    }
    // The manager's end stops and waits for its tasks, so a handler holds no reference of its
    // own (one that did could end the manager on its own thread). Without a thread the handler
    // runs on this one: late beats never.
    tasks_.StartOrRun("a work timer's handler", [m = this, fn = std::move(fn)](std::stop_token st) mutable {
      if (!st.stop_requested()) fn(*m);
    });
  }

  std::string targetIdOf(const LiveItem& live) {
    std::lock_guard lk(deadlineMu_);
    return live.targetId;
  }

  // ---- deadlines: invocation time-outs and result retention, one clock timer for all ----

  // Under deadlineMu_. Makes sure a clock timer is set no later than `due`. A timer set for a
  // later time is stopped; one whose entries were taken out early is left to fire and find
  // nothing, which costs less than stopping and setting it again for every answered item.
  void armLocked(commons::SteadyTime due) {
    if (armedTimer_ && armedDue_ <= due) return;
    if (armedTimer_) armedTimer_->Stop();
    const uint64_t gen = ++armGen_;
    armedDue_ = due;
    armedTimer_ = clock_.AfterFunc(due - clock_.Now(), [weak = weak_from_this(), gen] {
      if (auto self = weak.lock()) self->onDeadlines(gen);
    });
  }

  DeadlineKey addDeadlineLocked(commons::Duration after, Deadline entry) {
    const DeadlineKey key{clock_.Now() + std::max(after, commons::Duration::zero()), ++deadlineSeq_};
    deadlines_.emplace(key, std::move(entry));
    armLocked(key.first);
    return key;
  }

  // Every result is kept for the same time and the clock never goes back, so retentions come
  // due in the order they were added: a queue keeps them.
  void retainResult(std::shared_ptr<ResultSlot> slot, const std::string& invocationId) {
    std::lock_guard lk(deadlineMu_);
    const DeadlineKey key{clock_.Now() + kResultRetention, ++deadlineSeq_};
    slot->retainedUntil.store(key.first.time_since_epoch().count(), std::memory_order_relaxed);
    retained_.emplace_back(key, Deadline{nullptr, std::move(slot), invocationId});
    armLocked(key.first + kRetentionSlack);
  }

  bool retentionOver(const ResultSlot& slot) const {
    return clock_.Now().time_since_epoch().count() >= slot.retainedUntil.load(std::memory_order_relaxed);
  }

  // The invocation time-out of a take. The worker id and instance are fixed here: by the time
  // the handler runs, a retried item may already have been taken by the next worker.
  void armInvocationTimeout(const LivePtr& live, const std::string& workerId,
                            const std::shared_ptr<WorkerProxy>& worker) {
    const int64_t secs = std::clamp<int64_t>(live->item->FunctionConfig->Timeout, 0, kMaxTimeoutSeconds);
    std::lock_guard lk(deadlineMu_);
    live->targetId = workerId;
    live->taker = worker;
    live->deadline = addDeadlineLocked(std::chrono::seconds(secs), Deadline{live, nullptr, {}});
    live->timing = Timing::Armed;
  }

  // Runs on the clock's timer: everything due is taken out under the lock, then handled in
  // deadline order without it.
  void onDeadlines(uint64_t gen) {
    // Each with the worker that held the item when its time ran out.
    struct Due {
      Deadline d;
      std::string workerId;
      std::weak_ptr<WorkerProxy> taker;
    };
    std::vector<Due> due;
    {
      std::lock_guard lk(deadlineMu_);
      if (gen == armGen_) armedTimer_.reset();
      const commons::SteadyTime now = clock_.Now();
      for (;;) {
        const bool timeout = !deadlines_.empty() && deadlines_.begin()->first.first <= now;
        const bool retention = !retained_.empty() && retained_.front().first.first <= now;
        if (!timeout && !retention) break;
        if (retention && (!timeout || retained_.front().first < deadlines_.begin()->first)) {
          due.push_back(Due{std::move(retained_.front().second), {}, {}});
          retained_.pop_front();
          continue;
        }
        auto node = deadlines_.extract(deadlines_.begin());
        Deadline& d = node.mapped();
        d.live->timing = Timing::Fired;
        std::string workerId = d.live->targetId;
        std::weak_ptr<WorkerProxy> taker = d.live->taker;
        due.push_back(Due{std::move(d), std::move(workerId), std::move(taker)});
      }
      if (!deadlines_.empty() || !retained_.empty()) {
        const auto retention = [&] { return retained_.front().first.first + kRetentionSlack; };
        armLocked(deadlines_.empty()   ? retention()
                  : retained_.empty() ? deadlines_.begin()->first.first
                                      : std::min(deadlines_.begin()->first.first, retention()));
      }
    }
    for (auto& [d, workerId, taker] : due) {
      if (d.live) {
        runHandler([live = std::move(d.live), workerId = std::move(workerId),
                    taker = std::move(taker)](defaultWorkManager& self) {
          self.onInvocationTimeout(live, workerId, taker);
        });
      } else {
        cleanUpResult(d.resultId, d.slot);
      }
    }
  }

  // Answers the item "Unhandled" as if its worker had.
  void sendUnhandledResponse(const LivePtr& live, const std::string& targetId) {
    const WorkItem& item = *live->item;
    WorkResult r;
    r.FuncZrn = item.FuncZrn;
    r.SourceId = item.SourceId;
    r.TargetId = targetId;
    r.Output = std::string(kTimeoutResponse);
    r.InvocationId = item.InvocationId;
    r.FuncError = std::string(kUnhandled);
    // Nobody waits for a timed-out work item any more.
    (void)handleWorkResult(live, r);
  }

  Status handleWorkResult(const LivePtr& live, const WorkResult& result) {
    const WorkItem& item = *live->item;
    workItemRetries_.Reset(item.InvocationId);
    if (item.InvocationType == kInvocationRequestResponse) {
      std::shared_ptr<ResultSlot> slot = lookupResultSlot(item.InvocationId);
      if (!slot) {
        removeItem(live);
        return Fail(UnknownInvocationErr(item.InvocationId));
      }
      retainResult(slot, item.InvocationId);
      slot->TrySend(result);
      slot->Close();
      if (std::shared_ptr<ResultWaiter> w = slot->TakeWaiter()) {
        w->onClose.reset();
        slot->Finish(*w);
      }
    }
    removeItem(live);
    return Ok();
  }

  void cleanUpResult(const std::string& invocationId, const std::shared_ptr<ResultSlot>& slot) {
    // Empties the slot: an empty one is as good.
    (void)slot->TryRecv();
    std::unique_lock lk(resultMu_);
    auto it = workResults_.find(invocationId);
    if (it != workResults_.end() && it->second == slot) workResults_.erase(it);
  }

  void onInvocationTimeout(const LivePtr& live, const std::string& workerId,
                           const std::weak_ptr<WorkerProxy>& heldBy) {
    const WorkItem& item = *live->item;
    log_.Warnf("Timing out work item.", String("invoker", item.Invoker), String("invocationId", item.InvocationId),
               String("funcZrn", item.FuncZrn), String("workerId", workerId));
    if (sendTelemetryEvent_) sendTelemetryEvent_(item.FuncZrn, "LumoTimeout");

    if (item.InvocationType == kInvocationEvent) {
      if (workItemRetries_.Increment(item.InvocationId) > kMaxEventRetries) {
        log_.Warnf("WorkItem reached max retry limit.", String("invocationId", item.InvocationId),
                   String("funcZrn", item.FuncZrn), String("workerId", workerId));
        workItemRetries_.Reset(item.InvocationId);
        sendUnhandledResponse(live, workerId);
      } else {
        monitor_->ReportRestartWork(live->item);
        std::shared_ptr<FunctionQueues> q = lookupWorkItemChannel(item.FuncZrn);
        FunctionQueues::Put put = q ? q->TryPutRetry(live) : FunctionQueues::Put{};
        if (put.taker) finishTake(*q, put.taker, std::move(put.item));
        if (!put.accepted) {
          log_.Warnf("Dropping work item. Could not retry.", String("invocationId", item.InvocationId),
                     String("funcZrn", item.FuncZrn), String("workerId", workerId));
          if (!monitor_->ReportGetWork(item.FuncZrn)) {
            log_.Warnf("Failed to drop work item", String("invocationId", item.InvocationId),
                       String("funcZrn", item.FuncZrn), String("workerId", workerId));
          }
          sendUnhandledResponse(live, workerId);
        }
      }
    } else {
      sendUnhandledResponse(live, workerId);
    }

    // The time-out acts on the process that took the item and on no other. One that ended since
    // (a kill, say) was released by its supervisor, which may have started a successor under the
    // same worker id; that successor never saw the item and keeps running.
    const FunctionConfig& cfg = *item.FunctionConfig;
    const std::shared_ptr<WorkerProxy> taker = heldBy.lock();
    const auto logGone = [&] {
      log_.Infof("The worker that took the work item is gone; its successor, if any, keeps running.",
                 String("invocationId", item.InvocationId), String("funcZrn", item.FuncZrn),
                 String("workerId", workerId));
    };
    if (!cfg.Pinned) {
      Status s = taker ? workerManager_->ReleaseInstance(taker) : Status(Fail(WorkerGone(workerId)));
      if (!s && s.error().Is(kWorkerGone)) {
        logGone();
      } else if (!s) {
        log_.Warnf("Unable to release lumo worker.", String("invocationId", item.InvocationId),
                   String("funcZrn", item.FuncZrn), String("workerId", workerId),
                   NamedErrorString("errorString", s.error()));
      }
      return;
    }
    const std::shared_ptr<WorkerProxy> held = workerManager_->GetWorker(workerId);
    if (!held) {
      log_.Infof("Pinned worker doesn't exist. It could be restarted by a previous work item timeout",
                 String("invocationId", item.InvocationId), String("funcZrn", item.FuncZrn),
                 String("workerId", workerId));
      return;
    }
    if (held != taker) return logGone();
    std::optional<Error> outcome;
    auto restarted = workerManager_->RestartInstance(taker, RestartReason::WorkItemTimeout);
    if (!restarted && restarted.error().Is(kWorkerGone)) return logGone();
    if (!restarted && restarted.error().Is(worker::kWorkerOutlivedRelease)) {
      // Its supervisor follows the process and starts the function again once it has ended.
      log_.Warnf("The worker that took the work item did not stop in time; it is started again once it ends.",
                 String("invocationId", item.InvocationId), String("funcZrn", item.FuncZrn),
                 String("workerId", workerId), NamedErrorString("errorString", restarted.error()));
      return;
    }
    if (!restarted) {
      if (restarted.error().Is(kWorkerRestartLimit)) {
        // Past the restart limit the worker stays released; a fresh one takes its place.
        auto ch = workerManager_->ReserveWorker(cfg.FunctionZrn);
        std::optional<ReserveWorkerResult> r = ch ? ch->Recv() : std::nullopt;
        if (!r) {
          outcome = Error(fmt::format("reserving a worker for {} gave no result", cfg.FunctionZrn));
        } else {
          outcome = std::move(r->Error);
        }
      } else {
        outcome = restarted.error();
      }
    }
    if (!outcome) return;
    if (cfg.Priority != 0) {
      log_.Errorf("runtime execution error: failed to restart pinned lumo.", String("invocationId", item.InvocationId),
                  String("funcZrn", item.FuncZrn), String("workerId", workerId),
                  NamedErrorString("errorString", *outcome));
      return;
    }
    log_.Errorf(
        "runtime execution error: unable to restart system worker. FGC will stop all workers. Please check logs to "
        "debug.",
        String("invocationId", item.InvocationId), String("funcZrn", item.FuncZrn), String("workerId", workerId),
        NamedErrorString("errorString", *outcome));
    if (lifecycleStop_) lifecycleStop_(*outcome);
  }

  void listenToStartingWorkers(std::stop_token st) {
    while (!st.stop_requested()) {
      std::shared_ptr<commons::Chan<std::string>> ch = workerManager_->StartingWorkerChannel();
      if (!ch) return;
      std::optional<std::string> workerId = ch->Recv(st);
      if (!workerId) return;  // closed, or the manager is going away
      onStartingWorker(*workerId);
    }
  }

  void onStartingWorker(const std::string& workerId) {
    std::shared_ptr<WorkerProxy> w = workerManager_->GetWorker(workerId);
    if (!w) return;
    const FunctionConfig& cfg = w->FunctionConfig();
    // System functions and pinned user functions report their own initialisation instead.
    if (cfg.Priority != 0 && !cfg.Pinned) newWorkerTimeout(workerId);
  }

  void newWorkerTimeout(const std::string& workerId) {
    std::lock_guard lk(workerTimersMu_);
    log_.Debugf("Add timeout for worker.", String("workerId", workerId));
    const uint64_t gen = ++workerTimerGen_;
    auto timer = clock_.AfterFunc(std::chrono::milliseconds(workerAckTimeoutMs_),
                                  deferred([workerId, gen](defaultWorkManager& self) {
                                    self.onWorkerStartTimeout(workerId, gen);
                                  }));
    StartTimer& entry = workerTimers_[workerId];
    // A replaced timer must not restart the worker its successor now watches.
    if (entry.timer) entry.timer->Stop();
    entry = StartTimer{std::move(timer), gen};
  }

  Status stopWorkerTimeoutIfExists(const std::string& workerId) {
    std::lock_guard lk(workerTimersMu_);
    auto it = workerTimers_.find(workerId);
    if (it == workerTimers_.end()) {
      log_.Debugf("Worker timer doesn't exist.", String("workerId", workerId));
      return Ok();
    }
    if (!it->second.timer->Stop()) return Failf("timer for workerId {} has already expired", workerId);
    workerTimers_.erase(it);
    return Ok();
  }

  void onWorkerStartTimeout(const std::string& workerId, uint64_t gen) {
    std::shared_ptr<WorkerProxy> w = workerManager_->GetWorker(workerId);
    if (w && w->State() == kWorkerStarting) {
      log_.Warnf("Timing out worker.", String("workerId", workerId));
      const std::string zrn = w->FunctionZrn();
      auto restarted = workerManager_->RestartWorker(workerId, zrn, RestartReason::StartupTimeout);
      if (!restarted) {
        if (restarted.error().Is(kWorkerRestartLimit)) {
          evictAfterStartTimeout(workerId, zrn);
        } else {
          log_.Errorf("runtime execution error: unable to restart worker.", String("workerId", workerId),
                      NamedErrorString("errorString", restarted.error()));
        }
      }
    }
    // Only this timer's own entry: the restart may already have armed the next one.
    std::lock_guard lk(workerTimersMu_);
    auto it = workerTimers_.find(workerId);
    if (it != workerTimers_.end() && it->second.gen == gen) workerTimers_.erase(it);
  }

  // A function whose workers keep failing to start loses its oldest waiting item.
  void evictAfterStartTimeout(const std::string& workerId, const std::string& functionZrn) {
    std::shared_ptr<FunctionQueues> q = lookupWorkItemChannel(functionZrn);
    LivePtr live = q ? q->TryTakeMain() : nullptr;
    if (!live) {
      log_.Warnf("Could not evict work after worker timeout as there was no work to evict.",
                 String("workerId", workerId), String("funcZrn", functionZrn));
      return;
    }
    log_.Warnf("Dropping work item. Could not start a worker.", String("invocationId", live->item->InvocationId),
               String("funcZrn", functionZrn), String("workerId", workerId));
    if (!monitor_->ReportGetWork(functionZrn)) log_.Warnf("Failed to drop work item.", String("funcZrn", functionZrn));
    sendUnhandledResponse(live, targetIdOf(*live));
  }

  struct StartTimer {
    std::shared_ptr<commons::Timer> timer;
    uint64_t gen = 0;
  };

  logging::Logger& log_;
  const std::shared_ptr<WorkerManager> workerManager_;
  const std::shared_ptr<Monitor> monitor_;
  commons::Clock& clock_;
  const int workerAckTimeoutMs_;
  const std::function<void(const Error&)> lifecycleStop_;
  const std::function<void(std::string_view, std::string_view)> sendTelemetryEvent_;
  const std::function<void(std::function<void()>)> spawn_;
  std::size_t maxWorkItemCount_ = 0;
  std::size_t maxConcurrentLimit_ = 0;
  int64_t maxQueueBytes_ = 0;

  std::shared_mutex itemMu_;  // guards workItems_ and queuedBytes_
  std::unordered_map<std::string, LivePtr> workItems_;
  std::unordered_map<std::string, int64_t> queuedBytes_;  // bytes of each function's live items
  commons::Counter<std::string> workItemRetries_;  // time-outs per Event invocation
  std::shared_mutex itemChMu_;                    // guards workItemCh_
  // Each function's main queue and retry queue, made together.
  std::unordered_map<std::string, std::shared_ptr<FunctionQueues>> workItemCh_;
  std::shared_mutex resultMu_;  // guards workResults_
  std::unordered_map<std::string, std::shared_ptr<ResultSlot>> workResults_;
  // Invocation time-outs by due time, and result retentions in the order they come due; the one
  // clock timer is set for the earliest of all.
  std::mutex deadlineMu_;  // guards the six below and the taker and timing of every live item
  std::map<DeadlineKey, Deadline> deadlines_;
  std::deque<std::pair<DeadlineKey, Deadline>> retained_;
  uint64_t deadlineSeq_ = 0;
  std::shared_ptr<commons::Timer> armedTimer_;  // null when none is set
  commons::SteadyTime armedDue_{};
  uint64_t armGen_ = 0;
  std::mutex workerTimersMu_;  // guards the two below
  std::unordered_map<std::string, StartTimer> workerTimers_;
  uint64_t workerTimerGen_ = 0;
  // The watch of starting workers and the timer handlers; last: stopped and joined first.
  commons::TaskGroup tasks_;

 public:
  // The admission rule of admitWork for one item, without admitting it.
  Status CheckRoom(std::string_view functionZrn, int64_t bytes) override {
    std::shared_lock lk(itemMu_);
    const std::size_t sum = workItems_.size() + 1;
    if (sum > maxWorkItemCount_) {
      return Fail(WorkItemPoolFullErr(static_cast<int64_t>(maxWorkItemCount_), static_cast<int64_t>(sum)));
    }
    auto held = queuedBytes_.find(std::string(functionZrn));
    const int64_t total = (held == queuedBytes_.end() ? 0 : held->second) + bytes;
    if (total > maxQueueBytes_) return Fail(WorkQueueBytesFullErr(maxQueueBytes_, functionZrn, total));
    return Ok();
  }
};

}  // namespace

std::shared_ptr<WorkManager> NewWorkManager(std::shared_ptr<WorkerManager> workerManager,
                                            std::shared_ptr<Monitor> monitor, const Registry& registry,
                                            int workerAckTimeoutMs, std::function<void(const Error&)> lifecycleStop,
                                            WorkManagerSettings settings, WorkManagerHooks hooks) {
  auto wm = std::make_shared<defaultWorkManager>(std::move(workerManager), std::move(monitor), workerAckTimeoutMs,
                                                 std::move(lifecycleStop), settings, std::move(hooks));
  wm->Start(registry);
  return wm;
}

}  // namespace fg::ipc
