// The daemon's side of the container runtime: containers are a state directory and two cgroups
// until Run clones the init into new namespaces, writes its id maps, puts it into the cgroups
// and hands it the rest of the set-up. The child is never waited for here: the daemon's reaper
// collects every exit, so the state of a process is read from its pid file descriptor instead.
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commons/file.h"
#include "commons/fd.h"
#include "fileaccess/file_access.h"
#include "process/child_start.h"
#include "process/environment.h"
#include "process/fork_lock.h"
#include "sandbox/internal.h"
#include "sandbox/sandbox.h"

namespace fg::sandbox {
namespace {

namespace fs = std::filesystem;
using commons::UniqueFd;


Result<int> cloneFlags(const RuntimeSpec& spec) {
  int flags = 0;
  if (!spec.Linux) return flags;
  for (const auto& ns : spec.Linux->Namespaces) {
    if (!ns.Path.empty()) return Failf("joining the existing namespace {} is not supported", ns.Path);
    if (ns.Type == "pid")
      flags |= CLONE_NEWPID;
    else if (ns.Type == "ipc")
      flags |= CLONE_NEWIPC;
    else if (ns.Type == "uts")
      flags |= CLONE_NEWUTS;
    else if (ns.Type == "user")
      flags |= CLONE_NEWUSER;
    else if (ns.Type == "mount")
      flags |= CLONE_NEWNS;
    else if (ns.Type == "network")
      flags |= CLONE_NEWNET;
    else if (ns.Type == "cgroup")
      flags |= CLONE_NEWCGROUP;
    else
      return Failf("unknown namespace type {:?}", ns.Type);
  }
  return flags;
}

std::string idMapText(const std::vector<SpecIdMapping>& maps) {
  std::string text;
  for (const auto& m : maps) text += fmt::format("{} {} {}\n", m.ContainerID, m.HostID, m.Size);
  return text;
}

Status writeProcFile(int pid, std::string_view name, const std::string& text) {
  std::string path = fmt::format("/proc/{}/{}", pid, name);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError(fmt::format("open {}", path)));
  if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return Fail(SysError(fmt::format("write {}", path)));
  }
  return Ok();
}

// Sends without ever waiting past the deadline: an init that stopped reading cannot hold the
// start up.
Status sendAll(int fd, std::string_view data, Deadline deadline) {
  auto st = commons::WriteAll(fd, data, deadline);
  if (!st && st.error().Is(commons::kErrTimeout)) return Fail("container init did not take its configuration in time");
  if (!st) return Fail(Error::Wrap("send to container init", st.error()));
  return Ok();
}

