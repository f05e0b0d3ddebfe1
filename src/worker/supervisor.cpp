#include "worker/supervisor.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>

#include "commons/task_group.h"
#include "logging/logging.h"
#include "logging/task_report.h"

namespace fg::worker {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// One supervised worker: state 0 while supervised, 1 once deregistered; exited once its exit
// has been taken.
struct proc {
  std::shared_mutex stateMu;
  int state = 0;
  bool exited = false;
};

// What ends the retries of a failed restart: someone else has the worker now, the table is
// closed, or a limit was reached.
bool retryable(const Error& e) {
  return !e.Is(kWorkersNotAllowed) && !e.Is(kWorkerGone) && !e.Is(kWorkerOutlivedRelease) &&
         !e.Is(kWorkerRestartLimit);
}

// The worker manager under the supervisor's face.
class managerWorkers final : public SupervisedWorkers {
 public:
  explicit managerWorkers(WorkerManager& manager) : manager_(manager) {}
  Status ReleaseWorker(const std::string& workerId) override { return manager_.ReleaseWorker(workerId); }
  std::stop_token Closing() override { return manager_.Closing(); }
  Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& workerId, const std::string& functionZrn,
                                                     RestartReason reason) override {
    return manager_.RestartWorker(workerId, functionZrn, reason);
  }

 private:
  WorkerManager& manager_;
};

// One exit as it reaches the supervisor: the worker, its entry and the state (none when the
// queue was closed without one).
struct exitEvent {
  std::shared_ptr<const WorkerProcessInfo> info;
  std::shared_ptr<proc> p;
  std::optional<process::ProcessState> state;
};

// The exits handed over by the queues' callbacks and waiting for the dispatching task. It
// outlives the supervisor for as long as a queue still holds a callback; once closed, exits
// are dropped, as a stopped supervisor never sees them.
struct exitInbox {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<exitEvent> events;
  // Workers registered whose exit has not been taken by the dispatcher yet: while any is, the
  // dispatcher keeps running.
  std::size_t awaited = 0;
  bool dispatching = false;
  bool closed = false;

  void put(exitEvent e) {
    std::lock_guard lk(mu);
    if (closed) return;
    events.push_back(std::move(e));
    cv.notify_one();
  }
};

class workerSupervisor final : public Supervisor {
 public:
  workerSupervisor(SupervisedWorkers& workers, SupervisorDeps deps, std::unique_ptr<SupervisedWorkers> owned = nullptr)
      : owned_(std::move(owned)),
        workerManager_(workers),
        lifecycleStop_(std::move(deps.lifecycleStop)),
        sendTelemetryEvent_(std::move(deps.sendTelemetryEvent)),
        startPeakKiB_(std::move(deps.startPeakKiB)),
        clock_(deps.clock ? *deps.clock : commons::RealClock()) {}

  ~workerSupervisor() override {
    {
      std::lock_guard lk(inbox_->mu);
      inbox_->closed = true;
    }
    // The dispatcher handles the exits already queued before it ends.
    tasks_.Stop();
    tasks_.Wait();
  }

  Status Register(std::shared_ptr<const WorkerProcessInfo> info,
                  std::shared_ptr<process::ExitChan> exitQueue) override {
    if (!info || !exitQueue) return Fail("unable to register due to invalid worker info");
    auto p = std::make_shared<proc>();
    const std::string workerId = info->WorkerId;
    {
      std::unique_lock lk(mu_);
      procs_[workerId] = p;
    }
    if (auto st = awaitExit("supervising worker " + workerId); !st) {
      // Nobody would see this worker end: the caller must not keep it.
      std::unique_lock lk(mu_);
      if (auto it = procs_.find(workerId); it != procs_.end() && it->second == p) procs_.erase(it);
      return Fail(st.error());
    }
    // Runs on the reaper's thread: it only hands the exit over.
    process::ExitChan* q = exitQueue.get();
    exitQueue->OnReady([inbox = inbox_, info = std::move(info), p, q] {
      inbox->put(exitEvent{info, p, q->TryRecv()});
    });
    return Ok();
  }

