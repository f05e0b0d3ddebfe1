// The runtime daemon's entry: the command line, the hand-over to the function inits and the
// start-up checks that precede the runtime itself.
#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "clonebinary/clonebinary.h"
#include "commons/error.h"
#include "commons/fd.h"
#include "supervision/supervised_task.h"
#include "telemetryagent/shadow.h"
#include "config/config.h"
#include "config/key_server.h"
#include "daemon/cloud_module.h"
#include "daemon/context.h"
#include "daemon/core.h"
#include "daemon/directories.h"
#include "daemon/tasks.h"
#include "deployment/commit/commit.h"
#include "dir/dir_library.h"
#include "flags/flags.h"
#include "group/config/load.h"
#include "group/system/system_lumos.h"
#include "group/model/model.h"
#include "lifecycle/manager.h"
#include "ipc/service.h"
#include "group/logconfig/configenv.h"
#include "group/logconfig/local_appender.h"
#include "logging/log_writer.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "process/reaper.h"
#include "version/version.h"
#include "worker/container_init.h"
#include "worker/plain_process.h"
#include "worker/system_program.h"
#include "worker/worker_records.h"

namespace {

// How long after the signal the stop's log drains may run in all: the launcher kills the daemon
// 60 s after its first SIGTERM, and an operator's stop should end well before that even while
// the log service hangs.
constexpr auto kStopLogDrainBudget = std::chrono::seconds(10);

// The process-wide values the command line gives.
struct DaemonFlags {
  int port = 8000;
  std::string coreDir;
  int ferngatedPid = 0;
  bool version = false;
  std::vector<std::string> args;  // what is left after the flags
};

void printVersion(const std::string& coreDir) {
  fmt::print("FGC version: {}-{}\n", fg::version::Version(), fg::version::Suffix);
  // What this program runs on and was built for, not the release's nominal target.
  fmt::print("Target: {}\n", fg::version::RunningTarget());
  fmt::print("Architecture: {}\n", fg::version::Architecture());
  fmt::print("OS: {}\n", "linux");
  fmt::print("Build: {}\n", fg::version::Build(coreDir));
  std::fflush(stdout);
}

// Defines and parses the flags; a bad command line ends the process (2, or 0 for help), and so
// does -version after printing the version block.
DaemonFlags initFlags(int argc, char** argv) {
  DaemonFlags f;
  fg::flags::FlagSet fs(argc > 0 && argv[0] ? argv[0] : "daemon");
  fs.IntVar(&f.port, "port", 8000,
            "port number of the ferngate daemon (overridden by optional value in config)");
  fs.StringVar(&f.coreDir, "core-dir", "",
               "absolute path of ferngate core package directory, which contains ferngate system "
               "components such as binary, runtime, etc.");
  // Each system function's flag writes straight into its table record, which every group
  // load reads. One whose component this build lacks is off unless the flag turns it on.
  for (auto& lumo : fg::group::system::SystemLumos()) {
    fs.BoolVar(&lumo.Enabled, lumo.Name, fg::group::system::ComponentBuilt(lumo.Name), "enable " + lumo.Description);
  }
  fs.IntVar(&f.ferngatedPid, "ferngatedPid", 0,
            "upon a successful post-start check, Daemon will send SIGUSR1 to the process id specified");
  fs.BoolVar(&f.version, "version", false, "FGC Version");

  auto rest = fs.Parse(argc, argv);
  // ExitOnError ends the process on a parse error, so a value is always here.
  if (rest) f.args = std::move(*rest);
  if (f.version) {
    printVersion(f.coreDir);
    std::exit(0);
  }
  return f;
}

// The fatal path: the failure in its detailed form on standard error (the launcher's crash log),
// then FATAL with the stack on the runtime logger, which closes it and ends the process with 1.
[[noreturn]] void fatal(const fg::Error& err) {
  std::fflush(stdout);
  const std::string detail = err.HasVerbose() ? err.Verbose() : err.Message();
  fmt::print(stderr, "{}\n", detail);
  std::fflush(stderr);
  fg::logging::GetLogger("runtime").Fatalf(err.Message(),
                                           fg::logging::String("stacktrace", fg::commons::CurrentStackTrace(1)));
}
[[noreturn]] void fatal(const std::string& text) { fatal(fg::Error(text)); }

// SIGINT and SIGTERM are held from the process's first instruction until the handler is in
// place: the launcher may stop the daemon as soon as it has been told of the start, and a signal
// that came in between must end in the orderly stop, not in the default action. Every thread
// inherits the mask; children get an empty one where they are started
// (process/child_start.cpp), and the function inits, which run this program too, take an empty
// one again. SIGHUP is held and taken the same way, only to be logged and ignored: the
// daemon has no configuration to reload on it, and its default action would end the daemon and
// its functions without a word, leaving the launcher's pid file behind.
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The kernel's signal set: one bit per signal, signal n at bit n - 1.
using KernelSigset = uint64_t;
constexpr KernelSigset kTerminationBits =
    (KernelSigset{1} << (SIGINT - 1)) | (KernelSigset{1} << (SIGTERM - 1)) | (KernelSigset{1} << (SIGHUP - 1));

// Run by the loader before any initialiser of the program or of its libraries. A raw system
// call only: nothing of the C library (nor of a sanitizer's runtime) is ready yet. The launcher
// starts the daemon with the mask already in place; this covers every other starter from here
// on (what comes before, the loading of the libraries, takes a fraction of a millisecond).
void holdTerminationSignalsAtEntry(int, char**, char**) {
  const KernelSigset hold = kTerminationBits;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &hold, nullptr, sizeof(KernelSigset));
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const holdAtEntry)(int, char**, char**) =
    holdTerminationSignalsAtEntry;

