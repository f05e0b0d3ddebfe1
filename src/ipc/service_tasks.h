#pragma once
// Tasks, wake-ups and accept pacing shared by the IPC service's two servers (package-private).
//
// A handler that may block for as long as a long poll or a result wait lasts gets a thread of
// its own from a server's task group, never a slot of a fixed pool: enough waiting pollers would
// starve the very request that would feed them. The groups reuse threads and start new ones with
// small stacks (ServerTaskOptions).
#include <chrono>
#include <cstddef>
#include <cstdint>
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
