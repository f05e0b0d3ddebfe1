#include "scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commons/clock.h"
#include "commons/demand_task.h"
#include "commons/periodic.h"
#include "commons/task_group.h"
#include "logging/logging.h"
#include "logging/task_report.h"

namespace fg::scheduler {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

class Sched final : public Scheduler {
 public:
  Sched(std::shared_ptr<Monitor> monitor, std::shared_ptr<WorkerPool> workerManager,
        std::chrono::milliseconds period, commons::Clock& clock);
  ~Sched() override;
  Sched(const Sched&) = delete;
  Sched& operator=(const Sched&) = delete;

  void Stop() override;
  std::chrono::milliseconds Period() const override { return period_; }
  uint64_t Passes() const override;
  bool WaitForPasses(uint64_t n, std::chrono::milliseconds timeout) const override;

 private:
  // On the clock's timer thread at each period. A pass with nothing to reserve is made there;
  // one that has work gets the pass task, and a tick while it runs asks it for one more pass.
  void tick();
  // The pass task: passes until no tick came during the last one.
  void passes(std::stop_token st);
  // A tick that finds no function needing a worker.
  bool nothingToSchedule() const;
  void countPass();
  // One pass: reserve one worker for each on-demand function that needs one, oldest waiting
  // work first, and wait for every reservation's result.
  void scheduleOnce(std::stop_token st);
  // The snapshot's functions that are not pinned, and of those the ones with waiting work, and
  // of those the ones whose waiting work outnumbers their starting and ready workers.
  static WorkingStats findNonPinned(WorkingStats stats);
  static WorkingStats findNonEmptyQueues(WorkingStats stats);
  WorkingStats findQueuesNeedingWorkers(WorkingStats stats) const;

  const std::shared_ptr<Monitor> monitor_;
  const std::shared_ptr<WorkerPool> workerManager_;
  const std::chrono::milliseconds period_;

  mutable std::mutex passesMu_;
  mutable std::condition_variable passesCv_;
  uint64_t passes_ = 0;
  bool passing_ = false;  // under passesMu_: the pass task has work
  bool again_ = false;    // under passesMu_: a tick came while it had
  std::atomic<bool> stopped_{false};

  // Reservations wait for workers to start: they get a task while there is work to schedule.
  commons::DemandTask passTask_{"the scheduler", [this](std::stop_token st) { passes(st); },
                                commons::TaskGroup::Options{.report = logging::TaskReport(logger())}};
  // Last: started once everything above is set, stopped first.
  commons::Periodic ticks_;
};

class managerPool final : public WorkerPool {
 public:
  explicit managerPool(std::shared_ptr<worker::WorkerManager> manager) : manager_(std::move(manager)) {}
  std::vector<std::shared_ptr<worker::WorkerProxy>> ListWorkersWithState(const std::string& functionZrn,
                                                                         worker::WorkerState state) override {
    return manager_->ListWorkersWithState(functionZrn, state);
  }
  std::shared_ptr<commons::Chan<worker::ReserveWorkerResult>> ReserveWorker(const std::string& functionZrn) override {
    return manager_->ReserveWorker(functionZrn);
  }

 private:
  const std::shared_ptr<worker::WorkerManager> manager_;
};

}  // namespace

std::shared_ptr<WorkerPool> NewWorkerPool(std::shared_ptr<worker::WorkerManager> workerManager) {
  return std::make_shared<managerPool>(std::move(workerManager));
}

Sched::Sched(std::shared_ptr<Monitor> monitor, std::shared_ptr<WorkerPool> workerManager,
             std::chrono::milliseconds period, commons::Clock& clock)
    : monitor_(std::move(monitor)),
      workerManager_(std::move(workerManager)),
      period_(period),
      ticks_(clock, period, [this] { tick(); }) {}

Sched::~Sched() { Stop(); }

void Sched::Stop() {
  stopped_.store(true);
  ticks_.Stop();
  passTask_.Stop();
  passTask_.Wait();
}

uint64_t Sched::Passes() const {
  std::lock_guard lk(passesMu_);
  return passes_;
}

bool Sched::WaitForPasses(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(passesMu_);
  return passesCv_.wait_for(lk, timeout, [&] { return passes_ >= n; });
}