// The function inits take the empty mask every child of the daemon starts with (the spawner's),
// whatever this program blocked on its way in (the self-clone carries its mask over).
void emptySignalMask() {
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void holdTerminationSignals() {
  const sigset_t set = terminationSignals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) fatal("unable to hold termination signals");
}

// Any process of root's may send hang-ups at will: each is taken, but said at most once in this
// long, the next line counting those not said.
constexpr auto kHangupLogInterval = std::chrono::seconds(10);

// The first SIGINT or SIGTERM, taken from a handler that only writes the signal number down.
int signalPipe[2] = {-1, -1};
extern "C" void onTerminationSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

int waitForTermination(fg::logging::Logger& log) {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) fatal(fg::SysError("unable to wait for signals", errno));
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  // Only this thread takes them; one held since start-up is delivered here and now.
  const sigset_t set = terminationSignals();
  if (int err = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr); err != 0) {
    fatal(fg::SysError("unable to wait for signals", err));
  }
  fg::logging::RepeatLimiter hangups(1, kHangupLogInterval);
  unsigned char b = 0;
  for (;;) {
    if (::read(signalPipe[0], &b, 1) != 1) continue;
    if (b != SIGHUP) break;
    if (auto dropped = hangups.Admit()) {
      log.Infof("Ignoring signal hangup: the daemon keeps running; SIGTERM or SIGINT stops it.",
                fg::logging::Uint("suppressed", *dropped));
    }
  }
  // Further signals during the shutdown are ignored.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  return b;
}

// The "removeLeftovers" mode's log: each record's line on standard error, as the runtime log
// would show it.
class StderrAppender final : public fg::logging::LogAppender {
 public:
  void Close() override {}
  void Flush() override {}
  void LogAppend(const fg::logging::LogRecordT& record) override {
    (void)fg::commons::WriteAll(STDERR_FILENO, fg::logging::FormatLogBytes(record), {}, fg::commons::FdKind::NotSocket);
  }
  fg::Status ReloadConfig(const fg::logging::AppenderConfig&) override { return fg::Ok(); }
};

