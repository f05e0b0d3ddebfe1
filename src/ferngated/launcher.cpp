#include "ferngated/launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "commons/duration.h"
#include "commons/fd.h"
#include "commons/file.h"
#include "commons/path.h"
#include "ferngated/config.h"
#include "ferngated/host_check.h"
#include "ferngated/initializer.h"
#include "ferngated/paths.h"
#include "ferngated/process.h"
#include "flags/flags.h"
#include "process/environment.h"

namespace fg::ferngated {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kInsecureUsage =
    "Run FGC in insecure mode without hardlink/softlink protection, (highly discouraged for production use)";
// The usage names the program as it was called; {} stands for that name.
constexpr std::string_view kUsageText =
    "\n"
    "Usage: {} [FLAGS] {{start|stop|restart}}\n"
    "\n"
    "[FLAGS]:\n"
    " -i, --insecure      Run FGC in insecure mode without hardlink/softlink protection, (highly "
    "discouraged for production use)\n"
    " -v, --version       Outputs the version of FGC.\n"
    " -h, --help          Prints this text.\n"
    "\n";
constexpr std::string_view kDefaultProgramName = "ferngated";
constexpr std::string_view kInsecureWarning =
    "Warning! You are running in insecure mode, this is highly discouraged!";
constexpr std::string_view kNeedsRoot = "The script needs to be run using sudo";

// Progress goes to a terminal as it happens.
template <class... A>
void out(fmt::format_string<A...> f, A&&... args) {
  fmt::print(stdout, f, std::forward<A>(args)...);
  std::fflush(stdout);
}
template <class... A>
void err(fmt::format_string<A...> f, A&&... args) {
  fmt::print(stderr, f, std::forward<A>(args)...);
  std::fflush(stderr);
}

milliseconds until(Clock::time_point t) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(t - Clock::now()));
}

class Launcher {
 public:
  Launcher(SystemLib& sys, const Timings& t) : sys_(sys), t_(t) {}

  int main();

 private:
  // Every end decided by the launcher: a failure first shows the whole crash log.
  int exit(int status);
  // Ends at once (no crash log shown).
  int osExit(int status);

  int usage();
  std::string usageText() const;
  // The program's name as it was called, without its folder.
  std::string programName() const;
  // Reads the flags before the action, and the last argument too when it is no action but a
  // flag. A help request ends the launcher with 0 and a bad flag with 2, before anything is
  // stopped or started; nothing when the flags are fine.
  std::optional<int> checkFlags();
  int version();
  int processAction();
  Status mustInitPathsLoadCfg();
  int handleAction();
  int stop();
  int start();
  Result<int> startDaemon();
  int startupWatcher(pid_t pid, const sigset_t& set);
  int handleSignal(int sig, pid_t pid, const siginfo_t& info);
  // Why the daemon's start of its functions failed, when it queued the cause with its SIGUSR2
  // (daemon/launcher_signal.h): the text of its memory file, read through /proc.
  std::optional<std::string> startFailureCause(pid_t pid, const siginfo_t& info);
  // Shows what the daemon wrote to its standard error (the crash log) while it started, such as
  // the refusal of its group.
  void showDaemonNotes();
  // Who holds the pid of the pid file. Only this core's daemon is ever signalled, known by what
  // an upgrade of the package leaves as it was: root, naming this core, running bin/daemon or a
  // sealed in-memory copy of a daemon program, and neither a function's init nor the leftover
  // clean-up. A root process that claims a core but is not that daemon keeps the pid file and
  // fails the stop; anything else is a reused pid and the file is stale.
  struct PidHolder {
    enum class Kind { OurDaemon, OtherCore, NotOurDaemon, Unrelated } kind;
    std::string coreDir;  // the core directory it names
  };
  Result<PidHolder> examinePidHolder(pid_t pid);
  int stopWatcher(const ProcessHandle& daemon);
  // Ends the process: SIGTERM, again every TermInterval, SIGKILL at KillTimeout. With progress,
  // a dot each Tick.
  enum class Ending { Ended, Killed };
  Result<Ending> endProcess(const ProcessHandle& process, bool progress);
  // The daemon this run started could not be recorded in the pid file: no later stop would find
  // it, so it is stopped now and the run fails with one line saying what could not be written.
  int stopUnrecorded(pid_t pid, const Error& why);
  int daemonGone(pid_t pid);
  int stopped();
  Status writePidFile(pid_t pid);
  // The pid the file names, or why its content cannot name a daemon (the file is then stale).
  struct PidFileContent {
    pid_t pid = 0;
    std::string staleReason;  // empty when pid holds the daemon's pid
  };
  Result<PidFileContent> extractFerngatePid(const std::string& path);
  Status removePidFile();
  void appendToCrashLog(std::string_view line);
  std::string pidFilePath() const { return commons::JoinPath({cfg_->PidFileDirectory, kPidFileName}); }

