/*
 * Starts a program for a test, gathers what it writes, and ends and reaps it. Both ways in, the
 * object that lives beside the child and the call that runs it to its end, build the same spawn
 * options; the first drains its own pipes on a reader thread, the second leaves that to the
 * runner. The thread appends text and sets the end flag under one mutex, then wakes waiters. The
 * wait status is kept at the first successful waitpid, and later queries answer from it.
 */
#include "support/child_program.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "process/environment.h"
#include "process/path_lookup.h"
#include "process/run.h"
#include "process/spawner.h"

namespace fg::testing {

namespace {

std::string programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  auto found = process::LookPath(
      name, process::SplitSearchPath(path && *path ? std::string_view(path) : process::kDefaultSearchPath));
  if (!found) throw std::runtime_error(found.error().Message());
  return *found;
}

std::vector<std::string> environmentFor(const ChildOptions& o) {
  if (o.environment) return *o.environment;
  std::vector<std::string> env;
  for (auto& entry : process::EnvironmentOf()) {
    auto name = process::EnvName(entry);
    // Drops an inherited entry that o.env sets too, so the child does not get two values for one
    // name; an entry that yields no name is passed on as it is.
    if (!name || !o.env.contains(std::string(*name))) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : o.env) env.push_back(process::EnvEntry(k, v));
  return env;
}

commons::UniqueFd openOutputFile(const std::string& path) {
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) throw std::runtime_error(fmt::format("open {}: {}", path, std::strerror(errno)));
  return fd;
}

std::pair<commons::UniqueFd, commons::UniqueFd> pipe() {
  auto p = commons::Pipe(O_CLOEXEC);
  if (!p) throw std::runtime_error("pipe: " + p.error().Message());
  return std::move(*p);
}

// The start of argv under the options, but for standard output and error.
process::SpawnOptions spawnOptions(std::vector<std::string> argv, const ChildOptions& o) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  process::SpawnOptions s;
  s.Path = programPath(o.program.empty() ? argv[0] : o.program);
  s.Args = std::move(argv);
  if (o.umask) {
    if (o.program.empty()) s.Args[0] = s.Path;
    // The second "sh" becomes the shell's $0, so "$@" is just the argument list built above, and
    // exec keeps the pid the parent waits for. A umask of octal 22 is printed as 0022.
    s.Args.insert(s.Args.begin(), {"/bin/sh", "-c", fmt::format("umask {:04o} && exec \"$@\"", *o.umask), "sh"});
    s.Path = "/bin/sh";
  }
  s.Env = environmentFor(o);
  s.Dir = o.dir;
  if (o.uid) {
    s.Groups = std::vector<uint32_t>{};
    s.Gid = *o.uid;
    s.Uid = *o.uid;
  }
  s.Setpgid = o.ownProcessGroup;
  return s;
}

}  // namespace

ChildProgram::ChildProgram(std::vector<std::string> argv, ChildOptions o) : ownGroup_(o.ownProcessGroup) {
  process::SpawnOptions s = spawnOptions(std::move(argv), o);

  // The parent's ends of the descriptors the child gets as 1 and 2; closed here once it runs.
  commons::UniqueFd outWrite, errWrite;
  auto sink = [&](ChildOptions::Sink kind, const std::string& file, commons::UniqueFd& read,
                  commons::UniqueFd& write) {
    switch (kind) {
      case ChildOptions::Sink::Collect: std::tie(read, write) = pipe(); break;
      case ChildOptions::Sink::File: write = openOutputFile(file); break;
      case ChildOptions::Sink::Null: break;
    }
  };
  sink(o.out, o.outFile, outRead_, outWrite);
  if (o.mergeErr) {
    s.Files = {-1, outWrite.Get(), outWrite.Get()};
  } else {
    sink(o.err, o.errFile, errRead_, errWrite);
    s.Files = {-1, outWrite.Get(), errWrite.Get()};
  }

  // The write ends are locals and close when the constructor returns; a copy kept here would hold
  // the pipe open, and the reader would never see its end.
  auto pid = process::Start(s);
  if (!pid) throw std::runtime_error(pid.error().Message());
  pid_ = *pid;
  // When this call fails there is no valid descriptor, and Wait() sleeps in short steps instead.
  pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));

  if (outRead_.Valid() || errRead_.Valid()) {
    std::tie(stopRead_, stopWrite_) = pipe();
    // Set before the thread starts, so that it cannot overwrite the thread's own true. With
    // nothing collected it stays true, and waits for the end return at once.
    ended_ = false;
    reader_ = std::thread([this] { read(); });
  }
}

