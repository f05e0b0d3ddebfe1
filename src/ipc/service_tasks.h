#pragma once
// Tasks and connection watching shared by the IPC service's two servers (package-private).
//
// Handlers of the functions API block for as long as a long poll or a result wait lasts, so the
// servers give every connection, and the socket server every request, a thread of its own: a
// fixed pool would let enough waiting pollers starve the very request that would feed them.
// Their task groups reuse threads and start new ones with small stacks (ServerTaskOptions).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "commons/error.h"
#include "commons/fd.h"
#include "commons/task_group.h"

namespace fg::ipc::detail {

// How long a server thread whose task has ended waits for the next one.
inline constexpr std::chrono::milliseconds kServerTaskIdleTime{5000};

// The options of a server's task group: threads reused for kServerTaskIdleTime, small stacks,
// at most maxTasks tasks at once (0: no cap), escaped exceptions logged on the "runtime" logger.
commons::TaskGroup::Options ServerTaskOptions(std::string name, std::size_t maxTasks = 0);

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
  bool running_ = false;  // its task runs
  commons::TaskGroup task_;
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
