#include "daemon/core.h"

#include <utility>

#include "commons/task_group.h"
#include "config/config.h"
#include "daemon/launcher_signal.h"
#include "group/model/model.h"
#include "ipc/service.h"
#include "ipc/worker_adapter.h"
#include "lifecycle/manager.h"
#include "logging/logging.h"
#include "logging/task_report.h"
#include "process/reaper.h"
#include "registry/registry.h"
#include "scheduler/monitor.h"
#include "scheduler/scheduler.h"
#include "worker/factory.h"
#include "worker/manager.h"

namespace fg::daemon {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

}  // namespace

std::shared_ptr<Core> BuildCore(std::shared_ptr<const group::model::GroupConfig> group, const FatalPath& fatal) {
  auto core = std::make_shared<Core>();
  core->group = group;

  auto reg = registry::New(group.get());
  if (!reg) {
    fatal(Error::Wrap("runtime failed to start: unable to create function registry.", reg.error()));
    return nullptr;
  }
  core->registry = *reg;

  core->reaper = process::NewReaper();
  // A deployment reloads the registry before the factory's set-up: the extracts and the workers
  // must come from that group, never from the one start-up began with.
  core->factory = worker::NewWorkerProcessFactory(
      core->registry, core->reaper, [reg = std::weak_ptr<registry::Registry>(core->registry)] {
        auto r = reg.lock();
        return r ? r->LoadedGroup() : nullptr;
      });

  core->failures = NewLifecycleStopCh();
  auto report = [f = core->failures](const Error& e) { reportLifecycleFailure(*f, e); };

  auto wm = worker::NewWorkerManager(core->registry, core->factory, core->reaper, report);
  if (!wm) {
    fatal(Error::Wrap("runtime failed to start: unable to create worker manager.", wm.error()));
    return nullptr;
  }
  core->workerManager = *wm;

  core->monitor = std::make_shared<scheduler::lumoMonitor>();
  core->scheduler = scheduler::New(core->workerManager, core->monitor);

  core->lifecycle = lifecycle::NewManager(core->registry, core->workerManager, core->factory,
                                          lifecycle::ManagerOptions{.firstStartUsesLoadedGroup = true});

  auto service = ipc::NewService(core->workerManager, core->registry, core->monitor, *group, report,
                                 ipc::ServiceSettingsFromConfig());
  if (!service) {
    fatal(service.error());
    return nullptr;
  }
  core->service = std::shared_ptr<ipc::Service>(std::move(*service));
  return core;
}

CoreHandles AssembleCore(std::shared_ptr<const group::model::GroupConfig> group, int ferngatedPid,
                         const FatalPath& fatal) {
  auto core = BuildCore(std::move(group), fatal);
  if (!core) return {};
  const auto policy = config::GetRuntime().OnSystemComponentsFailure;

  core->tasks = std::make_unique<commons::TaskGroup>(
      commons::TaskGroup::Options{.name = "the daemon's tasks", .report = logging::TaskReport(logger())});
  auto watcher = core->tasks->Start("lifecycle failure watcher",
                                    [f = core->failures, lc = core->lifecycle, policy](std::stop_token st) {
                                      watchLifecycleFailures(*f, *lc, policy, st);
                                    });
  if (!watcher) {
    fatal(watcher.error());
    return {};
  }

  auto report = [f = core->failures](const Error& e) { reportLifecycleFailure(*f, e); };
  auto serve = core->tasks->Start(
      "serving and starting the functions",
      [svc = core->service, lc = core->lifecycle, report, policy, ferngatedPid, fatal](std::stop_token st) {
        serveAndStartWorkers([svc] { return svc->Serve(); }, *lc, report, policy,
                             [ferngatedPid](int sig) { sendSignalToFerngated(ferngatedPid, sig); }, fatal, st);
      });
  if (!serve) {
    fatal(serve.error());
    return {};
  }

  return CoreHandles{core->lifecycle, core->service, core};
}

}  // namespace fg::daemon
