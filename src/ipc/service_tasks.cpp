#include "ipc/service_tasks.h"

#include <pthread.h>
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

#include "commons/task/task.h"
#include "logging/logging.h"

namespace fg::ipc::detail {

namespace {

logging::Logger& logger() {
  static logging::Logger& l = logging::GetLogger("runtime");
  return l;
}

// The text of the exception being handled.
std::string currentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Enough for a handler's calls into the work manager and logging; the default of 8 MiB would
// cost a small 32-bit device its address space at a few hundred waiting pollers.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kTaskStackSize = 2 * 1024 * 1024;
#else
constexpr std::size_t kTaskStackSize = 512 * 1024;
#endif

struct TaskStart {
  TaskGroup* group;
  std::function<void()> fn;
};

}  // namespace

// An idle thread, waiting under the group's lock for a task handed to it.
struct TaskGroup::Worker {
  std::condition_variable cv;
  std::function<void()> task;
  bool handed = false;
};

TaskGroup::~TaskGroup() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
  closing_ = true;
  for (Worker* w : idle_) w->cv.notify_one();
  cv_.wait(lk, [&] { return threads_ == 0; });
}

Status TaskGroup::Start(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (maxTasks_ != 0 && running_ >= maxTasks_) {
      return Fail(Error(fmt::format("task limit of {} reached", maxTasks_)).Tagged(kErrTaskLimit));
    }
    ++running_;
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(fn);
      w->handed = true;
      w->cv.notify_one();
      return Ok();
    }
    ++threads_;
  }
  auto* start = new TaskStart{this, std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, &TaskGroup::entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    std::lock_guard lk(mu_);
    --running_;
    --threads_;
    cv_.notify_all();
    return Fail(SysError("unable to start a thread for a task", rc));
  }
  return Ok();
}

void* TaskGroup::entry(void* arg) {
  std::function<void()> fn;
  TaskGroup* group;
  {
    std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(arg));
    group = start->group;
    fn = std::move(start->fn);
  }
  group->work(std::move(fn));
  return nullptr;
}

void TaskGroup::work(std::function<void()> fn) {
  Worker self;
  self.task = std::move(fn);
  std::unique_lock lk(mu_, std::defer_lock);
  for (;;) {
    try {
      self.task();
    } catch (...) {
      // Nothing may escape a thread; the thread itself serves on.
      logger().Errorf(fmt::format("Task ended by an exception: {}", currentException()),
                   logging::String("stacktrace", commons::CurrentStackTrace()));
    }
    // The task's captures go before the group learns it has ended.
    self.task = nullptr;
    lk.lock();
    --running_;
    cv_.notify_all();
    if (closing_) break;
    idle_.push_back(&self);
    self.cv.wait_for(lk, idleTime_, [&] { return self.handed || closing_; });
    if (!self.handed) {
      // Timed out or closing: nothing can hand this thread a task once it is off the list.
      std::erase(idle_, &self);
      break;
    }
    self.handed = false;
    lk.unlock();
  }
  // Notified under the lock: the destructor may free the group as soon as it can take the lock,
  // and nothing of the group is touched after this.
  --threads_;
  cv_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::size_t TaskGroup::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

CloseWatcher::CloseWatcher() : epfd_(epoll_create1(EPOLL_CLOEXEC)), wakefd_(MakeWakeFd()) {
  if (epfd_.Valid() && wakefd_.Valid()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // ids start at 1
    epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, wakefd_.Get(), &ev);
    // Without its thread every watch fails, which ends the watched connection as if broken.
    auto t = commons::StartThread(logger(), "the connection close watcher", [this](std::stop_token st) { run(st); });
    if (t) {
      thread_ = std::move(*t);
    } else {
      logger().Errorf("Failed to start the connection close watcher.",
                   logging::NamedErrorString("errorString", t.error()));
    }
  }
}

CloseWatcher::~CloseWatcher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    Wake(wakefd_.Get());
    thread_.join();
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
    if (epfd_.Valid() && thread_.joinable() && epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, fd, &ev) == 0) return id;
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