  SystemLib& sys_;
  Timings t_;
  std::vector<std::string> args_;
  std::string coreDir_;
  std::string daemonPath_;
  std::unique_ptr<Paths> paths_;
  std::optional<ConfigData> cfg_;
  milliseconds startupWait_{0};
  commons::UniqueFd crashFd_;
  // The crash log's size when the daemon was started; -1 when unknown.
  off_t daemonNotesFrom_ = -1;
  bool ended_ = false;
  int endStatus_ = 0;
};

int Launcher::main() {
  auto home = ResolveFGCPkgHome(sys_);
  if (!home) {
    err("{}\n", home.error().Message());
    return osExit(1);
  }
  coreDir_ = *home;
  daemonPath_ = coreDir_ + "/" + "bin" + "/" + "daemon";
  args_ = sys_.OSArgs();
  if (args_.size() < 2) return osExit(usage());
  if (args_[1] == "--version" || args_[1] == "-v") return exit(version());
  if (auto status = checkFlags()) return osExit(*status);
  return processAction();
}

int Launcher::osExit(int status) {
  if (ended_) return endStatus_;
  ended_ = true;
  endStatus_ = status;
  std::fflush(stdout);
  std::fflush(stderr);
  sys_.OSExit(status);
  return status;
}

int Launcher::exit(int status) {
  if (ended_) return endStatus_;
  if (status != 0 && crashFd_.Valid()) {
    if (auto content = commons::ReadFile(paths_->CrashLog())) err("{}\n", *content);
  }
  return osExit(status);
}

std::string Launcher::programName() const {
  std::string name = args_.empty() ? std::string() : std::filesystem::path(args_.front()).filename().string();
  return name.empty() ? std::string(kDefaultProgramName) : name;
}

std::string Launcher::usageText() const { return fmt::format(fmt::runtime(kUsageText), programName()); }

int Launcher::usage() {
  out("{}", usageText());
  return 1;
}

std::optional<int> Launcher::checkFlags() {
  bool insecure = false, version = false;
  flags::FlagSet fs(args_.front(), flags::ErrorHandling::ContinueOnError);
  fs.BoolVar(&insecure, "insecure", false, kInsecureUsage);
  fs.BoolVar(&insecure, "i", false, kInsecureUsage);
  // Only as the first argument does it ask for the version; elsewhere it is a known flag.
  fs.BoolVar(&version, "version", false, "Outputs the version of FGC.");
  fs.BoolVar(&version, "v", false, "Outputs the version of FGC.");
  // The launcher prints its own usage below, not the flag set's list.
  fs.SetOutput([](std::string_view) {});
  auto end = args_.end() - 1;
  if (args_.back().starts_with("-")) ++end;
  const std::vector<std::string> words(args_.begin() + 1, end);
  auto parsed = fs.Parse(words);
  if (parsed) return std::nullopt;
  if (parsed.error().Is(flags::kHelpTag)) {
    out("{}", usageText());
    return 0;
  }
  err("{}: {}\n{}", programName(), parsed.error().Message(), usageText());
  return 2;
}