  Status Deregister(const std::string& workerId) override {
    std::unique_lock lk(mu_);
    logger().Debugf("Deregister worker.", logging::String("workerId", workerId));
    auto it = procs_.find(workerId);
    if (it == procs_.end()) return Failf("unable to deregister non-existent process {}", workerId);
    std::unique_lock sl(it->second->stateMu);
    it->second->state = 1;
    return Ok();
  }

  bool Reinstate(const std::string& workerId) override {
    std::unique_lock lk(mu_);
    auto it = procs_.find(workerId);
    if (it == procs_.end()) return false;
    std::unique_lock sl(it->second->stateMu);
    if (it->second->exited) return false;
    it->second->state = 0;
    logger().Debugf("Supervising worker again: its release could not stop it.", logging::String("workerId", workerId));
    return true;
  }

 private:
  // Counts one more awaited exit, starting the dispatcher when none runs (what names it, as the
  // registration that needed it). Its refusal leaves the count as it was.
  Status awaitExit(std::string what) {
    // One start at a time, so a refused start cannot undo a registration that relied on it.
    std::lock_guard sl(startMu_);
    {
      std::lock_guard lk(inbox_->mu);
      ++inbox_->awaited;
      if (inbox_->dispatching) return Ok();
      inbox_->dispatching = true;
    }
    auto started = tasks_.Start(std::move(what), [this](std::stop_token st) { dispatch(st); });
    if (!started) {
      std::lock_guard lk(inbox_->mu);
      --inbox_->awaited;
      inbox_->dispatching = false;
      return started;
    }
    return Ok();
  }

  // Takes the exits in turn until no registered worker is left to wait for, or the supervisor
  // stops (after what was already queued). An expected exit is handled here; an unexpected one,
  // whose release and restart may take long, gets a task of its own so that the exits of other
  // workers are not held up behind it.
  void dispatch(std::stop_token st) {
    std::unique_lock lk(inbox_->mu);
    for (;;) {
      inbox_->cv.wait(lk, st, [&] { return !inbox_->events.empty() || inbox_->awaited == 0; });
      if (inbox_->events.empty()) {
        inbox_->dispatching = false;
        return;
      }
      exitEvent e = std::move(inbox_->events.front());
      inbox_->events.pop_front();
      --inbox_->awaited;
      lk.unlock();
      if (e.state) logMemory(*e.info, *e.state);
      if (!takeExpectedExit(e.info->WorkerId, e.p)) {
        const std::string what = "supervising worker " + e.info->WorkerId;
        auto task = [this, e](std::stop_token st) { unexpectedExit(e, st, true); };
        // Without a thread of its own the exit is handled here, with one restart only: retries
        // would hold up every other exit.
        if (!tasks_.Start(what, task)) unexpectedExit(e, st, false);
      }
      lk.lock();
    }
  }

  // Notes the exit; for a deregistered worker (an expected exit) also clears its entry. In one
  // section with Reinstate, so a release that gives up either finds the exit still to come or
  // knows it came.
  bool takeExpectedExit(const std::string& workerId, const std::shared_ptr<proc>& p) {
    std::unique_lock lk(mu_);
    {
      std::unique_lock sl(p->stateMu);
      p->exited = true;
      if (p->state != 1) return false;
    }
    logger().Debugf("Clean up worker information.", logging::String("workerId", workerId));
    auto it = procs_.find(workerId);
    if (it != procs_.end() && it->second == p) procs_.erase(it);
    return true;
  }

  // Drops the worker's entry when it is still this exit's: a restart under the same worker id
  // may already have registered its successor.
  void clear(const std::string& workerId, const std::shared_ptr<proc>& p) {
    std::unique_lock lk(mu_);
    logger().Debugf("Clean up worker information.", logging::String("workerId", workerId));
    auto it = procs_.find(workerId);
    if (it != procs_.end() && it->second == p) procs_.erase(it);
  }

