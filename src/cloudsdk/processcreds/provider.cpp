#include "cloudsdk/processcreds/provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "cloudsdk/credentialjson/credentialjson.h"
#include "cloudsdk/errors/errors.h"
#include "commons/fd.h"
#include "commons/json_record.h"
#include "process/environment.h"
#include "process/path_lookup.h"
#include "process/reaper.h"
#include "process/spawner.h"

namespace fg::cloudsdk::processcreds {

namespace {

using Steady = std::chrono::steady_clock;

struct ProcessOutput {
  int64_t Version = 0;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::optional<commons::WallTime> Expiration;
};

constexpr commons::JsonField kOutputFields[] = {
    commons::Field<&ProcessOutput::Version>("Version"),
    commons::Field<&ProcessOutput::AccessKeyID>("AccessKeyId"),
    commons::Field<&ProcessOutput::SecretAccessKey>("SecretAccessKey"),
    commons::Field<&ProcessOutput::SessionToken>("SessionToken"),
    commons::Field<&ProcessOutput::Expiration>("Expiration", credentialjson::kOptionalTime),
};
constexpr commons::JsonRecord<ProcessOutput> kOutput{kOutputFields};

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

Error named(const Error& err) { return credentials::WithProviderName(err, kProviderName); }

Error executionError(std::vector<Error> errs) {
  return errors::NewBatchError(std::string(kErrCodeExecution), "error in credential_process", std::move(errs));
}

// Clears the bytes of a buffer that held credentials before it is released.
struct Scrubbed {
  std::string bytes;
  ~Scrubbed() { explicit_bzero(bytes.data(), bytes.size()); }
};

// The command runs under a supervisor of its own: a child of this process that is the
// subreaper of everything the command starts, so that no descendant leaves its tree (a
// process that detaches, double forks or starts a session of its own becomes the supervisor's
// child once its parent is gone, instead of init's). It reports the command's exit on its
// control socket and, once the retrieval closes that socket (on every way out, and when this
// process dies), kills every process left in the tree and ends. This process signals nothing
// itself: the supervisor signals only its own children, whose pids no one else can collect.
//
// The supervisor is a copy of this process (it runs no program of its own) and so makes only
// async-signal-safe calls.

// The supervisor's end of the control socket, as the child's descriptor.
constexpr int kControlFd = 3;

// What the supervisor reports: the command's exit (pid, wait status), or err, the errno of a
// step that kept it from starting the command.
struct SupervisorReport {
  int32_t pid = 0;
  int32_t status = 0;
  int32_t err = 0;
};

// All the supervisor needs, made before the start.
struct SupervisorArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
};

void report(const SupervisorReport& r) { ::send(kControlFd, &r, sizeof r, MSG_NOSIGNAL); }

// The parent of the process whose /proc entry is name, or 0 when it cannot be read.
pid_t parentOf(int procDir, const char* name) {
  char path[64];
  std::size_t n = 0;
  for (const char* c = name; *c != '\0' && n < sizeof path - 6; ++c) path[n++] = *c;
  std::memcpy(path + n, "/stat", 6);
  const int fd = ::openat(procDir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char stat[512];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return 0;
  stat[got] = '\0';
  // "pid (name) state ppid ...": the name may hold anything, so the last ')' ends it.
  const char* close = std::strrchr(stat, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return 0;
  pid_t ppid = 0;
  for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
  return ppid;
}

// Sends SIGKILL to every child of this process.
void killChildren(pid_t self) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(struct dirent64) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      pid_t pid = 0;
      const char* c = d->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      if (parentOf(dir, d->d_name) == self) ::kill(pid, SIGKILL);
    }
  }
  ::close(dir);
}

