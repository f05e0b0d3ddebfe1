#include "worker/reservation.h"

#include <algorithm>
#include <chrono>

#include "logging/logging.h"
#include "commons/uuid.h"
#include "worker/manager_internal.h"
#include "worker/supervisor.h"
#include "worker/worker_records.h"

namespace fg::worker {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

using logging::Int;
using logging::String;

}  // namespace

std::chrono::milliseconds RetryBackoff(int retry) {
  if (retry <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds d = kRetryBackoffBase;
  for (int i = 1; i < retry && d < kRetryBackoffCap; ++i) d *= 2;
  return std::min(d, kRetryBackoffCap);
}

std::optional<int> RestartLimit(RestartReason reason, const registry::FunctionConfig& config) {
  switch (reason) {
    case RestartReason::StartupTimeout: return 2;
    case RestartReason::Killed: return config.IsSystemPriority() ? std::optional<int>(3) : std::nullopt;
    default: return std::nullopt;
  }
}

std::shared_ptr<commons::Chan<ReserveWorkerResult>> workerManager::ReserveWorker(const std::string& functionZrn) {
  return reserve(functionZrn, commons::UUID());
}

namespace {

Error notAllowed(const std::string& functionZrn, const std::string& workerId) {
  return Error::Format("worker manager is not allowing new workers: cannot start worker {}[{}]", functionZrn,
                       workerId)
      .Tagged(kWorkersNotAllowed);
}

Error restartNotAllowed(const std::string& functionZrn, const std::string& workerId) {
  return Error::Format("worker manager is not allowing new workers: cannot restart worker {}[{}]", functionZrn,
                       workerId)
      .Tagged(kWorkersNotAllowed);
}

}  // namespace

std::shared_ptr<commons::Chan<ReserveWorkerResult>> workerManager::reserve(const std::string& functionZrn,
                                                                           const std::string& workerId, bool here) {
  logger().Debugf("Reserve worker.", String("workerId", workerId), String("funcZrn", functionZrn));
  const bool allowed = workersAllowed();
  auto out = std::make_shared<commons::Chan<ReserveWorkerResult>>(1);
  auto deliverError = [&](Error e) {
    out->Send(ReserveWorkerResult{nullptr, std::move(e)});
    out->Close();
  };
  if (!allowed) {
    deliverError(notAllowed(functionZrn, workerId));
  } else if (here) {
    reservationTask(functionZrn, workerId, out);
  } else if (auto st = spawn("reserving worker " + workerId,
                             [this, functionZrn, workerId, out] { reservationTask(functionZrn, workerId, out); });
             !st) {
    deliverError(Error::Wrap(fmt::format("unable to reserve worker {}[{}]", functionZrn, workerId), st.error()));
  }
  return out;
}

void workerManager::reservationTask(std::string functionZrn, std::string workerId,
                                    std::shared_ptr<commons::Chan<ReserveWorkerResult>> out) {
  auto deliver = [&](std::shared_ptr<WorkerProxy> w, std::optional<Error> e) {
    out->Send(ReserveWorkerResult{std::move(w), std::move(e)});
    out->Close();
  };

  Proxy proxy;
  registry::FunctionConfig config;
  commons::SteadyTime waitStart{};
  WorkerState state = WorkerState::Starting;
  int notStarted = 0;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Spaced, so that one passing failure (a fork refused for a moment) does not use up every
    // attempt. A TearDown ends the wait, and the step then refuses.
    if (attempt > 0) (void)backOff(RetryBackoff(attempt));
    logger().Debugf("Doing start attempt: ", Int("Attempt count", attempt), String("workerId", workerId),
                 String("funcZrn", functionZrn));
    auto step = reservationStep(functionZrn, workerId);
    if (!step) return deliver(nullptr, step.error());
    proxy = step->proxy;
    config = std::move(step->config);
    // Announced with no lock of the table held: the queue's reader looks the worker up in it.
    if (step->isNew) announceStarting(workerId);
    if (!config.Pinned) return deliver(proxy, std::nullopt);

    // Wait for the start (and, with a time-out, the initialisation) to settle. The queue is this
    // reservation's own: closing it means settled, a value means the time-out passed first.
    waitStart = clock_.Now();
    std::shared_ptr<commons::Timer> timer;
    if (config.LifeCycle.InitializationTimeout > 0) {
      timer = clock_.AfterFunc(std::chrono::milliseconds(config.LifeCycle.InitializationTimeout),
                               [q = step->initQueue] { q->TrySend(InitSettled{.timedOut = true}); });
    }
    const auto settled = step->initQueue->Recv();
    if (timer) timer->Stop();
    const bool timedOut = settled && settled->timedOut;
    // The state the wait was settled in; what the worker does after that (it may already have
    // been killed) is its supervisor's to handle, not this start's.
    state = settled ? settled->state : proxy->State();

    if (timedOut) {
      const std::string reason = fmt::format("initialization timed out for worker {}", workerId);
      if (auto st = MarkWorkerInitialized(workerId, false, reason); !st)
        logger().Warnf("Could not mark worker as failed to initialize", String("workerId", workerId),
                    String("funcZrn", functionZrn), logging::NamedErrorString("errorString", st.error()));
      return deliver(nullptr, failedInitialization(proxy));
    }
    if (state != WorkerState::NotStarted) break;
    ++notStarted;
    if (attempt + 1 < kStartAttempts)
      logger().Debugf("Was not able start to worker, doing another start attempt.", String("workerId", workerId),
                   String("funcZrn", functionZrn), Int("Attempt count", attempt + 1));
  }

  if (notStarted == kStartAttempts)
    return deliver(nullptr, Error::Format("unable to start worker {}[{}]: its process did not start in {} attempts",
                                          functionZrn, workerId, kStartAttempts));

  if (state == WorkerState::FailedInitialization || state == WorkerState::Terminated ||
      (state == WorkerState::Starting && config.LifeCycle.InitializationTimeout > 0)) {
    logger().Debugf("Did not initialize worker.", String("workerId", workerId), String("funcZrn", functionZrn));
    return deliver(nullptr, failedInitialization(proxy));
  }
  const std::chrono::duration<double> took = clock_.Now() - waitStart;
  const std::string stateText(WorkerStateText(state));
  const std::string seconds = fmt::format("{}", took.count());
  logger().Debugf("Start work result: ", String("workerId", workerId), String("funcZrn", functionZrn),
               String("state", stateText), String("initDurationSeconds", seconds));
  deliver(proxy, std::nullopt);
}

