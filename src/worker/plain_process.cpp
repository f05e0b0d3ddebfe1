#include "worker/plain_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commons/chan.h"
#include "commons/parse_int.h"
#include "commons/task_group.h"
#include "dir/dir_library.h"
#include "group/model/model.h"
#include "group/system/system_lumos.h"
#include "logging/logging.h"
#include "logging/repeat_limiter.h"
#include "logging/task_report.h"
#include "commons/fd.h"
#include "platform/setuid.h"
#include "process/environment.h"
#include "process/fork_lock.h"
#include "process/path_lookup.h"
#include "process/spawner.h"
#include "fileaccess/file_access.h"
#include "worker/bootstrap.h"
#include "worker/child_process.h"
#include "worker/factory.h"
#include "worker/system_program.h"

namespace fg::worker {

namespace {

using commons::ErrorAggregator;
using namespace logging;
namespace fu = fileaccess;

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// One end of the pseudo-terminal, closed once by whichever hook comes first, or when the worker
// is dropped without having run them.
class PtyEnd {
 public:
  PtyEnd(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // A destructor has no caller to report to.
  ~PtyEnd() { (void)Close(); }
  PtyEnd(const PtyEnd&) = delete;
  PtyEnd& operator=(const PtyEnd&) = delete;

  Status Close() {
    std::lock_guard lk(mu_);
    if (auto st = fd_.Close(); !st) return Fail(Error::Wrap("close " + name_, st.error()));
    return Ok();
  }
  int Fd() const {
    std::lock_guard lk(mu_);
    return fd_.Get();
  }
  const std::string& Name() const { return name_; }

 private:
  mutable std::mutex mu_;
  commons::UniqueFd fd_;
  const std::string name_;
};

// How the init ends when its change of user or its exec fails: its message on standard error (the
// function's ERROR pipe), then this status.
constexpr int kInitFailureStatus = 2;
constexpr std::string_view kSetuidFailed = "setuid returned error: ";
constexpr std::string_view kExecFailed = "exec returned error: ";
constexpr std::string_view kProtectFailed = "protecting the program returned error: ";

// The init's own work done by the spawner's child in place of an exec of the init (see the
// header): the change of user, then the exec of the function's program. Everything is made
// before the start; the child, which may share the daemon's memory, makes only plain system
// calls on it and allocates nothing.
class InitStep {
 public:
  // programFd: the child's descriptor of the program to execute in place of the file its first
  // argument names (a system function's protected copy, see worker/system_program.h), or -1.
  // reportFd: the child's descriptor where the init also reports its failure to the daemon
  // (InitFailure), closed by a successful exec; -1 for none.
  // binds: execute-only copies of programs (ProgramCopies), each bound over its program's path
  // in a mount namespace of the process's own before the exec: a user function's own program, the
  // stream processor's Java runtime; none for the rest.
  struct Bind {
    std::string copy, target;
  };
  InitStep(uint32_t uid, std::vector<std::string> args, std::vector<std::string> env, int programFd = -1,
           int reportFd = -1, std::vector<Bind> binds = {})
      : uid_(uid),
        args_(std::move(args)),
        env_(std::move(env)),
        argv_(args_),
        envp_(env_),
        programFd_(programFd),
        reportFd_(reportFd),
        binds_(std::move(binds)) {}
  InitStep(const InitStep&) = delete;
  InitStep& operator=(const InitStep&) = delete;

  static void Run(const void* self) { static_cast<const InitStep*>(self)->run(); }

  // What the init reports when its protection of the program, its change of user or its exec
  // fails.
  enum Step : int32_t { kExec = 0, kSetuid = 1, kProtect = 2 };
  struct InitFailure {
    int32_t step = kExec;
    int32_t err = 0;
  };
  const std::string& Program() const { return args_.front(); }
  uint32_t Uid() const { return uid_; }

