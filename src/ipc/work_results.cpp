// Results: a worker's result handed over to its item's caller, the "Unhandled" answer of an item
// nobody answered, and the caller's fetch, once, within the retention after the hand-over.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/work_manager_impl.h"
#include "logging/logging.h"

namespace fg::ipc::work {

using logging::String;

Result<WorkResult> defaultWorkManager::GetResult(const std::string& invocationId, std::stop_token closeSignal) {
  std::shared_ptr<ResultSlot> slot = lookupResultSlot(invocationId);
  if (!slot || retentionOver(*slot)) return Fail(UnknownInvocationErr(invocationId));
  std::optional<WorkResult> r = slot->Recv(closeSignal);
  if (r) return std::move(*r);
  if (closeSignal.stop_requested() && !slot->Closed()) return Fail(ResultWaitClosedErr(invocationId));
  return Fail(TimeoutInvocationErr(invocationId));
}

void defaultWorkManager::GetResultAsync(const std::string& invocationId, std::stop_token closeSignal,
                                        std::function<void(Result<WorkResult>)> done) {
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

Status defaultWorkManager::PutResult(WorkResult result) {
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
  // The result moves on into its slot; what the lines below name stays here.
  const std::string invocationId = result.InvocationId;
  const std::string targetId = result.TargetId;
  if (Status s = handleWorkResult(live, std::move(result)); !s) failures.push_back(s.error().Message());
  if (!failures.empty()) {
    return Failf("Failed to put result for invocation id: {}, {}", invocationId, fmt::join(failures, ", "));
  }
  log_.Debugf("WorkManager put work result successfully.", String("workerId", targetId),
              String("invocationId", invocationId));
  return Ok();
}

// The item leaves the pool, its place and bytes given back, before its caller hears of the
// result: a caller that posts its next invocation as soon as it has this one's result must find
// the room this one held.
Status defaultWorkManager::handleWorkResult(const LivePtr& live, WorkResult&& result) {
  const WorkItem& item = *live->item;
  workItemRetries_.Reset(item.InvocationId);
  std::shared_ptr<ResultSlot> slot;
  if (item.InvocationType == kInvocationRequestResponse) slot = lookupResultSlot(item.InvocationId);
  removeItem(live);
  if (item.InvocationType != kInvocationRequestResponse) return Ok();
  if (!slot) return Fail(UnknownInvocationErr(item.InvocationId));
  retainResult(slot, item.InvocationId);
  slot->TrySend(std::move(result));
  slot->Close();
  if (std::shared_ptr<ResultWaiter> w = slot->TakeWaiter()) {
    w->onClose.reset();
    slot->Finish(*w);
  }
  return Ok();
}

// Answers the item "Unhandled" as if its worker had.
void defaultWorkManager::sendUnhandledResponse(const LivePtr& live, const std::string& targetId) {
  const WorkItem& item = *live->item;
  WorkResult r;
  r.FuncZrn = item.FuncZrn;
  r.SourceId = item.SourceId;
  r.TargetId = targetId;
  r.Output = std::string(kTimeoutResponse);
  r.InvocationId = item.InvocationId;
  r.FuncError = std::string(kUnhandled);
  // Nobody waits for a timed-out work item any more.
  (void)handleWorkResult(live, std::move(r));
}

void defaultWorkManager::cleanUpResult(const std::string& invocationId, const std::shared_ptr<ResultSlot>& slot) {
  // Empties the slot: an empty one is as good.
  (void)slot->TryRecv();
  std::unique_lock lk(resultMu_);
  auto it = workResults_.find(invocationId);
  if (it != workResults_.end() && it->second == slot) workResults_.erase(it);
}

std::shared_ptr<ResultSlot> defaultWorkManager::lookupResultSlot(const std::string& invocationId) {
  std::shared_lock lk(resultMu_);
  auto it = workResults_.find(invocationId);
  return it == workResults_.end() ? nullptr : it->second;
}

// Every result is kept for the same time and the clock never goes back, so retentions come
// due in the order they were added: a queue keeps them.
void defaultWorkManager::retainResult(std::shared_ptr<ResultSlot> slot, const std::string& invocationId) {
  std::lock_guard lk(deadlineMu_);
  const DeadlineKey key{clock_.Now() + kResultRetention, ++deadlineSeq_};
  slot->retainedUntil.store(key.first.time_since_epoch().count(), std::memory_order_relaxed);
  retained_.emplace_back(key, Deadline{nullptr, std::move(slot), invocationId});
  armLocked(key.first + kRetentionSlack);
}

bool defaultWorkManager::retentionOver(const ResultSlot& slot) const {
  return clock_.Now().time_since_epoch().count() >= slot.retainedUntil.load(std::memory_order_relaxed);
}

}  // namespace fg::ipc::work