  // The wait reports the largest peak among the worker's processes, and the kernel counts in a
  // process's peak the memory it had before its exec. A worker's process starts inside the
  // daemon (sharing the daemon's memory until its exec, or as a copy of it), so the figure is
  // at least the daemon's own peak at that start, whatever the function used, even when its
  // program never ran. Only a figure above the daemon's peak is the worker's own; below it the
  // worker's own peak is unknown beyond "at most the figure", and never taken for its limit.
  void logMemory(const WorkerProcessInfo& info, const process::ProcessState& s) {
    const int64_t m = info.Config.MemorySize;
    const int64_t u = s.MaxRssKiB();
    if (u <= startPeakKiB()) {
      if (m == 0) {
        logger().Infof("Worker Max Memory Usage (KB).", logging::String("workerId", info.WorkerId),
                       logging::String("funcZrn", info.FunctionZrn), logging::Int("memUsedAtMost", u));
      } else {
        logger().Infof("Worker Memory Usage (KB).", logging::String("workerId", info.WorkerId),
                       logging::String("funcZrn", info.FunctionZrn), logging::Int("memSize", m),
                       logging::Int("memUsedAtMost", u));
      }
      return;
    }
    if (m == 0) {
      logger().Infof("Worker Max Memory Usage (KB).", logging::String("workerId", info.WorkerId),
                     logging::String("funcZrn", info.FunctionZrn), logging::Int("memUsed", u));
    } else if (u < m) {
      logger().Infof("Worker Memory Usage (KB).", logging::String("workerId", info.WorkerId),
                     logging::String("funcZrn", info.FunctionZrn), logging::Int("memSize", m),
                     logging::Int("memUsed", u));
    } else {
      logger().Warnf("Worker consumed all allocated memory! Memory Usage (KB).",
                     logging::String("workerId", info.WorkerId), logging::String("funcZrn", info.FunctionZrn),
                     logging::Int("memSize", m), logging::Int("memUsed", u));
      sendEvent(info.FunctionZrn, "LumoOutOfMemory");
    }
  }

