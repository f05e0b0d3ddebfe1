#pragma once
// The daemon's single collector of child-process exits. At each tick, on the clock's timer
// thread, it collects every child that has ended and hands each exit to whoever asked for that
// pid. Nothing else in the daemon waits for
// children: code that needs an exit registers for it while it holds the reaper's pause, and code
// that signals a child does so through a ChildWatch, which refuses once the exit was collected,
// so a pid the kernel has handed to another process is never hit.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "commons/chan.h"
#include "commons/clock.h"
#include "commons/error.h"

namespace fg::process {

// The exit of one child: its pid, the raw wait status word and the resource usage the wait call
// reported (each exit has its own copy).
class ProcessState {
 public:
  ProcessState() = default;
  ProcessState(int pid, int status, const struct rusage& usage) : pid_(pid), status_(status), usage_(usage) {}

  int Pid() const { return pid_; }
  // Ended normally (the low seven bits of the status are zero).
  bool Exited() const { return (status_ & 0x7f) == 0; }
  // Ended normally with code 0.
  bool Success() const { return (status_ & 0xffff) == 0; }
  // The exit code when Exited, else -1.
  int ExitCode() const { return Exited() ? (status_ >> 8) & 0xff : -1; }
  int Sys() const { return status_; }
  const struct rusage& SysUsage() const { return usage_; }
  // The child's peak resident set size in KiB.
  int64_t MaxRssKiB() const { return usage_.ru_maxrss; }

  // "exit status 1", "signal: killed", "signal: aborted (core dumped)", "stop signal: stopped",
  // "continued".
  std::string String() const;

 private:
  int pid_ = 0;
  int status_ = 0;
  struct rusage usage_ {};
};

// The text form of a possibly absent state: "<nil>" when there is none.
std::string ProcessStateText(const ProcessState* s);
// The conventional lower-case description of a signal ("killed" for 9, "terminated" for 15).
std::string SignalDescription(int sig);

// A one-slot queue on which the reaper puts one child's exit, then closes it. Besides waiting
// on it, a receiver may ask to be called once the exit is there, so that exits are handled as
// events instead of by a thread waiting for each child.
class ExitChan : private commons::Chan<ProcessState> {
  using Base = commons::Chan<ProcessState>;

 public:
  explicit ExitChan(std::size_t capacity = 0) : Base(capacity) {}

  using Base::Capacity;
  using Base::Closed;
  using Base::Recv;
  using Base::RecvFor;
  using Base::Size;
  using Base::TryRecv;

  bool Send(ProcessState value, std::stop_token st = {}) {
    if (!Base::Send(std::move(value), st)) return false;
    ready();
    return true;
  }
  bool TrySend(ProcessState value) {
    if (!Base::TrySend(std::move(value))) return false;
    ready();
    return true;
  }
  void Close() {
    Base::Close();
    ready();
  }

  // Calls fn once, when the queue first holds a value or is closed: on the thread that sends or
  // closes (the reaper's own), or at once on the caller's when that has already happened. fn
  // must not block; it may take the value with TryRecv. A later OnReady replaces an uncalled fn.
  void OnReady(std::function<void()> fn) {
    {
      std::lock_guard lk(readyMu_);
      if (!ready_) {
        onReady_ = std::move(fn);
        return;
      }
    }
    fn();
  }

 private:
  void ready() {
    std::function<void()> fn;
    {
      std::lock_guard lk(readyMu_);
      ready_ = true;
      fn = std::exchange(onReady_, nullptr);
    }
    if (fn) fn();
  }

  std::mutex readyMu_;
  bool ready_ = false;
  std::function<void()> onReady_;
};

struct ReaperCore;

// One registered child, from its registration until its exit has been collected and after.
// Safe to use from any task and to keep after the reaper is gone.
class ChildWatch {
 public:
  ChildWatch(std::shared_ptr<ReaperCore> core, int pid) : core_(std::move(core)), pid_(pid) {}
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  int Pid() const { return pid_; }
  // A new one-slot queue that receives the exit; when the exit is already known it is in the
  // queue at once. Unlike Reaper::waitChannel it may be called at any time.
  std::shared_ptr<ExitChan> Channel();
  // The exit once collected.
  std::optional<ProcessState> State() const;
  bool Exited() const;
  // Sends the signal while the exit has not been collected. The check and the kill happen under
  // the reaper's pause, so the pid cannot be collected and reused in between. Once the exit is
  // known: "process already finished" (errno ESRCH). A pid that is not a child of this process
  // is refused the same way.
  Status Signal(int sig);

 private:
  friend struct ReaperCore;
  void deliver(const ProcessState& s);

  std::shared_ptr<ReaperCore> core_;
  const int pid_;
  mutable std::mutex mu_;
  std::optional<ProcessState> state_;
  std::vector<std::shared_ptr<ExitChan>> queues_;
};

// What one non-blocking wait for any child reports. pid 0: no child has changed state. err: the
// errno of a failed wait (ECHILD when there is no child at all).
struct WaitResult {
  int pid = 0;
  int status = 0;
  struct rusage usage {};
  int err = 0;
};

class Reaper {
 public:
  virtual ~Reaper() = default;
  // Ends the ticks (waiting only for a collection under way). The daemon never calls it.
  virtual void End() = 0;
  // While any caller holds the pause nothing is collected; a tick that came meanwhile collects
  // once the last pause ends. Pauses nest and may be taken by several tasks at once; each pause
  // is ended by one resume. Hold it only from just before a
  // fork until the child's exit slots are registered.
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Registers a one-slot exit queue for the pid and returns it. Call it while holding the pause,
  // from before the child can exit: an exit collected before the registration is lost.
  virtual std::shared_ptr<ExitChan> waitChannel(int pid) = 0;
  // The pid's watch, made on first use; the same rule as waitChannel applies.
  virtual std::shared_ptr<ChildWatch> watch(int pid) = 0;
};

// Holds the reaper's pause for its scope.
class ReaperPause {
 public:
  explicit ReaperPause(Reaper& r) : r_(&r) { r_->pause(); }
  ~ReaperPause() { release(); }
  ReaperPause(const ReaperPause&) = delete;
  ReaperPause& operator=(const ReaperPause&) = delete;
  // Ends the pause early; the destructor then does nothing.
  void release() {
    if (r_) std::exchange(r_, nullptr)->resume();
  }

 private:
  Reaper* r_;
};

struct ReaperOptions {
  commons::Clock* clock = nullptr;  // null: the real clock
  commons::Duration tick = std::chrono::milliseconds(200);
  // One non-blocking wait for any child; null: wait4(-1, ..., WNOHANG, ...).
  std::function<WaitResult()> waitFunc;
};

// Makes the reaper and starts its ticks. Each tick collects every child that has ended by then.
// Dropping the last reference ends the ticks and waits for a collection under way.
std::shared_ptr<Reaper> NewReaper(ReaperOptions options = {});

}  // namespace fg::process
