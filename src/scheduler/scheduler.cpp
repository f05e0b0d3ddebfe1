#include "scheduler/scheduler.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "logging/logging.h"

namespace fg::scheduler {

namespace {

logging::Logger& log() { return logging::GetLogger("runtime"); }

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
      ticker_(std::make_unique<Ticker>(clock, period)),
      loop_([this](std::stop_token st) { start(st); }) {}

Sched::~Sched() { Stop(); }

void Sched::Stop() {
  std::lock_guard lk(stopMu_);
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

uint64_t Sched::Passes() const {
  std::lock_guard lk(passesMu_);
  return passes_;
}

bool Sched::WaitForPasses(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(passesMu_);
  return passesCv_.wait_for(lk, timeout, [&] { return passes_ >= n; });
}

void Sched::start(std::stop_token st) {
  for (;;) {
    auto tick = ticker_->C().Recv(st);
    if (!tick || st.stop_requested()) {
      ticker_->Stop();
      return;
    }
    scheduleOnce(st);
    {
      std::lock_guard lk(passesMu_);
      ++passes_;
    }
    passesCv_.notify_all();
  }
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

  std::vector<std::jthread> waiters;
  waiters.reserve(needing.size());
  for (const WorkingStat& s : needing) {
    std::string zrn = s.Function->FunctionZrn;
    auto results = workerManager_->ReserveWorker(zrn);
    if (!results) continue;
    // A stop ends the wait so that stopping never hangs on a reservation that takes long.
    waiters.emplace_back([results = std::move(results), zrn = std::move(zrn), st] {
      auto r = results->Recv(st);
      if (r && r->Error) {
        log().Warnf("Scheduler failed to reserve worker.", logging::String("funcZrn", zrn),
                    logging::NamedErrorString("errorString", *r->Error));
      }
    });
  }
  for (auto& w : waiters) w.join();
}

std::shared_ptr<Sched> New(std::shared_ptr<WorkerPool> workerManager, std::shared_ptr<Monitor> monitor,
                           SchedOptions options) {
  commons::Clock& clock = options.clock ? *options.clock : commons::RealClock();
  std::chrono::milliseconds period = kDefaultSchedulingFrequency;
  if (auto f = config::GetRuntime().SchedulingFrequency) {
    if (*f > 0) {
      period = std::chrono::milliseconds(*f);
    } else {
      // A periodic timer cannot run with such a period; keep scheduling at the default pace.
      log().Warnf("Scheduling frequency is not positive; using the default.", logging::Int("schedulingFrequency", *f),
                  logging::Duration("period", period));
    }
  }
  return std::shared_ptr<Sched>(new Sched(std::move(monitor), std::move(workerManager), period, clock));
}

std::shared_ptr<Sched> New(std::shared_ptr<worker::WorkerManager> workerManager, std::shared_ptr<Monitor> monitor,
                           SchedOptions options) {
  return New(NewWorkerPool(std::move(workerManager)), std::move(monitor), options);
}

}  // namespace fg::scheduler
