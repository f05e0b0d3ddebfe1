/*
 * Keeps one JSON record on disk for each started worker, and uses the records left by an earlier
 * run to kill its orphans and remove its directories. The plain store writes, deletes and reads
 * files named after the worker id; the retrying store wraps another store and writes failed
 * records again from a background task. Cleaning up reads the records first, kills the processes
 * they name, and only then removes container state, records and overlays. The records have to
 * outlive the killing, as they are the only source of pids here.
 */
#include "worker/worker_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "commons/demand_task.h"
#include "commons/fd.h"
#include "commons/file.h"
#include "commons/json_record.h"
#include "dir/dir_library.h"
#include "logging/logging.h"
#include "logging/task_report.h"
#include "sandbox/sandbox.h"
#include "fileaccess/file_access.h"
#include "commons/signal_process.h"

namespace fg::worker {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// Adds a slash only where dir lacks one: "/a" and "/a/" with "b" both give "/a/b". An empty dir
// gives "/b", a path from the root.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// ---------------------------------------------------------------------------------------------
// JSON form of the record: the configuration record's own field names as keys

using commons::Field;
using commons::JsonField;
using commons::JsonRecord;

// These tables are built from the inside out, because a nested record must be defined before the
// field list that refers to it. The quoted names are the keys in the files: a record left by an
// earlier run is read with them, so renaming one changes how such files are understood.
constexpr JsonField kResourceFields[] = {
    Field<&registry::Resource::Type>("Type"),
    Field<&registry::Resource::SrcPath>("SrcPath"),
    Field<&registry::Resource::DesPath>("DesPath"),
    Field<&registry::Resource::Access>("Access"),
    Field<&registry::Resource::GroupOwnerId>("GroupOwnerId"),
    Field<&registry::Resource::Id>("Id"),
};
constexpr JsonRecord<registry::Resource> kResource{kResourceFields};

constexpr JsonField kLifeCycleFields[] = {
    Field<&registry::LifeCycleConfiguration::InitializationTimeout>("InitializationTimeout"),
    Field<&registry::LifeCycleConfiguration::DestructionTimeout>("DestructionTimeout"),
};
constexpr JsonRecord<registry::LifeCycleConfiguration> kLifeCycle{kLifeCycleFields};

constexpr JsonField kRunAsFields[] = {
    Field<&registry::RunAs::Uid>("Uid"),
    Field<&registry::RunAs::Gid>("Gid"),
    Field<&registry::RunAs::Groups>("Groups"),
};
constexpr JsonRecord<registry::RunAs> kRunAs{kRunAsFields};

constexpr JsonField kExecutionFields[] = {
    Field<&registry::FunctionExecutionConfig::IsolationMode>("IsolationMode"),
    Field<&registry::FunctionExecutionConfig::RunAs>("RunAs", kRunAs),
};
constexpr JsonRecord<registry::FunctionExecutionConfig> kExecution{kExecutionFields};

using FC = registry::FunctionConfig;
constexpr JsonField kConfigFields[] = {
    Field<&FC::FunctionZrn>("FunctionZrn"),
    Field<&FC::Priority>("Priority"),
    Field<&FC::Pinned>("Pinned"),
    Field<&FC::Timeout>("Timeout"),
    Field<&FC::Executable>("Executable"),
    Field<&FC::Handler>("Handler"),
    Field<&FC::Runtime>("Runtime"),
    Field<&FC::MemorySize>("MemorySize"),
    Field<&FC::Args>("Args"),
    Field<&FC::Variables>("Variables"),
    Field<&FC::Resources>("Resources", kResource),
    Field<&FC::AccessSysfs>("AccessSysfs"),
    Field<&FC::EncodingType>("EncodingType"),
    Field<&FC::LogGroupName>("LogGroupName"),
    Field<&FC::NearlogComponentType>("NearlogComponentType"),
    Field<&FC::WorkingDir>("WorkingDir"),
    Field<&FC::LifeCycle>("LifeCycle", kLifeCycle),
    Field<&FC::Execution>("Execution", kExecution),
};
constexpr JsonRecord<FC> kConfig{kConfigFields, "json: cannot read {path} as an object"};

// The outer object has the short keys, with the whole configuration nested under "Config". The
// function's name is thus stored twice, and the clean-up goes by the outer "zrn".
constexpr JsonField kInfoFields[] = {
    Field<&WorkerProcessInfo::FunctionZrn>("zrn"),
    Field<&WorkerProcessInfo::WorkerId>("id"),
    Field<&WorkerProcessInfo::Pid>("pid"),
    Field<&WorkerProcessInfo::Config>("Config", kConfig),
};
constexpr JsonRecord<WorkerProcessInfo> kInfo{kInfoFields};

// Entries of a directory (no "." and ".."), sorted by name, with whether each is a directory.
Result<std::vector<std::pair<std::string, bool>>> listDir(const std::string& dir) {
  // O_NOFOLLOW makes the open fail when dir itself is a symbolic link, so a caller that deletes
  // what is listed here is not led into another directory.
  commons::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return Fail(PathError("open", dir, errno));
  // On failure the descriptor still belongs to fd, which closes it on return. Only after success
  // is it given up, since closedir closes it and a second close could hit a descriptor reused
  // elsewhere.
  DIR* d = ::fdopendir(fd.Get());
  if (!d) return Fail(PathError("open", dir, errno));
  fd.Release();  // the directory stream owns it now
  std::vector<std::pair<std::string, bool>> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type in the entry, so it is looked up. A link to a
    // directory counts as no directory, and so does an entry whose lookup fails.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.emplace_back(name, isDir);
  }
  ::closedir(d);
  // Names are unique within a directory, so the flag never decides the order. Sorting makes the
  // order of reading and removal repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Called by number, so no C library wrapper is needed. Where the headers lack the number, the
// result is the same ENOSYS that an older kernel gives, and terminateOrphan handles both alike.
long pidfdOpen(int pid) {
#ifdef SYS_pidfd_open
  return ::syscall(SYS_pidfd_open, pid, 0);
#else
  errno = ENOSYS;
  return -1;
#endif
}

long pidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Looks through the NUL-separated entries of a process environment for the variable that names the
// function. With zrn "f1", the text "A=1\0MY_FUNCTION_ZRN=f1\0" matches in the second round. A
// different value does not end the search, and a last entry without a NUL is still examined.
bool environNamesFunction(std::string_view env, std::string_view zrn) {
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string_view::npos) end = env.size();
    const std::string_view entry = env.substr(pos, end - pos);
    pos = end + 1;
    // The name is everything before the first equals sign and must match as a whole, so a longer
    // name that merely ends in it is passed over.
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || entry.substr(0, eq) != "MY_FUNCTION_ZRN") continue;
    std::string_view value = entry.substr(eq + 1);
    // The value is cut at a second equals sign: "MY_FUNCTION_ZRN=f1=x" is compared as "f1". A zrn
    // that itself contains an equals sign can therefore never match.
    if (const size_t eq2 = value.find('='); eq2 != std::string_view::npos) value = value.substr(0, eq2);
    if (value == zrn) return true;
  }
  return false;
}