 private:
  [[noreturn]] void run() const {
    // The report closes with a successful exec (the child's copy lost its close-on-exec flag).
    if (reportFd_ >= 0) ::syscall(SYS_fcntl, reportFd_, F_SETFD, FD_CLOEXEC);
    if (!binds_.empty()) {
      // Still root: a mount namespace that follows the host's mounts and gives none back, with
      // each copy in its program's place (see worker/system_program.h).
      if (::syscall(SYS_unshare, CLONE_NEWNS) != 0) fail(kProtectFailed, errno);
      if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) fail(kProtectFailed, errno);
      for (const Bind& b : binds_) {
        if (::syscall(SYS_mount, b.copy.c_str(), b.target.c_str(), nullptr, MS_BIND, nullptr) != 0)
          fail(kProtectFailed, errno);
      }
    }
    if (::syscall(platform::kSetresuid, uid_, uid_, uid_) != 0) fail(kSetuidFailed, errno);
    if (programFd_ >= 0) {
      // The program must not inherit its own file.
      if (::syscall(SYS_fcntl, programFd_, F_SETFD, FD_CLOEXEC) != 0) fail(kExecFailed, errno);
      // Executed as the function's user, who cannot read it: the process is non-dumpable from
      // its first instruction.
      ::syscall(SYS_execveat, programFd_, "", argv_.Get(), envp_.Get(), AT_EMPTY_PATH);
    } else {
      ::execve(args_.front().c_str(), argv_.Get(), envp_.Get());
    }
    fail(kExecFailed, errno);
  }

  // The init's message, "<prefix><the errno's text>", as one write, and the same failure to the
  // daemon. The text is the library's untranslated one, as the init, which never sets a locale,
  // gives it.
  [[noreturn]] void fail(std::string_view prefix, int err) const {
    if (reportFd_ >= 0) {
      const InitFailure f{prefix == kSetuidFailed ? kSetuid : prefix == kProtectFailed ? kProtect : kExec, err};
      ::syscall(SYS_write, reportFd_, &f, sizeof f);
    }
    char line[256];
    std::size_t n = 0;
    const auto put = [&](std::string_view part) {
      const std::size_t k = std::min(part.size(), sizeof line - 1 - n);
      std::memcpy(line + n, part.data(), k);
      n += k;
    };
    put(prefix);
    if (const char* text = ::strerrordesc_np(err)) {
      put(text);
    } else {
      char digits[16];
      char* d = digits + sizeof digits;
      unsigned magnitude = err < 0 ? 0U - static_cast<unsigned>(err) : static_cast<unsigned>(err);
      do {
        *--d = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
      } while (magnitude != 0);
      if (err < 0) *--d = '-';
      put("Unknown error ");
      put(std::string_view(d, static_cast<std::size_t>(digits + sizeof digits - d)));
    }
    line[n++] = '\n';
    // Nothing more can be done when it cannot be written. Raw: the library's write is a
    // cancellation point, which works on the thread's own state.
    ::syscall(SYS_write, STDERR_FILENO, line, n);
    ::_exit(kInitFailureStatus);
  }

  const uid_t uid_;
  const std::vector<std::string> args_;  // the program first
  const std::vector<std::string> env_;   // exactly the function's environment
  const process::CStrings argv_, envp_;
  const int programFd_;
  const int reportFd_;
  const std::vector<Bind> binds_;
};

// The plain-process worker.
class osProcess final : public childWorkerProcess {
 public:
  osProcess(std::string token, std::shared_ptr<process::Reaper> reaper, int64_t destructionTimeout)
      : childWorkerProcess(std::move(token), std::move(reaper), destructionTimeout, "process destroy failed") {}

  std::pair<int, std::optional<Error>> pid() const override {
    std::lock_guard lk(mu_);
    if (pid_ <= 0) return {-1, Error("process has not started yet")};
    return {pid_, std::nullopt};
  }

  Result<int> start(const OnSpawned& onSpawned) override {
    if (!claimStart()) return Fail("process start failed: process has already been started");
    std::optional<Error> startErr;
    int pid = 0;
    auto child = process::Spawn(*reaper(), cmd, [&](int p) {
      setExitQueue(reaper()->waitChannel(p));
      if (onSpawned) onSpawned(p);
    });
    if (!child) {
      startErr = child.error();
    } else if (child->Pid <= 1) {
      startErr = Error::Format("invalid pid, pid: {}", child->Pid);
    } else {
      pid = child->Pid;
      setChild(pid, child->Watch);
      logInitFailure();
    }
    initReportWrite.Reset();
    return finishStart(std::move(startErr), pid, ErrorOrder::HooksThenDestroy);
  }

