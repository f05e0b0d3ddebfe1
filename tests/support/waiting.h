#pragma once
// Bounded waits for tests: a condition polled until it holds, a call that must finish in time,
// and the number and the state of the test program's threads. FinishesWithin reports through
// GoogleTest and comes with fg_testing; the rest needs none.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <string_view>

namespace fg::testing {

// Polls cond every 5 ms until it holds (true) or the deadline passes (false).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(5));

// The threads of this process now.
std::size_t ThreadCount();
// The names (/proc/<pid>/task/*/comm) of another process's threads now; none once it is gone.
std::vector<std::string> ThreadNames(pid_t pid);
// Those whose name (their task's, cut to the kernel's 15 bytes) starts with named.
std::size_t ThreadCount(std::string_view named);
// What /proc gives for a process or a thread now (dir: "/proc/<pid>", "/proc/self/task/<tid>"):
// its name and its state letter ('R' running, 'S' sleeping, 'Z' ended and not yet collected, ...);
// nothing once it is gone.
struct TaskState {
  std::string name;
  char state = 0;
};
std::optional<TaskState> ReadTaskState(const std::string& dir);
// Whether every thread of this process but the calling one sleeps (state S) now: one that sleeps
// only while it waits for work then holds none of the locks of its turns.
bool OtherThreadsSleep();
// Starts the real clock's timer thread, which then lives as long as the process: a thread count
// taken afterwards does not see it come when code under test sets its first timer.
void StartClockThread();

// Ends the test program when the call has not finished by the deadline: nothing could wait for
// it, not even the future's destructor.
void EndProgramAfterDeadline(const char* what);

// Runs f on its own thread and waits for it up to the deadline.
template <class F>
void FinishesWithin(F f, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(deadline) != std::future_status::ready) EndProgramAfterDeadline("still running after the deadline");
  fut.get();
}

}  // namespace fg::testing