// Everything the child writes until its end of the channel closes (at its exec of the function,
// close-on-exec, or at its exit); nothing when the deadline comes first.
std::optional<std::string> readAll(int fd, Deadline deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = commons::ReadSome(fd, buf, deadline);
    if (!n && n.error().Is(commons::kErrTimeout)) return std::nullopt;
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Waits for the process behind a pid descriptor to end (it turns readable), at most limit.
bool waitEnded(int pidfd, std::chrono::milliseconds limit) {
  return commons::WaitReady(pidfd, POLLIN, std::chrono::steady_clock::now() + limit).has_value();
}

// The child's last step before it executes the init: it waits until the daemon has mapped its
// ids and put it into the cgroups, then becomes root of its user namespace (so the exec keeps
// its capabilities there). Runs in the cloned child, so system calls only.
struct GoAhead {
  int sync = -1;  // the channel, as the child's descriptor
  bool userNs = false;
};

constexpr int32_t kStepSetresgid = process::kStepOwn;
constexpr int32_t kStepSetresuid = process::kStepOwn + 1;

int32_t awaitGoAhead(const void* arg) {
  const auto& go = *static_cast<const GoAhead*>(arg);
  char msg = 0;
  ssize_t n;
  do {
    n = ::read(go.sync, &msg, 1);
  } while (n < 0 && errno == EINTR);
  // No go-ahead: the daemon has given this start up and says why itself.
  if (n != 1 || msg != internal::kMsgGo) ::_exit(1);
  if (go.userNs) {
    if (::syscall(SYS_setresgid, 0, 0, 0) != 0) return kStepSetresgid;
    if (::syscall(SYS_setresuid, 0, 0, 0) != 0) return kStepSetresuid;
  }
  return 0;
}

std::string ownStepText(int32_t step) {
  return step == kStepSetresgid ? "setresgid to the namespace root" : "setresuid to the namespace root";
}

class LinuxContainer : public Container {
 public:
  LinuxContainer(std::string id, fs::path stateDir, ContainerRuntimeConfig config, std::vector<std::string> cgroups,
                 std::vector<std::string> initArgs)
      : id_(std::move(id)),
        stateDir_(std::move(stateDir)),
        config_(std::move(config)),
        cgroups_(std::move(cgroups)),
        initArgs_(std::move(initArgs)) {}

  const std::string& ID() const override { return id_; }

  Result<ContainerStatus> Status() override {
    std::lock_guard lk(mu_);
    return statusLocked();
  }

  fg::Status Run(const ContainerProcess& process, const std::function<void(int pid)>& onSpawned,
                 Deadline deadline) override {
    {
      // The lock guards the state only: Status and Signal must answer while the init works.
      std::lock_guard lk(mu_);
      if (destroyed_) return Failf("container {} is destroyed", id_);
      if (ran_) return Failf("container {} has already run its process", id_);
      ran_ = true;
    }
    auto payload = internal::EncodeInitConfig(config_, process);
    if (!payload) return Fail(payload.error());
    auto flags = cloneFlags(config_.Spec);
    if (!flags) return Fail(flags.error());

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Fail(SysError("socketpair"));
    UniqueFd parentEnd(pair[0]), childEnd(pair[1]);

    // The init is started the way every child is (process/child_start.h), with its own last
    // step; only the clone is made here, since it makes the new namespaces. A failure up to the
    // exec of the init comes back through the child start's report, the init's own messages
    // after it through the channel.
    process::SpawnOptions init;
    init.Path = initArgs_.front();
    init.Args = initArgs_;
    init.Files = {-1, process.Stdout, process.Stderr};
    for (int fd : process.ExtraFiles) init.Files.push_back(fd);
    if (internal::ExecFileDescriptor(process) >= 0) init.Files.push_back(process.ExecFile);
    init.Files.push_back(childEnd.Get());  // the channel is the last descriptor
    const int sync = static_cast<int>(init.Files.size()) - 1;
    init.Env = {process::EnvEntry(internal::kSyncFdEnv, std::to_string(sync))};
    // Out of the daemon's session and process group before anything of the container runs: no
    // controlling terminal to open as /dev/tty, and a signal to the container's own group
    // reaches only the container.
    init.Setsid = true;
    auto child = process::PreparedChild::Prepare(init);
    if (!child) return Fail(Error::Wrap("exec container init", child.error()));
    const GoAhead go{sync, (*flags & CLONE_NEWUSER) != 0};

    int pidfd = -1;
    long pid;
    {
      process::ForkGuard guard;
      pid = ::syscall(SYS_clone, static_cast<unsigned long>(*flags) | CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr,
                      nullptr);
      if (pid == 0) (*child)->RunInChild(awaitGoAhead, &go);
    }
    if (pid < 0) return Fail(SysError("clone container init"));
    {
      std::lock_guard lk(mu_);
      pid_ = static_cast<int>(pid);
      pidfd_.Reset(pidfd);
    }
    (*child)->Started();
    childEnd.Reset();
    if (onSpawned) onSpawned(static_cast<int>(pid));

    auto fail = [&](Error e) -> fg::Status {
      // Nothing may keep running after a failed start; the exit itself is left to the reaper.
      // An init stuck in the kernel ends only when its call returns: the wait is bounded, and
      // the caller learns that the process may still be there.
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      if (!waitEnded(pidfd, kKilledInitWait)) {
        return Fail(Error::WithCause(
            fmt::format("{} (the killed container init has not ended after {}s)", e.Message(), kKilledInitWait.count()),
            e));
      }
      return Fail(std::move(e));
    };
    if (go.userNs && config_.Spec.Linux) {
      if (auto st = writeProcFile(static_cast<int>(pid), "uid_map", idMapText(config_.Spec.Linux->UidMappings)); !st) {
        return fail(st.error());
      }
      if (auto st = writeProcFile(static_cast<int>(pid), "gid_map", idMapText(config_.Spec.Linux->GidMappings)); !st) {
        return fail(st.error());
      }
    }
    if (auto st = internal::JoinCgroups(cgroups_, static_cast<int>(pid)); !st) return fail(st.error());
    uint32_t len = static_cast<uint32_t>(payload->size());
    std::string message(1, internal::kMsgGo);
    message.append(reinterpret_cast<const char*>(&len), sizeof len);
    message += *payload;
    // A child that died already shows its reason below; a failed send says nothing more, unless
    // the time ran out.
    if (auto st = sendAll(parentEnd.Get(), message, deadline); !st && std::chrono::steady_clock::now() >= deadline) {
      return fail(st.error());
    }
    auto reply = readAll(parentEnd.Get(), deadline);
    if (!reply) return fail(Error("container init did not finish its set-up in time; it was killed"));
    if (auto e = reply->find(internal::kMsgError); e != std::string::npos) return fail(Error(reply->substr(e + 1)));
    if (reply->find(internal::kMsgReady) == std::string::npos) {
      // The channel has ended, so the child has executed the init or ended: its report is
      // complete and reading it cannot wait.
      if (auto f = (*child)->Report()) {
        return fail(Error::Wrap("exec container init", (*child)->FailureError(*f, ownStepText)));
      }
      return fail(Error("container init ended before it was ready"));
    }
    return Ok();
  }

  Result<int> Pid() const override {
    std::lock_guard lk(mu_);
    if (pid_ <= 0) return Failf("container {} has no process", id_);
    return pid_;
  }

  fg::Status Signal(int sig) override {
    std::lock_guard lk(mu_);
    if (pid_ <= 1 || !pidfd_.Valid()) return Failf("container {} has no process to signal", id_);
    // Through the pid descriptor a reused pid can never be hit.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0) != 0) {
      return Fail(SysError(fmt::format("signal {} to container {}", sig, id_)));
    }
    return Ok();
  }

  fg::Status Destroy() override {
    std::lock_guard lk(mu_);
    if (destroyed_) return Ok();
    auto status = statusLocked();
    if (!status) return Fail(status.error());
    if (*status == ContainerStatus::Running) {
      return Failf("container {} is still running", id_);
    }
    if (auto st = internal::RemoveCgroups(cgroups_); !st) return st;
    if (auto st = fileaccess::RemoveAll(stateDir_.string()); !st)
      return Failf("remove container state {}: {}", stateDir_.string(), st.error().Message());
    destroyed_ = true;
    return Ok();
  }

 private:
  Result<ContainerStatus> statusLocked() const {
    if (!ran_) return ContainerStatus::Created;
    if (!pidfd_.Valid()) return ContainerStatus::Stopped;
    // The descriptor turns readable when the process has ended, collected or not.
    pollfd p{pidfd_.Get(), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0) return Fail(SysError("poll container process"));
    return n == 0 ? ContainerStatus::Running : ContainerStatus::Stopped;
  }

  const std::string id_;
  const fs::path stateDir_;
  const ContainerRuntimeConfig config_;
  const std::vector<std::string> cgroups_;
  const std::vector<std::string> initArgs_;
  mutable std::mutex mu_;
  bool ran_ = false;
  bool destroyed_ = false;
  int pid_ = 0;
  UniqueFd pidfd_;
};

