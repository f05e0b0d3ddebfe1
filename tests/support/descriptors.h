#pragma once
// Descriptor tests' tools: a connected socket pair whose ends a test closes or shuts at will,
// and a way to interrupt a thread inside a blocking system call (a SIGUSR1 handler without
// SA_RESTART, a bounded wait until the thread sits in one of the given calls, the signal), to
// see that the code under test resumes after EINTR or a short transfer.
#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "commons/fd.h"

namespace fg::testing {

// A connected AF_UNIX stream pair, close-on-exec; throws when the system refuses one.
class SocketPair {
 public:
  SocketPair();
  void CloseA() { a_.Reset(); }
  void CloseB() { b_.Reset(); }
  // Wakes any thread blocked on either end: reads see the end, writes fail.
  void Shutdown();
  int a() const { return a_.Get(); }
  int b() const { return b_.Get(); }

 private:
  commons::UniqueFd a_, b_;
};

// Runs a function when the scope ends, even when an assertion returns early.
class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> f_;
};

// Installs a SIGUSR1 handler without SA_RESTART for its lifetime, so a blocked read, send or
// poll returns EINTR or a short count.
class InterruptingSignal {
 public:
  InterruptingSignal();
  ~InterruptingSignal();
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction old_ {};
};

// The system calls behind read(), send() and poll().
extern const std::vector<long> kReadCalls;
extern const std::vector<long> kSendCalls;
extern const std::vector<long> kPollCalls;

// The calling thread's id, as /proc names it.
pid_t CurrentTid();
// Waits until the thread is blocked in one of the given system calls (false after 10 s).
bool WaitBlockedIn(pid_t tid, const std::vector<long>& calls);
// Sends SIGUSR1 to the thread and waits until the handler has run; a failed assertion when it
// does not.
void Interrupt(std::thread::native_handle_type thread);

}  // namespace fg::testing