int Launcher::version() {
  // The launcher only finds the daemon where a core package holds it; say so in one line rather
  // than leave the reader with the failed start's errno.
  if (::access(daemonPath_.c_str(), X_OK) != 0) {
    err("Failed to get the version of the Ferngate daemon: {} cannot be run ({}); ferngated runs the daemon "
        "from the folder bin beside itself, as a core package directory holds it\n",
        daemonPath_, std::strerror(errno));
    return 1;
  }
  auto text = RunForOutput(daemonPath_, {"--version", "--core-dir", coreDir_});
  if (!text) {
    err("Failed to get the version of the Ferngate daemon: {}\n", text.error().Message());
    return 1;
  }
  out("{}\n", *text);
  return 0;
}

int Launcher::processAction() {
  if (auto s = mustInitPathsLoadCfg(); !s) {
    err("{}\n", s.error().Message());
    return osExit(1);
  }
  auto fd = CreateCrashLog(sys_, *paths_);
  if (!fd) {
    err("{}\n", fd.error().Message());
    return osExit(1);
  }
  crashFd_.Reset(*fd);
  // Saturating: a huge configured timeout must not wrap into a negative wait.
  const int64_t ms = *cfg_->runtime.PostStartHealthCheckTimeout;
  const int64_t grace = t_.StartupGrace.count();
  const int64_t total = ms > INT64_MAX - grace ? INT64_MAX : ms + grace;
  startupWait_ = milliseconds(std::max<int64_t>(0, total));
  return exit(handleAction());
}

Status Launcher::mustInitPathsLoadCfg() {
  if (!paths_) paths_ = NewPaths(coreDir_);
  if (!cfg_) {
    auto cfg = Load(paths_->ConfigFilePath(), paths_->FGCDir());
    if (!cfg) return Fail(cfg.error());
    cfg_ = std::move(*cfg);
    paths_->SetWriteDir(cfg_->WriteDirectory);
  }
  return Ok();
}

int Launcher::handleAction() {
  const std::string& action = args_.back();
  if (action == "stop") return stop();
  if (action == "start" || action == "restart") {
    if (int s = stop(); s != 0) return s;
    return start();
  }
  return usage();
}

// ---- stop ----

