/*
 * Builds the daemon's core in dependency order and then sets it running. BuildCore makes the
 * registry, the process factory, the worker manager, the scheduler, the lifecycle manager and the
 * IPC service, each from those before it, and stores them in one Core. AssembleCore adds the
 * failure handler and starts the task that serves and starts the functions. Failures met while
 * running go through a shared reporter to the watcher, while a failed build step goes to fatal
 * and, should that return, yields a null core or empty handles.
 */
#include "daemon/core.h"

#include <unistd.h>

#include <utility>

#include "commons/task_group.h"
#include "daemon/launcher_signal.h"
#include "dir/dir_library.h"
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

// Reports a failure to the core's watcher; the watcher is held weakly, since what it handles
// failures with holds the reporters.
std::function<void(const Error&)> reporter(const Core& core) {
  // The failure channel is held strongly, so a report made after the watcher is gone still has
  // somewhere to go: it is put on the channel directly.
  return [w = std::weak_ptr<FailureWatcher>(core.watcher), f = core.failures](const Error& e) {
    if (auto watcher = w.lock()) return watcher->Report(e);
    reportLifecycleFailure(*f, e);
  };
}

}  // namespace

std::shared_ptr<Core> BuildCore(const CoreContext& ctx, std::shared_ptr<const group::model::GroupConfig> group,
                                const FatalPath& fatal) {
  auto core = std::make_shared<Core>();
  // The registry below is given only a raw pointer to the group, so the core keeps a share of its
  // ownership. This is a copy, not a move, because group is used again for the registry and the
  // service.
  core->group = group;

  registry::RegistryDeps registryDeps;
  registryDeps.coreThing = ctx.coreThing;
  registryDeps.system = ctx.system;
  registryDeps.postStartHealthCheckTimeout = ctx.runtime.PostStartHealthCheckTimeout;
  registryDeps.dirs = ctx.dirs;
  registryDeps.LoadDeployedGroup = registry::DeployedGroupLoader(ctx.dirs, ctx.runtime.AllowFunctionsToRunAsRoot.Value(),
                                                                 static_cast<int32_t>(ctx.coreThing.FGHTTPTimeout),
                                                                 ctx.coreThing.ThingZrn);
  registryDeps.IvrelCertFingerprint = ctx.certFingerprint;
  auto reg = registry::New(group.get(), std::move(registryDeps));
  if (!reg) {
    fatal(Error::Wrap("runtime failed to start: unable to create function registry.", reg.error()));
    return nullptr;
  }
  core->registry = *reg;

  core->reaper = ctx.reaper;
  // A deployment reloads the registry before the factory's set-up: the extracts and the workers
  // must come from that group, never from the one start-up began with.
  const worker::WorkerProcessDeps processDeps{.appenderMaker = ctx.functionLogAppender,
                                              .logTelemetry = ctx.logTelemetry,
                                              .daemonEnvLookup = ctx.daemonEnvLookup,
                                              .platform = ctx.platform,
                                              .daemonPort = ctx.coreThing.FGDaemonPort};
  core->factory = worker::NewWorkerProcessFactory(worker::WorkerProcessFactoryDeps{
      .registryMetadata = core->registry,
      .reaper = core->reaper,
      .groupConf =
          [reg = std::weak_ptr<registry::Registry>(core->registry)] {
            // Asked anew at each call, so after a reload the factory gets the new group without
            // being rebuilt. Once the registry is gone the answer is null, which the caller has to
            // expect.
            auto r = reg.lock();
            return r ? r->LoadedGroup() : nullptr;
          },
      .dirs = ctx.dirs,
      .region = ctx.coreThing.Region,
      .runtime = ctx.runtime,
      .system = ctx.system,
      .process = processDeps});

  core->failures = NewLifecycleStopCh();
  core->watcher = std::make_shared<FailureWatcher>(core->failures);
  // The reporter captures the watcher and the channel as they are now, so both must already be set
  // in the core. The worker manager and the IPC service are given this same reporter.
  auto report = reporter(*core);

  auto wm = worker::NewWorkerManager(worker::WorkerManagerDeps{.registry = core->registry,
                                                               .processFactory = core->factory,
                                                               .reaper = core->reaper,
                                                               .lifecycleStop = report,
                                                               .clock = ctx.clock,
                                                               .dirs = ctx.dirs,
                                                               .maxConcurrentLimit = ctx.runtime.MaxConcurrentLimit,
                                                               .lruSize = ctx.runtime.LruSize,
                                                               .sendTelemetryEvent = ctx.sendTelemetryEvent});
  if (!wm) {
    fatal(Error::Wrap("runtime failed to start: unable to create worker manager.", wm.error()));
    return nullptr;
  }
  core->workerManager = *wm;

  // One monitor goes to both the scheduler and the IPC service; with separate ones, neither would
  // see what the other records there.
  core->monitor = scheduler::NewMonitor();
  core->scheduler = scheduler::New(scheduler::SchedDeps{.workers = scheduler::NewWorkerPool(core->workerManager),
                                                         .monitor = core->monitor,
                                                         .clock = ctx.clock,
                                                         .schedulingFrequency = ctx.runtime.SchedulingFrequency});

  core->lifecycle = lifecycle::NewManager(lifecycle::ManagerDeps{.functionRegistry = core->registry,
                                                                 .workers = lifecycle::NewWorkers(core->workerManager),
                                                                 .executionEnvironment = core->factory,
                                                                 .clock = ctx.clock,
                                                                 .firstStartUsesLoadedGroup = true});

  auto serviceDeps = ipc::NewServiceDeps(core->workerManager, core->registry, core->monitor, *group, report);
  // Work hooks use the context's clock, as the worker manager, scheduler and lifecycle manager do,
  // so a substituted clock governs them all alike.
  serviceDeps.workHooks.clock = ctx.clock;
  serviceDeps.workHooks.sendTelemetryEvent = ctx.sendTelemetryEvent;
  serviceDeps.remoteCrypto = ctx.remoteCryptoHandler;
  auto service = ipc::NewService(std::move(serviceDeps),
                                 ipc::ServiceSettingsFrom(ctx.coreThing, ctx.runtime, ctx.dirs->SocketFile()));
  if (!service) {
    fatal(service.error());
    return nullptr;
  }
  // Shared ownership, since the serving task and the returned handles each hold the service beside
  // the core.
  core->service = std::shared_ptr<ipc::Service>(std::move(*service));
  return core;
}

