/*
 * Builds container workers and runs them. The factory prepares a worker with its log pipes,
 * configuration, program copy and sandbox, but makes no mounts; those wait in a callback until the
 * worker's start. The start then hands a thread with a private mount namespace the work of
 * mounting the root and running the sandbox, and waits a limited time for the result. A record
 * shared under a mutex tells that thread when the start has given up, and tells the start which
 * child was made. Clean-up destroys the sandbox first and then runs the hooks that the factory and
 * the mount set-up left on the worker.
 */
#include "worker/container.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "commons/duration.h"
#include "commons/task_group.h"
#include "config/config.h"
#include "dir/dir_library.h"
#include "commons/path.h"
#include "logging/logging.h"
#include "logging/task_report.h"
#include "dns/dns_resolv.h"
#include "platform/platform.h"
#include "fileaccess/file_access.h"
#include "worker/bootstrap.h"
#include "worker/canary.h"
#include "worker/container_config.h"
#include "worker/container_internal.h"
#include "worker/plain_process.h"
#include "worker/system_program.h"

namespace fg::worker {

namespace {

using commons::ErrorAggregator;
using namespace logging;
namespace fu = fileaccess;

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// How long a failed start waits for the exit of a child it had to kill.
constexpr std::chrono::seconds kAbandonedChildWait{10};

// True when path is base or lies below it, compared by whole path components.
bool isWithin(const std::string& path, const std::string& base) {
  // Both paths are cleaned first, so a trailing slash or a ".." does not change the answer. /a/b/c
  // lies within /a/b, while /a/bc does not, although it begins with the same characters.
  const std::filesystem::path p(commons::CleanPath(path));
  const std::filesystem::path b(commons::CleanPath(base));
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

// Where the host keeps a file the container sees at path: below the bind mount that shows it
// (the deepest one, as mounts over mounts hide what is below them), else at the same path, as the
// container's root is an overlay over the host's.
Result<std::string> hostPathOf(const sandbox::RuntimeSpec& spec, const std::string& path) {
  // A relative path cannot be matched against mount destinations, and an empty one, from a process
  // without arguments, is refused here too.
  if (!path.starts_with('/')) return Failf("the program {} of a system function is not an absolute path", path);
  const sandbox::SpecMount* best = nullptr;
  for (const auto& m : spec.Mounts) {
    if (m.Type != "bind" || !isWithin(path, m.Destination)) continue;
    // Destinations that pass isWithin are all ancestors of the same path, so the longest cleaned
    // one is the deepest.
    if (!best || commons::CleanPath(m.Destination).size() > commons::CleanPath(best->Destination).size()) best = &m;
  }
  if (!best) return commons::CleanPath(path);
  // With a bind of /host/x at /c, the path /c/bin/p has the relative part bin/p and gives
  // /host/x/bin/p. A path equal to the destination, as for a single bound file, gives "." and
  // therefore the source itself.
  const auto rel = std::filesystem::path(commons::CleanPath(path)).lexically_relative(commons::CleanPath(best->Destination));
  if (rel.empty() || rel == ".") return best->Source;
  return (std::filesystem::path(best->Source) / rel).string();
}

}  // namespace

// Keeps the text and the cause and only adds the tag, by which a caller can tell sandbox errors
// from others.
Error sandboxError(const Error& cause) { return Error::WithCause(cause.Message(), cause).Tagged(kSandboxError); }

// ---------------------------------------------------------------------------------------------
// The private mount namespace

Status enterNewMountNamespace() {
  auto origNS = sandbox::GetCurrentMountNsName();
  if (!origNS) return Fail(origNS.error());
  // Unshare moves only the calling thread, so this must run on a thread that is put back
  // afterwards. The rest of the daemon stays in its namespace.
  if (auto st = platform::GetPlatSyscallModule().Unshare(CLONE_NEWNS); !st)
    return Fail(Error::Wrap("failed to unshare to new mount namespace", st.error()));
  auto newNS = sandbox::GetCurrentMountNsName();
  if (!newNS) return Fail(newNS.error());
  logger().Tracef("Thread changed mount namespace.", Int("thread", static_cast<int64_t>(::syscall(SYS_gettid))),
                  String("origNS", *origNS), String("newNS", *newNS));
  // A new namespace starts with the propagation settings of the old one. Without this change,
  // mounts made here below a shared mount would also appear in the daemon's namespace.
  return sandbox::doMount("", "/", "", kMountRecursivePrivate, "");
}

// Runs op on a task of the group, in a mount namespace of its own, and returns at once with the
// channel for its outcome. A failure arrives as one error followed by the close; success is the
// close alone, with nothing sent. A receiver that gets nothing must therefore ask whether the
// channel is closed before it takes the work for done.
std::shared_ptr<MountNsResult> runInsideNewMountNamespace(commons::TaskGroup& tasks, std::function<Status()> op) {
  // One slot: the thread never waits for a receiver once its work is done.
  auto out = std::make_shared<MountNsResult>(1);
  auto work = [out, op = std::move(op)](std::stop_token) {
    // Opened before the thread leaves its namespace, as this descriptor is the way back. Without
    // it the work is not begun.
    auto orig = sandbox::GetCurrentMountNsFile();
    if (!orig) {
      out->Send(orig.error());
      out->Close();
      return;
    }
    std::optional<Error> err;
    // Nothing thrown may skip the way back to the daemon's namespace, nor leave the caller
    // waiting for a result that never comes.
    try {
      if (auto st = enterNewMountNamespace(); !st) {
        err = st.error();
      } else if (auto st2 = op(); !st2) {
        err = st2.error();
      }
    } catch (const std::exception& e) {
      err = Error::Format("the work in a private mount namespace ended by an exception: {}", e.what());
    } catch (...) {
      err = Error("the work in a private mount namespace ended by an unknown exception");
    }
    // Runs after success and failure alike, and before the outcome is sent, so whoever sees the
    // result knows the thread has left the private namespace. A thread left behind would show
    // later work on it the container's mounts, hence the fatal log.
    if (auto st = platform::GetPlatSyscallModule().SetNS(orig->Get(), CLONE_NEWNS); !st) {
      logger().Fatalf(
          "Failed to reset thread's mount namespace due to an unexpected error. To maintain consistency, FGC will "
          "crash and need to be manually restarted.",
          NamedErrorString("errorString", st.error()));
    }
    *orig = commons::UniqueFd();
    if (err) out->Send(*err);
    out->Close();
  };
  // The group, not the caller, waits for it: a caller that gave up on a mount that never returns
  // must not wait for it.
  if (auto started = tasks.Start("work in a private mount namespace", std::move(work)); !started) {
    // A task that was refused never touches the channel, so the error and the close are delivered
    // from here in the same form.
    out->Send(started.error());
    out->Close();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Mount set-up

Status MountAllBlockDevices(const std::string& root, const sandbox::Mounts& mounts) {
  auto& sys = platform::GetPlatSyscallModule();
  for (const auto& [mountPoint, entry] : mounts.Entries) {
    // Major 0 belongs to file systems without a block device, such as proc or tmpfs. The root is
    // skipped because the container has its own at that place.
    if (entry.Info.Major == 0 || mountPoint == "/" || mountPoint == "/boot") continue;
    // A mount from device 8:1 is taken only if /dev/block/8:1 exists; otherwise it is passed over
    // without an error.
    if (!sys.Lstat(fmt::format("/dev/block/{}:{}", entry.Info.Major, entry.Info.Minor))) continue;
    logger().Debugf("Mounting " + mountPoint + " into the container");
    const std::string target = commons::JoinPath({root, mountPoint});
    if (auto st = sandbox::BindMount(mountPoint, target, entry.flag | sandbox::kMountReadOnly | sandbox::kMountPrivate);
        !st)
      return st;
  }
  return Ok();
}

// Builds the container's root in the private mount namespace, before the sandbox runs. The order
// matters: the worker's directory is bound first, the overlay's directories are made in it, the
// masks go into the upper layer, and only then is the overlay mounted, with sysfs and block
// devices placed on top. An error returns at once and undoes nothing here; the directory goes with
// the worker's post-destroy hooks, and the mounts belong to this namespace.
Status initializeMountSetup(const registry::FunctionConfig& config, const std::string& workerId,
                            lumoContainer& worker, const dir::DirLibrary& lib, bool mountAllBlockDevices) {
  const auto& runAs = config.Execution.RunAs;
  const fu::FileAccess accessA = fu::UserOnlyRWX(runAs.Uid, runAs.Gid);
  const fu::FileAccess accessB = fu::UserRWXAllRX(runAs.Uid, runAs.Gid);

  // The worker's own directory, bound over the container root directory: everything below the
  // latter is this worker's alone from here on.
  const std::string privateDir = lib.ContainerOverlayPrivateDir(workerId);
  if (auto st = fu::ConditionalCreateDir(privateDir, accessA); !st) return st;
  // Registered as soon as the directory exists, so that a failure in a later step still leaves its
  // removal to the worker's clean-up.
  worker.postDestroyHooks.AddRemoveAllHook(privateDir);
  const std::string rootfs = lib.ContainerOverlayRootfsDir();
  if (auto st = sandbox::BindMountWithPermissions(privateDir, rootfs, sandbox::kMountPrivate, accessA); !st) return st;

  const std::string upper = lib.ContainerOverlayUpperDir();
  const std::string work = lib.ContainerOverlayWorkDir();
  const std::string merged = lib.ContainerOverlayMergedDir();
  const std::string modelDir = lib.ContainerOverlayMLModelDir();
  // These paths carry no worker id and are the same for each container; the bind above is what
  // keeps them apart. The upper directory stands before its tmp, because the list is worked
  // through in order.
  const std::pair<std::string, fu::FileAccess> dirs[] = {
      {work, fu::DaemonUserOnlyRWX},
      {merged, fu::DaemonUserRWXAllRX},
      {upper, accessA},
      {commons::JoinPath({upper, "tmp"}), accessA},
      {lib.ContainerOverlayTmpDir(), accessB},
      {modelDir, accessA},
  };
  for (const auto& [path, access] : dirs) {
    if (auto st = fu::ConditionalCreateDir(path, access); !st) return st;
  }

  // Models the group does not own are bound where the container's mounts expect them.
  const std::string userModelDir = lib.UserMLModelDir();
  for (const auto& r : config.Resources) {
    // Other resource types need nothing here, and a model with a group owner is left out.
    if (r.Type != kMLModelResourceType || !r.GroupOwnerId.empty()) continue;
    // For a model directory /m, a source /m/a/b gives a/b and is bound at a/b below the
    // container's model directory. A source /x gives ../x and is refused. The comparison is by
    // text only and follows no symbolic links.
    const std::filesystem::path rel =
        std::filesystem::path(commons::CleanPath(r.SrcPath)).lexically_relative(commons::CleanPath(userModelDir));
    // A position outside the model directory would bind the model elsewhere in the root.
    if (rel.empty() || *rel.begin() == "..") {
      return Failf("unable to determine relative path for ml model {}: {}", r.SrcPath,
                   fmt::format("Rel: can't make {} relative to {}", r.SrcPath, userModelDir));
    }
    if (auto st = sandbox::BindMountWithPermissions(r.SrcPath, commons::JoinPath({modelDir, rel.string()}),
                                                    sandbox::kMountPrivate, fu::DaemonUserRWXAllRWX);
        !st)
      return st;
  }

  // Only system functions get the daemon's state directory; for others neither the directory nor
  // the bind is made.
  if (config.IsSystemPriority()) {
    const std::string stateMount = lib.ContainerOverlayStateDir();
    if (auto st = fu::ConditionalCreateDir(stateMount, accessA); !st) return st;
    if (auto st = sandbox::BindMount(lib.StateDir(), stateMount, sandbox::kMountPrivate); !st) {
      return Fail(Error::WithCause(
          fmt::format("failed to bind mount {} to {}: {}", lib.StateDir(), stateMount, st.error().Message()),
          st.error()));
    }
  }

  // The installation is invisible inside the container: its root, and the write directory when
  // that lies elsewhere, show as null devices.
  const std::string rootDir = lib.FerngateRootDir();
  // The masks are written into the upper layer, where they cover the same paths of the host's root
  // below it. This has to precede the overlay mount, since an upper directory must not be changed
  // directly while the overlay is in use.
  if (auto st = fu::MaskPathMirroringRoot(rootDir, upper); !st) {
    return Fail(Error::WithCause(
        fmt::format("failed to mask ferngate root in overlay upper dir: {}", st.error().Message()), st.error()));
  }
  const std::string writeDir = lib.FerngateWriteDir();
  // A write directory such as /r/w below the root /r is already hidden by the mask of /r and needs
  // none of its own.
  if (!isWithin(writeDir, rootDir)) {
    if (auto st = fu::MaskPathMirroringRoot(writeDir, upper); !st) {
      return Fail(Error::WithCause(
          fmt::format("failed to mask ferngate write root in overlay upper dir: {}", st.error().Message()),
          st.error()));
    }
  }

  // The host's root serves as a lower layer, which an overlay never writes to: what the function
  // changes lands in the worker's upper directory and disappears with it.
  if (auto st =
          sandbox::OverlayfsMountWithPermissions(merged, accessB, work, upper, {lib.DnsResolutionLowerDir(), "/"});
      !st) {
    return Fail(Error::WithCause(fmt::format("failed to create overlay fs for container: {}", st.error().Message()),
                                 st.error()));
  }

  if (config.AccessSysfs) {
    if (auto st = sandbox::SysfsMountWithPermissions(lib.ContainerOverlaySysfsDir(), fu::DaemonUserRWXAllRX); !st) {
      return Fail(Error::WithCause(
          fmt::format("failed to mount sysfs inside the container overlay {}", st.error().Message()), st.error()));
    }
  }

  if (mountAllBlockDevices) {
    // Has to follow the overlay mount: binds made below the merged directory earlier would be
    // covered by it.
    if (auto st = MountAllBlockDevices(merged, sandbox::ProcessMounts()); !st) {
      return Fail(Error::WithCause(
          fmt::format("failed to mount block devices into the container overlay {}", st.error().Message()),
          st.error()));
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// lumoContainer

lumoContainer::lumoContainer(std::string token, int64_t destructionTimeout, std::shared_ptr<process::Reaper> reaper)
    : childWorkerProcess(std::move(token), std::move(reaper), destructionTimeout, "container destroy failed") {}

std::pair<int, std::optional<Error>> lumoContainer::pid() const {
  if (!sandbox) return {-1, Error("container has not been created")};
  auto p = sandbox->Pid();
  if (!p) return {-1, p.error()};
  return {*p, std::nullopt};
}

// Kills a child whose start failed and waits a limited time for its exit. Without a watch no child
// was registered, so there is nothing to end. A signal refused because the child has already
// exited is no failure, and the exit is then still taken from the channel.
void lumoContainer::endSpawnedChild(const std::shared_ptr<process::ChildWatch>& watch) {
  if (!watch) return;
  auto exit = watch->Channel();
  if (auto st = watch->Signal(SIGKILL); !st && !watch->Exited()) {
    logger().Warnf("Unable to end the process of a container that failed to start.", Int("pid", watch->Pid()),
                   NamedErrorString("errorString", st.error()));
    // The child may still be running and was not signalled, so waiting for its exit would only use
    // up the time limit.
    return;
  }
  if (!exit->RecvFor(kAbandonedChildWait))
    logger().Warnf("The process of a container that failed to start has not ended.", Int("pid", watch->Pid()));
}

// Starts the container once and returns its pid. The mounts and the sandbox run happen on a
// namespace thread; this thread waits for the outcome, takes over the child's watch and exit
// queue, checks the pid and lets finishStart run the post-start hooks. On failure, a child that
// was already made is killed and the sandbox destroyed before the error is returned.
Result<int> lumoContainer::start(const OnSpawned& onSpawned) {
  if (!process) return Fail("Container Init process not defined.");
  // Comes after the check for a process, so a call refused for that reason does not use up the
  // only start.
  if (!claimStart()) return Fail("process start failed: process has already been started");

  // What the namespace thread leaves for this one. Once the start has given up waiting
  // (abandoned), the thread runs nothing more and calls none of the caller's hooks.
  struct Spawned {
    std::mutex mu;
    int pid = -1;
    std::shared_ptr<process::ChildWatch> watch;
    std::shared_ptr<process::ExitChan> waitCh;
    bool abandoned = false;
  };
  auto spawned = std::make_shared<Spawned>();
  // The work can outlast this call when a mount hangs, so it holds the worker and the shared
  // record itself and refers to no local variable of the start.
  auto self = std::static_pointer_cast<lumoContainer>(shared_from_this());
  const auto limit = startTimeout;
  // Counted from before the mounts: time spent on them is taken from the time the sandbox has left
  // to run.
  const sandbox::Deadline deadline = std::chrono::steady_clock::now() + limit;
  auto result = runInsideNewMountNamespace(tasks(), [self, spawned, onSpawned, deadline]() -> Status {
    if (self->initializeMountSetup) {
      if (auto st = self->initializeMountSetup(); !st)
        return Fail(Error::WithCause(fmt::format("failed to initialize container mounts: {}", st.error().Message()),
                                     st.error()));
    }
    {
      std::lock_guard lk(spawned->mu);
      if (spawned->abandoned) return Fail("the container start was given up");
    }
    // Paused from before the child exists until its exit slots are registered.
    process::ReaperPause pause(*self->reaper());
    auto st = self->sandbox->Run(
        *self->process,
        [&](int p) {
          {
            // The lock is held during the caller's hook as well, so the start cannot give up and
            // return while the hook is running. The hook must not wait for the start to return.
            std::lock_guard lk(spawned->mu);
            // Other values are not registered with the reaper, so the start later finds no watch
            // for them and has nothing to signal.
            if (p > 1) {
              spawned->pid = p;
              spawned->waitCh = self->reaper()->waitChannel(p);
              spawned->watch = self->reaper()->watch(p);
            }
            // The caller's hook may refer to what it has left by now.
            if (onSpawned && !spawned->abandoned) onSpawned(p);
          }
          pause.release();
        },
        deadline);
    // Covers a run that failed before it reported a pid; the reaper would otherwise stay paused
    // until this work ends.
    pause.release();
    {
      std::lock_guard lk(spawned->mu);
      // The start may have given up while the run was under way, after the earlier check had
      // passed, so the flag is read once more.
      if (spawned->abandoned) {
        // Nobody takes this container any more: it must not run.
        if (st) (void)self->sandbox->Signal(SIGKILL);
        return Fail("the container start was given up");
      }
    }
    if (!st)
      return Fail(
          Error::WithCause(fmt::format("failed to run container sandbox: {}", st.error().Message()), st.error()));
    return Ok();
  });

  // The run ends by itself at most a moment after its deadline; only work stuck in the kernel
  // (a mount that never returns) takes longer, and the start does not wait for that.
  std::optional<Error> startErr;
  // No value here means either that the channel was closed, which is success, or that the time ran
  // out. The second look picks up an error that came just after the wait, and only a channel that
  // is still open counts as a start given up. With a limit of 18 s the wait is 19 s plus the time
  // allowed for a killed init.
  if (auto e = result->RecvFor(limit + sandbox::kKilledInitWait + std::chrono::seconds(1))) {
    startErr = std::move(*e);
  } else if (auto late = result->TryRecv()) {
    startErr = std::move(*late);
  } else if (!result->Closed()) {
    std::lock_guard lk(spawned->mu);
    spawned->abandoned = true;
    startErr = Error::Format("the container did not start within {}", commons::FormatDuration(limit));
  }

  std::shared_ptr<process::ChildWatch> watch;
  {
    // Read under the lock, as a thread that was given up may still be writing these. The exit
    // queue is handed over after a failure too, so that a wait can find the exit of a child that
    // was made.
    std::lock_guard slk(spawned->mu);
    watch = spawned->watch;
    setExitQueue(spawned->waitCh);
  }

  int pid = -1;
  if (!startErr) {
    auto p = sandbox->Pid();
    if (!p) {
      // Neither 0 nor 1 can be the container's process: 1 is the init of the pid namespace, and 0
      // addresses the sender's own process group in a kill.
      startErr = Error::Format("failed to retrieve the pid, error: {}", p.error().Message());
    } else if (*p == 0 || *p == 1) {
      startErr = Error::Format("invalid pid: {}", *p);
    } else {
      pid = *p;
      logger().Debugf("Container started.", Int("pid", pid));
    }
  }
  if (startErr) {
    // Signals still reach a child that was made, so that it can be ended below.
    setChild(-1, watch);
    logger().Errorf("runtime execution error: unable to start lumo container.",
                    NamedErrorString("errorString", *startErr));
    // A child already made cannot be left running in a container that is about to go.
    endSpawnedChild(watch);
    (void)sandbox->Destroy();
  } else {
    setChild(pid, watch);
  }
  // finishStart does not destroy a worker whose start failed, which is why the child and the
  // sandbox are dealt with above. The worker's remaining resources are left to cleanup().
  return finishStart(std::move(startErr), pid, ErrorOrder::DestroyThenHooks);
}

// The sandbox goes first, as the hooks remove the directory its root was built in. The hooks run
// even when the sandbox could not be destroyed, and both sets of errors are returned. A worker
// that never got a sandbox runs just the hooks.
ErrorAggregator lumoContainer::releaseResources() {
  ErrorAggregator errs;
  if (sandbox) errs = errs.Add(destroySandbox());
  return errs.Join(postDestroyHooks.RunHooks());
}

// Destroys only a container that has stopped and reports any other state as an error, so the
// process must have ended before the clean-up.
Status lumoContainer::destroySandbox() {
  const std::string id = sandbox->ID();
  logger().Debugf("Destroy container sandbox.", String("containerId", id));
  auto status = sandbox->Status();
  if (!status) return Fail(sandboxError(status.error()));
  if (*status != sandbox::ContainerStatus::Stopped) {
    const std::string name(sandbox::StatusName(*status));
    logger().Debugf("Container sandbox status.", String("containerId", id), String("status", name));
    return Fail(sandboxError(Error::Format("container {} has not stopped", id)));
  }
  if (auto st = sandbox->Destroy(); !st) return Fail(sandboxError(st.error()));
  logger().Debugf("Destroyed sandbox.", String("containerId", id));
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// lumoContainerFactory

lumoContainerFactory::lumoContainerFactory(Members m)
    : groupConf_(std::move(m.groupConf)),
      dirs_(std::move(m.dirs)),
      region_(std::move(m.region)),
      runtime_(std::move(m.runtime)),
      system_(std::move(m.system)),
      sandboxFactory_(std::move(m.sandboxFactory)),
      nearlog_(m.process.appenderMaker),
      process_(std::move(m.process)),
      platformDnsResolvImpl_(std::move(m.platformDnsResolvImpl)),
      reaper_(std::move(m.reaper)),
      cgroupValidator_(std::move(m.cgroupValidator)),
      canaryTimeout_(m.canaryTimeout),
      defaultUid_(m.defaultUid),
      defaultGid_(m.defaultGid),
      overlayMgr_(std::move(m.overlayMgr)),
      canary_(std::move(m.canary)),
      startTimeout_(m.startTimeout),
      tasks_(std::make_shared<commons::TaskGroup>(
          commons::TaskGroup::Options{.name = "container work", .report = logging::TaskReport(logger())})) {}

// Prepares the host in the order the steps depend on and stops at the first error. The canary
// comes last because it makes and starts a real worker with this factory and so needs the steps
// before it. A canary given in the members replaces the built-in run.
Status lumoContainerFactory::SetUp() {
  if (overlayMgr_) {
    if (auto st = overlayMgr_->SetUp(); !st) return st;
  }
  if (cgroupValidator_) {
    if (auto st = cgroupValidator_(); !st) return st;
  }
  if (platformDnsResolvImpl_) {
    if (auto st = platformDnsResolvImpl_->InitializeDnsResolv(); !st) return st;
    if (auto st = platformDnsResolvImpl_->StartDnsResolv(); !st) return st;
  }
  if (canary_) return canary_(*this, defaultUid_, defaultGid_, canaryTimeout_);
  return RunCanary(*this, *tasks_, *dirs_, defaultUid_, defaultGid_, canaryTimeout_);
}

// Goes in the reverse order of the set-up, name resolution before the overlay.
void lumoContainerFactory::TearDown() {
  if (platformDnsResolvImpl_) platformDnsResolvImpl_->StopDnsResolv();
  if (overlayMgr_) overlayMgr_->TearDown();
}

// Assembles a worker without starting a process. Each failure after the pipes exist goes through
// fail, which logs it, runs the failure hooks and returns the first error unchanged; errors of the
// hooks are only logged. After a success the failure hooks are dropped unrun, and the worker's own
// hooks look after the logging.
Result<std::shared_ptr<WorkerProcess>> lumoContainerFactory::newWorkerProcess(const registry::FunctionConfig& config,
                                                                              const std::string& token,
                                                                              const std::string& workerId) {
  CleanupHookList failureHooks;
  const auto fail = [&](const Error& e) -> Result<std::shared_ptr<WorkerProcess>> {
    logger().Errorf("runtime execution error: container process setup failed.", NamedErrorString("errorString", e));
    if (const auto errs = failureHooks.RunHooks().Aggregated()) {
      logger().Errorf("Error occured when running failure hooks while creating new container worker process.",
                      NamedErrorString("errorString", *errs));
    }
    return Fail(e);
  };
  if (!groupConf_) return fail(Error("cannot create workers without a group configuration"));

  auto w = std::make_shared<lumoContainer>(token, config.LifeCycle.DestructionTimeout, reaper_);
  w->useTasks(tasks_);
  w->setOwner({config.FunctionZrn, workerId});
  w->startTimeout = startTimeout_;

  // Logging.
  const auto& runAs = config.Execution.RunAs;
  auto pipes = CreateLogPipes(runAs.Uid, runAs.Gid, *process_.platform.syscall);
  if (!pipes) return fail(pipes.error());
  failureHooks.AddHook([pipes = *pipes]() { return pipes.Close(); });
  auto appender = nearlog_.GetLogAppender(*groupConf_, config.LogGroupName, config.NearlogComponentType);
  if (!appender) return fail(appender.error());
  w->logReading = StartLogging(*pipes, *appender, ForSource(process_.logTelemetry, {config.FunctionZrn, config.IsSystemPriority()}));
  // A pipe reports its end only when no write end is open. While the daemon keeps its copy, the
  // readers would not see the end after the container exits.
  w->postStartHooks.AddHook(
      [reading = w->logReading]() { return ErrorAggregator().Add(CloseDaemonWriteCopy(reading)); });
  // The hooks and the mount callback are stored in the worker itself. A shared pointer in them
  // would form a cycle and the worker would never be freed.
  std::weak_ptr<lumoContainer> weak = w;
  w->postDestroyHooks.AddHook([reading = w->logReading, weak]() {
    const auto c = weak.lock();
    return ErrorAggregator().Add(StopLogging(reading, c ? c->hookPid() : -1));
  });

  // The container's configuration and first process.
  const auto& rt = runtime_;
  const bool useSystemd = rt.Cgroup.UseSystemd && rt.Cgroup.UseSystemd->Value();
  const std::string cgroupsPath = generateCgroupsPath(rt.Cgroup.MountPoint, useSystemd, *process_.platform.containerConfig);
  containerConfigGenerator generator(ContainerConfigSettings{.dirs = dirs_,
                                                             .useSystemdCgroup = useSystemd,
                                                             .cgroupsPath = cgroupsPath,
                                                             .targetZANTHRegion = region_,
                                                             .daemonPort = process_.daemonPort,
                                                             .disablePivotRoot = system_.DisablePivotRoot,
                                                             .daemonEnv = process_.daemonEnvLookup},
                                     ContainerHostFacts::Live(), *process_.platform.containerConfig);
  auto made = generator.createContainerConfig(config, token, workerId, *pipes);
  if (!made) return fail(made.error());
  w->process = std::move(made->Process);
  // A system function runs from its protected copy, which the init executes by descriptor.
  if (RunsProtected(config)) {
    // Without arguments the program is an empty text, which hostPathOf refuses, so the worker is
    // not made.
    const std::string& program = w->process->Args.empty() ? std::string() : w->process->Args.front();
    auto host = hostPathOf(made->Config.Spec, program);
    if (!host) return fail(host.error());
    auto copy = programs_.Copy(*host);
    if (!copy) return fail(copy.error());
    // An empty result is no error: the descriptor stays unset and the program is run by its path.
    if (*copy) {
      // ExecFile only borrows the descriptor. The worker owns the copy and has to keep it until
      // the init has executed it.
      w->program = std::move(*copy);
      w->process->ExecFile = w->program->Get();
    }
  }

  // Done before the sandbox is created, so a refused storage root leaves no sandbox behind.
  if (auto st = CreateWorkerProcessBootstrapper(config, *dirs_)->Bootstrap(); !st) return fail(st.error());

  auto container = sandboxFactory_->Create(workerId, made->Config);
  if (!container) return fail(container.error());
  w->sandbox = std::move(*container);
  // The configuration is bound by value: the worker outlives the caller's copy.
  w->initializeMountSetup = [config, workerId, weak, dirs = dirs_,
                             blockDevices = runtime_.MountAllBlockDevices.Value()]() -> Status {
    const auto c = weak.lock();
    if (!c) return Fail("the container worker is gone");
    return initializeMountSetup(config, workerId, *c, *dirs, blockDevices);
  };
  return std::shared_ptr<WorkerProcess>(std::move(w));
}

// Wires the factory to the host's directories and returns it without setting anything up; SetUp
// has to succeed before functions are started. The directory layout is required, while a group
// configuration that is absent is noticed only when a worker is made.
Result<std::shared_ptr<WorkerProcessFactory>> newLumoContainerFactory(const ContainerFactoryParams& params) {
  if (!params.dirs) return Fail("the directory layout is not set");
  const dir::DirLibrary& lib = *params.dirs;
  sandbox::FactoryOptions options;
  options.StateRoot = lib.ContainerStateDir();
  // The container's init is the daemon's own program, started again through /proc/self/exe with an
  // argument that selects the init role.
  options.InitArgs = {"/proc/self/exe", std::string(kContainerInitArg)};
  auto sf = sandbox::NewFactory(std::move(options));
  if (!sf) return Fail(Error::Wrap("runtime execution error: unable to instantiate new lumo container", sf.error()));

  lumoContainerFactory::Members m;
  m.groupConf = params.group;
  m.dirs = params.dirs;
  m.region = params.region;
  m.runtime = params.runtime;
  m.system = params.system;
  m.sandboxFactory = std::move(*sf);
  m.process = params.process;
  m.platformDnsResolvImpl =
      dns::NewDnsResolvModule(dns::DnsResolvPaths{lib.DnsResolutionLowerDir(), lib.FerngateWriteDir()});
  m.reaper = params.reaper;
  // The lambda picks the overload without arguments, which reads the real paths under /proc; the
  // overloaded name alone would be ambiguous here.
  m.cgroupValidator = [] { return validate(); };
  m.canaryTimeout = params.canaryInitTimeout;
  m.defaultUid = params.defaultUid;
  m.defaultGid = params.defaultGid;
  m.overlayMgr = params.overlayManager;
  if (!m.overlayMgr)
    m.overlayMgr = std::make_shared<overlayManager>(
        newOverlayManager(*params.process.platform.attribute, lib, params.system.UseOverlayWithTmpfs));
  return std::shared_ptr<WorkerProcessFactory>(std::make_shared<lumoContainerFactory>(std::move(m)));
}

}  // namespace fg::worker