Result<workerManager::StepResult> workerManager::reservationStep(const std::string& functionZrn,
                                                                 const std::string& workerId) {
  std::unique_lock lk(mu_);
  // Checked again under the lock: a TearDown that closed the table after this reservation began
  // lists the table's workers under this lock, so a worker made here now would never be released.
  if (!workersAllowed()) return Fail(notAllowed(functionZrn, workerId));
  auto config = registry_->GetConfiguration(functionZrn);
  if (!config)
    return Fail(Error::WithCause(fmt::format("failed to make worker due to: {}", config.error().Message()),
                                 config.error()));

  if (!config->Pinned) {
    const auto n = static_cast<int64_t>(nonPinnedWorkers_.size());
    if (n >= maxNonPinnedWorkersCount_ && freeWorkersLRU_.Size() == 0)
      return Fail("cannot reserve on-demand worker since all workers are busy");
    if (Proxy free = takeFreeWorkerLocked(functionZrn)) return StepResult{free, nullptr, std::move(*config), false};
    // Make room: the least recently freed worker (of another function) is released now.
    if (n >= maxNonPinnedWorkersCount_) freeWorkersLRU_.RemoveOldest();
  }

  const std::string token = commons::UUID();
  auto process = processFactory_->newWorkerProcess(*config, token, workerId);
  if (!process)
    return Fail(Error::WithCause(
        fmt::format("unable to create worker process for {}. {}", functionZrn, process.error().Message()),
        process.error()));

  auto proxy = std::make_shared<DefaultWorkerProxy>(std::move(*process), *config, workerId, WorkerState::Starting);
  auto settled = std::make_shared<commons::Chan<int>>(0);
  addWorkerLocked(proxy, settled);

  std::shared_ptr<InitQueue> initQueue;
  if (config->Pinned) {
    initQueue = std::make_shared<InitQueue>(1);
    channelsToNotifyOnInitialization_[workerId].push_back(initQueue);
  }
  if (auto st = spawn("starting worker " + workerId, [this, functionZrn, workerId, cfg = *config, proxy, settled] {
        processStartTask(functionZrn, workerId, cfg, proxy, settled);
      });
      !st) {
    logger().Errorf("Failed to start worker.", String("workerId", workerId), String("functionZrn", functionZrn),
                 logging::NamedErrorString("errorString", st.error()));
    startFailed(workerId, proxy, settled, true);
    // A pinned worker's reservation sees "NotStarted" and makes its next attempt.
    if (!config->Pinned)
      return Fail(Error::Wrap(fmt::format("unable to start worker {}[{}]", functionZrn, workerId), st.error()));
  }
  return StepResult{proxy, initQueue, std::move(*config), true};
}

