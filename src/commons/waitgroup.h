#pragma once
// Waits for a set of tasks to finish: Add before starting them, Done as each ends, Wait for all.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace fg::commons {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (which may be negative) to the count of running tasks. A count below zero is a bug
  // in the caller and throws std::logic_error.
  void Add(int64_t n = 1) {
    std::lock_guard lk(mu_);
    if (count_ + n < 0) throw std::logic_error("negative WaitGroup counter");
    count_ += n;
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }

  // Blocks until the count is zero.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }
  // Wait with a time limit; true when the count reached zero.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace fg::commons
