/*
 * Puts the worker manager behind the narrower interfaces that the IPC service asks for, and
 * gathers that service's dependencies. WorkerTable keeps only a shared pointer to the manager, so
 * each question is put to the manager at the time of the call. Worker lists pass through infosOf
 * and infoOf, which turn proxies into plain WorkerInfo values. NewService takes its loose
 * arguments through NewServiceDeps and hands the bundle to its two-argument overload.
 */
#include "ipc/worker_adapter.h"

#include <string>
#include <utility>
#include <vector>

#include "group/model/model.h"
#include "ipc/service_registry.h"
#include "registry/registry.h"

namespace fg::ipc {

namespace {

// The worker's JSON form: only the table's own proxies know their process, and they show
// whatever pid it gives (-1 before it started).
WorkerInfo infoOf(const worker::WorkerProxy& p) {
  if (const auto* d = dynamic_cast<const worker::DefaultWorkerProxy*>(&p)) {
    worker::JSONWorkerProxy j = d->ToJSON();
    return WorkerInfo{std::move(j.FuncZrn), std::move(j.WorkerId), j.ProcessId, std::move(j.WorkerState)};
  }
  // Any other kind of proxy has no process id to ask for, so the pid is 0 here.
  return WorkerInfo{p.FunctionZrn(), p.WorkerId(), 0, std::string(worker::WorkerStateText(p.State()))};
}

std::vector<WorkerInfo> infosOf(const std::vector<std::shared_ptr<worker::WorkerProxy>>& proxies) {
  std::vector<WorkerInfo> out;
  out.reserve(proxies.size());
  for (const auto& p : proxies) {
    // Null entries are skipped, so the list can be shorter than its input: three proxies with one
    // null give two infos.
    if (p) out.push_back(infoOf(*p));
  }
  return out;
}

// The table under the faces of the authorizers, the socket server and the health route.
class WorkerTable final : public WorkerTokenTable, public WorkerListing {
 public:
  explicit WorkerTable(std::shared_ptr<worker::WorkerManager> wm) : wm_(std::move(wm)) {}

  std::optional<std::string> IsAuthenticated(const std::string& token) override { return wm_->IsAuthenticated(token); }

  std::optional<AuthWorker> LookupWorker(const std::string& workerId) override {
    auto w = wm_->GetWorker(workerId);
    if (!w) return std::nullopt;
    // The releasing flag is asked of the manager by id; the other two values come from the proxy,
    // which `w` keeps alive.
    return AuthWorker{w->FunctionZrn(), w->FunctionConfig().Priority, wm_->IsReleasing(workerId)};
  }

  std::vector<WorkerInfo> ListWorkers() override { return infosOf(wm_->ListWorkers()); }
  std::vector<WorkerInfo> ListZrnToFreeWorkers() override { return infosOf(wm_->ListZrnToFreeWorkers()); }
  std::vector<std::string> ListFreeLRU() override { return wm_->ListFreeLRU(); }

 private:
  // Must not be null: the methods call through it without a check.
  const std::shared_ptr<worker::WorkerManager> wm_;
};

}  // namespace

std::shared_ptr<WorkerManager> NewWorkerManager(std::shared_ptr<worker::WorkerManager> workerManager) {
  return workerManager;
}

std::shared_ptr<WorkerTokenTable> NewWorkerTokenTable(std::shared_ptr<worker::WorkerManager> workerManager) {
  return std::make_shared<WorkerTable>(std::move(workerManager));
}

std::shared_ptr<WorkerListing> NewWorkerListing(std::shared_ptr<worker::WorkerManager> workerManager) {
  return std::make_shared<WorkerTable>(std::move(workerManager));
}

ServiceDeps NewServiceDeps(std::shared_ptr<worker::WorkerManager> workerManager,
                           std::shared_ptr<const registry::Registry> registry, std::shared_ptr<Monitor> monitor,
                           const group::model::GroupConfig& groupConfig,
                           std::function<void(const Error&)> lifecycleStop) {
  // Takes a copy of the pointer, and must come before the move below, which leaves workerManager
  // empty.
  auto table = std::make_shared<WorkerTable>(workerManager);
  ServiceDeps deps;
  deps.workerManager = std::move(workerManager);
  // Tokens and listing share this one table, which lives until both pointers are gone.
  deps.workerTokens = table;
  deps.workerListing = table;
  deps.registry = NewServiceRegistry(std::move(registry));
  deps.monitor = std::move(monitor);
  deps.subscriptions = groupConfig.GetSubscriptions();
  deps.lifecycleStop = std::move(lifecycleStop);
  return deps;
}

Result<std::unique_ptr<Service>> NewService(std::shared_ptr<worker::WorkerManager> workerManager,
                                            std::shared_ptr<const registry::Registry> registry,
                                            std::shared_ptr<Monitor> monitor,
                                            const group::model::GroupConfig& groupConfig,
                                            std::function<void(const Error&)> lifecycleStop,
                                            ServiceSettings settings) {
  // Two arguments select the other overload, so this does not call itself.
  return NewService(NewServiceDeps(std::move(workerManager), std::move(registry), std::move(monitor), groupConfig,
                                   std::move(lifecycleStop)),
                    std::move(settings));
}

}  // namespace fg::ipc