void workerManager::startFailed(const std::string& workerId, const Proxy& proxy,
                                const std::shared_ptr<commons::Chan<int>>& settled, bool locked) {
  // A start that failed before its process existed still holds the worker's pipes, log readers
  // and directories, and nothing else will release them (a second clean-up is a no-op).
  if (auto agg = proxy->cleanup(); auto err = agg.Aggregated()) {
    logger().Errorf("Failed to clean up a worker that did not start.", String("workerId", workerId),
                 logging::NamedErrorString("errorString", *err));
  }
  {
    std::unique_lock<std::shared_mutex> lk(mu_, std::defer_lock);
    if (!locked) lk.lock();
    changeStateLocked(proxy, WorkerState::NotStarted);
    if (findLocked(workerId) == proxy) removeWorkerLocked(workerId);
  }
  settled->Close();
}

void workerManager::processStartTask(std::string functionZrn, std::string workerId, registry::FunctionConfig config,
                                     Proxy proxy, std::shared_ptr<commons::Chan<int>> startSettled) {
  logger().Debugf("Creating new worker.", String("functionZrn", functionZrn), String("workerId", workerId));

  // The process holds the reaper's pause only from just before its fork until the exit slots
  // are registered (its own, and the supervisor's here); everything after runs without it, so
  // nothing here waits for this table's lock while the reaper is held up.
  std::shared_ptr<process::ExitChan> exitQueue;
  auto pid = proxy->start([&](int p) { exitQueue = reaper_->waitChannel(p); });
  if (!pid) {
    logger().Errorf("Failed to start worker.", String("workerId", workerId), String("functionZrn", functionZrn),
                 logging::NamedErrorString("errorString", pid.error()));
    startFailed(workerId, proxy, startSettled, false);
    return;
  }

  // Registered before the reservation can hand the worker over: a worker that nobody supervises
  // (the supervisor could not start its task) would run on unseen, its end never noticed. It is
  // stopped instead, and its start counts as failed, which a pinned reservation tries again.
  auto info = std::make_shared<WorkerProcessInfo>(WorkerProcessInfo{functionZrn, workerId, *pid, config});
  if (auto st = supervisor_->Register(info, exitQueue); !st) {
    logger().Errorf("Failed to register worker for supervisor.", String("workerId", workerId),
                 String("functionZrn", functionZrn), logging::NamedErrorString("errorString", st.error()));
    if (auto d = proxy->destroy(); !d)
      logger().Errorf("Failed to stop a worker that could not be supervised.", String("workerId", workerId),
                   String("functionZrn", functionZrn), logging::NamedErrorString("errorString", d.error()));
    startFailed(workerId, proxy, startSettled, false);
    return;
  }

  if (!config.PinnedWithInitializationTimeout()) {
    std::unique_lock lk(mu_);
    settleInitQueuesLocked(workerId, proxy->State());
  }
  logger().Infof("Created worker.", String("functionZrn", functionZrn), String("workerId", workerId), Int("pid", *pid));

  if (auto st = agent_->persist(*info); !st)
    logger().Errorf("runtime execution error: unable to persist worker info.", String("workerId", workerId),
                 String("functionZrn", functionZrn), logging::NamedErrorString("errorString", st.error()));
  startSettled->Close();
}

Error workerManager::failedInitialization(const Proxy& p) {
  const std::string workerId = p->WorkerId();
  std::optional<std::string> reason;
  {
    std::shared_lock lk(mu_);
    if (auto it = initializationFailedWorkers_.find(workerId); it != initializationFailedWorkers_.end())
      reason = it->second;
  }
  std::string text = reason ? fmt::format("worker with {} failed to initialize with reason {}", workerId, *reason)
                            : fmt::format("worker with {} failed to initialize", workerId);
  if (p->State() != WorkerState::Terminated) {
    if (auto st = ReleaseWorker(workerId); !st)
      logger().Warnf("A problem occurred while trying to terminate the failed worker", String("workerId", workerId),
                  logging::NamedErrorString("errorString", st.error()));
  }
  return InitializationError(std::move(text));
}

std::chrono::milliseconds workerManager::nextRestartDelay(const std::string& workerId) {
  const commons::SteadyTime now = clock_.Now();
  std::lock_guard lk(runsMu_);
  // Runs that went quiet are over; dropping them keeps the map to the workers restarting now.
  std::erase_if(restartRuns_, [&](const auto& e) { return now - e.second.last >= kRestartRunQuietPeriod; });
  RestartRun& run = restartRuns_[workerId];
  const auto delay = RetryBackoff(run.restarts);
  ++run.restarts;
  run.last = now + delay;
  return delay;
}

void workerManager::resetRestartCounts(const std::string& workerId) {
  std::shared_lock lk(restartsMu_);
  logger().Debugf("Reset worker restart counts.", String("workerId", workerId));
  for (auto& [reason, counter] : restarts_) counter.Reset(workerId);
}

