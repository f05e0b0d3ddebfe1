#include "process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "commons/fd.h"

namespace fg::process {

namespace {

using Clock = std::chrono::steady_clock;

// What a stream that something the program started still holds is waited for at least.
constexpr auto kLingerMin = std::chrono::milliseconds(100);
// Without a process descriptor the end of the program is looked for this often.
constexpr auto kReapTick = std::chrono::milliseconds(10);

// A descriptor that turns readable when the process ends; none where the kernel has no pidfd.
commons::UniqueFd pidFd(int pid) {
#ifdef SYS_pidfd_open
  return commons::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return commons::UniqueFd();
#endif
}

// One waitpid: true once the child has ended (its status in status).
Result<bool> reap(int pid, int flags, int& status, const std::string& path) {
  for (;;) {
    const int r = ::waitpid(pid, &status, flags);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return Fail(PathError("wait", path, errno));
  }
}

int msUntil(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
}

}  // namespace

int ExitCode(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

Result<RunOutput> Run(SpawnOptions options, const RunOptions& run) {
  const std::string path = options.Path;
  const bool ownGroup = options.Setsid || options.Setpgid;
  commons::UniqueFd outRead, errRead;
  int pid = 0;
  {
    // The parent's copies of the write ends: gone once the child has its own.
    commons::UniqueFd outWrite, errWrite;
    auto pipeInto = [&](commons::UniqueFd& read, commons::UniqueFd& write) -> Status {
      auto p = commons::Pipe(O_CLOEXEC);
      if (!p) return Fail(PathError("pipe", path, p.error().Errno()));
      read = std::move(p->first);
      write = std::move(p->second);
      return Ok();
    };
    if (options.Files.size() < 3) options.Files.resize(3, -1);
    if (run.CollectOut) {
      if (auto st = pipeInto(outRead, outWrite); !st) return Fail(st.error());
      options.Files[1] = outWrite.Get();
    }
    if (run.MergeErr) {
      options.Files[2] = options.Files[1];
    } else if (run.CollectErr) {
      if (auto st = pipeInto(errRead, errWrite); !st) return Fail(st.error());
      options.Files[2] = errWrite.Get();
    }
    auto started = Start(options);
    if (!started) return Fail(started.error());
    pid = *started;
  }

  RunOutput r;
  // A failure to wait leaves nothing running behind.
  auto abandon = [&](const Error& e) -> Result<RunOutput> {
    ::kill(ownGroup ? -pid : pid, SIGKILL);
    int ignored = 0;
    (void)reap(pid, 0, ignored, path);
    return Fail(e);
  };
  const commons::UniqueFd pidfd = pidFd(pid);
  const bool limited = run.Limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + run.Limit;
  bool ended = false;
  std::optional<Clock::time_point> lingerUntil;  // no value: the streams' end is waited for
  std::array<char, 4096> buf;
  for (;;) {
    if (!ended) {
      auto done = reap(pid, WNOHANG, r.Status, path);
      if (!done) return abandon(done.error());
      if (*done) {
        ended = true;
        if (limited) lingerUntil = std::max(deadline, Clock::now() + kLingerMin);
      } else if (limited && Clock::now() >= deadline) {
        ::kill(ownGroup ? -pid : pid, SIGKILL);
        auto killed = reap(pid, 0, r.Status, path);
        if (!killed) return Fail(killed.error());
        r.TimedOut = true;
        ended = true;
        lingerUntil = Clock::now() + kLingerMin;
      }
    }
    if (ended && ((!outRead.Valid() && !errRead.Valid()) || (lingerUntil && Clock::now() >= *lingerUntil))) break;

    std::array<pollfd, 3> fds{};
    std::array<commons::UniqueFd*, 3> streams{};
    nfds_t n = 0;
    for (commons::UniqueFd* s : {&outRead, &errRead}) {
      if (!s->Valid()) continue;
      streams[n] = s;
      fds[n++] = pollfd{s->Get(), POLLIN, 0};
    }
    if (!ended && pidfd.Valid()) fds[n++] = pollfd{pidfd.Get(), POLLIN, 0};
    int timeout = -1;
    if (!ended && limited) timeout = msUntil(deadline);
    if (ended && lingerUntil) timeout = msUntil(*lingerUntil);
    if (!ended && !pidfd.Valid()) timeout = timeout < 0 ? kReapTick.count() : std::min<int>(timeout, kReapTick.count());
    if (::poll(fds.data(), n, timeout) < 0 && errno != EINTR) return abandon(PathError("poll", path, errno));
    for (nfds_t i = 0; i < n; ++i) {
      if (streams[i] == nullptr || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto got = commons::ReadSome(streams[i]->Get(), buf);
      if (!got || *got == 0) {
        streams[i]->Reset();
        continue;
      }
      (streams[i] == &outRead ? r.Out : r.Err).append(buf.data(), *got);
    }
  }
  if (ownGroup) ::kill(-pid, SIGKILL);  // whatever it left in its group
  return r;
}

}  // namespace fg::process
