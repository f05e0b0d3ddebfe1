#include "daemon/core.h"

#include <thread>
#include <utility>

#include "config/config.h"
#include "daemon/tasks.h"
#include "group/model/model.h"
#include "ipc/worker_adapter.h"
#include "ipc/service.h"
#include "daemon/launcher_signal.h"
#include "lifecycle/manager.h"
#include "logging/configenv/local_appender.h"
#include "registry/registry.h"
#include "scheduler/monitor.h"
#include "scheduler/scheduler.h"
#include "worker/factory.h"
#include "worker/manager.h"
#include "worker/reaper.h"

namespace fg::daemon {

struct Core {
  std::shared_ptr<const group::model::GroupConfig> group;
  std::shared_ptr<registry::Registry> registry;
  std::shared_ptr<worker::Reaper> reaper;
  std::shared_ptr<worker::abstractWorkerProcessFactory> factory;
  std::shared_ptr<LifecycleStopCh> failures;
  std::shared_ptr<worker::WorkerManager> workerManager;
  std::shared_ptr<scheduler::Monitor> monitor;
  std::shared_ptr<scheduler::Sched> scheduler;
  std::shared_ptr<lifecycle::Manager> lifecycle;
  std::shared_ptr<ipc::Service> service;
};

CoreHandles AssembleCore(std::shared_ptr<const group::model::GroupConfig> group, int ferngatedPid,
                         const FatalPath& fatal) {
  auto core = std::make_shared<Core>();
  core->group = group;
  const auto policy = config::GetRuntime().OnSystemComponentsFailure;

  auto reg = registry::New(group.get());
  if (!reg) fatal(Error::Wrap("runtime failed to start: unable to create function registry.", reg.error()));
  core->registry = *reg;

  core->reaper = worker::NewReaper();
  core->factory = worker::NewWorkerProcessFactory(core->registry, core->reaper, [g = group] { return g; });

  core->failures = NewLifecycleStopCh();
  auto report = [f = core->failures](const Error& e) { reportLifecycleFailure(*f, e); };

  auto wm = worker::NewWorkerManager(core->registry, core->factory, core->reaper, report);
  if (!wm) fatal(Error::Wrap("runtime failed to start: unable to create worker manager.", wm.error()));
  core->workerManager = *wm;

  core->monitor = std::make_shared<scheduler::lumoMonitor>();
  core->scheduler = scheduler::New(core->workerManager, core->monitor);

  core->lifecycle = lifecycle::NewManager(core->registry, core->workerManager, core->factory);

  std::thread([f = core->failures, lc = core->lifecycle, policy] {
    watchLifecycleFailures(*f, *lc, policy);
  }).detach();

  auto service = ipc::NewService(core->workerManager, core->registry, core->monitor, *group, report,
                                 ipc::ServiceSettingsFromConfig());
  if (!service) fatal(service.error());
  core->service = std::shared_ptr<ipc::Service>(std::move(*service));

  std::thread([svc = core->service, lc = core->lifecycle, report, policy, ferngatedPid, fatal] {
    serveAndStartWorkers([svc] { return svc->Serve(); }, *lc, report, policy,
                         [ferngatedPid](int sig) { sendSignalToFerngated(ferngatedPid, sig); }, fatal);
  }).detach();

  return CoreHandles{core->lifecycle, core->service, core};
}

}  // namespace fg::daemon