void workerManager::resetRestartCount(const std::string& workerId, RestartReason reason) {
  std::shared_lock lk(restartsMu_);
  if (auto it = restarts_.find(reason); it != restarts_.end()) it->second.Reset(workerId);
}

Result<std::shared_ptr<WorkerProxy>> workerManager::RestartWorker(const std::string& workerId,
                                                                  const std::string& functionZrn,
                                                                  RestartReason reason) {
  return restart(workerId, functionZrn, reason, nullptr);
}

Result<std::shared_ptr<WorkerProxy>> workerManager::RestartInstance(const std::shared_ptr<WorkerProxy>& worker,
                                                                    RestartReason reason) {
  if (!worker) return Fail("no worker to restart");
  return restart(worker->WorkerId(), worker->FunctionZrn(), reason, worker.get());
}

Result<std::shared_ptr<WorkerProxy>> workerManager::restart(const std::string& workerId,
                                                            const std::string& functionZrn, RestartReason reason,
                                                            const WorkerProxy* instance) {
  Proxy old;
  {
    std::shared_lock lk(mu_);
    old = findLocked(workerId);
  }
  // The instance asked for is gone: a successor under its id (or none) is not to be touched.
  if (instance && old.get() != instance) return Fail(WorkerGone(workerId));
  // A worker replaced because it does not answer (stopped, hung) is an operator's business: the
  // one line names the function and why, before the release waits out its destruction.
  if (old && reason == RestartReason::WorkItemTimeout) {
    logger().Warnf("Replacing the worker: it did not finish its work item within the function's time-out.",
                   String("funcZrn", functionZrn), String("workerId", workerId));
  } else if (old && reason == RestartReason::StartupTimeout) {
    logger().Warnf("Replacing the worker: it did not report its start in time.", String("funcZrn", functionZrn),
                   String("workerId", workerId));
  }
  registry::FunctionConfig config;
  if (old) {
    config = old->FunctionConfig();
    if (auto st = release(workerId, instance); !st) {
      // An instance another release took over is that release's to follow up.
      if (instance && st.error().Is(kWorkerGone)) return Fail(std::move(st.error()));
      resetRestartCounts(workerId);
      return Fail(Error::Wrap("error while releasing worker, will reset restart counts", st.error()));
    }
  } else {
    auto c = registry_->GetConfiguration(functionZrn);
    if (!c) return Fail(Error::Wrap("failed to look up function configuration", c.error()));
    config = std::move(*c);
  }

  if (!workersAllowed())
    return Fail(restartNotAllowed(functionZrn, workerId));

  switch (reason) {
    case RestartReason::StartupTimeout:
      logger().Debugf("Restart worker because of startup timeout.", String("workerId", workerId),
                   String("funcZrn", functionZrn));
      break;
    case RestartReason::WorkItemTimeout:
      logger().Debugf("Restart worker because of work item timeout.", String("workerId", workerId),
                   String("funcZrn", functionZrn));
      break;
    case RestartReason::Killed:
      logger().Debugf("Restart worker because it was killed.", String("workerId", workerId),
                   String("funcZrn", functionZrn));
      if (config.IsSystemPriority())
        logger().Debugf("Worker is system priority.", String("workerId", workerId), String("funcZrn", functionZrn));
      break;
  }

  if (const auto limit = RestartLimit(reason, config)) {
    int64_t count = 0;
    {
      std::shared_lock lk(restartsMu_);
      count = restarts_.at(reason).Increment(workerId);
    }
    logger().Debugf("Worker restart count.", String("workerId", workerId), Int("count", count),
                 String("funcZrn", functionZrn));
    if (count > *limit) {
      resetRestartCounts(workerId);
      return Fail(WorkerRestartLimit(functionZrn, reason));
    }
  }

  // Restarts in a row are spaced, so that a function that ends at once is not restarted in a
  // tight loop; a TearDown ends the wait.
  if (const auto delay = nextRestartDelay(workerId); delay.count() > 0) {
    logger().Debugf("Waiting before restarting worker.", String("workerId", workerId), String("funcZrn", functionZrn),
                 Int("delayMs", delay.count()));
    if (!backOff(delay))
      return Fail(restartNotAllowed(functionZrn, workerId));
  }

  // The reservation runs on this thread: a restart waits for its result anyway.
  auto result = reserve(functionZrn, workerId, true)->Recv();
  if (!result) {
    resetRestartCounts(workerId);
    return Failf("error reserving worker, will reset restart counts: no reservation result for {}", workerId);
  }
  if (!result->Error) return result->WorkerProxy;
  if (IsInitializationError(*result->Error)) return Fail(Error::Wrap("worker initialization error", *result->Error));
  resetRestartCounts(workerId);
  return Fail(Error::Wrap("error reserving worker, will reset restart counts", *result->Error));
}

}  // namespace fg::worker
