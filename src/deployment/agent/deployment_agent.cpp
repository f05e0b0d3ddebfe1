/*
 * Carries out deployments, resets and the daemon's replacement of its own process. Deploy
 * downloads while the old functions still run, then stops them, commits the staged files, loads
 * the group file, starts the new functions and last removes artifacts the group no longer names.
 * Reset runs its steps between a stop and a start. RestartDaemon stops the functions and executes
 * the running image again with rebuilt arguments, under a lock it shares with the shutdown. Paths,
 * the lifecycle manager and the replaceable operations come in through the dependencies.
 */
#include "deployment/agent/deployment_agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>

#include "deployment/commit/commit.h"
#include "fileaccess/file_access.h"
#include "group/system/system_lumos.h"
#include "lifecycle/manager.h"
#include "logging/log_writer.h"
#include "logging/logging.h"
#include "process/fork_lock.h"

extern char** environ;

namespace fg::deployment::agent {
namespace {

using logging::NamedErrorString;
using logging::String;

logging::Logger& log() { return logging::GetLogger("runtime"); }

std::string joinPath(const std::string& dir, const std::string& name) { return (std::filesystem::path(dir) / name).string(); }

// Read just before the exec, so changes made to the environment up to then reach the new image. A
// null environ gives an empty list.
std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// What the new image must not inherit from this one: records still queued (they would be
// lost), descriptors this process opened without close-on-exec, and this thread's blocked
// signals (the new daemon sets up its own).
void prepareForReExec() {
  log().Flush();
  logging::FlushLogFiles();
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // The listing includes the descriptor of the directory stream itself, which closedir closes
    // below.
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      // Skips "." and "..", which are not numbers, the three standard streams, which the new image
      // keeps, and the stream's own descriptor. An entry "12" parses to its end and is marked.
      if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
      // Marked instead of closed: if the exec fails, this process goes on and still needs them.
      // The call gives -1 for a descriptor closed since it was listed.
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
  }
  // An exec keeps the calling thread's signal mask, so it is emptied on the thread that makes the
  // call.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// RestartDaemon alone takes a lock; Deploy and Reset rely on the caller making one call at a time.
// The downloader factory, lifecycle manager, group loader, restart lock and confirmation function
// are used unchecked and must be set, while reloadLogging, stopping and beforeReExec may be empty.
class deploymentAgent final : public Agent {
 public:
  explicit deploymentAgent(DeploymentAgentDeps deps) : d_(std::move(deps)) {
    if (!d_.exec) d_.exec = process::SafeExec;
  }

  Status Deploy(const std::string& deploymentId, const std::string& groupId) override {
    const auto& cfg = d_.deploymentConfig;
    auto step = d_.newGroupDownloaderStep(deploymentId, groupId);
    log().Infof("Executing the group Downloading step.");
    // Nothing has been stopped yet, so a failed download returns without touching the running
    // functions.
    if (auto st = Run(*step); !st) {
      return Fail(Error::Format("Ferngate deployment error: unable to execute download step in deployment. {}",
                                st.error().Message()));
    }
    log().Infof("Finished executing the group downloading step.");
    log().Infof("Stopping All running workers.");
    if (auto st = d_.lifeCycleManager->Stop(); !st) return st;
    // Comes before the group file is read, since the commit puts the staged files in place; the
    // other order would load the previous group.
    if (auto st = commitStaged(deploymentId); !st) return st;

    auto group = d_.loadGroup(joinPath(cfg.SaveDirectory, cfg.FileName));
    if (!group) return Fail(Error::Format("Invalid group config: {}", group.error().Message()));
    // Done before the start, so that the new functions start with the group's logging settings.
    if (d_.reloadLogging) d_.reloadLogging(*group);

    if (auto st = d_.lifeCycleManager->Start(true); !st) return st;

    std::set<std::string> lumos;
    // Directories are matched by the function's name with dots for colons: "a:b:1" keeps the
    // directory "a.b.1".
    for (const auto& l : group->GetLumos()) {
      std::string name = l.FunctionZrn;
      std::replace(name.begin(), name.end(), ':', '.');
      lumos.insert(std::move(name));
    }
    // Models and generic archives share the two directories: both are kept while the group
    // names them.
    std::set<std::string> models;
    for (const auto& list : {group->GetMLModels(), group->GetStorixArchives()}) {
      for (const auto& m : list) {
        // An entry without an artifact name adds nothing to the set.
        if (auto name = m.GetArtifactName()) models.insert(std::move(*name));
      }
    }
    // Runs after a successful start, so a deployment that failed earlier removes nothing here.
    // Removal problems are logged and do not fail the deployment.
    RemoveUnusedArtifacts(cfg.UserLumoSaveDirectory, lumos, d_.confirmationFile);
    RemoveUnusedArtifacts(cfg.UserMLModelSaveDirectory, models, d_.confirmationFile);
    RemoveUnusedArtifacts(cfg.UserMLModelPublicSaveDirectory, models, d_.confirmationFile);
    return Ok();
  }

  Status Reset() override {
    log().Infof("Stopping all running workers.");
    if (auto st = d_.lifeCycleManager->Stop(); !st) return st;
    log().Infof("Starting ferngate reset.");
    // A failed step returns before the start below, with the functions left stopped.
    if (auto st = agent::Execute(d_.resetSteps); !st) {
      return Fail(Error::Format("failed to reset ferngate: {}", st.error().Message()));
    }
    log().Infof("Starting pinned workers.");
    return d_.lifeCycleManager->Start(true);
  }