// Removes dir with everything in it, or, when names are to be kept, everything in it but them.
Status removeAllBut(const std::string& dir, const std::set<std::string>& keep) {
  // With nothing to keep, the directory itself goes as well. With at least one name it stays, even
  // if that name is not found in it.
  if (keep.empty()) return fileaccess::RemoveDir(dir);
  auto entries = listDir(dir);
  if (!entries) {
    // A directory that does not exist has nothing left to remove.
    if (entries.error().Errno() == ENOENT) return Ok();
    return Fail(entries.error());
  }
  for (const auto& [name, isDir] : *entries) {
    if (keep.contains(name)) continue;
    if (auto s = fileaccess::RemoveDir(joinPath(dir, name)); !s) return s;
  }
  return Ok();
}

}  // namespace

std::string EncodeWorkerProcessInfo(const WorkerProcessInfo& info) {
  // Texts and integers only: the writing cannot fail.
  commons::JsonWriter w;
  (void)commons::WriteJson(w, kInfo, info);
  return w.Text();
}

Result<WorkerProcessInfo> DecodeWorkerProcessInfo(std::string_view json) {
  auto doc = commons::json::Parse(json);
  if (!doc) return Fail(doc.error());
  // The file holds an object: null is refused too.
  if (!doc->IsObject()) return Failf("json: a worker process record cannot be a JSON {}", doc->TypeName());
  WorkerProcessInfo info;
  if (auto st = commons::ReadJson(*doc, kInfo, info); !st) return Fail(st.error());
  return info;
}

namespace {

// The records as files named after the worker id in one directory.
class localPersistenceAgent final : public persistenceAgent {
 public:
  // Does not create the directory; newLocalPersistenceAgent does that before it builds the object.
  explicit localPersistenceAgent(std::string dir) : persistenceDir_(std::move(dir)) {}
  Status deleteRecord(const std::string& workerId) override;
  Status persist(const WorkerProcessInfo& info) override;
  std::vector<WorkerProcessInfo> readAll() override;

