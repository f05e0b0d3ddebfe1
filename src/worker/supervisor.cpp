#include "worker/supervisor.h"

#include <map>
#include <shared_mutex>
#include <stop_token>

#include "commons/task_group.h"
#include "logging/logging.h"
#include "logging/task_report.h"

namespace fg::worker {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// One supervised worker: state 0 while supervised, 1 once deregistered.
struct proc {
  std::shared_mutex stateMu;
  int state = 0;
};

// The worker manager under the supervisor's face.
class managerWorkers final : public SupervisedWorkers {
 public:
  explicit managerWorkers(WorkerManager& manager) : manager_(manager) {}
  Status ReleaseWorker(const std::string& workerId) override { return manager_.ReleaseWorker(workerId); }
  Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& workerId, const std::string& functionZrn,
                                                     RestartReason reason) override {
    return manager_.RestartWorker(workerId, functionZrn, reason);
  }

 private:
  WorkerManager& manager_;
};

class workerSupervisor final : public Supervisor {
 public:
  workerSupervisor(SupervisedWorkers& workers, SupervisorDeps deps, std::unique_ptr<SupervisedWorkers> owned = nullptr)
      : owned_(std::move(owned)),
        workerManager_(workers),
        lifecycleStop_(std::move(deps.lifecycleStop)),
        sendTelemetryEvent_(std::move(deps.sendTelemetryEvent)) {}

  ~workerSupervisor() override {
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
    auto task = tasks_.Start("supervising worker " + workerId,
                             [this, info = std::move(info), q = std::move(exitQueue), p](std::stop_token st) {
                               supervise(st, *q, p, *info);
                             });
    if (!task) {
      // Nobody would see this worker end: the caller must not keep it.
      std::unique_lock lk(mu_);
      if (auto it = procs_.find(workerId); it != procs_.end() && it->second == p) procs_.erase(it);
      return Fail(task.error());
    }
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

 private:
  // Drops the worker's entry when it is still this task's: a restart under the same worker id
  // may already have registered its successor.
  void clear(const std::string& workerId, const std::shared_ptr<proc>& p) {
    std::unique_lock lk(mu_);
    logger().Debugf("Clean up worker information.", logging::String("workerId", workerId));
    auto it = procs_.find(workerId);
    if (it != procs_.end() && it->second == p) procs_.erase(it);
  }

  void logMemory(const WorkerProcessInfo& info, const process::ProcessState& s) {
    const int64_t m = info.Config.MemorySize;
    const int64_t u = s.MaxRssKiB();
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

  void supervise(std::stop_token st, process::ExitChan& exitQueue, const std::shared_ptr<proc>& p,
                 const WorkerProcessInfo& info) {
    std::optional<process::ProcessState> state = exitQueue.Recv(st);
    if (!state && st.stop_requested()) return;
    if (state) logMemory(info, *state);

    bool deregistered;
    {
      std::shared_lock lk(p->stateMu);
      deregistered = p->state == 1;
    }
    if (deregistered) {
      clear(info.WorkerId, p);
      return;
    }

    const std::string stateText = process::ProcessStateText(state ? &*state : nullptr);
    logger().Errorf("Worker is ungracefully killed.", logging::String("workerId", info.WorkerId),
                    logging::String("funcZrn", info.FunctionZrn), logging::String("state", stateText));
    sendEvent(info.FunctionZrn, "LumoUngracefullyKilled");

    Status released = workerManager_.ReleaseWorker(info.WorkerId);
    clear(info.WorkerId, p);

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
    if (!info.Config.IsSystemPriority()) {
      logger().Errorf("Failed to restart pinned lumo.", logging::String("workerId", info.WorkerId),
                      logging::String("funcZrn", info.FunctionZrn),
                      logging::NamedErrorString("errorString", *failure));
    } else {
      logger().Errorf("Failed to restart system worker. FGC will stop all workers. Please check logs to debug.",
                      logging::String("workerId", info.WorkerId), logging::String("funcZrn", info.FunctionZrn),
                      logging::NamedErrorString("errorString", *failure));
      if (lifecycleStop_) lifecycleStop_(*failure);
    }
    sendEvent(info.FunctionZrn, "LumoError");
  }

  void sendEvent(std::string_view ns, std::string_view metric) const {
    if (sendTelemetryEvent_) sendTelemetryEvent_(ns, metric);
  }

  const std::unique_ptr<SupervisedWorkers> owned_;  // the adapter workerManager_ refers to, if any
  SupervisedWorkers& workerManager_;
  std::map<std::string, std::shared_ptr<proc>> procs_;
  std::function<void(const Error&)> lifecycleStop_;
  const TelemetrySender sendTelemetryEvent_;
  std::shared_mutex mu_;
  // Last: its end stops and waits for every supervising task, which use the rest.
  commons::TaskGroup tasks_{commons::TaskGroup::Options{.name = "supervising a worker", .report = logging::TaskReport(logger())}};
};

}  // namespace

std::unique_ptr<Supervisor> NewSupervisor(SupervisedWorkers& workers, SupervisorDeps deps) {
  return std::make_unique<workerSupervisor>(workers, std::move(deps));
}

std::unique_ptr<Supervisor> NewSupervisor(WorkerManager& manager, SupervisorDeps deps) {
  auto workers = std::make_unique<managerWorkers>(manager);
  SupervisedWorkers& face = *workers;
  return std::make_unique<workerSupervisor>(face, std::move(deps), std::move(workers));
}

}  // namespace fg::worker