  // The init's failure, if it reported one: the process has ended without running the program,
  // whose path only the daemon's log can tell next to the function (the function's own log has
  // the init's message). The start returns once the child has executed the program or ended,
  // so a failure is in the pipe by then.
  void logInitFailure() {
    InitStep::InitFailure f{};
    if (!initReportRead.Valid() || !init ||
        ::read(initReportRead.Get(), &f, sizeof f) != static_cast<ssize_t>(sizeof f))
      return;
    const Error cause = f.step == InitStep::kSetuid ? SysError(fmt::format("setuid {}", init->Uid()), f.err)
                        : f.step == InitStep::kProtect
                            ? SysError(fmt::format("bind the protected copy over {}", init->Program()), f.err)
                            : SysError(fmt::format("exec {}", init->Program()), f.err);
    logger().Errorf("Could not run the function's program.", String("funcZrn", functionZrn),
                    String("workerId", workerId), String("program", init->Program()),
                    NamedErrorString("errorString", cause));
  }

  // Set up by the factory before the process is handed out.
  process::SpawnOptions cmd;
  // The init's work with the function's environment, run by the child in place of cmd's exec.
  std::unique_ptr<InitStep> init;
  // The init's report of its failure (both ends close on exec; the read end does not block).
  commons::UniqueFd initReportRead, initReportWrite;
  std::string functionZrn, workerId;
  LogReading logReading;
  std::shared_ptr<PtyEnd> ptyMaster, ptySlave;
  // A system function's protected program, open in the child until its exec.
  std::shared_ptr<const commons::UniqueFd> program;
};

CleanupHook closeFileHook(std::shared_ptr<PtyEnd> end, std::weak_ptr<osProcess> proc, std::string workerId) {
  return [end = std::move(end), proc = std::move(proc), workerId = std::move(workerId)]() -> ErrorAggregator {
    const auto p = proc.lock();
    logger().Tracef("Close file", String("name", end->Name()), Int("pid", p ? p->hookPid() : -1),
                    String("workerId", workerId));
    return ErrorAggregator().Add(end->Close());
  };
}

// The elements of a path below a directory after removing "." and resolving ".." lexically;
// nothing when the path would climb out of the directory.
std::optional<std::vector<std::string>> elementsBelow(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view e = path.substr(start, end - start);
    if (e == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else if (!e.empty() && e != ".") {
      out.emplace_back(e);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Opens (making it when missing) the directory name below dirFd, without following a link, and
// gives it the function's user, group and mode 0700.
Result<commons::UniqueFd> openOwnedDir(int dirFd, const std::string& name, uint32_t uid, uint32_t gid) {
  if (::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno));
  commons::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno(errno));
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd.Get(), uid, gid) != 0) return Fail(Error::FromErrno(errno));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) return Fail(Error::FromErrno(errno));
  return fd;
}