// Kills the whole tree and ends: each round kills every child and collects the ended ones;
// a child's own children come to this subreaper when it dies, and fall in the next round.
[[noreturn]] void endTree(pid_t self, int sigchld) {
  for (;;) {
    killChildren(self);
    int r = 0;
    while ((r = static_cast<int>(::wait4(-1, nullptr, WNOHANG, nullptr))) > 0) {
    }
    if (r < 0 && errno == ECHILD) break;
    pollfd p{sigchld, POLLIN, 0};
    (void)::poll(&p, 1, 10);  // a child's end, or a look again for children adopted meanwhile
    signalfd_siginfo si;
    while (::read(sigchld, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    }
  }
  ::_exit(0);
}

[[noreturn]] void supervise(const void* arg) {
  const auto* a = static_cast<const SupervisorArgs*>(arg);
  const pid_t self = ::getpid();
  sigset_t chld, none;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigemptyset(&none);
  int sigchld = -1;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 || ::sigprocmask(SIG_BLOCK, &chld, nullptr) != 0 ||
      (sigchld = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK)) < 0) {
    report({0, 0, errno});
    ::_exit(127);
  }
  // A plain fork: the library's would run handlers that this copy of a process with threads
  // must not.
  const long command = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (command == 0) {
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(kControlFd);
    ::execve(a->path, a->argv, a->envp);
    ::_exit(127);
  }
  if (command < 0) {
    report({0, 0, errno});
    ::_exit(127);
  }
  ::close(1);  // the output's end is the command's alone
  for (;;) {
    pollfd fds[2] = {{kControlFd, POLLIN, 0}, {sigchld, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sigchld, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      }
      int status = 0;
      long pid = 0;
      while ((pid = ::wait4(-1, &status, WNOHANG, nullptr)) > 0) {
        if (pid == command) report({static_cast<int32_t>(pid), status, 0});
      }
    }
    // The retrieval never writes: anything here is its end.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
  }
  endTree(self, sigchld);
}

// One run of the command: its output, or why there is none. Whatever way the run ends, the
// command's whole tree is killed once it is destroyed (its supervisor sees the control socket
// close).
class Run {
 public:
  Run(process::Reaper& reaper, std::size_t maxBytes, commons::Duration timeout)
      : reaper_(reaper), maxBytes_(maxBytes), timeout_(timeout) {}

  Status Exec(const std::vector<std::string>& command, std::string& out) {
    const char* pathEnv = std::getenv("PATH");
    auto sh = process::LookPath("sh", process::SplitSearchPath(pathEnv ? pathEnv : process::kDefaultSearchPath));
    if (!sh) return Fail(executionError({sh.error()}));

    auto pipe = commons::Pipe(O_CLOEXEC);
    if (!pipe) return Fail(errors::New(std::string(kErrCodeExecution), "failed to initialize pipe", pipe.error()));
    commons::UniqueFd readEnd = std::move(pipe->first);
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
      return Fail(errors::New(std::string(kErrCodeExecution), "failed to initialize pipe", Error::FromErrno(errno)));
    }
    control_.Reset(control[0]);
    commons::UniqueFd theirs(control[1]);

    process::SpawnOptions o;
    o.Path = *sh;
    o.Args = {"sh", "-c"};
    o.Args.insert(o.Args.end(), command.begin(), command.end());
    o.Env = process::EnvironmentOf();
    o.Files = {0, pipe->second.Get(), 2, theirs.Get()};
    o.Setpgid = true;
    const process::CStrings argv(o.Args), envp(o.Env);
    const SupervisorArgs args{o.Path.c_str(), argv.Get(), envp.Get()};
    o.Exec = &supervise;
    o.ExecArg = &args;
    o.OwnMemory = true;
    auto child = process::Spawn(reaper_, o);
    pipe->second.Reset();  // the command has its own copy: the end of output is the command's
    theirs.Reset();
    if (!child) return Fail(executionError({child.error()}));

