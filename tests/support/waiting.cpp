/*
 * Polls a condition against a steady-clock deadline, and reads this or another process's threads
 * from /proc, where each entry of a task directory is one thread. Threads may come and go during
 * such a walk, so its result is a snapshot.
 */
#include "support/waiting.h"

#include "commons/clock.h"
#include "support/files.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace fg::testing {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock: it runs at least once, even with a zero deadline,
  // and once more after the last sleep. A call that blocks is not cut short.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string name;
      std::ifstream comm(dir + "/" + e->d_name + "/comm");
      // A thread that ends before its comm is read leaves an empty name, which still goes into the
      // list.
      std::getline(comm, name);
      names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

std::size_t ThreadCount(std::string_view named) {
  std::size_t n = 0;
  for (const auto& name : ThreadNames(::getpid())) n += name.starts_with(named) ? 1 : 0;
  return n;
}

std::optional<TaskState> ReadTaskState(const std::string& dir) {
  const std::string stat = ReadFile(dir + "/stat");
  // The name stands in parentheses, and may itself hold ") "; the state follows it.
  const auto open = stat.find('('), close = stat.rfind(')');
  // In "42 (a) b) S 1" the last ")" is at 8, so the name is "a) b" and the state is the character
  // at 10, "S".
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return TaskState{.name = stat.substr(open + 1, close - open - 1), .state = stat[close + 2]};
}

bool OtherThreadsSleep() {
  const std::string self = std::to_string(::gettid());
  bool all = true;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // The calling thread is running while it reads this, so counting it would make the answer
      // false.
      if (e->d_name[0] == '.' || e->d_name == self) continue;
      const auto task = ReadTaskState(std::string("/proc/self/task/") + e->d_name);
      if (task && task->state != 'S') all = false;  // one gone meanwhile holds nothing
    }
    ::closedir(d);
  } else {
    // An unreadable list proves nothing about the threads, so it must not pass for all asleep.
    all = false;
  }
  return all;
}

void StartClockThread() {
  std::promise<void> ran;
  commons::RealClock().AfterFunc(commons::Duration::zero(), [&] { ran.set_value(); });
  // Once the callback has run, the timer thread exists. The wait is also needed because the
  // callback holds ran by reference.
  ran.get_future().wait();
}

}  // namespace fg::testing
