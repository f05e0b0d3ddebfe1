/*
 * Turns a function's configuration into a process by handing it to the concrete factory of its
 * isolation mode, and prepares what those processes rely on. SetUp comes first: it checks the
 * group's defaults, readies the state directories, writes the extracts into them and then
 * publishes the mode table that newWorkerProcess, FactoryModes and TearDown read under a lock.
 * Separately, generateEnvVariables assembles a process's environment as one growing list, in which
 * the later steps look at the entries already there. CleanupHookList is independent of both and
 * guards its list with its own mutex.
 */
#include "worker/factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "commons/base64.h"
#include "config/config.h"
#include "dir/dir_library.h"
#include "group/system/system_lumos.h"
#include "group/model/extracts.h"
#include "group/model/model.h"
#include "logging/logging.h"
#include "commons/fd.h"
#include "process/environment.h"
#include "registry/registry.h"
#include "fileaccess/file_access.h"
#include "worker/plain_process.h"

namespace fg::worker {

namespace {

using commons::ErrorAggregator;
using namespace logging;

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// An unset variable and one set to nothing both come back as an empty string; only *present tells
// them apart.
std::string readDaemonEnv(const EnvLookup& daemonEnv, const std::string& name, bool* present) {
  if (daemonEnv) {
    auto v = daemonEnv(name);
    *present = v.has_value();
    return v.value_or(std::string());
  }
  const char* v = std::getenv(name.c_str());
  *present = v != nullptr;
  return v ? std::string(v) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CleanupHookList

void CleanupHookList::AddHooks(std::vector<CleanupHook> hooks) {
  std::lock_guard lk(mu_);
  // The old hooks are moved behind the new ones and the joined list then replaces the member: with
  // [c] held, adding [a, b] gives [a, b, c].
  hooks.insert(hooks.end(), std::make_move_iterator(hookList_.begin()), std::make_move_iterator(hookList_.end()));
  hookList_ = std::move(hooks);
}

void CleanupHookList::AddRemoveAllHook(std::string path) {
  // The path is moved into the hook, which may run long after the caller's string is gone.
  AddHook([path = std::move(path)]() -> ErrorAggregator {
    return ErrorAggregator().Add(fileaccess::RemoveAll(path));
  });
}

ErrorAggregator CleanupHookList::RunHooks() const {
  // The hooks run from a copy, with the mutex released, so a hook may itself call AddHook without
  // a deadlock. A hook added during a run waits for the next one, and a second run repeats all the
  // hooks.
  std::vector<CleanupHook> hooks;
  {
    std::lock_guard lk(mu_);
    hooks = hookList_;
  }
  ErrorAggregator all;
  for (const auto& h : hooks) all = all.Join(h());
  return all;
}

std::size_t CleanupHookList::Size() const {
  std::lock_guard lk(mu_);
  return hookList_.size();
}

// ---------------------------------------------------------------------------------------------
// The function environment

std::string tokenEnvVariable(std::string_view token) {
  return "ZANTH_CONTAINER_AUTHORIZATION_TOKEN=Basic " + commons::Base64Encode(token);
}

std::string credentialProviderGetUrlEnvVariable(int32_t daemonPort) {
  return fmt::format("ZANTH_CONTAINER_CREDENTIALS_FULL_URI=http://localhost:{}/2016-11-01/credentialprovider/",
                     daemonPort);
}

std::string domainSocketFileEnvVariable(const registry::FunctionConfig& config, const std::string& hostSocketFile) {
  if (config.Execution.IsolationMode == registry::kContainer)
    return fmt::format("IPC_SOCK_FILE=/{}", kIpcSocketFileName);
  return "IPC_SOCK_FILE=" + hostSocketFile;
}

std::vector<std::string> proxyEnvVariables(const std::vector<std::string>& list, const EnvLookup& daemonEnv) {
  std::vector<std::string> out;
  for (std::string_view name : kProxyVarNames) {
    // A name the function has set is left to the function. Upper-case and lower-case spellings are
    // separate names in the table and are looked up one at a time.
    if (process::EnvValue(list, name)) continue;
    bool present = false;
    std::string value = readDaemonEnv(daemonEnv, std::string(name), &present);
    // A proxy variable that the daemon has set to nothing is still passed on, as an entry with an
    // empty value; only an unset one is left out.
    if (present) out.push_back(process::EnvEntry(name, value));
  }
  return out;
}

std::vector<std::string> resolveEnvVar(const std::vector<std::string>& list) {
  // The last entry of a name gives its value.
  std::map<std::string_view, std::string_view, std::less<>> values;
  for (const auto& e : list) {
    // The value starts one past the name, to skip the "=": for "LIB_PATH=/x" the name has 8
    // characters and the value is substr(9), "/x". The views point into list, which stays
    // unchanged for the whole call.
    if (auto n = process::EnvName(e)) values[*n] = std::string_view(e).substr(n->size() + 1);
  }
  // Gives values as they are written in list, not as expanded so far. With "LIB_PATH=$ROOT/lib",
  // looking up LIB_PATH yields "$ROOT/lib" wherever that entry stands, so the order of the entries
  // does not affect the result.
  const auto lookup = [&](std::string_view name) -> std::string {
    auto it = values.find(name);
    return it == values.end() ? std::string() : std::string(it->second);
  };

  std::vector<std::string> out;
  out.reserve(list.size());
  // Each pass appends exactly one entry, whichever branch it takes, so the result has the length
  // and order of the input.
  for (const auto& e : list) {
    const auto name = process::EnvName(e);
    if (!name) {
      logger().Errorf("Invalid env var, appending original envVar ", String("EnvVar", e));
      out.push_back(e);
      continue;
    }
    // This is a case-sensitive test of the suffix: PATH and LD_LIBRARY_PATH are expanded, PATHEXT
    // and my_path are copied unchanged.
    if (!name->ends_with("PATH")) {
      out.push_back(e);
      continue;
    }
    logger().Debugf("Resolving environment variable", String("Variable", e));
    auto expanded = process::ExpandReferences(std::string_view(e).substr(name->size() + 1), lookup);
    // A value that cannot be expanded does not stop the process from being made; the entry goes in
    // with its references unresolved.
    if (!expanded) {
      logger().Errorf("Error evaluating environment variable. Using the original one", String("EnvVar", e),
                      NamedErrorString("errorString", expanded.error()));
      out.push_back(e);
      continue;
    }
    out.push_back(process::EnvEntry(*name, *expanded));
  }
  return out;
}

std::vector<std::string> generateEnvVariables(const registry::FunctionConfig& config, const LogPipesCreated& pipes,
                                              const std::string& token, const std::string& region,
                                              int32_t daemonPort, const std::string& hostSocketFile,
                                              const EnvLookup& daemonEnv) {
  // The function's own variables go in first, so when one repeats a name added below, such as
  // ZANTH_REGION, both entries are in the list and resolveEnvVar expands from the later one.
  std::vector<std::string> env = config.GetVariablesList();
  env.push_back(tokenEnvVariable(token));
  env.push_back(credentialProviderGetUrlEnvVariable(daemonPort));
  env.push_back(fmt::format("FGC_MAX_INTERFACE_VERSION={}", kMaxInterfaceVersion));
  env.push_back(fmt::format("SECRETKEEP_FUNCTION_ZRN={}", group::system::kSecretManagerZrn));
  env.push_back("ZANTH_REGION=" + region);
  env.push_back("ZANTH_DEFAULT_REGION=" + region);
  env.push_back(domainSocketFileEnvVariable(config, hostSocketFile));
  for (auto& v : pipes.GetVariableList()) env.push_back(std::move(v));
  // proxyEnvVariables has returned its own vector before the first pass, so growing env inside the
  // loop does not disturb the iteration. The call needs the function's variables in env already,
  // or it would add proxies the function had set itself.
  for (auto& v : proxyEnvVariables(env, daemonEnv)) env.push_back(std::move(v));
  // Expansion comes last so that a search path can refer to any entry added above, for example
  // "$ZANTH_REGION".
  return resolveEnvVar(process::WithLoopbackNoProxyEntries(std::move(env)));
}

// ---------------------------------------------------------------------------------------------
// State directories and extracts

Status setupSystemStateDirectories(const dir::DirLibrary& lib, uint32_t uid, uint32_t gid) {
  namespace fu = fileaccess;
  const fu::FileAccess dirAccess = fu::UserOnlyRWX(uid, gid);

  struct StateDirectory {
    std::string path;
    std::optional<platform::FileMode> modeBelow;  // none: what lies below is left alone
  };
  const StateDirectory dirs[] = {
      {lib.StateDir(), std::nullopt},
      {lib.GroupStateDir(), 0400},
      {lib.ServerStateDir(), 0600},
      {lib.ShadowStateDir(), 0600},
      {lib.SpoolerStateDir(), 0600},
      {lib.SecretkeepStateDir(), 0600},
      {lib.StreamManagerStateDir(), 0600},
  };
  for (const auto& d : dirs) {
    // The first failure ends the work, and directories already handled keep their new owner and
    // mode. Running it again is fine, since existing directories are accepted.
    if (auto st = fu::ConditionalCreateDir(d.path, dirAccess); !st) return st;
    if (!d.modeBelow) continue;
    if (auto st = fu::SetAccessRecursivelyUnder(d.path, fu::FileAccess{uid, gid, *d.modeBelow}); !st) return st;
  }
  return Ok();
}

namespace {

Status writeExtract(int dirFd, const std::string& dirPath, const group::model::SectionExtract& e) {
  // The full path only serves the error messages; the file is opened by name relative to dirFd.
  const std::string path = dirPath + "/" + e.FileName;
  // No link is followed and a FIFO cannot hold the open up: the directory belongs to the
  // functions' default user.
  commons::UniqueFd fd(::openat(dirFd, e.FileName.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  // The check is made on the open descriptor, so it concerns the very file that is written next. A
  // FIFO without a reader already fails at the open because of O_NONBLOCK; one with a reader gets
  // this far and is refused here.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Format("open {}: not a regular file", path));
  if (auto st = commons::WriteAll(fd.Get(), e.Content, {}, commons::FdKind::NotSocket); !st)
    return Fail(Error::Wrap("write " + path, st.error()));
  return Ok();  // a failure of the close alone is not reported
}

}  // namespace

Status copySystemLumoGroupConfiguration(const dir::DirLibrary& lib, const group::model::GroupConfig& group) {
  // All extracts are marshalled before a file is opened, so a marshalling error leaves the files
  // on disk as they were.
  auto extracts = group::model::MarshalSectionExtracts(group);
  if (!extracts) return Fail(extracts.error());

  // The state directory's parent belongs to the daemon, so the state directory itself is what
  // the configuration says; the group directory inside it is opened without following a link.
  const std::filesystem::path groupDir(lib.GroupStateDir());
  const std::string parent = groupDir.parent_path().string();
  // O_NOFOLLOW covers only the last component of a path. Opening the parent first and the group
  // directory relative to it applies the flag to both.
  commons::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parentFd.Get() < 0) return Fail(PathError("open", parent, errno));
  commons::UniqueFd dirFd(
      ::openat(parentFd.Get(), groupDir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.Get() < 0) return Fail(PathError("open", groupDir.string(), errno));

  // Files are truncated and written one by one, so a failure midway leaves the earlier extracts
  // new and the later ones untouched.
  for (const auto& e : *extracts) {
    if (auto st = writeExtract(dirFd.Get(), groupDir.string(), e); !st) return st;
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// abstractWorkerProcessFactory

Result<std::shared_ptr<WorkerProcessFactory>> containerFactoryNotAvailable(const ContainerFactoryParams&) {
  return Fail("container workers are not available in this build");
}

namespace {

// The mutex guards only the table of factories; deps_ does not change after construction and is
// read without it.
class abstractWorkerProcessFactory final : public DaemonProcessFactory {
 public:
  explicit abstractWorkerProcessFactory(WorkerProcessFactoryDeps deps) : deps_(std::move(deps)) {
    // An empty maker is replaced here, so SetUp can call it without a check.
    if (!deps_.containerFactory) deps_.containerFactory = newLumoContainerFactory;
  }

  Status SetUp() override;
  void TearDown() override;
  Result<std::shared_ptr<WorkerProcess>> newWorkerProcess(const registry::FunctionConfig& config,
                                                          const std::string& token,
                                                          const std::string& workerId) override;
  std::vector<registry::IsolationMode> FactoryModes() const override;

 private:
  WorkerProcessFactoryDeps deps_;
  std::map<registry::IsolationMode, std::shared_ptr<WorkerProcessFactory>> workerFactories_;
  mutable std::shared_mutex factoriesMu_;
};

Status abstractWorkerProcessFactory::SetUp() {
  const auto& registryMetadata = deps_.registryMetadata;
  // The defaults are checked before anything on disk is touched, because the directories are
  // handed to this user and group.
  const auto uid = registryMetadata->GroupDefaultUid();
  if (!uid) return Fail("cannot create workers with unset default uid");
  const auto gid = registryMetadata->GroupDefaultGid();
  if (!gid) return Fail("cannot create workers with unset default gid");

  std::shared_ptr<const group::model::GroupConfig> group = deps_.groupConf ? deps_.groupConf() : nullptr;
  if (!group) return Fail("cannot create workers without a group configuration");
  if (!deps_.dirs)
    return Fail(Error::Wrap("failed to setup system state directories", Error("the directory layout is not set")));

  // The directories have to be ready before the extracts are written, since
  // copySystemLumoGroupConfiguration opens the group state directory and does not create it.
  if (auto st = setupSystemStateDirectories(*deps_.dirs, *uid, *gid); !st)
    return Fail(Error::Wrap("failed to setup system state directories", st.error()));
  if (auto st = copySystemLumoGroupConfiguration(*deps_.dirs, *group); !st)
    return Fail(Error::Wrap("failed to copy group configuration", st.error()));

  // The new table is built in a local map, so an error in the loop leaves the table of an earlier
  // set-up in place.
  std::map<registry::IsolationMode, std::shared_ptr<WorkerProcessFactory>> factories;
  for (const registry::IsolationMode mode : registryMetadata->IsolationModes()) {
    switch (mode) {
      case registry::kNoContainer:
        factories[mode] = NewPlainProcessFactory(
            PlainProcessFactoryDeps{.region = deps_.region, .group = group, .reaper = deps_.reaper,
                                    .dirs = deps_.dirs, .process = deps_.process});
        break;
      case registry::kContainer: {
        ContainerFactoryParams params;
        params.group = group;
        params.dirs = deps_.dirs;
        params.region = deps_.region;
        params.runtime = deps_.runtime;
        params.system = deps_.system;
        params.reaper = deps_.reaper;
        params.canaryInitTimeout = registryMetadata->CanaryLumoInitTimeout();
        params.defaultUid = *uid;
        params.defaultGid = *gid;
        params.process = deps_.process;
        auto f = deps_.containerFactory(params);
        if (!f) return Fail(f.error());
        factories[mode] = std::move(*f);
        break;
      }
      default:
        // One unknown mode fails the whole set-up, even when factories for other modes have been
        // made.
        return Failf("no worker process factory found for IsolationMode {}", mode);
    }
  }

  {
    // The table is published before the factories are set up, so after a failed set-up TearDown
    // still reaches all of them, including those whose own SetUp never ran. The lock is released
    // first, so a slow SetUp, such as one that runs a canary, does not block readers of the table.
    std::unique_lock lk(factoriesMu_);
    workerFactories_ = factories;
  }
  for (const auto& [mode, f] : factories) {
    // Factories are set up in ascending order of mode, and the first error is returned as it is;
    // those already set up stay so until TearDown.
    if (auto st = f->SetUp(); !st) return st;
  }
  return Ok();
}

void abstractWorkerProcessFactory::TearDown() {
  std::map<registry::IsolationMode, std::shared_ptr<WorkerProcessFactory>> factories;
  {
    std::shared_lock lk(factoriesMu_);
    // The copy lets TearDown run without the lock, and its shared pointers keep the factories
    // alive even if a set-up replaces the table meanwhile.
    factories = workerFactories_;
  }
  for (const auto& [mode, f] : factories) f->TearDown();
}

Result<std::shared_ptr<WorkerProcess>> abstractWorkerProcessFactory::newWorkerProcess(
    const registry::FunctionConfig& config, const std::string& token, const std::string& workerId) {
  std::shared_ptr<WorkerProcessFactory> f;
  {
    std::shared_lock lk(factoriesMu_);
    // The shared pointer is copied out, so the worker is made without holding the lock and the
    // factory outlives a replacement of the table.
    if (auto it = workerFactories_.find(config.Execution.IsolationMode); it != workerFactories_.end()) f = it->second;
  }
  // This is the result before the first SetUp, and for a mode that the registry did not list when
  // the table was built.
  if (!f) return Failf("no worker process factory found for IsolationMode {}", config.Execution.IsolationMode);
  return f->newWorkerProcess(config, token, workerId);
}

std::vector<registry::IsolationMode> abstractWorkerProcessFactory::FactoryModes() const {
  std::shared_lock lk(factoriesMu_);
  std::vector<registry::IsolationMode> out;
  // The map's keys come out ascending and without duplicates; before the first SetUp the result is
  // empty.
  for (const auto& [mode, f] : workerFactories_) out.push_back(mode);
  return out;
}

}  // namespace

std::shared_ptr<DaemonProcessFactory> NewWorkerProcessFactory(WorkerProcessFactoryDeps deps) {
  return std::make_shared<abstractWorkerProcessFactory>(std::move(deps));
}

}  // namespace fg::worker