ChildProgram::~ChildProgram() {
  Kill();
  if (ownGroup_ && pid_ > 0) ::kill(-pid_, SIGKILL);  // whatever it left in its group
  // A process that outlived the kill may still hold a write end, so end of file may not come; the
  // byte wakes poll and lets the join finish.
  if (reader_.joinable()) {
    (void)!::write(stopWrite_.Get(), "x", 1);
    reader_.join();
  }
}

void ChildProgram::read() {
  std::array<char, 4096> buf;
  for (;;) {
    // poll skips negative descriptors, so a stream that has closed or was not collected drops out
    // by itself.
    std::array<pollfd, 3> p{{{outRead_.Get(), POLLIN, 0}, {errRead_.Get(), POLLIN, 0}, {stopRead_.Get(), POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with text still in the pipe, so a stream is closed only when read
      // gives 0 or an error.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      commons::UniqueFd& fd = i == 0 ? outRead_ : errRead_;
      const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lk(mu_);
      if (n <= 0) {
        fd.Reset();
      } else {
        (i == 0 ? out_ : err_).append(buf.data(), static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    if (!outRead_.Valid() && !errRead_.Valid()) break;
  }
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

// With WNOHANG, waitpid gives 0 while the child runs, which is reported as false; with 0 it
// blocks. The status is kept because a child can be reaped only once.
bool ChildProgram::reap(int flags) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, flags)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    status_ = st;
    return true;
  }
  return false;
}

bool ChildProgram::Exited() { return reap(WNOHANG); }

std::optional<int> ChildProgram::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Exited()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so 0.4 ms left counts as none. The child is checked
    // before the time, so a limit of 0 still finds one that has ended.
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_.Valid()) {
      pollfd p{pidfd_.Get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Its end comes before the last of its output is read: give the reader a moment to take what
  // it wrote, so that Output() after Wait() holds all of it. A program that left a child
  // holding its output does not hold Wait() up for long.
  const auto drain = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  (void)WaitForOutputEnd(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(drain - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  return ExitCode(*status_);
}

void ChildProgram::Signal(int sig) {
  // Exited() runs first: until the child is reaped, its pid cannot be given to another process.
  if (pid_ > 0 && !Exited()) ::kill(ownGroup_ ? -pid_ : pid_, sig);
}

int ChildProgram::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (!Wait(grace)) Kill();
  return status_ ? ExitCode(*status_) : -1;
}

void ChildProgram::Kill() {
  if (pid_ <= 0 || Exited()) return;
  ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
  reap(0);
}

std::string ChildProgram::Output() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string ChildProgram::Stderr() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::optional<size_t> ChildProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds limit,
                                                  size_t from) {
  std::unique_lock lk(mu_);
  std::optional<size_t> at;
  cv_.wait_for(lk, limit, [&] {
    // Searches again from the same place on each wake, so a word split over two reads, "rea" then
    // "dy", is found. The search comes before the end check, so text in finished output counts
    // too.
    if (size_t p = out_.find(text, from); p != std::string::npos) at = p;
    return at.has_value() || ended_;
  });
  return at;
}

bool ChildProgram::WaitForOutputEnd(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return ended_; });
}

RunResult RunProgram(std::vector<std::string> argv, ChildOptions options, std::chrono::milliseconds limit) {
  process::SpawnOptions s = spawnOptions(std::move(argv), options);
  // Streams sent to files; a collected one is the runner's.
  commons::UniqueFd outFile, errFile;
  if (options.out == ChildOptions::Sink::File) outFile = openOutputFile(options.outFile);
  if (!options.mergeErr && options.err == ChildOptions::Sink::File) errFile = openOutputFile(options.errFile);
  s.Files = {-1, outFile.Get(), errFile.Get()};
  auto ran = process::Run(s, {.CollectOut = options.out == ChildOptions::Sink::Collect,
                              .CollectErr = options.err == ChildOptions::Sink::Collect,
                              .MergeErr = options.mergeErr,
                              .Limit = limit});
  if (!ran) throw std::runtime_error(ran.error().Message());
  // A status of 137 can be an exit code or 128 + SIGKILL (9); signalled tells them apart.
  return RunResult{.status = ExitCode(ran->Status),
                   .signalled = WIFSIGNALED(ran->Status),
                   .timedOut = ran->TimedOut,
                   .out = std::move(ran->Out),
                   .err = std::move(ran->Err)};
}

}  // namespace fg::testing