void Sched::tick() {
  {
    std::lock_guard lk(passesMu_);
    if (passing_) {
      // Ticks that come meanwhile make one pass, right after this one: passes never overlap.
      again_ = true;
      return;
    }
  }
  if (nothingToSchedule()) return countPass();
  {
    std::lock_guard lk(passesMu_);
    passing_ = true;
  }
  if (auto started = passTask_.Kick(); !started) {
    {
      std::lock_guard lk(passesMu_);
      passing_ = false;
    }
    // Stopping refuses it; otherwise the next tick tries again.
    if (!stopped_.load()) {
      logger().Errorf("Unable to run a scheduling pass.", logging::NamedErrorString("errorString", started.error()));
    }
  }
}

void Sched::passes(std::stop_token st) {
  for (;;) {
    scheduleOnce(st);
    if (st.stop_requested()) {
      std::lock_guard lk(passesMu_);
      passing_ = false;
      return;
    }
    countPass();
    std::lock_guard lk(passesMu_);
    if (!again_) {
      passing_ = false;
      return;
    }
    again_ = false;
  }
}

bool Sched::nothingToSchedule() const {
  return findNonEmptyQueues(findNonPinned(monitor_->Stats())).empty();
}

void Sched::countPass() {
  {
    std::lock_guard lk(passesMu_);
    ++passes_;
  }
  passesCv_.notify_all();
}

WorkingStats Sched::findNonPinned(WorkingStats stats) {
  // A statistic without a configuration cannot be told apart from a pinned function's, and
  // pinned functions must never get extra workers here: it is left out.
  std::erase_if(stats, [](const WorkingStat& s) { return !s.Function || s.Function->Pinned; });
  return stats;
}

WorkingStats Sched::findNonEmptyQueues(WorkingStats stats) {
  std::erase_if(stats, [](const WorkingStat& s) { return s.WorkItems.empty(); });
  return stats;
}

WorkingStats Sched::findQueuesNeedingWorkers(WorkingStats stats) const {
  std::erase_if(stats, [&](const WorkingStat& s) {
    const std::string& zrn = s.Function->FunctionZrn;
    // Workers that are busy ("Working") or on their way out do not take waiting work.
    std::size_t ready = 0;
    for (auto state : {worker::WorkerState::Starting, worker::WorkerState::Initialized, worker::WorkerState::Waiting}) {
      ready += workerManager_->ListWorkersWithState(zrn, state).size();
    }
    return s.WorkItems.size() <= ready;
  });
  return stats;
}

void Sched::scheduleOnce(std::stop_token st) {
  WorkingStats candidates = findNonEmptyQueues(findNonPinned(monitor_->Stats()));
  if (candidates.empty()) return;
  WorkingStats needing = findQueuesNeedingWorkers(std::move(candidates));
  // The function whose work has waited longest asks first, for when workers are scarce.
  std::sort(needing.begin(), needing.end(), Less);

  commons::TaskGroup waiters(commons::TaskGroup::Options{.report = logging::TaskReport(logger())});
  for (const WorkingStat& s : needing) {
    std::string zrn = s.Function->FunctionZrn;
    auto results = workerManager_->ReserveWorker(zrn);
    if (!results) continue;
    // A stop ends the wait so that stopping never hangs on a reservation that takes long.
    // Without a thread the wait runs here.
    waiters.StartOrRun("waiting for a reservation of " + zrn, [results = std::move(results), zrn, st](std::stop_token) {
      auto r = results->Recv(st);
      if (r && r->Error) {
        logger().Warnf("Scheduler failed to reserve worker.", logging::String("funcZrn", zrn),
                    logging::NamedErrorString("errorString", *r->Error));
      }
    });
  }
  waiters.Wait();
}

std::shared_ptr<Scheduler> New(SchedDeps deps) {
  commons::Clock& clock = deps.clock ? *deps.clock : commons::RealClock();
  std::chrono::milliseconds period = kDefaultSchedulingFrequency;
  if (auto f = deps.schedulingFrequency) {
    if (*f > 0) {
      period = std::chrono::milliseconds(*f);
    } else {
      // A periodic timer cannot run with such a period; keep scheduling at the default pace.
      logger().Warnf("Scheduling frequency is not positive; using the default.", logging::Int("schedulingFrequency", *f),
                  logging::Duration("period", period));
    }
  }
  return std::make_shared<Sched>(std::move(deps.monitor), std::move(deps.workers), period, clock);
}

}  // namespace fg::scheduler