// Links the function's models into its resource directory at the paths a container would show
// them at. The directory belongs to the function's user, so everything below it is made
// through descriptors that never follow a link.
Status linkMLResource(const registry::FunctionConfig& config, const std::string& resourceDir) {
  const uint32_t uid = config.Execution.RunAs.Uid;
  const uint32_t gid = config.Execution.RunAs.Gid;
  if (auto st = fu::ConditionalCreateDir(resourceDir, fu::UserOnlyRWX(uid, gid)); !st)
    return Fail(Error::Wrap(fmt::format("fail to create dir at {}", resourceDir), st.error()));

  for (const auto& r : config.Resources) {
    if (r.Type != kMLModelResourceType) continue;
    const auto elements = elementsBelow(r.DesPath);
    if (!elements || elements->empty()) {
      const std::string linkPath = std::filesystem::path(resourceDir + "/" + r.DesPath).lexically_normal().string();
      return Fail(Error::Wrap(fmt::format("fail to symlink from {} to {}", r.SrcPath, linkPath),
                              Error("the destination does not lie inside the resource directory")));
    }
    std::string linkPath = resourceDir;
    for (const auto& e : *elements) linkPath += "/" + e;

    commons::UniqueFd dirFd(::open(resourceDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.Valid())
      return Fail(SysError(fmt::format("fail to create dir at {}", resourceDir), errno));
    std::string at = resourceDir;
    for (std::size_t i = 0; i + 1 < elements->size(); ++i) {
      at += "/" + (*elements)[i];
      auto next = openOwnedDir(dirFd.Get(), (*elements)[i], uid, gid);
      if (!next) return Fail(Error::Wrap(fmt::format("fail to create dir at {}", at), next.error()));
      dirFd = std::move(*next);
    }
    if (::symlinkat(r.SrcPath.c_str(), dirFd.Get(), elements->back().c_str()) != 0)
      return Fail(
          SysError(fmt::format("fail to symlink from {} to {}", r.SrcPath, linkPath), errno));
  }
  return Ok();
}

// The program path of the command: a bare name is searched in the function's PATH, an absolute
// path is taken as it is.
Result<std::string> resolveExecutable(const registry::FunctionConfig& config) {
  const std::string& exe = config.Executable;
  if (exe.find('/') == std::string::npos) {
    std::vector<std::string> dirs;
    if (auto it = config.Variables.find("PATH"); it != config.Variables.end())
      dirs = process::SplitSearchPath(it->second);
    return process::LookPath(exe, dirs);
  }
  if (exe.starts_with('/')) return exe;
  return Failf("cannot run relative path executable with more than one path component: {}", exe);
}

[[noreturn]] void abnormalEnd(const std::string& message) {
  // The process ends next: there is nowhere left to report to.
  (void)commons::WriteAll(STDERR_FILENO, message + "\n");
  ::_exit(kInitFailureStatus);
}

// The entries of the environment file the daemon handed over.
Result<std::vector<std::string>> readEnvFile(int fd) {
  std::string data;
  char buf[65536];
  off_t off = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  std::vector<std::string> env;
  std::size_t start = 0;
  while (start < data.size()) {
    const auto nul = data.find('\0', start);
    if (nul == std::string::npos) return Fail("the environment ends without a terminating NUL byte");
    env.emplace_back(data, start, nul - start);
    start = nul + 1;
  }
  return env;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string maskToken(std::string_view token) { return std::string(token.size(), '*'); }

namespace {

class osProcessFactory final : public WorkerProcessFactory {
 public:
  explicit osProcessFactory(PlainProcessFactoryDeps deps)
      : nearlog_(deps.process.appenderMaker),
        deps_(std::move(deps)),
        tasks_(std::make_shared<commons::TaskGroup>(
            commons::TaskGroup::Options{.name = "plain-process work", .report = logging::TaskReport(logger())})) {}

  Status SetUp() override { return Ok(); }
  void TearDown() override {}
  Result<std::shared_ptr<WorkerProcess>> newWorkerProcess(const registry::FunctionConfig& config,
                                                          const std::string& token,
                                                          const std::string& workerId) override;

 private:
  Nearlog nearlog_;
  const PlainProcessFactoryDeps deps_;
  // Shared with every process it makes: the waits their destroys give up on.
  std::shared_ptr<commons::TaskGroup> tasks_;
  SystemPrograms programs_;
  // Made with the layout's worker directory.
  ProgramCopies userPrograms_{deps_.dirs ? deps_.dirs->WorkerDir() + "/programs" : std::string()};
};

}  // namespace

std::shared_ptr<WorkerProcessFactory> NewPlainProcessFactory(PlainProcessFactoryDeps deps) {
  return std::make_shared<osProcessFactory>(std::move(deps));
}

Result<std::shared_ptr<WorkerProcess>> osProcessFactory::newWorkerProcess(const registry::FunctionConfig& config,
                                                                          const std::string& token,
                                                                          const std::string& workerId) {
  if (!deps_.group) return Fail("cannot create workers without a group configuration");
  if (!deps_.dirs) return Fail("the directory layout is not set");
  CleanupHookList failureHooks;
  const auto fail = [&](Error e) -> Result<std::shared_ptr<WorkerProcess>> {
    const auto errs = failureHooks.RunHooks().Aggregated();
    if (errs)
      logger().Errorf("Error when running failure hooks in newWorkerProcess.", NamedErrorString("errorString", *errs));
    return Fail(std::move(e));
  };

  auto p = std::make_shared<osProcess>(token, deps_.reaper, config.LifeCycle.DestructionTimeout);
  p->useTasks(tasks_);
  p->setOwner({config.FunctionZrn, workerId});

  if (auto st = CreateWorkerProcessBootstrapper(config, *deps_.dirs)->Bootstrap(); !st) return Fail(st.error());

  // The worker's own resource directory.
  const std::string resourceDir = deps_.dirs->LumoWriteDir() + "/" + workerId;
  failureHooks.AddHook([resourceDir]() { return ErrorAggregator().Add(fu::RemoveDir(resourceDir)); });
  if (auto st = linkMLResource(config, resourceDir); !st)
    return fail(
        Error::Wrap(fmt::format("fail to attach ml resources for function {}", config.FunctionZrn), st.error()));
  p->postDestroyHooks.AddHook([resourceDir]() { return ErrorAggregator().Add(fu::RemoveDir(resourceDir)); });
  registry::FunctionConfig own = config;  // the shared configuration stays as it is
  own.Variables[std::string(kResourcePrefixVar)] = resourceDir;

  // The command line: the daemon's init, which becomes the function's program.
  if (config.Args.empty() || config.Args.front().empty()) return fail(Error("no command provided"));
  auto program = resolveExecutable(config);
  if (!program) return fail(program.error());
  const auto& runAs = config.Execution.RunAs;
  p->cmd.Path = deps_.initProgram;
  p->cmd.Args = {"/proc/self/exe", std::string(kPlainProcessInitArg), std::to_string(runAs.Uid), *program};
  p->cmd.Args.insert(p->cmd.Args.end(), config.Args.begin() + 1, config.Args.end());
  p->cmd.Dir = config.WorkingDir;
  // The init starts with nothing of the function's choosing: see the header.
  p->cmd.Env.clear();

  // Credentials: the daemon's own user until the init changes it, the function's groups.
  p->cmd.Uid.reset();
  p->cmd.Gid = runAs.Gid;
  p->cmd.Groups = runAs.Groups;

  // Logging.
  auto pipes = CreateLogPipes(runAs.Uid, runAs.Gid, *deps_.process.platform.syscall);
  if (!pipes) return fail(pipes.error());
  failureHooks.AddHook([pipes = *pipes]() { return pipes.Close(); });
  p->cmd.Files = pipes->ChildFiles();
  auto appender = nearlog_.GetLogAppender(*deps_.group, config.LogGroupName, config.NearlogComponentType);
  if (!appender) return fail(Error::Wrap("unable to create new log appender", appender.error()));
  p->logReading = StartLogging(*pipes, *appender, ForSource(deps_.process.logTelemetry, {config.FunctionZrn, config.IsSystemPriority()}));
  p->postStartHooks.AddHook(
      [reading = p->logReading]() { return ErrorAggregator().Add(CloseDaemonWriteCopy(reading)); });
  std::weak_ptr<osProcess> weak = p;
  p->postDestroyHooks.AddHook([reading = p->logReading, weak]() {
    const auto proc = weak.lock();
    return ErrorAggregator().Add(StopLogging(reading, proc ? proc->hookPid() : -1));
  });

  // Session and controlling terminal.
  auto pty = process::SafeOpenPty();
  if (!pty) {
    logger().Errorf("Could not create pty", String("workerId", workerId), NamedErrorString("errorString", pty.error()));
    return fail(pty.error());
  }
  char slaveName[256] = {0};
  if (::ttyname_r(pty->slave, slaveName, sizeof slaveName) != 0)
    std::snprintf(slaveName, sizeof slaveName, "pty slave");
  p->ptyMaster = std::make_shared<PtyEnd>(pty->master, "/dev/ptmx");
  p->ptySlave = std::make_shared<PtyEnd>(pty->slave, slaveName);
  for (const auto& end : {p->ptyMaster, p->ptySlave}) {
    if (auto st = commons::SetBlocking(end->Fd(), true); !st) {
      failureHooks.AddHooks({closeFileHook(p->ptyMaster, weak, workerId), closeFileHook(p->ptySlave, weak, workerId)});
      return fail(Error::Wrap("unable to put the pty into blocking mode", st.error()));
    }
  }
  logger().Tracef("Created pty file descriptors", String("parent", p->ptyMaster->Name()),
                  Int("parent fd", p->ptyMaster->Fd()), String("child", p->ptySlave->Name()),
                  Int("child fd", p->ptySlave->Fd()), String("workerId", workerId));
  p->cmd.Files[0] = p->ptySlave->Fd();
  failureHooks.AddHooks({closeFileHook(p->ptyMaster, weak, workerId), closeFileHook(p->ptySlave, weak, workerId)});
  p->postStartHooks.AddHook(closeFileHook(p->ptySlave, weak, workerId));
  p->postDestroyHooks.AddHook(closeFileHook(p->ptyMaster, weak, workerId));
  p->cmd.Setsid = true;
  p->cmd.Setctty = true;

  // A system function runs from its protected copy, handed to the child on the descriptor after
  // the log pipes'.
  int programFd = -1;
  std::vector<InitStep::Bind> binds;
  if (RunsProtected(config)) {
    auto copy = programs_.Copy(*program);
    if (!copy) return fail(copy.error());
    if (*copy) {
      p->program = std::move(*copy);
      programFd = static_cast<int>(p->cmd.Files.size());
      p->cmd.Files.push_back(p->program->Get());
    }
  }
  std::vector<std::string> env = generateEnvVariables(own, *pipes, token, deps_.region, deps_.process.daemonPort,
                                                      deps_.dirs->SocketFile(), deps_.process.daemonEnvLookup);
  const auto pathVar = process::EnvValue(env, "PATH");
  const auto searchDirs = process::SplitSearchPath(pathVar ? std::string(*pathVar) : std::string());
  const auto bindCopies = [&](const std::string& path) -> Status {
    auto copies = userPrograms_.CopiesFor(path, searchDirs, runAs.Uid, runAs.Gid, runAs.Groups);
    if (!copies) return Fail(copies.error());
    for (auto& c : *copies) binds.push_back({std::move(c.copy), std::move(c.program)});
    return Ok();
  };
  if (!RunsProtected(config)) {
    // A user function's program keeps its path: its copy is bound over it.
    if (auto st = bindCopies(*program); !st) return fail(st.error());
  }
  if (config.FunctionZrn == group::system::kStreamManagerZrn) {
    // The stream processor's launcher becomes the Java runtime it finds on its PATH, keeping its
    // token in its environment: the runtime is protected as a user function's program is.
    for (const char* name : {"java", "java8"}) {
      auto found = process::LookPath(name, searchDirs);
      if (!found) continue;
      if (auto st = bindCopies(*found); !st) return fail(st.error());
    }
  }

  // The init's arguments from the program on, run by the spawner's child itself.
  int report[2];
  if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) return fail(SysError("pipe for the init's report", errno));
  p->initReportRead.Reset(report[0]);
  p->initReportWrite.Reset(report[1]);
  // In the child's descriptor list, so that no other descriptor's copy lands on its number there.
  const int reportFd = static_cast<int>(p->cmd.Files.size());
  p->cmd.Files.push_back(p->initReportWrite.Get());
  p->functionZrn = config.FunctionZrn;
  p->workerId = workerId;
  p->init = std::make_unique<InitStep>(runAs.Uid, std::vector<std::string>(p->cmd.Args.begin() + 3, p->cmd.Args.end()),
                                       std::move(env), programFd, reportFd, std::move(binds));
  p->cmd.Exec = &InitStep::Run;
  p->cmd.ExecArg = p->init.get();
  return std::shared_ptr<WorkerProcess>(std::move(p));
}

// ---------------------------------------------------------------------------------------------

void InitPlainProcess(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (argc < 4) abnormalEnd(fmt::format("invalid command line provided to process init [{}]", fmt::join(args, " ")));

  // Any uid the kernel takes as a user, but never (uid_t)-1, which would leave the ids unchanged.
  const std::string& uidText = args[2];
  const auto parsedUid = commons::ParseUint(uidText);
  if (!parsedUid) abnormalEnd(fmt::format("the uid \"{}\" is not a decimal number", uidText));
  const uint64_t uid = *parsedUid;
  if (uid >= 0xffffffffULL) abnormalEnd(fmt::format("the uid \"{}\" is beyond the range of user ids", uidText));

  commons::UniqueFd envFile(kInitEnvFd);  // handed over at this number
  auto env = readEnvFile(envFile.Get());
  if (!env) abnormalEnd(fmt::format("unable to read the function's environment: {}", env.error().Message()));
  envFile.Reset();
#ifdef SYS_close_range
  // Nothing this image opened may reach the function's program.
  ::syscall(SYS_close_range, static_cast<unsigned>(kInitEnvFd), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif

  // One thread changes its user and replaces the image itself.
  if (auto st = platform::Setuid(static_cast<uint32_t>(uid)); !st)
    abnormalEnd(fmt::format("{}{}", kSetuidFailed, st.error().Message()));
  auto exec = process::SafeExec(args[3], std::vector<std::string>(args.begin() + 3, args.end()), *env);
  abnormalEnd(fmt::format("{}{}", kExecFailed, exec.error().Message()));
}

std::pair<std::optional<process::ProcessState>, std::optional<Error>> waitProcess(
    WorkerProcess& process, const std::shared_ptr<process::ExitChan>& endQueue) {
  std::optional<process::ProcessState> state;
  ErrorAggregator errs;
  if (endQueue) {
    state = endQueue->Recv();
  } else {
    errs = errs.Add(Error("process has not started yet"));
  }
  errs = errs.Join(process.cleanup());
  return {std::move(state), errs.Aggregated()};
}

namespace {
// A host out of threads refuses every destroy's wait task alike.
logging::RepeatLimiter waitWithoutTask;
}  // namespace

Status destroyProcess(const std::shared_ptr<WorkerProcess>& process, std::chrono::milliseconds timeout,
                      commons::TaskGroup& tasks, const ProcessOwner& owner) {
  ErrorAggregator errs;
  const auto finish = [&]() -> Status {
    errs = errs.Join(process->cleanup());
    if (auto agg = errs.Aggregated()) return Fail(*agg);
    return Ok();
  };

  const auto [pid, pidErr] = process->pid();
  if (pidErr) {
    logger().Warnf("Error retrieving pid of process.", String("processToken", maskToken(process->getToken())));
    errs = errs.Add(*pidErr);
    return finish();
  }
  if (auto st = process->signal(0); !st && st.error().Errno() == ESRCH) {
    logger().Tracef("Process is already terminated.", Int("pid", pid), NamedErrorString("errorString", st.error()));
    return finish();
  }

  const auto finished = [](const Error& e) {
    return e.Errno() == ESRCH || e.Message().find("process already finished") != std::string::npos;
  };

  // The wait runs on a task of its own; the one-slot queue lets that task end even when the
  // destroy has given up on it.
  using WaitOutcome = std::pair<std::optional<process::ProcessState>, std::optional<Error>>;
  auto outcome = std::make_shared<commons::Chan<WaitOutcome>>(1);
  auto waiter = tasks.Start(fmt::format("waiting for process {}", pid), [process, outcome](std::stop_token) {
    outcome->TrySend(process->wait());
    outcome->Close();
  });
  if (!waiter) {
    if (auto dropped = waitWithoutTask.Admit()) {
      logger().Warnf("Waiting for a process without a task of its own.", Int("pid", pid),
                     NamedErrorString("errorString", waiter.error()), logging::Uint("suppressed", *dropped));
    }
  }
  // Without that task the end is watched for here: once a signal 0 finds the process finished,
  // its end is collected at once.
  const auto awaitEnd = [&](std::chrono::milliseconds limit) -> std::optional<WaitOutcome> {
    if (waiter) return outcome->RecvFor(limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto st = process->signal(0); !st && finished(st.error())) return process->wait();
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };

  bool gone = false;
  for (const int sig : {SIGTERM, SIGKILL}) {
    if (sig == SIGKILL && !gone) {
      // Worth an operator's notice: whatever the process was doing is cut short, and every
      // stop that waits for it took the whole time-out.
      logger().Warnf("Killing the process: it did not end within its destruction time-out after SIGTERM.",
                     String("funcZrn", owner.funcZrn), String("workerId", owner.workerId), Int("pid", pid),
                     Int("timeoutMs", timeout.count()));
    }
    logger().Tracef("Sending signal to process.", String("signal", process::SignalDescription(sig)), Int("pid", pid));
    if (auto st = process->signal(sig); !st) {
      if (finished(st.error())) {
        logger().Tracef("Process returned error. Ignoring and waiting for process end.", Int("pid", pid),
                        NamedErrorString("errorString", st.error()));
        gone = true;
      } else {
        errs = errs.Add(st.error());
      }
    }
    if (auto r = awaitEnd(timeout)) {
      errs = errs.Add(r->second);
      const std::string stateText = process::ProcessStateText(r->first ? &*r->first : nullptr);
      logger().Debugf("Process ended.", Int("pid", pid), String("processState", stateText));
      return finish();
    }
  }
  if (gone) {
    logger().Warnf("Process ended but was not reaped.", Int("pid", pid));
    return finish();
  }
  // Still running: what it holds (its container, its pipes) is released once it has ended, by
  // the wait left running above, or by a later destroy; released now, a container that has not
  // stopped would stay behind for good.
  errs = errs.Add(Error::Format("process {} did not stop", pid));
  return Fail(*errs.Aggregated());
}

}  // namespace fg::worker