 private:
  // Taken exclusively to write or delete and shared to read, so readAll never meets a record half
  // written through this object. Another object on the same directory has its own lock.
  std::shared_mutex mu_;
  const std::string persistenceDir_;
};

// Kills what the records name, then clears the three directories. The state directories may keep
// the entries of containers that could not be removed; the overlays directory is emptied
// regardless.
class terminateAndDeleteInfoFile final : public cleanupMechanism {
 public:
  terminateAndDeleteInfoFile(std::shared_ptr<persistenceAgent> agent, std::string containerStateDir,
                             std::string processStateDir, std::string overlaysDir,
                             std::chrono::milliseconds leftoverTimeout)
      : agent_(std::move(agent)),
        containerStateDir_(std::move(containerStateDir)),
        processStateDir_(std::move(processStateDir)),
        overlaysDir_(std::move(overlaysDir)),
        leftoverTimeout_(leftoverTimeout) {}
  Status cleanup() override;

 private:
  std::shared_ptr<persistenceAgent> agent_;
  std::string containerStateDir_;
  std::string processStateDir_;
  std::string overlaysDir_;
  std::chrono::milliseconds leftoverTimeout_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The store

Result<std::shared_ptr<persistenceAgent>> newLocalPersistenceAgent(const std::string& dir) {
  // Creates the directory when needed, so that a returned store has a place to write. The clean-up
  // of an earlier run may remove that directory, and a store for new workers should therefore be
  // made after it.
  logger().Infof("Will persist worker process info.", logging::String("dir", dir));
  if (auto s = fileaccess::ConditionalCreateAll(dir, fileaccess::DaemonUserOnlyRWX); !s) {
    return Failf("failed to create the directory for persisting worker process information, path: {}, error: {}",
                 dir, s.error().Message());
  }
  return std::shared_ptr<persistenceAgent>(std::make_shared<localPersistenceAgent>(dir));
}

// Writes a record once and never updates it: a second persist of the same id fails until
// deleteRecord has removed the file. A worker restarted under its old id thus needs its old record
// deleted first.
Status localPersistenceAgent::persist(const WorkerProcessInfo& info) {
  std::unique_lock lk(mu_);
  const std::string path = joinPath(persistenceDir_, info.WorkerId);
  auto exists = [&] {
    return Failf(
        "the worker process information file already exists, attempted functionZrn: {}, attempted pid: {}, id: {}",
        info.FunctionZrn, info.Pid, info.WorkerId);
  };
  struct stat st {};
  // lstat also finds a dangling symbolic link, which counts as an existing file. When it fails for
  // another reason, such as a missing directory, the open below reports the error.
  if (::lstat(path.c_str(), &st) == 0) return exists();
  const std::string body = EncodeWorkerProcessInfo(info);
  auto writeFailed = [&](const Error& e) {
    return Failf(
        "failed to write the worker process information a file, attempted functionZrn: {}, attempted pid: {}, id: "
        "{}, error: {}",
        info.FunctionZrn, info.Pid, info.WorkerId, e.Message());
  };
  // Created exclusively: a file that appeared since the check is never overwritten.
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // Nothing is unlinked on this path: no file was made here, and one that exists belongs to
  // someone else.
  if (!fd.Valid()) {
    if (errno == EEXIST) return exists();
    return writeFailed(PathError("open", path, errno));
  }
  // The mode given to open is reduced by the umask, so it is set again on the descriptor. The body
  // is written only if that succeeds.
  Status written = ::fchmod(fd.Get(), 0644) == 0 ? commons::WriteAll(fd.Get(), body, {}, commons::FdKind::NotSocket)
                                                 : Fail(Error::FromErrno(errno));
  // The close runs in any case, but its error counts only when the write succeeded, so the first
  // failure is the one reported. EINTR is let pass because Linux has released the descriptor by
  // then.
  if (auto closed = fd.Close(); written && !closed && closed.error().Errno() != EINTR) written = Fail(closed.error());
  // The exclusive open has shown that this call made the file, so removing it cannot destroy an
  // older record.
  if (!written) {
    // A half-written record would block every later persist of this worker id.
    ::unlink(path.c_str());
    return writeFailed(Error::Wrap("write " + path, written.error()));
  }
  return Ok();
}

// A missing file is an error too, so deleting the same id twice fails the second time.
Status localPersistenceAgent::deleteRecord(const std::string& workerId) {
  std::unique_lock lk(mu_);
  const std::string path = joinPath(persistenceDir_, workerId);
  if (::unlink(path.c_str()) != 0) {
    const Error e = PathError("remove", path, errno);
    return Failf("failed to delete the worker process information file, path: {},  error: {}", path, e.Message());
  }
  return Ok();
}

// Gives as many records as can be read. An unreadable directory yields an empty list, which the
// caller cannot tell from a directory without records; the log alone shows the difference.
std::vector<WorkerProcessInfo> localPersistenceAgent::readAll() {
  std::shared_lock lk(mu_);
  std::vector<WorkerProcessInfo> out;
  auto entries = listDir(persistenceDir_);
  if (!entries) {
    logger().Errorf("Failed to access the worker process information directory.",
                    logging::String("dir", persistenceDir_),
                    logging::NamedErrorString("errorString", entries.error()));
    return out;
  }
  for (const auto& [name, isDir] : *entries) {
    if (isDir) continue;
    // Symbolic links are refused, so a record is read only from a file in this directory. One bad
    // file is logged and skipped, and the others still count.
    auto body = commons::ReadFile(joinPath(persistenceDir_, name), O_NOFOLLOW);
    if (!body) {
      logger().Errorf("Failed to read the worker process information file.", logging::String("workerId", name),
                      logging::NamedErrorString("errorString", body.error()));
      continue;
    }
    auto info = DecodeWorkerProcessInfo(*body);
    if (!info) {
      logger().Errorf("Failed to unmarshal JSON from the the worker process information file.",
                      logging::String("workerId", name), logging::NamedErrorString("errorString", info.error()));
      continue;
    }
    out.push_back(std::move(*info));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records written again

namespace {

// See newRetryingPersistenceAgent. Lock order: mu_ -> the store's lock; timerMu_ is a leaf, so
// the clock's timer thread never waits for a write.
class retryingPersistenceAgent final : public persistenceAgent,
                                       public std::enable_shared_from_this<retryingPersistenceAgent> {
 public:
  retryingPersistenceAgent(std::shared_ptr<persistenceAgent> store, commons::Clock& clock, commons::Duration period)
      : store_(std::move(store)), clock_(clock), period_(period) {}
  // The writer, declared last, goes first: it stops and waits for a round under way.
  ~retryingPersistenceAgent() override {
    // Setting the flag under the lock stops a round still running from scheduling another wait.
    // The lock is free again before the members are destroyed, so such a round can finish while
    // the writer waits for it.
    std::lock_guard lk(timerMu_);
    stopped_ = true;
    if (timer_) timer_->Stop();
  }

  // Hands the record to the store at once and keeps a copy if that fails. The caller still gets
  // the failure, though a later round may write the record.
  Status persist(const WorkerProcessInfo& info) override {
    std::lock_guard lk(mu_);
    Status st = store_->persist(info);
    if (st) {
      // An older copy under the same id must not be written after this one.
      pending_.erase(info.WorkerId);
      return st;
    }
    // Replaces an earlier copy with the same id, so a worker restarted while its record was
    // waiting is written with its new pid.
    pending_.insert_or_assign(info.WorkerId, info);
    schedule();
    return st;
  }

  Status deleteRecord(const std::string& workerId) override {
    // The lock covers the check and the deletion, so a round cannot write the record between them.
    std::lock_guard lk(mu_);
    // Never written: there is no file to remove, and none is to be written any more.
    if (pending_.erase(workerId) != 0) return Ok();
    return store_->deleteRecord(workerId);
  }

  std::vector<WorkerProcessInfo> readAll() override { return store_->readAll(); }

 private:
  // One wait at a time; none once the store goes.
  void schedule() {
    std::lock_guard lk(timerMu_);
    // A wait already set serves all pending records: with three failures in one period there is
    // still one timer, started by the first.
    if (stopped_ || timer_) return;
    // The weak pointer keeps the timer from holding the agent alive, and a timer that fires late
    // finds nothing to call. This relies on the agent being owned by a shared_ptr, as
    // newRetryingPersistenceAgent arranges.
    timer_ = clock_.AfterFunc(period_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->due();
    });
  }

  // On the clock's timer thread, which the writes must not hold up: it only kicks the writer.
  void due() {
    {
      // Released before schedule is called below, since that takes the same mutex, which is not
      // recursive.
      std::lock_guard lk(timerMu_);
      // Cleared before the kick: schedule does nothing while a timer is set, so a round that
      // leaves records behind could not arrange the next one.
      timer_.reset();
    }
    // Without a thread now, the next period tries again.
    if (!writer_.Kick()) schedule();
  }

  // Under mu_ throughout: a release that deletes a record waits for the round, or the round no
  // longer finds the record.
  void writePending(std::stop_token st) {
    std::lock_guard lk(mu_);
    // The loop advances by hand because erase already returns the next element. With A and B
    // pending, where A can be written and B cannot, A is erased, B stays, and a new wait is set
    // below. A stop request is noticed between two records, not during a write.
    for (auto it = pending_.begin(); it != pending_.end() && !st.stop_requested();) {
      // Its failure was said when the worker started; only the success is news.
      if (!store_->persist(it->second)) {
        ++it;
        continue;
      }
      logger().Infof("Persisted worker info that could not be written when the worker started.",
                     logging::String("workerId", it->second.WorkerId),
                     logging::String("functionZrn", it->second.FunctionZrn), logging::Int("pid", it->second.Pid));
      it = pending_.erase(it);
    }
    if (!pending_.empty()) schedule();
  }

  const std::shared_ptr<persistenceAgent> store_;
  // Held by reference, so the clock must outlive the agent.
  commons::Clock& clock_;
  const commons::Duration period_;
  std::mutex mu_;
  std::map<std::string, WorkerProcessInfo> pending_;  // under mu_: by worker id
  std::mutex timerMu_;
  std::shared_ptr<commons::Timer> timer_;  // under timerMu_: the wait scheduled, if any
  bool stopped_ = false;                   // under timerMu_
  // The task captures a plain this, which holds only because the writer is destroyed before the
  // members it uses. A member added below it would be gone while a round might still run.
  commons::DemandTask writer_{"writing worker records", [this](std::stop_token st) { writePending(st); },
                              commons::TaskGroup::Options{.report = logging::TaskReport(logger())}};
};

}  // namespace

// Wraps any store; reads go straight through, so records still waiting to be written do not show
// up in readAll.
std::shared_ptr<persistenceAgent> newRetryingPersistenceAgent(std::shared_ptr<persistenceAgent> store,
                                                              commons::Clock& clock, commons::Duration period) {
  return std::make_shared<retryingPersistenceAgent>(std::move(store), clock, period);
}

// ---------------------------------------------------------------------------------------------
// Orphans

Status terminateOrphan(const std::string& functionZrn, int pid) {
  // A process that no longer exists is the outcome wanted, so it is logged and reported as
  // success.
  auto gone = [&](const Error& e) {
    logger().Warnf("The process doesn't exist.", logging::String("funcZrn", functionZrn), logging::Int("pid", pid),
                   logging::NamedErrorString("errorString", e));
    return Ok();
  };
  // 0 and below name process groups or every process to kill(); no worker ever had such a pid.
  if (pid <= 0) return gone(Error(fmt::format("invalid pid {}", pid)));

  // Held from before the check to the kill: if the pid is reused meanwhile, the descriptor still
  // names the process that was checked (and the kill finds it gone).
  const commons::UniqueFd held(static_cast<int>(pidfdOpen(pid)));
  const int pidfd = held.Get();
  if (pidfd < 0) {
    // errno still comes from the system call here, so nothing that may change it should be put in
    // between. ENOSYS alone goes on without a descriptor, with pidfd at -1; other errors end the
    // attempt.
    if (errno == ESRCH || errno == EINVAL) return gone(Error::FromErrno(ESRCH));
    if (errno != ENOSYS) return Fail(SysError(fmt::format("pidfd_open {}", pid), errno));
  }

  const std::string envPath = fmt::format("/proc/{}/environ", pid);
  auto env = commons::ReadFile(envPath, O_NOFOLLOW);
  if (!env) {
    const int e = env.error().Errno();
    // The process can end between the opening of the descriptor and this read. An environment that
    // cannot be read for another reason is a failure, as nothing may be killed before it has been
    // checked.
    if (e == ENOENT || e == ESRCH) return gone(env.error());
    return Fail(env.error());
  }
  logger().Infof("Cleaning up orphan processes for function.", logging::String("funcZrn", functionZrn),
                 logging::Int("pid", pid));
  // Not that function's process: its pid has been reused.
  if (!environNamesFunction(*env, functionZrn)) return Ok();

  logger().Debugf("Killing process.", logging::String("funcZrn", functionZrn));
  const std::string context = "runtime execution error: unable to kill orphan process for functionZrn: " + functionZrn;
  // With a descriptor the signal reaches the very process that was checked. The kill by number
  // further down is left for kernels without pidfd_open.
  if (pidfd >= 0) {
    if (pidfdSendSignal(pidfd, SIGKILL) != 0) {
      // The checked process ended on its own since; nothing to do.
      if (errno == ESRCH) return Ok();
      return Fail(SysError(context, errno));
    }
    return Ok();
  }
  if (auto s = commons::SignalPid(pid, SIGKILL); !s) return Fail(Error::Wrap(context, s.error()));
  return Ok();
}

// The order matters: processes are killed first, because a container's cgroups can go only once
// its processes have ended. State and records are removed next, overlays last. The first directory
// that cannot be cleared ends the work with an error.
Status terminateAndDeleteInfoFile::cleanup() {
  for (const auto& info : agent_->readAll()) {
    // A failed kill is logged and does not stop the loop, so one stubborn process does not protect
    // the others.
    if (auto s = terminateOrphan(info.FunctionZrn, info.Pid); !s) {
      logger().Error("failed to clean up potential lumo process (not confirmed as lumo) zrn {} pid {} error {}",
                     info.FunctionZrn, info.Pid, s.error().Message());
    }
  }
  // The cgroups of the left-over containers go once their processes have ended. Those that
  // cannot go yet keep their state and record, so that the next start tries again: nothing else
  // would ever name them.
  std::set<std::string> keep;
  for (const auto& left : sandbox::RemoveLeftovers(containerStateDir_, leftoverTimeout_)) {
    logger().Warnf("The cgroups of a container of an earlier run remain; the next start tries again.",
                   logging::String("containerId", left.Id), logging::NamedErrorString("errorString", left.Why));
    keep.insert(left.Id);
  }
  if (auto s = removeAllBut(containerStateDir_, keep); !s) {
    return Failf("failed to remove the container state directory: {}, error: {}", containerStateDir_,
                 s.error().Message());
  }
  // The same names are kept here as in the container state directory. A record file is named after
  // its worker id, so it survives when that id is also the id of a container that was left.
  if (auto s = removeAllBut(processStateDir_, keep); !s) {
    return Failf("failed to remove the process state directory: {}, error: {}", processStateDir_,
                 s.error().Message());
  }
  auto entries = listDir(overlaysDir_);
  if (!entries) {
    // Without an overlays directory there is nothing to clear, as on a first start.
    if (entries.error().Errno() == ENOENT) return Ok();
    return Failf("Failed to read overlays dir: {} to clear the directory, err: {}", overlaysDir_,
                 entries.error().Message());
  }
  // The set of kept names is not consulted here, and plain files are removed as well as
  // directories.
  for (const auto& [name, isDir] : *entries) {
    const std::string path = joinPath(overlaysDir_, name);
    if (auto s = fileaccess::RemoveDir(path); !s) {
      return Failf("Error occured while cleaning file {} from the overlays dir err: {}", path, s.error().Message());
    }
  }
  return Ok();
}

std::unique_ptr<cleanupMechanism> newTerminateAndDeleteInfoFile(std::shared_ptr<persistenceAgent> agent,
                                                                std::string containerStateDir,
                                                                std::string processStateDir, std::string overlaysDir,
                                                                std::chrono::milliseconds leftoverTimeout) {
  return std::make_unique<terminateAndDeleteInfoFile>(std::move(agent), std::move(containerStateDir),
                                                      std::move(processStateDir), std::move(overlaysDir),
                                                      leftoverTimeout);
}

// Passes the record directory twice: the store reads from it, and the cleaner removes it as the
// process state directory. The store is used for this one clean-up only, since its directory may
// be gone afterwards.
Status CleanUpEarlierRun(const dir::DirLibrary& dirs) {
  const std::string infoDir = dirs.WorkerProcessInfoDir();
  auto agent = newLocalPersistenceAgent(infoDir);
  if (!agent) return Fail(Error::Wrap("unable to create persistence agent for cleanup", agent.error()));
  auto cleaner = newTerminateAndDeleteInfoFile(*agent, dirs.ContainerStateDir(), infoDir, dirs.ContainerOverlaysDir());
  if (auto st = cleaner->cleanup(); !st) return Fail(Error::Wrap("failed to clean up daemon", st.error()));
  return Ok();
}

}  // namespace fg::worker