int Launcher::stop() {
  if (sys_.OSGetuid() != 0) {
    appendToCrashLog(kNeedsRoot);
    return 1;
  }
  const std::string pidPath = pidFilePath();
  struct stat st {};
  if (::stat(pidPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    appendToCrashLog(PathError("stat", pidPath, errno).Message());
    return 1;
  }
  auto content = extractFerngatePid(pidPath);
  if (!content) {
    appendToCrashLog(content.error().Message());
    return 1;
  }
  if (!content->staleReason.empty()) {
    // Left behind by a cut write or edited by hand: it names no process that could be stopped.
    if (auto s = removePidFile(); !s) {
      appendToCrashLog(s.error().Message());
      return 1;
    }
    out("The pid file {} {}: removed it as stale\n", pidPath, content->staleReason);
    return 0;
  }
  const pid_t pid = content->pid;

  auto state = ExamineProc(pid);
  if (!state) {
    appendToCrashLog(state.error().Message());
    return 1;
  }
  if (*state != ProcState::Running) return daemonGone(pid);

  // From here on the process is held by its pid descriptor; what /proc says about the pid is
  // trusted only while that process is still alive, so a reused pid is never signalled.
  auto daemon = ProcessHandle::Open(pid);
  if (!daemon) {
    if (daemon.error().Errno() == ESRCH) return daemonGone(pid);
    appendToCrashLog(daemon.error().Message());
    return 1;
  }
  auto holder = examinePidHolder(pid);
  if (daemon->WaitExit(milliseconds(0))) return daemonGone(pid);
  if (!holder) {
    appendToCrashLog(holder.error().Message());
    return 1;
  }
  switch (holder->kind) {
    case PidHolder::Kind::OurDaemon:
      break;
    case PidHolder::Kind::Unrelated:
      // The pid file outlived its daemon and the pid now belongs to something else.
      if (auto s = removePidFile(); !s) {
        appendToCrashLog(s.error().Message());
        return 1;
      }
      out("Process with pid {} is not the Ferngate daemon of {}, left it running and removed the stale pid file\n",
          pid, coreDir_);
      return 0;
    case PidHolder::Kind::OtherCore:
      // Likely the daemon of another core sharing the pid file directory: dropping the file and
      // starting ours would leave that daemon beyond any launcher's reach.
      appendToCrashLog(fmt::format(
          "The pid file {} names process {}, which runs as root for another core package directory ({}): left it "
          "running and kept the pid file. Give each core its own pidFileDirectory, or stop that process first",
          pidPath, pid, holder->coreDir));
      return 1;
    case PidHolder::Kind::NotOurDaemon:
      appendToCrashLog(fmt::format(
          "The pid file {} names process {}, which runs as root for the core package directory {} but not its "
          "daemon {}: left it running and kept the pid file. Stop that process first",
          pidPath, pid, coreDir_, daemonPath_));
      return 1;
  }

  out("Waiting");
  return stopWatcher(*daemon);
}

Result<Launcher::PidHolder> Launcher::examinePidHolder(pid_t pid) {
  auto cmdline = ReadCmdline(pid);
  if (!cmdline) return Fail(cmdline.error());
  const auto dirs = CmdlineCoreDirs(*cmdline);
  if (dirs.empty()) return PidHolder{PidHolder::Kind::Unrelated, ""};
  // The daemon runs as root: a process that does not cannot be it, whatever it claims, and must
  // not block the start of the real one either.
  auto root = RunsAsRoot(pid);
  if (!root) return Fail(root.error());
  if (!*root) return PidHolder{PidHolder::Kind::Unrelated, ""};
  if (!CmdlineNamesCoreDir(*cmdline, coreDir_)) return PidHolder{PidHolder::Kind::OtherCore, dirs.back()};
  auto image = RunsDaemonImage(pid, daemonPath_);
  if (!image) return Fail(image.error());
  const bool daemon = *image && !IsDaemonHelperMode(DaemonMode(*cmdline));
  return PidHolder{daemon ? PidHolder::Kind::OurDaemon : PidHolder::Kind::NotOurDaemon, coreDir_};
}

int Launcher::stopWatcher(const ProcessHandle& daemon) {
  auto ending = endProcess(daemon, true);
  if (!ending) {
    appendToCrashLog(ending.error().Message());
    return 1;
  }
  if (*ending == Ending::Killed) {
    appendToCrashLog(fmt::format(
        "Process with pid {} still alive after timeout of {}. Forced kill process, exiting with failure.",
        daemon.Pid(), commons::FormatDuration(t_.KillTimeout)));
    return 1;
  }
  return stopped();
}

Result<Launcher::Ending> Launcher::endProcess(const ProcessHandle& process, bool progress) {
  if (auto s = process.Signal(SIGTERM); !s && s.error().Errno() != ESRCH) return Fail(s.error());
  const auto begin = Clock::now();
  auto nextTick = begin + t_.Tick;
  auto nextTerm = begin + t_.TermInterval;
  const auto killAt = begin + t_.KillTimeout;
  for (;;) {
    const auto next = std::min({nextTick, nextTerm, killAt});
    if (process.WaitExit(until(next))) return Ending::Ended;
    const auto now = Clock::now();
    if (now < next) continue;
    if (now >= nextTick) {
      if (progress) out(".");
      while (nextTick <= now) nextTick += t_.Tick;
    }
    if (now >= killAt) {
      if (auto s = process.Signal(SIGKILL); !s) {
        if (s.error().Errno() == ESRCH) return Ending::Ended;
        return Fail(s.error());
      }
      return Ending::Killed;
    }
    if (now >= nextTerm) {
      if (auto s = process.Signal(SIGTERM); !s) {
        if (s.error().Errno() == ESRCH) return Ending::Ended;
        return Fail(s.error());
      }
      while (nextTerm <= now) nextTerm += t_.TermInterval;
    }
  }
}

int Launcher::stopUnrecorded(pid_t pid, const Error& why) {
  std::string outcome;
  auto daemon = ProcessHandle::Open(pid);
  if (!daemon && daemon.error().Errno() == ESRCH) {
    outcome = fmt::format("the daemon (pid {}) it started has ended", pid);
  } else if (!daemon) {
    outcome = fmt::format("could not stop the daemon (pid {}) it started: {}", pid, daemon.error().Message());
  } else if (auto ending = endProcess(*daemon, false); !ending) {
    outcome = fmt::format("could not stop the daemon (pid {}) it started: {}", pid, ending.error().Message());
  } else {
    outcome = fmt::format("{} the daemon (pid {}) it started, which no pid file names",
                          *ending == Ending::Killed ? "killed" : "stopped", pid);
  }
  appendToCrashLog(fmt::format("Could not record the Ferngate daemon's pid: {}; {}", why.Message(), outcome));
  return 1;
}

int Launcher::daemonGone(pid_t pid) {
  if (auto s = removePidFile(); !s) {
    appendToCrashLog(s.error().Message());
    return 1;
  }
  out("Process with pid {} does not exist already\n", pid);
  return 0;
}

int Launcher::stopped() {
  if (auto s = removePidFile(); !s) {
    appendToCrashLog(s.error().Message());
    return 1;
  }
  out(" \n");
  out("Stopped ferngate daemon, exiting with success\n");
  return 0;
}

// ---- start ----

int Launcher::start() {
  out("Setting up ferngate daemon\n");
  bool insecure = false;
  bool i = false;
  flags::FlagSet fs(args_.front(), flags::ErrorHandling::ContinueOnError);
  fs.BoolVar(&insecure, "insecure", false, kInsecureUsage);
  fs.BoolVar(&i, "i", false, kInsecureUsage);
  // checkFlags has refused a bad flag and answered a help request before the stop.
  fs.SetOutput([](std::string_view) {});
  std::vector<std::string> flagArgs(args_.begin() + 1, args_.end() - 1);
  if (auto parsed = fs.Parse(flagArgs); !parsed) return osExit(parsed.error().Is(flags::kHelpTag) ? 0 : 2);

  if (insecure || i) {
    out("{}\n", kInsecureWarning);
    appendToCrashLog(kInsecureWarning);
  } else {
    out("Validating hardlink/softlink protection\n");
    if (auto s = validatePlatformSecurity(); !s) {
      appendToCrashLog(s.error().Message());
      return 1;
    }
  }
  if (sys_.OSGetuid() != 0) {
    appendToCrashLog(kNeedsRoot);
    return 1;
  }
  auto status = startDaemon();
  if (!status) {
    appendToCrashLog(status.error().Message());
    return 1;
  }
  return *status;
}

Result<int> Launcher::startDaemon() {
  std::vector<std::string> args = {"-core-dir", coreDir_, "-ferngatedPid", std::to_string(::getpid())};
  auto env = GetProxyEnvVariables(cfg_->CoreThing.NetworkProxyCfg);
  if (!env) {
    appendToCrashLog("Cannot start Ferngate daemon");
    return Fail(env.error());
  }

  // An ignored SIGCHLD inherited from whoever started the launcher would reap the daemon unseen.
  ::signal(SIGCHLD, SIG_DFL);
  // Blocked before the daemon exists, so a signal it sends at once stays pending for the wait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    appendToCrashLog("Failed to start Ferngate daemon");
    return Fail(SysError("sigprocmask", errno));
  }

  // What the daemon writes to its standard error from here on is its own account of the start.
  struct stat crashLog {};
  daemonNotesFrom_ = ::fstat(crashFd_.Get(), &crashLog) == 0 ? crashLog.st_size : -1;

  SpawnOptions opts;
  opts.path = daemonPath_;
  opts.args = std::move(args);
  // Whatever proxy the daemon is given (configured, or in the environment it inherits), loopback
  // stays out of it, for the daemon and for every process it starts.
  opts.env = process::WithLoopbackNoProxyEntries(env->empty() ? process::EnvironmentOf() : std::move(*env));
  opts.stderrFd = crashFd_.Get();
  opts.ownProcessGroup = true;
  // The daemon waits for these itself once it has started (a hang-up is logged and ignored, the
  // others stop it in order). Until then they stay pending: blocked from its first instruction,
  // none can end it through the default action while it copies itself and reads its flags.
  opts.blockedSignals = {SIGHUP, SIGINT, SIGTERM};
  auto pid = Spawn(opts);
  if (!pid) {
    appendToCrashLog("Failed to start Ferngate daemon");
    return Fail(pid.error());
  }
  out("Waiting for up to {} for Daemon to start\n", commons::FormatDuration(startupWait_));
  return startupWatcher(*pid, set);
}

