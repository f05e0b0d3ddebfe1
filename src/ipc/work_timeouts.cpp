// Deadlines: the invocation time-outs of taken items and the end of each handed-over result's
// retention share one clock timer; a fired time-out retries or answers its item and restarts or
// releases the worker that held it. Start timers bound how long a new on-demand worker may take
// to ask for work.
#include <algorithm>
#include <chrono>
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

using logging::NamedErrorString;
using logging::String;

// Under deadlineMu_. Makes sure a clock timer is set no later than `due`. A timer set for a
// later time is stopped; one whose entries were taken out early is left to fire and find
// nothing, which costs less than stopping and setting it again for every answered item.
void defaultWorkManager::armLocked(commons::SteadyTime due) {
  if (armedTimer_ && armedDue_ <= due) return;
  if (armedTimer_) armedTimer_->Stop();
  const uint64_t gen = ++armGen_;
  armedDue_ = due;
  armedTimer_ = clock_.AfterFunc(due - clock_.Now(), [weak = weak_from_this(), gen] {
    if (auto self = weak.lock()) self->onDeadlines(gen);
  });
}

DeadlineKey defaultWorkManager::addDeadlineLocked(commons::Duration after, Deadline entry) {
  const DeadlineKey key{clock_.Now() + std::max(after, commons::Duration::zero()), ++deadlineSeq_};
  deadlines_.emplace(key, std::move(entry));
  armLocked(key.first);
  return key;
}

// The invocation time-out of a take. The worker id and instance are fixed here: by the time
// the handler runs, a retried item may already have been taken by the next worker.
void defaultWorkManager::armInvocationTimeout(const LivePtr& live, const std::string& workerId,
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
void defaultWorkManager::onDeadlines(uint64_t gen) {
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

void defaultWorkManager::onInvocationTimeout(const LivePtr& live, const std::string& workerId,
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

void defaultWorkManager::listenToStartingWorkers(std::stop_token st) {
  while (!st.stop_requested()) {
    std::shared_ptr<commons::Chan<std::string>> ch = workerManager_->StartingWorkerChannel();
    if (!ch) return;
    std::optional<std::string> workerId = ch->Recv(st);
    if (!workerId) return;  // closed, or the manager is going away
    onStartingWorker(*workerId);
  }
}

void defaultWorkManager::onStartingWorker(const std::string& workerId) {
  std::shared_ptr<WorkerProxy> w = workerManager_->GetWorker(workerId);
  if (!w) return;
  const FunctionConfig& cfg = w->FunctionConfig();
  // System functions and pinned user functions report their own initialisation instead.
  if (cfg.Priority != 0 && !cfg.Pinned) newWorkerTimeout(workerId);
}

void defaultWorkManager::newWorkerTimeout(const std::string& workerId) {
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

Status defaultWorkManager::stopWorkerTimeoutIfExists(const std::string& workerId) {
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

void defaultWorkManager::onWorkerStartTimeout(const std::string& workerId, uint64_t gen) {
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
void defaultWorkManager::evictAfterStartTimeout(const std::string& workerId, const std::string& functionZrn) {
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

}  // namespace fg::ipc::work
