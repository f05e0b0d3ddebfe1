// Building the work manager, admitting work to the pool (its total, each function's share, the
// user functions' part, each function's bytes), handing work to the workers that ask for it, and
// dropping work whose caller has gone before any worker took it.
#include "ipc/work_manager.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/after_answer.h"
#include "commons/task_group.h"
#include "ipc/work_manager_impl.h"
#include "logging/logging.h"
#include "logging/task_report.h"

namespace fg::ipc {

Error UnknownInvocationErr(std::string_view invocationId) {
  return Error(fmt::format("Unknown invocation ID [{}]", invocationId))
      .Tagged(kUnknownInvocationErr, std::string(invocationId));
}

Error WorkItemPoolFullErr(int64_t poolSize, int64_t sizeIfOverflow) {
  return Error(fmt::format("Reach maximum work item limit {}, would have overflowed to {}", poolSize, sizeIfOverflow))
      .Tagged(kWorkItemPoolFullErr);
}

Error WorkItemShareFullErr(int64_t share, std::string_view functionZrn, int64_t sizeIfOverflow) {
  return Error(fmt::format("Reach maximum work item limit {} of function {}, would have overflowed to {}", share,
                           functionZrn, sizeIfOverflow))
      .Tagged(kWorkItemPoolFullErr);
}

Error UserWorkItemsFullErr(int64_t limit, int64_t sizeIfOverflow) {
  return Error(fmt::format("Reach maximum work item limit {} of user functions, would have overflowed to {}", limit,
                           sizeIfOverflow))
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

namespace work {

using logging::NamedErrorString;
using logging::String;

defaultWorkManager::defaultWorkManager(std::shared_ptr<WorkerManager> workerManager, std::shared_ptr<Monitor> monitor,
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
  functionShare_ = std::max<std::size_t>(1, maxWorkItemCount_ / 4);
  userLimit_ = maxWorkItemCount_ - maxWorkItemCount_ / 8;
  maxConcurrentLimit_ = static_cast<std::size_t>(settings.maxConcurrentLimit);
  maxQueueBytes_ = settings.maxQueueBytesPerFunction;
}

defaultWorkManager::~defaultWorkManager() {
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
void defaultWorkManager::Start(const Registry& registry) {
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

Result<WorkItem> defaultWorkManager::GetWork(const std::string& workerId, const std::string& functionZrn,
                                             std::stop_token closeSignal) {
  auto got = std::make_shared<commons::Chan<Result<WorkItem>>>(1);
  GetWorkAsync(workerId, functionZrn, std::move(closeSignal),
               [got](Result<WorkItem> r) { got->TrySend(std::move(r)); });
  return std::move(*got->Recv());
}

void defaultWorkManager::GetWorkAsync(const std::string& workerId, const std::string& functionZrn,
                                      std::stop_token closeSignal,
                                      std::function<void(Result<WorkItem>)> done) {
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

std::vector<WorkItem> defaultWorkManager::ListWorks() {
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

Status defaultWorkManager::PutInitializationResult(const std::string& workerId, const InitializationResult& result) {
  return workerManager_->MarkWorkerInitialized(workerId, result.Success, result.Response);
}

Status defaultWorkManager::PutWork(std::vector<WorkItem> items) {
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

Status defaultWorkManager::admitWork(std::vector<WorkItem> items, std::vector<Handed>& handed) {
  std::unique_lock lk(itemMu_);
  const std::size_t sum = workItems_.size() + items.size();
  if (sum > maxWorkItemCount_) {
    return Fail(WorkItemPoolFullErr(static_cast<int64_t>(maxWorkItemCount_), static_cast<int64_t>(sum)));
  }
  // One function that drains slowly must not take the pool from the others, nor hold the
  // daemon's memory: each has a share of the places and a byte budget, and the user functions
  // together leave some places to the system functions. All are checked for the whole batch
  // before anything is admitted.
  std::size_t userItems = 0;
  for (const WorkItem& it : items) userItems += isUserFunction(it);
  if (items.size() == 1) {
    // A batch of one (each item of a best-effort publish) is charged without a table.
    const WorkItem& one = items.front();
    auto held = held_.find(one.FuncZrn);
    Held after = held == held_.end() ? Held{} : held->second;
    if (Status s = admitToFunction(one.FuncZrn, after, 1, heldBytes(one)); !s) return s;
    if (Status s = admitToUsers(userItems); !s) return s;
    if (held == held_.end()) {
      held_.emplace(one.FuncZrn, after);
    } else {
      held->second = after;
    }
  } else {
    // In the order the functions first appear in the batch, so a refusal names the same one
    // each time.
    std::vector<std::pair<const std::string*, Held>> batch;
    for (const WorkItem& it : items) {
      auto f = std::find_if(batch.begin(), batch.end(), [&](const auto& e) { return *e.first == it.FuncZrn; });
      if (f == batch.end()) f = batch.emplace(batch.end(), &it.FuncZrn, Held{});
      ++f->second.items;
      f->second.bytes += heldBytes(it);
    }
    for (auto& [zrn, add] : batch) {
      auto held = held_.find(*zrn);
      Held after = held == held_.end() ? Held{} : held->second;
      if (Status s = admitToFunction(*zrn, after, add.items, add.bytes); !s) return s;
    }
    if (Status s = admitToUsers(userItems); !s) return s;
    for (auto& [zrn, add] : batch) {
      Held& h = held_[*zrn];
      h.items += add.items;
      h.bytes += add.bytes;
    }
  }
  userItems_ += userItems;
  for (WorkItem& it : items) {
    it.TargetId.clear();
    it.Timer.reset();
    auto posted = std::make_shared<const WorkItem>(std::move(it));
    auto live = std::make_shared<LiveItem>(posted);
    LivePtr& entry = workItems_[posted->InvocationId];
    // An id posted again replaces the earlier item, whose place and bytes leave with it.
    if (entry) unhold(*entry->item);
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
void defaultWorkManager::finishTake(FunctionQueues& q, const TakerPtr& taker, LivePtr live) {
  taker->onClose.reset();
  Result<WorkItem> r = completeTake(q, *taker, std::move(live));
  auto done = std::move(taker->done);
  done(std::move(r));
}

Result<WorkItem> defaultWorkManager::completeTake(FunctionQueues& q, const PendingTake& taker, LivePtr live) {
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

LivePtr defaultWorkManager::lookupItem(const std::string& invocationId) {
  std::shared_lock lk(itemMu_);
  auto it = workItems_.find(invocationId);
  return it == workItems_.end() ? nullptr : it->second;
}

bool defaultWorkManager::removeItem(const LivePtr& live) {
  std::unique_lock lk(itemMu_);
  auto it = workItems_.find(live->item->InvocationId);
  if (it == workItems_.end() || it->second != live) return false;
  workItems_.erase(it);
  unhold(*live->item);
  return true;
}

// Under itemMu_. `after` is what the function holds now; on success, what it would hold with
// `items` more items of `bytes` more bytes.
Status defaultWorkManager::admitToFunction(const std::string& functionZrn, Held& after, std::size_t items,
                                           int64_t bytes) const {
  after.items += items;
  after.bytes += bytes;
  if (after.items > functionShare_) {
    return Fail(WorkItemShareFullErr(static_cast<int64_t>(functionShare_), functionZrn,
                                     static_cast<int64_t>(after.items)));
  }
  if (after.bytes > maxQueueBytes_) return Fail(WorkQueueBytesFullErr(maxQueueBytes_, functionZrn, after.bytes));
  return Ok();
}

// Under itemMu_: whether `items` more items of user functions fit in their part of the pool.
Status defaultWorkManager::admitToUsers(std::size_t items) const {
  if (items == 0 || userItems_ + items <= userLimit_) return Ok();
  return Fail(UserWorkItemsFullErr(static_cast<int64_t>(userLimit_), static_cast<int64_t>(userItems_ + items)));
}

// The admission rule of admitWork for one item, without admitting it.
Status defaultWorkManager::CheckRoom(std::string_view functionZrn, int64_t bytes, bool userFunction) {
  std::shared_lock lk(itemMu_);
  const std::size_t sum = workItems_.size() + 1;
  if (sum > maxWorkItemCount_) {
    return Fail(WorkItemPoolFullErr(static_cast<int64_t>(maxWorkItemCount_), static_cast<int64_t>(sum)));
  }
  const std::string zrn(functionZrn);
  auto held = held_.find(zrn);
  Held after = held == held_.end() ? Held{} : held->second;
  if (Status s = admitToFunction(zrn, after, 1, bytes); !s) return s;
  return admitToUsers(userFunction ? 1 : 0);
}

// The queue's lock decides between this and a worker's take; after it, the item is reachable
// by nobody else, so the rest needs no lock held across it.
bool defaultWorkManager::DropUntaken(const std::string& invocationId) {
  LivePtr live = lookupItem(invocationId);
  if (!live) return false;
  const WorkItem& item = *live->item;
  std::shared_ptr<FunctionQueues> q = lookupWorkItemChannel(item.FuncZrn);
  if (!q || !q->Remove(live)) return false;
  log_.Debugf("Dropping work item: its caller has gone.", String("invocationId", item.InvocationId),
              String("funcZrn", item.FuncZrn));
  if (!monitor_->ReportGetWork(item.FuncZrn)) {
    log_.Warnf("Failed to drop work item", String("invocationId", item.InvocationId), String("funcZrn", item.FuncZrn));
  }
  // An item its id was posted again for has left the table already, and the slot is the
  // newer item's.
  if (!removeItem(live)) return true;
  workItemRetries_.Reset(invocationId);
  std::shared_ptr<ResultSlot> slot;
  {
    std::unique_lock lk(resultMu_);
    if (auto it = workResults_.find(invocationId); it != workResults_.end()) {
      slot = std::move(it->second);
      workResults_.erase(it);
    }
  }
  if (!slot) return true;
  // Closed first: a wait registering meanwhile sees the slot closed and ends itself.
  slot->Close();
  if (std::shared_ptr<ResultWaiter> w = slot->TakeWaiter()) {
    w->onClose.reset();
    auto done = std::move(w->done);
    done(Fail(ResultWaitClosedErr(invocationId)));
  }
  return true;
}

// Under itemMu_, exclusive: the item leaves its function's and the user functions' count.
void defaultWorkManager::unhold(const WorkItem& item) {
  if (isUserFunction(item)) --userItems_;
  auto held = held_.find(item.FuncZrn);
  if (held == held_.end()) return;
  held->second.bytes -= heldBytes(item);
  if (--held->second.items == 0) held_.erase(held);
}

// Makes the function's queues on first use. Functions not pinned when the manager was built get
// as many retry slots as there may be on-demand workers.
std::shared_ptr<FunctionQueues> defaultWorkManager::getOrCreateWorkItemChannel(const std::string& functionZrn) {
  if (auto q = lookupWorkItemChannel(functionZrn)) return q;
  std::unique_lock lk(itemChMu_);
  auto& q = workItemCh_[functionZrn];
  if (!q) q = std::make_shared<FunctionQueues>(maxWorkItemCount_, maxConcurrentLimit_);
  return q;
}

// Time-out handlers only look: a function without queues has nothing waiting.
std::shared_ptr<FunctionQueues> defaultWorkManager::lookupWorkItemChannel(const std::string& functionZrn) {
  std::shared_lock lk(itemChMu_);
  auto it = workItemCh_.find(functionZrn);
  return it == workItemCh_.end() ? nullptr : it->second;
}

std::string defaultWorkManager::targetIdOf(const LiveItem& live) {
  std::lock_guard lk(deadlineMu_);
  return live.targetId;
}

}  // namespace work

std::shared_ptr<WorkManager> NewWorkManager(std::shared_ptr<WorkerManager> workerManager,
                                            std::shared_ptr<Monitor> monitor, const Registry& registry,
                                            int workerAckTimeoutMs, std::function<void(const Error&)> lifecycleStop,
                                            WorkManagerSettings settings, WorkManagerHooks hooks) {
  auto wm = std::make_shared<work::defaultWorkManager>(std::move(workerManager), std::move(monitor), workerAckTimeoutMs,
                                                 std::move(lifecycleStop), settings, std::move(hooks));
  wm->Start(registry);
  return wm;
}

}  // namespace fg::ipc