  // The worker ended without the worker manager releasing it first. With `retries`, a pinned
  // user function whose restart fails is tried again until it runs (see the header).
  void unexpectedExit(const exitEvent& e, std::stop_token st, bool retries) {
    const WorkerProcessInfo& info = *e.info;
    const std::optional<process::ProcessState>& state = e.state;
    const std::string stateText = process::ProcessStateText(state ? &*state : nullptr);
    logger().Errorf("Worker is ungracefully killed.", logging::String("workerId", info.WorkerId),
                    logging::String("funcZrn", info.FunctionZrn), logging::String("state", stateText));
    sendEvent(info.FunctionZrn, "LumoUngracefullyKilled");

    // Taken before the release: a table closed from here on ends the retries, even when it has
    // been opened again since.
    const std::stop_token closing = workerManager_.Closing();
    Status released = workerManager_.ReleaseWorker(info.WorkerId);
    clear(info.WorkerId, e.p);

    if (!info.Config.Pinned) {
      if (!released) {
        logger().Warnf("Failed to release worker.", logging::String("workerId", info.WorkerId),
                       logging::String("funcZrn", info.FunctionZrn),
                       logging::NamedErrorString("errorString", released.error()));
      }
      return;
    }

    std::optional<Error> failure;
    if (!released) {
      failure = released.error();
    } else if (auto restarted = workerManager_.RestartWorker(info.WorkerId, info.FunctionZrn, RestartReason::Killed);
               !restarted) {
      failure = restarted.error();
    }
    if (!failure) return;
    if (info.Config.IsSystemPriority()) {
      logger().Errorf("Failed to restart system worker. FGC will stop all workers. Please check logs to debug.",
                      logging::String("workerId", info.WorkerId), logging::String("funcZrn", info.FunctionZrn),
                      logging::NamedErrorString("errorString", *failure));
      if (lifecycleStop_) lifecycleStop_(*failure);
      sendEvent(info.FunctionZrn, "LumoError");
      return;
    }
    logger().Errorf("Failed to restart pinned lumo.", logging::String("workerId", info.WorkerId),
                    logging::String("funcZrn", info.FunctionZrn), logging::NamedErrorString("errorString", *failure));
    sendEvent(info.FunctionZrn, "LumoError");
    if (!retries) return;

    // A function that is to run always is not given up on: tried again, further apart each time.
    for (int retry = 1; retryable(*failure); ++retry) {
      const auto delay = RestartRetryDelay(retry);
      logger().Infof("Restarting pinned lumo again.", logging::String("workerId", info.WorkerId),
                     logging::String("funcZrn", info.FunctionZrn), logging::Int("retry", retry),
                     logging::Int("delayMs", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
      std::stop_source wake;
      std::stop_callback onStop(st, [&] { wake.request_stop(); });
      std::stop_callback onClose(closing, [&] { wake.request_stop(); });
      if (!clock_.Sleep(delay, wake.get_token())) return;
      auto restarted = workerManager_.RestartWorker(info.WorkerId, info.FunctionZrn, RestartReason::Killed);
      if (restarted) {
        logger().Infof("Restarted pinned lumo after failed restarts.", logging::String("workerId", info.WorkerId),
                       logging::String("funcZrn", info.FunctionZrn), logging::Int("retries", retry));
        return;
      }
      failure = restarted.error();
      logger().Errorf("Failed to restart pinned lumo.", logging::String("workerId", info.WorkerId),
                      logging::String("funcZrn", info.FunctionZrn),
                      logging::NamedErrorString("errorString", *failure));
    }
  }

  int64_t startPeakKiB() const {
    if (startPeakKiB_) return startPeakKiB_();
    struct rusage self {};
    return ::getrusage(RUSAGE_SELF, &self) == 0 ? self.ru_maxrss : 0;
  }

  void sendEvent(std::string_view ns, std::string_view metric) const {
    if (sendTelemetryEvent_) sendTelemetryEvent_(ns, metric);
  }

  const std::unique_ptr<SupervisedWorkers> owned_;  // the adapter workerManager_ refers to, if any
  SupervisedWorkers& workerManager_;
  std::map<std::string, std::shared_ptr<proc>> procs_;
  std::function<void(const Error&)> lifecycleStop_;
  const TelemetrySender sendTelemetryEvent_;
  const std::function<int64_t()> startPeakKiB_;
  commons::Clock& clock_;
  std::shared_mutex mu_;
  const std::shared_ptr<exitInbox> inbox_ = std::make_shared<exitInbox>();
  std::mutex startMu_;
  // Last: its end stops and waits for the dispatcher and every task it started, which use the
  // rest.
  commons::TaskGroup tasks_{commons::TaskGroup::Options{.name = "supervising a worker", .report = logging::TaskReport(logger())}};
};

}  // namespace

commons::Duration RestartRetryDelay(int retry) {
  commons::Duration d = kRestartRetryBase;
  for (int i = 1; i < retry && d < kRestartRetryCap; ++i) d *= 2;
  return std::min<commons::Duration>(d, kRestartRetryCap);
}

std::unique_ptr<Supervisor> NewSupervisor(SupervisedWorkers& workers, SupervisorDeps deps) {
  return std::make_unique<workerSupervisor>(workers, std::move(deps));
}

std::unique_ptr<Supervisor> NewSupervisor(WorkerManager& manager, SupervisorDeps deps) {
  auto workers = std::make_unique<managerWorkers>(manager);
  SupervisedWorkers& face = *workers;
  return std::make_unique<workerSupervisor>(face, std::move(deps), std::move(workers));
}

}  // namespace fg::worker