int Launcher::startupWatcher(pid_t pid, const sigset_t& set) {
  const auto deadline = Clock::now() + startupWait_;
  for (;;) {
    const milliseconds left = until(deadline);
    if (left.count() <= 0) break;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(left.count() / 1000);
    ts.tv_nsec = static_cast<long>((left.count() % 1000) * 1000000);
    siginfo_t info{};
    int sig = ::sigtimedwait(&set, &info, &ts);
    if (sig < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      appendToCrashLog(SysError("waiting for the daemon's signal", errno).Message());
      return 1;
    }
    if (sig == SIGCHLD) {
      // Only an ended daemon counts; a stopped or continued one is still starting.
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r != pid && !(r < 0 && errno == ECHILD)) continue;
    }
    return handleSignal(sig, pid, info);
  }
  appendToCrashLog(fmt::format("Ferngate daemon {} failed to start", pid));
  // The daemon keeps running; with its pid on file the next start or stop can end it.
  if (auto s = writePidFile(pid); !s) return stopUnrecorded(pid, s.error());
  return 1;
}

int Launcher::handleSignal(int sig, pid_t pid, const siginfo_t& info) {
  switch (sig) {
    case SIGUSR1:
      out("\nFerngate successfully started with PID: {}\n", pid);
      break;
    case SIGUSR2:
      out("\nFerngate daemon running with PID: {}. Some system components failed to start. Check "
          "'runtime.log' for errors\n",
          pid);
      if (auto cause = startFailureCause(pid, info)) out("The daemon could not start them: {}\n", *cause);
      break;
    default:
      appendToCrashLog(fmt::format("The Ferngate daemon process with [pid = {}] died", pid));
      return 1;
  }
  showDaemonNotes();
  if (auto s = writePidFile(pid); !s) return stopUnrecorded(pid, s.error());
  return 0;
}