  void RestartDaemon(const std::string& reason) override {
    // Held across the exec. A successful exec does not return, so the lock is released only when
    // the restart is dropped or fails.
    std::unique_lock lock(*d_.restartLock);
    log().Infof("Daemon restarting itself after deployment.");
    // A failed stop does not prevent the restart.
    if (auto st = d_.lifeCycleManager->Stop(); !st) {
      log().Errorf("Failed to stop runtime workers.", NamedErrorString("errorString", st.error()));
    }
    // A stop signal that came in meanwhile is the shutdown's, which waits for this lock: the
    // new image would never see it.
    if (d_.stopping && d_.stopping->load()) {
      log().Infof("Daemon restart dropped: the daemon is stopping.", String("deploymentId", reason));
      return;
    }
    // Called once the restart is certain to be tried, and before the preparation, so that records
    // it logs are flushed and descriptors it opens are marked too.
    if (d_.beforeReExec) d_.beforeReExec();
    // The sealed copy the daemon runs from: the program file on disk may have been replaced.
    prepareForReExec();
    auto st = d_.exec("/proc/self/exe", RestartArguments(d_.coreDir, d_.port), currentEnvironment());
    // The replaceable exec may return success, in which case there is no error to show and a fixed
    // text takes its place.
    log().Errorf("Failed to restart the daemon after deployment.", String("deploymentId", reason),
                 NamedErrorString("errorString", st ? Error("exec returned") : st.error()));
  }

 private:
  // What the download step staged goes into place now that nothing runs.
  Status commitStaged(const std::string& deploymentId) {
    const std::string& record = d_.deploymentConfig.DeploymentRecordFile;
    // Without a record file there is no commit, and Deploy loads the group file as it lies in the
    // save directory.
    if (record.empty()) return Ok();
    log().Infof("Committing the deployment.", String("deploymentId", deploymentId));
    auto c = deployment::commit::Commit(record, deploymentId);
    // Only this outcome lets Deploy go on. After Restored the previous group is started, yet the
    // deployment still fails; with any other outcome nothing is started, as the files are not
    // known to form a whole group.
    if (c.outcome == deployment::commit::Outcome::Committed) return Ok();
    Error e = Error::Format("Ferngate deployment error: unable to commit the deployment. {}", c.status.error().Message());
    if (c.outcome == deployment::commit::Outcome::Restored) {
      // Nothing of the deployment stayed in place: the previous group is whole and runs again.
      log().Errorf("Starting the previous group again.", NamedErrorString("errorString", e));
      // This error is logged and not returned, so the caller still gets the cause of the failed
      // commit.
      if (auto st = d_.lifeCycleManager->Start(true); !st) {
        log().Errorf("Failed to start the previous group again.", NamedErrorString("errorString", st.error()));
      }
    }
    return Fail(e);
  }

  DeploymentAgentDeps d_;
};

}  // namespace

Status Run(DeploymentStep& step) {
  if (auto st = step.setup(); !st) return st;
  return step.execute();
}

std::shared_ptr<Agent> NewDeploymentAgent(DeploymentAgentDeps deps) {
  return std::make_shared<deploymentAgent>(std::move(deps));
}

// The first element is the program name. With "/fg" and 8000 the list begins "/fg/bin/daemon",
// "-core-dir=/fg", "-port=8000"; one flag per system function follows, so that the new daemon gets
// the same ones switched on and off.
std::vector<std::string> RestartArguments(const std::string& coreDir, int port) {
  std::vector<std::string> args = {coreDir + "/bin/daemon", "-core-dir=" + coreDir, fmt::format("-port={}", port)};
  for (const auto& l : group::system::SystemLumos()) {
    args.push_back(fmt::format("-{}={}", l.Name, l.Enabled ? "true" : "false"));
  }
  return args;
}

// Treats each directory on its own: a failure is logged and the next one is tried. The names in
// keep must be bare directory names, without a path.
void RemoveUnusedArtifacts(const std::string& dir, const std::set<std::string>& keep,
                           const std::function<std::string(const std::string&, const std::string&)>& confirmationFile) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that is missing or cannot be opened counts as having nothing to remove.
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code typeErr;
    // A link is not followed: only real directories are artifacts.
    if (!entry.is_directory(typeErr) || entry.is_symlink(typeErr)) continue;
    const std::string name = entry.path().filename().string();
    if (keep.count(name) != 0) continue;
    const std::string confirmation = confirmationFile(dir, name);
    log().Debugf("Trying to remove unused artifacts.", String("file", confirmation));
    // The confirmation file goes before the tree, so a removal cut short leaves no half-empty
    // directory that still has its confirmation. If the unlink fails, the directory is left alone.
    if (::unlink(confirmation.c_str()) != 0) {
      log().Debugf("Ferngate deployment error: unable to delete obsolete artifacts.", String("file", confirmation),
                   NamedErrorString("errorString", PathError("remove", confirmation)));
      continue;
    }
    // The tree is what a deployment unpacked, as deep as its archive made it.
    if (auto rm = fileaccess::RemoveAll(entry.path().string()); !rm) {
      log().Debugf("Ferngate deployment error: unable to delete obsolete directory.", String("dir", entry.path().string()),
                   NamedErrorString("errorString", rm.error()));
    } else {
      log().Debugf("Successfully removed artifacts directory.", String("dir", entry.path().string()));
    }
  }
}

}  // namespace fg::deployment::agent