// The state file that lists a container's cgroup directories, one a line.
constexpr std::string_view kCgroupsFile = "cgroups";

fg::Status writeStateFile(const fs::path& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return Fail(SysError(fmt::format("create {}", path.string())));
  if (auto st = commons::WriteAll(fd.Get(), text, {}, commons::FdKind::NotSocket); !st)
    return Fail(Error::Wrap(fmt::format("write {}", path.string()), st.error()));
  return Ok();
}

class LinuxFactory : public Factory {
 public:
  explicit LinuxFactory(FactoryOptions options) : options_(std::move(options)) {}

  Result<std::shared_ptr<Container>> Create(const std::string& id, const ContainerRuntimeConfig& config) override {
    if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos ||
        id.find('\0') != std::string::npos) {
      return Failf("invalid container id {:?}", id);
    }
    auto cgroups = internal::CgroupDirs(config, id);
    if (!cgroups) return Fail(cgroups.error());
    fs::path stateDir = fs::path(options_.StateRoot) / id;
    if (::mkdir(stateDir.c_str(), 0700) != 0) {
      if (errno == EEXIST) return Failf("container with id {} exists", id);
      return Fail(SysError(fmt::format("create container state {}", stateDir.string())));
    }
    for (const auto& dir : *cgroups) {
      if (fs::exists(dir)) {
        (void)fileaccess::RemoveAll(stateDir.string());
        return Failf("cgroup {} exists already", dir);
      }
    }
    auto undo = [&](Error e) {
      // Best effort: the failure that led here is the one reported.
      (void)internal::RemoveCgroups(*cgroups);
      (void)fileaccess::RemoveAll(stateDir.string());
      return Fail(std::move(e));
    };
    if (auto st = internal::CreateCgroups(*cgroups, config); !st) return undo(st.error());
    // Recorded so that a later run can remove them when this one ends without destroying.
    std::string list;
    for (const auto& dir : *cgroups) list += dir + "\n";
    if (auto st = writeStateFile(stateDir / kCgroupsFile, list); !st) return undo(st.error());
    return std::make_shared<LinuxContainer>(id, stateDir, config, std::move(*cgroups), options_.InitArgs);
  }

 private:
  FactoryOptions options_;
};

}  // namespace