// "daemon -core-dir DIR removeLeftovers": ends the function processes and containers that an
// earlier run of this core left, and removes their cgroups and state, with the very clean-up a
// start runs first (worker::CleanUpEarlierRun); then ends, with status 1 when that failed or a
// container's cgroups remain (the next start tries them again). For a stop whose daemon was
// killed before it could stop its functions; the caller makes sure no daemon of the core runs.
// The configuration is read as a start reads it, with the -port flag for a configuration that
// names no daemon port.
int removeLeftovers(const std::string& coreDir, int port) {
  auto& log = fg::logging::GetLogger("runtime");
  (void)log.AddAppender("STDERR", std::make_shared<StderrAppender>());
  auto failed = [](const std::string& text) {
    fmt::print(stderr, "removeLeftovers: {}\n", text);
    return 1;
  };
  char resolved[PATH_MAX];
  if (coreDir.empty() || ::realpath(coreDir.c_str(), resolved) == nullptr) {
    return failed("the core package directory (-core-dir) is not set or cannot be resolved");
  }
  auto keys = fg::config::NewRecordingKeyServerConfigurator();
  auto loaded = fg::config::Load(resolved, port, *keys);
  if (!loaded) return failed("runtime configuration error: " + loaded.error().Message());
  fg::dir::DirLibrary lib = fg::dir::NewDirLibrary(resolved);
  lib.SetWriteDir(loaded->writeDirectory);
  // What the clean-up goes by: a record per worker process, a state directory per container.
  const auto entries = [](const std::string& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const std::size_t records = entries(lib.WorkerProcessInfoDir());
  const std::size_t containers = entries(lib.ContainerStateDir());
  if (auto st = fg::worker::CleanUpEarlierRun(lib); !st) return failed(st.error().Message());
  // A container whose cgroups could not go keeps its state directory (its WARN line says why).
  if (entries(lib.ContainerStateDir()) != 0) {
    return failed("the cgroups of a container of an earlier run remain; its state stays in " +
                  lib.ContainerStateDir() + " for the next start");
  }
  if (records + containers != 0) {
    fmt::print("removeLeftovers: cleaned up after an earlier run (worker records: {}, containers: {}): their "
               "processes are ended, their cgroups and state removed\n",
               records, containers);
  }
  return 0;
}

void logBanner(const fg::group::model::GroupConfig& group, const fg::daemon::CoreContext& ctx) {
  auto& log = fg::logging::GetLogger("runtime");
  const std::string rule(43, '=');
  log.Info("{}", rule);
  log.Info("Ferngate Version: {}-{}", fg::version::Version(), fg::version::Suffix);
  log.Info("Ferngate Root: {}", ctx.dirs->FerngateRootDir());
  log.Info("Ferngate Write Directory: {}", ctx.dirs->FerngateWriteDir());
  log.Info("Group File Directory: {}", ctx.dirs->GroupConfigDir());
  if (auto uid = fg::group::config::GetDefaultGroupLevelUid(group)) {
    log.Info("Default Lumo UID: {}", *uid);
  } else {
    log.Warn(
        "Default Lumo user not found. Either create the user or specify a UID in the default RunAs configuration "
        "of your Ferngate Group before deploying. See the ZANTH Ferngate Documentation for more information.");
  }
  if (auto gid = fg::group::config::GetDefaultGroupLevelGid(group)) {
    log.Info("Default Lumo GID: {}", *gid);
  } else {
    log.Warn(
        "Default Lumo group not found. Either create the group or specify a GID in the default RunAs "
        "configuration of your Ferngate Group before deploying. See the ZANTH Ferngate Documentation for more "
        "information.");
  }
  log.Debugf("Built with g++ " __VERSION__);
  fg::config::PrintConfig({ctx.coreThing, ctx.system, ctx.runtime, ctx.dirs->FerngateWriteDir()});
  log.Info("{}", rule);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // Before anything else, and before any thread exists: run from a sealed in-memory copy. The
  // cloud module's bytes go into a file of their own: the inits run the copy without them.
  const fg::clonebinary::SplitPart cloudModulePart{fg::daemon::CloudModuleImage(), fg::daemon::kCloudModuleName};
  fg::clonebinary::ensureSelfCloned(argc, argv, envp, &cloudModulePart);
  // Run from the copy, the process would show as the descriptor it was executed from.
  (void)fg::clonebinary::SetProcessName("daemon");
  DaemonFlags flags = initFlags(argc, argv);

  // The inits run from the same copy; each shows by its role until it becomes the function, and
  // takes no signal of the daemon's as its own.
  const bool init = !flags.args.empty() && (flags.args[0] == "plainProcessInit" || flags.args[0] == "containerInit");
  if (init) emptySignalMask();
  if (!flags.args.empty() && flags.args[0] == "plainProcessInit") {
    (void)fg::clonebinary::SetProcessName("plain-init");
    // The init reads its arguments as argument 0 followed by everything after the flags.
    std::vector<char*> initArgs{argv[0]};
    for (auto& a : flags.args) initArgs.push_back(a.data());
    initArgs.push_back(nullptr);
    fg::worker::InitPlainProcess(static_cast<int>(initArgs.size() - 1), initArgs.data());
  }
  if (!flags.args.empty() && flags.args[0] == "containerInit") {
    (void)fg::clonebinary::SetProcessName("container-init");
    fg::worker::InitContainer();
  }
  if (!flags.args.empty() && flags.args[0] == "removeLeftovers") return removeLeftovers(flags.coreDir, flags.port);

  holdTerminationSignals();

  // Request bodies of up to tens of MiB come and go. Below glibc's dynamic mmap threshold a freed
  // one stays in a thread's arena, which malloc_trim cannot shrink; a fixed threshold serves them
  // from mmap and returns them when they are freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // glibc gives each thread that meets a locked arena a new one, up to eight per core: with the
  // daemon's short-lived request threads that is dozens of arenas, each keeping the pages its
  // threads once used. Two keep most of that memory and leave the busy threads (the event loop,
  // the log writer) to share with little waiting; each thread's cache takes most small blocks
  // without a lock.
  ::mallopt(M_ARENA_MAX, 2);

  // The cloud half (TLS, HTTP clients, the key server) comes as a module built into this program,
  // loaded here and never in the inits above, so their executions map none of its libraries.
  auto cloudModule = fg::daemon::LoadCloudModule();
  if (!cloudModule) fatal(cloudModule.error());
  const fg::daemon::CloudModule& cloud = **cloudModule;

  // One-time set-up that the start would otherwise wait for runs beside it, in the order the
  // start needs it: the TLS library reads its configuration (as the first key or certificate of
  // the HTTPS configuration below would), then the user database's modules load (by a look-up of
  // the default user and group, as the group load or the banner makes).
  std::jthread preparation([&cloud] {
    cloud.TlsKeys().PrepareLibraries();
    const auto users = fg::group::config::GetPlatLumoConfigurationModule();
    (void)users->GetDefaultLumoUID();
    (void)users->GetDefaultLumoGID();
  });

  if (flags.coreDir.empty()) fatal("Core Package Directory not set. Use -core-dir option");

  char resolved[PATH_MAX];
  if (::realpath(flags.coreDir.c_str(), resolved) == nullptr) {
    const int err = errno;
    fatal(fg::Error::Wrap("Failed to resolve link for -core-dir", fg::PathError("realpath", flags.coreDir, err)));
  }
  flags.coreDir = resolved;

  // The configuration load hands the "crypto" section to the key server.
  auto context = fg::daemon::LoadCoreContext(flags.coreDir, flags.port, *cloud.TlsKeys().NewKeyServerConfigurator());
  if (!context) fatal("runtime configuration error: " + context.error().Message());
  fg::daemon::CoreContext& ctx = *context;
  ctx.certFingerprint = [&cloud] { return cloud.TlsKeys().IvrelCertFingerprint(); };
  const fg::dir::DirLibrary& lib = *ctx.dirs;
  if (auto st = fg::daemon::setupDaemonDirectories(lib); !st) fatal(st.error());
  // A deployment whose commit a stop interrupted is finished before its group file is read, so
  // the start runs one group whole, never a mix of two.
  auto lastDeployment = fg::deployment::commit::Recover(lib.DeploymentRecordFile());

  const bool asRoot = ctx.runtime.AllowFunctionsToRunAsRoot.Value();
  const auto httpTimeout = static_cast<int32_t>(ctx.coreThing.FGHTTPTimeout);
  std::optional<fg::Error> groupErr;
  fg::group::config::LoadOptions asLoaded;
  asLoaded.CoreThingZrn = ctx.coreThing.ThingZrn;
  auto loaded = fg::group::config::DeployedGroupConfig(lib, asRoot, httpTimeout, asLoaded);
  if (!loaded) {
    groupErr = loaded.error();
    loaded = fg::group::config::FallbackGroupAfterRefusal(lib, asRoot, httpTimeout);
    if (!loaded) fatal("Failed to parse fallback group configuration: " + loaded.error().Message());
  }
  auto group = std::make_shared<const fg::group::model::GroupConfig>(std::move(*loaded));

  // The HTTPS configuration towards the device cloud and the two HTTP clients of the cloud
  // services (made here so a broken key or certificate stops the start).
  const auto clientTimeout = std::chrono::seconds(httpTimeout);
  auto clients = cloud.CloudClients().MakeCloudHttpClients(clientTimeout);
  if (!clients) fatal(clients.error().Message());
  ctx.cloudHttpClient = clients->cloud;
  ctx.plainHttpClient = clients->plain;
  ctx.remoteCryptoHandler = cloud.TlsKeys().NewRemoteCryptoRoutes();

  fg::ExecutionConfig exec;
  exec.FerngateRoot = lib.FGCDir();
  exec.WriteDirectory = lib.FerngateWriteDir();
  exec.FgHTTPEndpoint = ctx.coreThing.FGHTTPEndpoint;
  exec.Region = ctx.coreThing.Region;
  exec.FIPSMode = ctx.coreThing.FIPSMode;
  exec.GroupConfig = group;
  exec.CoreThingZrn = ctx.coreThing.ThingZrn;
  // A refused group's start keeps what the logs said before it, and why it fell back.
  exec.KeepEarlierLogs = groupErr.has_value();
  // The daemon's records reach its local log file and, where the group's logging rules say so,
  // the cloud log service. A cloud upload that cannot start (the group's ZRN or region, the log
  // client) leaves the local files working; the next deployment tries again.
  auto appender = cloud.LogUpload().NewInternalAppender(exec, fg::group::logconfig::kSystemComponentType, "runtime",
                                                        clientTimeout);
  if (!appender) fatal(appender.error());
  auto& log = fg::logging::GetLogger("runtime");
  if (auto st = log.AddAppender("NEARLOG", appender->appender); !st) fatal(st.error());
  if (appender->cloudError) {
    log.Errorf("Unable to upload logs to the cloud; logs are kept in local files only.",
               fg::logging::String("errorString", appender->cloudError->Message()));
  }
  // Function logs go to their own files below the write directory, under the logging rules of
  // the group the worker is made for, and to the cloud as the group's rules say.
  ctx.functionLogAppender = [exec, clientTimeout, &cloud](const fg::group::model::GroupConfig& forGroup,
                                                   const std::string& name, const std::string& componentType)
      -> fg::Result<std::shared_ptr<fg::logging::LogAppender>> {
    // A key or certificate that no longer loads fails the log group here.
    if (auto c = cloud.CloudClients().MakeCloudHttpClients(clientTimeout); !c) return fg::Fail(c.error());
    auto config = exec;
    config.GroupConfig = std::make_shared<const fg::group::model::GroupConfig>(forGroup);
    config.KeepEarlierLogs = false;  // the files of functions a later deployment brings
    auto made = cloud.LogUpload().NewInternalAppender(config, componentType, name, clientTimeout);
    if (!made) return fg::Fail(made.error());
    return std::move(made->appender);
  };

  if (groupErr) {
    log.Errorf("Falling back to default group configuration due to failure parsing existing group configuration.",
               fg::logging::String("errorString", groupErr->Message()));
    // Standard error is the launcher's crash log, which the launcher shows after the start: the
    // operator learns there that no function runs and where the reason is. The reason itself
    // stays in the runtime log: the crash log is readable by everyone, the group file is not.
    auto runtimeLog = fg::group::logconfig::LogFilePath(
        lib.FerngateWriteDir(), fg::group::logconfig::kSystemComponentType,
        fmt::format("{}/runtime", fg::group::logconfig::kSystemComponentType));
    fmt::print(stderr,
               "The group file {} was refused: the daemon runs the default group, without functions, until a "
               "deployment brings a valid one. The reason is in {} (\"Falling back to default group "
               "configuration ...\").\n",
               lib.GroupConfigFile(), runtimeLog ? *runtimeLog : std::string("the runtime log"));
    std::fflush(stderr);
  }
  logBanner(*group, ctx);
  // The protection of the functions' processes rests on this kernel setting.
  fg::worker::WarnWhenExecsStayDumpable();
  if (!lastDeployment) {
    log.Errorf("Unable to finish the commit of the last deployment.",
               fg::logging::NamedErrorString("errorString", lastDeployment.error()));
  } else if (*lastDeployment) {
    log.Infof("Found the record of the last deployment.", fg::logging::String("deploymentId", (*lastDeployment)->DeploymentId),
              fg::logging::String("state", (*lastDeployment)->State));
  }

  // Telemetry: the agent exists before the workers and the work manager that send it events; it
  // publishes, and its shadow reports, on the daemon's own cloud connection once that is open.
  struct cloudConnection {
    std::atomic<const fg::daemon::Running*> running{nullptr};
  };
  auto connection = std::make_shared<cloudConnection>();
  // Filled member by member, each logger named. A daemon once hung at random with the agent's
  // clock where the shadow's Logger belongs: its main.cpp object was stale, built while
  // TelemetryShadowDeps still had a Clock member in that slot, and linked with a current
  // shadow.cpp. The build no longer lets the compiler cache return such objects.
  fg::telemetryagent::AgentDeps agentDeps;
  agentDeps.clock = ctx.clock;
  agentDeps.logger = &log;
  // Records the log upload could not deliver reach telemetry as the spooler's own drops do: each
  // aggregation run offers the count lost since the last one it reported.
  struct logDropReport {
    std::mutex mu;
    fg::telemetryagent::TelemetryAgent* agent = nullptr;  // set once the agent exists
    uint64_t reported = 0;
  };
  auto logDrops = std::make_shared<logDropReport>();
  agentDeps.addSystemMetrics = [&cloud, logDrops, clock = ctx.clock](fg::telemetryagent::MetricsMap& m) {
    fg::telemetryagent::AddSystemMetrics(m);
    const auto d = cloud.LogUpload().Dropped();
    const uint64_t total = d.events + d.handOff;
    std::lock_guard lock(logDrops->mu);
    if (logDrops->agent == nullptr || total <= logDrops->reported) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->WallNow().time_since_epoch()).count();
    fg::telemetry::TelemetryEvent e{
        .TelemetryEventTimeStamp = std::to_string(ms),
        .Namespace = "LogUpload",
        .Metrics = {{"UndeliveredLogEventCount", static_cast<double>(total - logDrops->reported), "Count"}}};
    if (logDrops->agent->acceptTelemetryEvent(std::move(e))) logDrops->reported = total;
  };
  fg::telemetryagent::TelemetryShadowDeps shadowDeps;
  shadowDeps.ThingZrn = ctx.coreThing.ThingZrn;
  shadowDeps.Publish = [connection](std::string_view topic, std::string_view payload, uint8_t qos) -> fg::Status {
    const auto* r = connection->running.load();
    if (!r) return fg::Fail("no cloud connection");
    return r->Publish(topic, payload, qos);
  };
  shadowDeps.Logger = &log;
  const auto telemetry = fg::telemetryagent::TelemetryMonitor(std::move(agentDeps), std::move(shadowDeps));
  {
    std::lock_guard lock(logDrops->mu);
    logDrops->agent = telemetry.Agent.get();
  }
  ctx.sendTelemetryEvent = [agent = telemetry.Agent](std::string_view ns, std::string_view metric) {
    agent->SendTelemetryEvent(ns, metric);
  };
  ctx.logTelemetry.enabled = [agent = telemetry.Agent] { return agent->Enabled(); };
  ctx.logTelemetry.accept = [agent = telemetry.Agent](std::string_view event, const fg::worker::TelemetrySource& from) {
    return agent->AcceptTelemetryLogLine(event, from.System ? std::string_view() : std::string_view(from.FunctionZrn));
  };

  ctx.reaper = fg::process::NewReaper(fg::process::ReaperOptions{.clock = ctx.clock});
  auto handles = fg::daemon::AssembleCore(ctx, group, flags.ferngatedPid, [](const fg::Error& e) { fatal(e); });

  // Held by the shutdown and by a deployment's daemon restart while they stop the functions;
  // the shutdown keeps it until the process ends. The flag is set when a stop signal has come
  // in (see DeploymentSettings::stopping). Both live as long as the process: it ends by _exit.
  std::mutex restartLock;
  std::atomic<bool> stopping{false};

  // Deployments: the agent and the deployment shadow, fed by the daemon's own cloud connection.
  fg::daemon::DeploymentSettings deploymentSettings;
  deploymentSettings.lifecycle = handles.lifecycle.get();
  deploymentSettings.dirs = ctx.dirs;
  deploymentSettings.coreThing = ctx.coreThing;
  deploymentSettings.system = ctx.system;
  deploymentSettings.allowFunctionsToRunAsRoot = ctx.runtime.AllowFunctionsToRunAsRoot.Value();
  deploymentSettings.coreDir = flags.coreDir;
  deploymentSettings.port = ctx.coreThing.FGDaemonPort;
  deploymentSettings.restartLock = &restartLock;
  deploymentSettings.stopping = &stopping;
  deploymentSettings.cloudHttpClient = ctx.cloudHttpClient;
  deploymentSettings.plainHttpClient = ctx.plainHttpClient;
  deploymentSettings.reloadLogging = [exec](const fg::group::model::GroupConfig& next) {
    auto config = exec;
    config.GroupConfig = std::make_shared<const fg::group::model::GroupConfig>(next);
    auto& runtime = fg::logging::GetLogger("runtime");
    // Logged once the reload is over: the reload holds the logger's appenders.
    if (auto st = runtime.ReloadConfig(fg::group::logconfig::AppenderConfigOf(config)); !st) {
      runtime.Errorf("Unable to upload logs to the cloud; logs are kept in local files only.",
                     fg::logging::String("errorString", st.error().Message()));
    }
    runtime.Flush();
  };
  // What telemetry holds goes out before the process stops or replaces itself: with the default
  // intervals a core that restarts about daily would otherwise never publish. Waited for a short
  // while only, and only when telemetry runs (its publisher fails at once without a connection).
  const auto publishTelemetryBeforeStop = [telemetry, &log] {
    if (!telemetry.Shadow) return;
    if (auto st = telemetry.Agent->PublishBeforeStop(fg::telemetryagent::kPublishBeforeStopBound); !st) {
      log.Warnf("Telemetry was not published before the stop.",
                fg::logging::NamedErrorString("errorString", st.error()));
    }
  };
  deploymentSettings.beforeRestart = publishTelemetryBeforeStop;
  if (const auto shadow = telemetry.Shadow) {
    deploymentSettings.trackedShadows.push_back(fg::daemon::TrackedShadow{
        .name = shadow->ShadowName(),
        .getAccepted = [shadow](std::string_view t, std::string_view p) { return shadow->GetAcceptedHandler(t, p); },
        .delta = [shadow](std::string_view t, std::string_view p) { return shadow->DeltaHandler(t, p); },
        .getRejected = [shadow](std::string_view t, std::string_view p) { return shadow->GetRejectedHandler(t, p); }});
  }
  auto deployments = cloud.Deployments().StartDeployments(std::move(deploymentSettings));
  if (!deployments) fatal(deployments.error());
  connection->running.store(deployments->get());
  // Without its shadow telemetry is off: no schedules, nothing published. Run is supervised: one
  // that throws is logged and runs again a little later.
  std::unique_ptr<fg::supervision::SupervisedTask> telemetryRun;
  if (telemetry.Shadow) {
    telemetryRun = fg::daemon::recoverable([agent = telemetry.Agent](std::stop_token) { agent->Run(); }, *ctx.clock);
  }

  preparation.join();
  const int sig = waitForTermination(log);
  // One deadline for every drain of the stop, counted from the signal: the functions' log pipes
  // and the runtime log's close may send what they hold until then, and no longer, so that a
  // log service that hangs cannot keep the stop past the launcher's patience.
  cloud.LogUpload().StopBy(std::chrono::steady_clock::now() + kStopLogDrainBudget);
  log.Info("Daemon received signal: {}.", sig == SIGINT ? "interrupt" : "terminated");
  // Held until the process ends, so that no daemon restart can begin after the shutdown has; a
  // restart already under way sees the flag and leaves the process to the shutdown.
  stopping.store(true);
  restartLock.lock();
  log.Infof("Shutting down daemon.");
  // Shutting down either way: a stop that fails has nothing left to undo.
  (void)handles.lifecycle->Stop();
  (void)handles.service->Stop();
  publishTelemetryBeforeStop();
  // Closing the runtime log hands off every log group's buffered records, the functions'
  // included, and drains the cloud upload by the stop's deadline; what is not sent by then is
  // said on standard error. The local files have every record either way.
  log.Close();
  // Function log files may still hold queued records.
  fg::logging::FlushLogFiles();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