CoreHandles AssembleCore(const CoreContext& ctx, std::shared_ptr<const group::model::GroupConfig> group,
                         int ferngatedPid, const FatalPath& fatal) {
  auto core = BuildCore(ctx, std::move(group), fatal);
  if (!core) return {};
  // Copied out of the context because the handler and the task below run later, perhaps after the
  // caller's context is gone.
  const auto policy = ctx.runtime.OnSystemComponentsFailure;

  core->tasks = std::make_unique<commons::TaskGroup>(
      commons::TaskGroup::Options{.name = "the daemon's tasks", .report = logging::TaskReport(logger())});
  // Installed before the task starts, so that the first failure the task reports already finds its
  // handler. The handler owns the lifecycle manager and not the core, which owns the watcher:
  // holding the core here would form a cycle.
  core->watcher->Watch([lc = core->lifecycle, policy](const Error& e) { handleLifecycleFailure(e, *lc, policy); });

  auto report = reporter(*core);
  auto serve = core->tasks->Start(
      "serving and starting the functions",
      [svc = core->service, lc = core->lifecycle, report, policy, ferngatedPid, fatal](std::stop_token) {
        serveAndStartWorkers(
            [svc](const ServerCrashFn& crashed) -> Status {
              // Only the error of Serve is passed on; what it yields on success is dropped, as the
              // callback's type is a plain Status.
              if (auto served = svc->Serve(crashed); !served) return Fail(served.error());
              return Ok();
            },
            *lc, report, policy,
            [ferngatedPid](int sig, const std::string& cause) {
              // The parent's pid is read when the signal is sent, not when the task is made, so it
              // is the parent at that moment, whereas ferngatedPid is the value given at assembly.
              sendSignalToFerngated(ferngatedPid, sig, ::getppid(), cause);
            }, fatal);
      });
  // The task never began, so nothing would serve or start the functions. Should fatal return, the
  // caller gets handles whose pointers are all null and must check them.
  if (!serve) {
    fatal(serve.error());
    return {};
  }

  // The core goes along with the two parts callers use, because its task group and the remaining
  // components live only as long as it does.
  return CoreHandles{core->lifecycle, core->service, core};
}

}  // namespace fg::daemon
