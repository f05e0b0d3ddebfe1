#pragma once
// Tasks and connection watching shared by the IPC service's two servers (package-private).
//
// Handlers of the functions API block for as long as a long poll or a result wait lasts, so the
// servers give every connection, and the socket server every request, a thread of its own: a
// fixed pool would let enough waiting pollers starve the very request that would feed them.
// Starting a thread costs milliseconds on a loaded machine, though, so a thread whose task has
// ended waits a little for the next one before it exits. A group may cap the tasks it runs at
// once: a task beyond the cap is refused at once, never queued, so the caller answers its
// request as refused instead of waiting behind handlers that may wait for it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/error.h"
#include "commons/fd.h"

namespace fg::ipc::detail {

// Kind tag of the refusal of a task beyond a group's cap.
inline constexpr ErrorKind kErrTaskLimit{"ipc.task_limit"};

// Counts the tasks it started so their owner can wait for all of them to end. Each task runs on
// a thread of its own, an idle one when there is one, else a new one. An exception a task lets
// escape is logged at ERROR on the "runtime" logger with the stack and ends only that task.
class TaskGroup {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleTime{5000};

  // A thread left without a task for idleTime exits. maxTasks: the most tasks running at once;
  // 0 for no cap.
  explicit TaskGroup(std::chrono::milliseconds idleTime = kDefaultIdleTime, std::size_t maxTasks = 0)
      : idleTime_(idleTime), maxTasks_(maxTasks) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for the tasks still running, then ends the idle threads and waits until no thread
  // touches the group any more.
  ~TaskGroup();

  // Runs fn on an idle thread, or on a new thread with a small stack. Fails, without running fn,
  // with "task limit of %d reached" (tagged kErrTaskLimit) when the cap's tasks are running, or
  // with "unable to start a thread for a task: <cause>" when there is no idle thread and the
  // system refuses another.
  Status Start(std::function<void()> fn);
  // Start, as true when fn runs.
  bool Spawn(std::function<void()> fn) { return Start(std::move(fn)).has_value(); }
  // Waits until every task started so far has ended.
  void Wait();
  // Tasks started and not yet ended.
  std::size_t Running() const;
  // Threads alive, running a task or idle.
  std::size_t Threads() const;

 private:
  struct Worker;
  static void* entry(void* arg);
  void work(std::function<void()> fn);

  const std::chrono::milliseconds idleTime_;
  const std::size_t maxTasks_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // running_ or threads_ went down
  std::size_t running_ = 0;
  std::size_t threads_ = 0;
  bool closing_ = false;
  std::vector<Worker*> idle_;  // the most recently idle last, so it is the first reused
};

// One thread that watches blocked connections for their peer closing (epoll with EPOLLRDHUP):
// a handler waiting in a long poll reads nothing from its connection, so without this a
// vanished poller would still be handed the next item.
class CloseWatcher {
 public:
  CloseWatcher();
  ~CloseWatcher();
  CloseWatcher(const CloseWatcher&) = delete;
  CloseWatcher& operator=(const CloseWatcher&) = delete;

  // Requests a stop on source once the peer of fd shuts its side or the connection fails; at
  // once when that has already happened. Returns the watch's id, 0 when fd cannot be watched
  // (the source is then stopped, as for a broken connection). Unwatch before closing fd.
  uint64_t Watch(int fd, std::stop_source source);
  // Ends the watch; a stop it already requested stays.
  void Unwatch(uint64_t id);

 private:
  void run(std::stop_token st);

  commons::UniqueFd epfd_;
  commons::UniqueFd wakefd_;
  std::mutex mu_;
  uint64_t nextId_ = 1;
  struct Entry {
    int fd;
    std::stop_source source;
  };
  std::map<uint64_t, Entry> entries_;
  std::jthread thread_;
};

// Waits between failed accepts: 5 ms, doubling to 1 s, back to 5 ms after a success. An
// accept that fails for lack of descriptors leaves the connection queued, so retrying at once
// would spin.
class AcceptBackoff {
 public:
  std::chrono::milliseconds Next();
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

// A non-blocking event descriptor that wakes a poll loop (invalid when the system has none).
commons::UniqueFd MakeWakeFd();
void Wake(int wakefd);
// Waits for the descriptor to become readable, for the wake descriptor, or for the time out
// (negative: none). 1 readable, 0 timed out, -1 woken or failed.
int WaitReadable(int fd, int wakefd, int timeoutMs);

}  // namespace fg::ipc::detail
