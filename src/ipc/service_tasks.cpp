#include "ipc/service_tasks.h"

#include <poll.h>
#include <sys/epoll.h>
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

CloseWatcher::CloseWatcher()
    : epfd_(epoll_create1(EPOLL_CLOEXEC)),
      wakefd_(MakeWakeFd()),
      task_(commons::TaskGroup::Options{.report = logging::TaskReport(logger())}) {
  if (epfd_.Valid() && wakefd_.Valid()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // ids start at 1
    epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, wakefd_.Get(), &ev);
    // Without its thread every watch fails, which ends the watched connection as if broken.
    auto t = task_.Start("the connection close watcher", [this](std::stop_token st) { run(st); });
    if (t) {
      running_ = true;
    } else {
      logger().Errorf("Failed to start the connection close watcher.",
                   logging::NamedErrorString("errorString", t.error()));
    }
  }
}

CloseWatcher::~CloseWatcher() {
  if (running_) {
    task_.Stop();
    Wake(wakefd_.Get());
    task_.Wait();
  }
}

uint64_t CloseWatcher::Watch(int fd, std::stop_source source) {
  {
    std::lock_guard lk(mu_);
    const uint64_t id = nextId_++;
    // Entered before the descriptor is added, so an event that comes at once finds it.
    entries_.emplace(id, Entry{fd, source});
    epoll_event ev{};
    // One-shot: a closed peer stays readable, and a level-triggered watch would report it on
    // every turn until the handler ends.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (epfd_.Valid() && running_ && epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, fd, &ev) == 0) return id;
    entries_.erase(id);
  }
  source.request_stop();
  return 0;
}

void CloseWatcher::Unwatch(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void CloseWatcher::run(std::stop_token st) {
  std::vector<epoll_event> events(64);
  while (!st.stop_requested()) {
    const int n = epoll_wait(epfd_.Get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<std::stop_source> fired;
    {
      std::lock_guard lk(mu_);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) continue;  // the wake descriptor
        auto it = entries_.find(id);
        if (it != entries_.end()) fired.push_back(it->second.source);
      }
    }
    // Outside the lock: a stop runs the waiters' callbacks, which take locks of their own.
    for (auto& s : fired) s.request_stop();
  }
}

std::chrono::milliseconds AcceptBackoff::Next() {
  using std::chrono::milliseconds;
  delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
  return delay_;
}

commons::UniqueFd MakeWakeFd() { return commons::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void Wake(int wakefd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakefd, &one, sizeof one);
}

int WaitReadable(int fd, int wakefd, int timeoutMs) {
  pollfd fds[2];
  nfds_t n = 0;
  fds[n++] = pollfd{wakefd, POLLIN, 0};
  if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
  for (;;) {
    const int rc = poll(fds, n, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc == 0) return 0;
    if (fds[0].revents != 0) return -1;
    return 1;
  }
}

}  // namespace fg::ipc::detail