// The content as it can be shown on one line: at most limit bytes, control bytes escaped.
std::string shownContent(std::string_view text, std::size_t limit = 32) {
  std::string out;
  for (unsigned char c : text.substr(0, limit)) {
    if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  if (text.size() > limit) out += "...";
  return out;
}

std::optional<std::string> Launcher::startFailureCause(pid_t pid, const siginfo_t& info) {
  // Only a value the daemon queued itself names one of its descriptors.
  if (info.si_code != SI_QUEUE || info.si_pid != pid || info.si_value.sival_int < 0) return std::nullopt;
  const std::string path = fmt::format("/proc/{}/fd/{}", pid, info.si_value.sival_int);
  commons::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  constexpr std::size_t kCauseCap = 4096;
  std::string text(kCauseCap + 1, '\0');
  const ssize_t n = ::pread(fd.Get(), text.data(), text.size(), 0);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return shownContent(text, kCauseCap);
}

void Launcher::showDaemonNotes() {
  if (daemonNotesFrom_ < 0) return;
  auto content = commons::ReadFile(paths_->CrashLog());
  if (!content || content->size() <= static_cast<std::size_t>(daemonNotesFrom_)) return;
  std::string notes = content->substr(static_cast<std::size_t>(daemonNotesFrom_));
  if (!notes.ends_with('\n')) notes.push_back('\n');
  out("The daemon reported while starting (also in {}):\n{}", paths_->CrashLog(), notes);
}

// ---- files ----

Status Launcher::writePidFile(pid_t pid) {
  const std::string path = pidFilePath();
  if (auto s = sys_.MkdirAll(cfg_->PidFileDirectory, 0755); !s) {
    err("error while creating parent directories for pidFile {}: {}", path, s.error().Message());
  }
  // Written beside the file and renamed over it, so a cut never leaves a half-written pid file
  // and a link planted under its name is replaced, not followed.
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  ::unlink(tmp.c_str());
  commons::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.Valid()) return Fail(Error::Wrap("write " + path, PathError("create", tmp, errno)));
  auto drop = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("write " + path, e));
  };
  const std::string text = std::to_string(pid);
  if (auto w = commons::WriteAll(fd.Get(), text); !w) return drop(PathError("write", tmp, w.error().Errno()));
  if (::fsync(fd.Get()) != 0) return drop(PathError("sync", tmp, errno));
  if (auto closed = fd.Close(); !closed) return drop(PathError("close", tmp, closed.error().Errno()));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return drop(PathError("rename", tmp, errno));
  // The rename itself reaches the disk with the directory.
  commons::UniqueFd dir(::open(cfg_->PidFileDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) (void)::fsync(dir.Get());
  return Ok();
}