    std::optional<process::ProcessState> state;
    bool eof = false;
    Steady::time_point deadline = Steady::now() + timeout_;
    std::array<char, 4096> buf;
    while (!eof || !state) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) {
        return Fail(errors::NewBatchError(std::string(kErrCodeExecution), "credential process timed out", {}));
      }
      std::array<pollfd, 2> fds{};
      nfds_t n = 0;
      if (!eof) fds[n++] = pollfd{readEnd.Get(), POLLIN, 0};
      if (!state) fds[n++] = pollfd{control_.Get(), POLLIN, 0};
      const int ready = ::poll(fds.data(), n, static_cast<int>(std::min<int64_t>(left, 60 * 60 * 1000)));
      if (ready < 0 && errno != EINTR) return Fail(executionError({Error::FromErrno(errno)}));
      if (!eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const std::size_t room = maxBytes_ + 1 - out.size();
        auto got = commons::ReadSome(readEnd.Get(), std::span<char>(buf.data(), std::min(buf.size(), room)));
        if (!got) return Fail(executionError({got.error()}));
        if (*got == 0) {
          eof = true;
          deadline = Steady::now() + timeout_;
        } else {
          out.append(buf.data(), *got);
          explicit_bzero(buf.data(), *got);
          if (out.size() > maxBytes_) {
            return Fail(executionError({Error::Format("credential_process output exceeds {} bytes", maxBytes_)}));
          }
        }
      }
      const pollfd& c = fds[n - 1];
      if (!state && (c.revents & (POLLIN | POLLHUP | POLLERR))) {
        SupervisorReport r;
        const ssize_t got = ::recv(control_.Get(), &r, sizeof r, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got != static_cast<ssize_t>(sizeof r)) {
          return Fail(executionError({Error("the credential command's supervisor ended before the command")}));
        }
        if (r.err != 0) return Fail(executionError({SysError("start the credential command", r.err)}));
        state = process::ProcessState(r.pid, r.status, rusage{});
        if (!state->Success()) return Fail(executionError({Error(state->String())}));
        deadline = Steady::now() + timeout_;
      }
    }
    return Ok();
  }

 private:
  process::Reaper& reaper_;
  const std::size_t maxBytes_;
  const commons::Duration timeout_;
  // Closing it (with the run) ends the supervisor and the command's tree.
  commons::UniqueFd control_;
};

}  // namespace

ProcessProvider::ProcessProvider(std::string command) : originalCommand_{std::move(command)} {}

bool ProcessProvider::IsExpired() { return staticCreds_ ? false : Expiry.IsExpired(); }

Result<credentials::Value> ProcessProvider::Retrieve() {
  if (originalCommand_.empty() || trim(originalCommand_.front()).empty()) {
    return Fail(named(errors::New(std::string(kErrCodeExecution),
                                  fmt::format("{}: {}", "failed to prepare command", "command must not be empty"))));
  }
  if (!Reaper) Reaper = process::NewReaper();

  Scrubbed output;
  {
    Run run(*Reaper, MaxBufSize, Timeout);
    if (auto st = run.Exec(originalCommand_, output.bytes); !st) return Fail(named(st.error()));
  }
  auto doc = commons::ParseJson(output.bytes, kOutput);
  if (!doc) {
    return Fail(named(errors::New(std::string(kErrCodeParse), "parse failed of credential_process output", doc.error())));
  }
  Scrubbed key{std::move(doc->AccessKeyID)}, secret{std::move(doc->SecretAccessKey)}, token{std::move(doc->SessionToken)};
  if (doc->Version != 1) {
    return Fail(named(errors::New(std::string(kErrCodeVersion), "wrong version in process output (not 1)")));
  }
  if (key.bytes.empty()) {
    return Fail(named(errors::New(std::string(kErrCodeRequired), "missing AccessKeyId in process output")));
  }
  if (secret.bytes.empty()) {
    return Fail(named(errors::New(std::string(kErrCodeRequired), "missing SecretAccessKey in process output")));
  }
  staticCreds_ = !doc->Expiration.has_value();
  if (doc->Expiration) Expiry.SetExpiration(*doc->Expiration, ExpiryWindow);
  return credentials::Value{key.bytes, secret.bytes, token.bytes, std::string(kProviderName)};
}

std::shared_ptr<ProcessProvider> NewProcessProvider(std::string command, std::vector<Option> options) {
  auto p = std::make_shared<ProcessProvider>(std::move(command));
  for (const auto& opt : options) opt(*p);
  return p;
}

std::shared_ptr<credentials::Credentials> NewCredentials(std::string command, std::vector<Option> options) {
  return credentials::NewCredentials(NewProcessProvider(std::move(command), std::move(options)));
}

}  // namespace fg::cloudsdk::processcreds
