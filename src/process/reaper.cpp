#include "process/reaper.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <shared_mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "commons/periodic.h"
#include "logging/logging.h"

namespace fg::process {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// ProcessState

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return fmt::format("signal {}", sig);
  }
}

std::string ProcessState::String() const {
  const int low = status_ & 0x7f;
  if (status_ == 0xffff) return "continued";
  if (low == 0) return fmt::format("exit status {}", (status_ >> 8) & 0xff);
  if (low == 0x7f) {
    const int sig = (status_ >> 8) & 0xff;
    std::string s = "stop signal: " + SignalDescription(sig);
    const int cause = status_ >> 16;
    if (sig == SIGTRAP && cause != 0) s += fmt::format(" (trap {})", cause);
    return s;
  }
  std::string s = "signal: " + SignalDescription(low);
  if (status_ & 0x80) s += " (core dumped)";
  return s;
}

std::string ProcessStateText(const ProcessState* s) { return s ? s->String() : "<nil>"; }

// ---------------------------------------------------------------------------------------------
// The state shared by the reaper's loop, its users and the watches it handed out.

struct ReaperCore {
  // The pause: a count of holders, and a flag for the loop's collection in progress. The loop
  // starts a collection only when nobody holds the pause; a pause waits only while a collection
  // runs, so nested pauses never wait for the loop.
  std::mutex pauseMu;
  std::condition_variable_any pauseCv;
  int pauses = 0;
  bool collecting = false;
  bool missed = false;  // a tick found the pause held
  std::atomic<bool> ended{false};

  // Children whose exit has been asked for and not yet collected.
  std::shared_mutex pidsMu;
  std::unordered_map<int, std::shared_ptr<ChildWatch>> pids;

  void pause() {
    std::unique_lock lk(pauseMu);
    pauseCv.wait(lk, [&] { return !collecting; });
    ++pauses;
  }

  // True when this ended the last pause and a tick found it held meanwhile.
  bool resume() {
    std::lock_guard lk(pauseMu);
    if (pauses > 0 && --pauses == 0) {
      pauseCv.notify_all();
      return std::exchange(missed, false);
    }
    return false;
  }

  // A tick never waits for the pause (it shares the clock's thread): it notes that it found it
  // held, and the last resume asks for the collection.
  bool tryBeginCollect() {
    std::lock_guard lk(pauseMu);
    if (pauses > 0) {
      missed = true;
      return false;
    }
    collecting = true;
    return true;
  }

  void endCollect() {
    std::lock_guard lk(pauseMu);
    collecting = false;
    pauseCv.notify_all();
  }

  std::shared_ptr<ChildWatch> watch(const std::shared_ptr<ReaperCore>& self, int pid) {
    std::lock_guard lk(pidsMu);
    auto& w = pids[pid];
    if (!w) w = std::make_shared<ChildWatch>(self, pid);
    return w;
  }

  // Collects every child that has ended by now; the caller holds the collection.
  void collectAll(const std::function<WaitResult()>& waitFunc) {
    for (;;) {
      WaitResult r = waitFunc();
      if (r.err == EINTR) continue;
      if (r.err == ECHILD) return;
      if (r.err != 0) {
        const Error e = Error::FromErrno(r.err);
        logger().Errorf("Encountered an error while waiting on child process.",
                        logging::NamedErrorString("errorString", e));
        return;
      }
      if (r.pid <= 0) return;
      std::shared_ptr<ChildWatch> w;
      {
        std::lock_guard lk(pidsMu);
        auto it = pids.find(r.pid);
        if (it != pids.end()) {
          w = std::move(it->second);
          pids.erase(it);
        }
      }
      // Nobody asked for this child: its exit is dropped.
      if (!w) continue;
      logger().Debugf("Reap process.", logging::Int("pid", r.pid));
      w->deliver(ProcessState(r.pid, r.status, r.usage));
    }
  }
};