Result<Launcher::PidFileContent> Launcher::extractFerngatePid(const std::string& path) {
  commons::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  std::string text;
  char buf[64];
  for (;;) {
    auto n = commons::ReadSome(fd.Get(), buf);
    if (!n) return Fail(PathError("read", path, n.error().Errno()));
    if (*n == 0) break;
    text.append(buf, *n);
    if (text.size() > 64) break;
  }
  std::string_view digits = text;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  if (digits.empty()) return PidFileContent{0, "is empty"};
  const std::string_view magnitude = digits.starts_with('-') || digits.starts_with('+') ? digits.substr(1) : digits;
  if (magnitude.empty() || magnitude.find_first_not_of("0123456789") != std::string_view::npos ||
      magnitude.size() > 18) {
    return PidFileContent{0, fmt::format("holds \"{}\", which is no process id", shownContent(text))};
  }
  const int64_t v = std::stoll(std::string(digits));
  // 0 addresses the launcher's own process group and 1 is init: neither can be the daemon.
  if (v <= 1 || v > INT32_MAX) return PidFileContent{0, fmt::format("holds {}, which cannot be the daemon's pid", v)};
  return PidFileContent{static_cast<pid_t>(v), ""};
}

Status Launcher::removePidFile() {
  const std::string path = pidFilePath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return Ok();
}

void Launcher::appendToCrashLog(std::string_view line) {
  if (!paths_) return;
  const std::string path = paths_->CrashLog();
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.Valid()) return;
  std::string text = std::string(line) + "\n";
  // A line the crash log cannot take (a full disk) would not be shown with it at the end: it is
  // said on standard error at once instead.
  if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) err("{}", text);
  if (auto closed = fd.Close(); !closed) err("{}\n", PathError("close", path, closed.error().Errno()).Message());
}

}  // namespace

int Main(SystemLib& sys, const Timings& timings) {
  Launcher l(sys, timings);
  return l.main();
}

}  // namespace fg::ferngated
