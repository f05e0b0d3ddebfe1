#pragma once
// Every thread of the daemon is started by a task group and joined by it: no task outlives its
// group, and no thread is left detached. Each task runs on a thread of its own (an idle thread of
// the group's when it has one and reuse is on, else a new one), gets the group's stop token, and
// is counted until it ends. A start the system refuses is an error value, never a terminate; an
// exception a task lets escape is reported with the stack and ends only that task.
//
// Options keep the special kinds of threads on this one mechanism: a cap on the tasks running at
// once (a task beyond it is refused at once, never queued, so a server answers it as refused
// instead of waiting behind handlers that may wait for it), reuse of threads that wait a little
// for the next task (a thread start costs milliseconds on a loaded machine), and the stack size
// of new threads (request handlers need far less than the default, and a small 32-bit device
// cannot afford the default for hundreds of waiting pollers). A group without idle time gives
// each task a fresh thread that ends with it: work that changes its thread (a private mount
// namespace) must never hand that thread to another task.
//
// In a child forked from the process none of the group's threads exist: its waits and its end
// return at once there (a child that ends through a FATAL closes what its parent's tasks serve).
//
// The group's lock is a leaf: no task runs, and nothing is reported, under it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "commons/clock.h"
#include "commons/error.h"

namespace fg::commons {

// Kind tag of the refusal of a task beyond a group's cap.
inline constexpr ErrorKind kErrTaskLimit{"commons.task_limit"};

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;
  // Receives the line that reports an exception a task let escape ("Task ended by an exception:
  // <what>: <detail>") and the stack of the thread where it was caught.
  using Report = std::function<void(const std::string& message, const std::string& stacktrace)>;

  struct Options {
    // What the group's tasks are for, in refusals and reports of tasks started without a name.
    std::string name;
    // The most tasks running at once; 0 for no cap.
    std::size_t maxTasks = 0;
    // How long a thread whose task has ended waits for the next one before it exits; zero: it
    // exits with its task and is never reused.
    Duration idleTime{0};
    // The stack size of new threads in bytes; 0 for the system's default.
    std::size_t stackSize = 0;
    // Where escaped exceptions go; empty: standard error. Packages above logging pass
    // logging::TaskReport(logger) (logging/task_report.h).
    Report report;
  };

  TaskGroup() : TaskGroup(Options{}) {}
  explicit TaskGroup(Options options);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops the group, waits for every task, ends the idle threads and joins every thread. Called
  // from one of the group's own tasks (that task held the last reference to the group's owner),
  // it waits for the others; that one thread then ends on its own once its task returns,
  // touching nothing but the group's shared state.
  ~TaskGroup();

  // Runs fn on a thread with the group's stop token. what names the task in a refusal and in a
  // report (the group's name when empty). Fails without running fn with "task limit of %d
  // reached" (tagged kErrTaskLimit) when the cap's tasks are running, with "unable to start a
  // thread for <what>: <cause>" when the system refuses a thread, and with "unable to start a
  // thread for <what>: the task group is closed" once the group is being destroyed.
  Status Start(std::string what, Task fn);
  // Start, and when no thread can be had, fn runs on the calling thread instead: late beats
  // never for work that must happen.
  void StartOrRun(std::string what, Task fn);

  // Asks every task, running or started later, to stop (through its token). Does not wait.
  void Stop();
  bool StopRequested() const;
  std::stop_token StopToken() const;

  // Waits until every task started so far, and every task they start meanwhile, has ended.
  // From one of the group's tasks it waits for the others.
  void Wait();
  // Wait for at most timeout; true when the tasks have ended.
  bool WaitFor(Duration timeout);

  // Tasks started and not yet ended.
  std::size_t Running() const;
  // Threads alive, running a task or idle.
  std::size_t Threads() const;

 private:
  struct Core;
  struct ThreadStart;
  static void* threadMain(void* arg);
  static void runTask(Core& core, const std::string& what, Task& task);
  Status start(std::string& what, Task& fn);

  std::shared_ptr<Core> core_;
};

// The call stack of the calling thread, one frame a line, innermost first, with demangled names
// where the symbol table has them. skip drops that many innermost frames (besides this one).
std::string CurrentStackTrace(int skip = 0);

// What the exception being handled says about itself, and its type (its detailed form for an
// Error). Call only inside a catch block.
std::string DescribeCurrentException();

}  // namespace fg::commons