// ---------------------------------------------------------------------------------------------
// ChildWatch

std::shared_ptr<ExitChan> ChildWatch::Channel() {
  auto q = std::make_shared<ExitChan>(1);
  std::lock_guard lk(mu_);
  if (state_) {
    q->TrySend(*state_);
    q->Close();
  } else {
    queues_.push_back(q);
  }
  return q;
}

std::optional<ProcessState> ChildWatch::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool ChildWatch::Exited() const {
  std::lock_guard lk(mu_);
  return state_.has_value();
}

void ChildWatch::deliver(const ProcessState& s) {
  std::vector<std::shared_ptr<ExitChan>> queues;
  {
    std::lock_guard lk(mu_);
    if (state_) return;
    state_ = s;
    queues.swap(queues_);
  }
  // One slot each: never waits for a slow receiver.
  for (auto& q : queues) {
    q->TrySend(s);
    q->Close();
  }
}

Status ChildWatch::Signal(int sig) {
  auto finished = [] { return Fail(Error("process already finished").WithErrno(ESRCH)); };
  if (pid_ <= 0) return finished();
  // Under the pause the loop cannot collect the child, so while its exit is unknown the pid
  // still names it (running, or ended and not yet collected).
  core_->pause();
  struct Resume {
    ReaperCore* c;
    ~Resume() { c->resume(); }
  } resume{core_.get()};
  if (Exited()) return finished();
  // A peek that leaves the child's state in place: it only tells whether the pid is our child.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
    return finished();
  }
  if (::kill(pid_, sig) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// The reaper

namespace {

WaitResult wait4Any() {
  WaitResult r;
  int status = 0;
  const pid_t pid = ::wait4(-1, &status, WNOHANG, &r.usage);
  if (pid < 0) {
    r.err = errno;
    return r;
  }
  r.pid = pid;
  r.status = status;
  return r;
}

class ReaperImpl final : public Reaper {
 public:
  explicit ReaperImpl(ReaperOptions o)
      : core_(std::make_shared<ReaperCore>()),
        clock_(o.clock ? o.clock : &commons::RealClock()),
        waitFunc_(o.waitFunc ? std::move(o.waitFunc) : std::function<WaitResult()>(wait4Any)),
        ticks_(*clock_, o.tick, [core = core_.get(), wait = &waitFunc_] { collect(*core, *wait); }) {}

  ~ReaperImpl() override {
    End();
    // Watches hold the core; the ones never collected would keep it alive through the map.
    std::lock_guard lk(core_->pidsMu);
    core_->pids.clear();
  }

  void End() override {
    core_->ended.store(true);
    ticks_.Stop();
  }
  void pause() override { core_->pause(); }
  void resume() override {
    if (!core_->resume()) return;
    // A tick found the pause held: its collection comes now, on the clock's thread.
    clock_->AfterFunc(commons::Duration::zero(), [weak = std::weak_ptr<ReaperCore>(core_), wait = waitFunc_] {
      if (auto core = weak.lock()) collect(*core, wait);
    });
  }
  std::shared_ptr<ExitChan> waitChannel(int pid) override { return core_->watch(core_, pid)->Channel(); }
  std::shared_ptr<ChildWatch> watch(int pid) override { return core_->watch(core_, pid); }

 private:
  // A tick, on the clock's timer thread: every child that has ended by now.
  static void collect(ReaperCore& core, const std::function<WaitResult()>& wait) {
    if (core.ended.load() || !core.tryBeginCollect()) return;
    core.collectAll(wait);
    core.endCollect();
  }

  std::shared_ptr<ReaperCore> core_;
  commons::Clock* clock_;
  const std::function<WaitResult()> waitFunc_;
  // Last: the ticks end before what they use.
  commons::Periodic ticks_;
};

}  // namespace

std::shared_ptr<Reaper> NewReaper(ReaperOptions options) { return std::make_shared<ReaperImpl>(std::move(options)); }

}  // namespace fg::process