std::string_view StatusName(ContainerStatus status) {
  switch (status) {
    case ContainerStatus::Created:
      return "created";
    case ContainerStatus::Running:
      return "running";
    case ContainerStatus::Pausing:
      return "pausing";
    case ContainerStatus::Paused:
      return "paused";
    case ContainerStatus::Stopped:
      return "stopped";
  }
  return "unknown";
}

namespace {

// The pids a cgroup lists; none when it is gone.
std::vector<int> cgroupProcs(const std::string& dir) {
  std::vector<int> pids;
  auto text = commons::ReadFile(dir + "/cgroup.procs");
  if (!text) return pids;
  std::istringstream in(*text);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Kills what the cgroups list. A pid is held through a descriptor and killed only when the
// cgroup still lists it after the descriptor was opened, so a pid reused meanwhile by a process
// elsewhere is never hit. True when nothing was listed.
bool killCgroupProcs(const std::vector<std::string>& dirs) {
  bool empty = true;
  for (const auto& dir : dirs) {
    std::vector<std::pair<int, UniqueFd>> held;
    for (int pid : cgroupProcs(dir)) {
      empty = false;
      UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (fd.Valid()) held.emplace_back(pid, std::move(fd));
    }
    if (held.empty()) continue;
    const auto now = cgroupProcs(dir);
    const std::set<int> listed(now.begin(), now.end());
    for (auto& [pid, fd] : held) {
      if (listed.contains(pid)) ::syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0);
    }
  }
  return empty;
}

// The cgroup directories a state file names that this layer could have made for the container
// id: below the memory or devices hierarchy, named after the container, never leaving the tree.
std::vector<std::string> leftoverCgroups(const std::string& list, const std::string& id) {
  std::vector<std::string> dirs;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    const fs::path p(line);
    if (line.find("/..") != std::string::npos || line.find("/./") != std::string::npos) continue;
    if (!line.starts_with("/sys/fs/cgroup/memory/") && !line.starts_with("/sys/fs/cgroup/devices/")) continue;
    if (p.filename() != id) continue;
    dirs.push_back(line);
  }
  return dirs;
}

}  // namespace

std::vector<Leftover> RemoveLeftovers(const std::string& stateRoot, std::chrono::milliseconds timeout) {
  struct Pending {
    std::string id;
    std::vector<std::string> dirs;
  };
  std::vector<Pending> pending;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stateRoot, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    auto list = commons::ReadFile((entry.path() / kCgroupsFile).string());
    if (!list) continue;
    const std::string id = entry.path().filename().string();
    auto dirs = leftoverCgroups(*list, id);
    if (!dirs.empty()) pending.push_back({id, std::move(dirs)});
  }

  // One deadline for all: the daemon's start waits for this.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  constexpr auto kRetry = std::chrono::milliseconds(10);
  std::vector<Leftover> kept;
  for (auto& p : pending) {
    // The processes first: a cgroup with members cannot go. Killing the init of a container's
    // pid namespace ends the rest of it, but whatever is listed is killed anyway.
    while (!killCgroupProcs(p.dirs) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kRetry);
    // A cgroup whose last member has just ended can still be busy for a moment.
    fg::Status st = Ok();
    for (;;) {
      st = internal::RemoveCgroups(p.dirs);
      if (st || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kRetry);
    }
    if (!st) kept.push_back({p.id, st.error()});
  }
  return kept;
}

Result<std::shared_ptr<Factory>> NewFactory(FactoryOptions options) {
  if (options.StateRoot.empty()) return Fail("container state root not set");
  if (options.InitArgs.empty()) return Fail("container init command not set");
  std::error_code ec;
  fs::create_directories(options.StateRoot, ec);
  if (ec) return Failf("create container state root {}: {}", options.StateRoot, ec.message());
  fs::permissions(options.StateRoot, fs::perms::owner_all, ec);
  if (ec) return Failf("set mode of container state root {}: {}", options.StateRoot, ec.message());
  return std::make_shared<LinuxFactory>(std::move(options));
}

}  // namespace fg::sandbox
