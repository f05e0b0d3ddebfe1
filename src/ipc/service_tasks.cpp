/*
 * Supplies what a poll-driven server needs around its loop: options for its task group, growing
 * delays between failed accepts, and a wait that another thread can cut short by writing to an
 * event descriptor.
 */
#include "ipc/service_tasks.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/logger.h"
#include "logging/logging.h"
#include "logging/task_report.h"

namespace fg::ipc::detail {

namespace {

// Enough for a handler's calls into the work manager and logging; the default of 8 MiB would
// cost a small 32-bit device its address space at a few hundred waiting pollers.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kTaskStackSize = 2 * 1024 * 1024;
#else
constexpr std::size_t kTaskStackSize = 512 * 1024;
#endif

}  // namespace

commons::TaskGroup::Options ServerTaskOptions(std::string name, std::size_t maxTasks) {
  return commons::TaskGroup::Options{.name = std::move(name),
                                     .maxTasks = maxTasks,
                                     .idleTime = kServerTaskIdleTime,
                                     .stackSize = kTaskStackSize,
                                     .report = logging::TaskReport(logger())};
}

std::chrono::milliseconds AcceptBackoff::Next() {
  using std::chrono::milliseconds;
  // Successive calls give 5, 10, 20 and so on to 640 ms; the next doubling, 1280, is cut to 1000
  // and stays there until Reset.
  delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
  return delay_;
}

commons::UniqueFd MakeWakeFd() { return commons::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void Wake(int wakefd) {
  const uint64_t one = 1;
  // The result can be ignored when the counter is full: the descriptor is then readable already,
  // so the wake is not lost.
  [[maybe_unused]] ssize_t n = write(wakefd, &one, sizeof one);
}

int WaitReadable(int fd, int wakefd, int timeoutMs) {
  pollfd fds[2];
  nfds_t n = 0;
  // The wake descriptor always takes slot 0, so the check below holds even when fd is negative and
  // the call is just a sleep that can be interrupted.
  fds[n++] = pollfd{wakefd, POLLIN, 0};
  if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
  for (;;) {
    const int rc = poll(fds, n, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc == 0) return 0;
    // A wake wins over a readable fd. The counter is not read here, so later calls also return -1
    // until someone drains it.
    if (fds[0].revents != 0) return -1;
    return 1;
  }
}

}  // namespace fg::ipc::detail
