#pragma once
// The work manager's own records: a live item and where its time-out stands, a worker's wait for
// its next item, one function's queues with the workers waiting on them, the slot of a
// request-response result, and the entries of the one deadline table. Private to the package:
// the work manager's sources share them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "commons/chan.h"
#include "commons/clock.h"
#include "commons/error.h"
#include "ipc/work_deps.h"
#include "ipc/work_manager.h"

namespace fg::ipc::work {

// How long a handed-over request-response result stays fetchable.
inline constexpr commons::Duration kResultRetention = std::chrono::seconds(5);
// How much later than its end a result may be cleared out: the ends that come due meanwhile are
// cleared by the same timer.
inline constexpr commons::Duration kRetentionSlack = std::chrono::milliseconds(100);
// Time-outs an Event invocation may have before it is answered "Unhandled" (so three tries).
inline constexpr int64_t kMaxEventRetries = 2;
// A function time-out longer than this is taken as this: far beyond any real limit, and short
// enough not to overflow the clock's nanosecond durations.
inline constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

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

  // Takes the item out of whichever queue holds it: false when none does (a worker has it, or
  // it has gone). A take and this decide under the one lock, so the item goes to exactly one.
  bool Remove(const LivePtr& item) {
    std::lock_guard lk(mu_);
    for (auto* q : {&main_, &retry_}) {
      if (auto it = std::find(q->begin(), q->end(), item); it != q->end()) {
        q->erase(it);
        return true;
      }
    }
    return false;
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

// A wait for a result that holds no thread (GetResultAsync).
struct ResultWaiter {
  ResultWaiter(std::string invocationId_, std::function<void(Result<WorkResult>)> done_)
      : invocationId(std::move(invocationId_)), done(std::move(done_)) {}

  const std::string invocationId;
  std::function<void(Result<WorkResult>)> done;
  // Set before the waiter is registered; reset by whoever ends the wait, except the signal itself.
  std::optional<std::stop_callback<std::function<void()>>> onClose;
};

// The one-place queue of a request-response invocation's result, and when the handed-over
// result stops being fetchable (never, until it is handed over). The fetch judges by that time
// itself, so clearing the slot out may come a little later, together with others.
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
inline int64_t heldBytes(const WorkItem& item) {
  return static_cast<int64_t>(item.InputBytes().size() + item.ClientContext.size());
}

// System functions (priority 0) may use the places kept from the user functions.
inline bool isUserFunction(const WorkItem& item) { return item.FunctionConfig->Priority != 0; }

// What one function's live items (waiting, waiting for a retry, or taken) hold of the pool.
struct Held {
  std::size_t items = 0;
  int64_t bytes = 0;
};

// The posted record as a taker or a listing gets it: with its own Input.
inline WorkItem copyOut(const WorkItem& posted) {
  WorkItem w = posted;
  if (w.SharedInput) {
    w.Input.assign(*w.SharedInput);
    w.SharedInput.reset();
  }
  return w;
}

}  // namespace fg::ipc::work
