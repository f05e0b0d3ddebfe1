#include "logupload/appender/flush_timer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "commons/task_group.h"

namespace fg::logupload::appender {

namespace {

class flushTimer final : public FlushTimer {
 public:
  explicit flushTimer(std::optional<std::chrono::milliseconds> period) : period_(period) {
    // Without a thread, hand-offs run on the caller (late beats never) and nothing ticks.
    if (!tasks_.Start("the log flush timer", [this](std::stop_token stop) { run(stop); })) {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
  }
  ~flushTimer() override {
    tasks_.Stop();
    cv_.notify_all();
  }

  void Register(std::weak_ptr<Target> target) override {
    std::lock_guard lock(mu_);
    std::erase_if(targets_, [](const auto& t) { return t.expired(); });
    targets_.push_back(std::move(target));
  }

  void Unregister(const Target* target) override {
    std::lock_guard lock(mu_);
    std::erase_if(targets_, [target](const auto& t) {
      auto p = t.lock();
      return !p || p.get() == target;
    });
  }

  void Submit(std::shared_ptr<Target> target) override {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        work_.push_back(std::move(target));
        cv_.notify_all();
        return;
      }
    }
    target->RunHandOff();
  }

  std::vector<std::shared_ptr<Target>> Targets() override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Target>> out;
    for (const auto& t : targets_)
      if (auto p = t.lock()) out.push_back(std::move(p));
    return out;
  }

  void TickNow() override {
    for (const auto& t : Targets()) t->Tick();
  }

 private:
  void run(std::stop_token stop) {
    auto nextTick = std::chrono::steady_clock::now() + period_.value_or(std::chrono::milliseconds(0));
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!work_.empty()) {
        auto target = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        target->RunHandOff();
        target.reset();
        lock.lock();
        continue;
      }
      if (period_ && std::chrono::steady_clock::now() >= nextTick) {
        lock.unlock();
        TickNow();
        lock.lock();
        nextTick = std::chrono::steady_clock::now() + *period_;
        continue;
      }
      if (period_) {
        cv_.wait_until(lock, stop, nextTick, [this] { return !work_.empty(); });
      } else {
        cv_.wait(lock, stop, [this] { return !work_.empty(); });
      }
    }
    // Hand-offs given before the end still run: their records are not to be lost.
    stopped_ = true;
    while (!work_.empty()) {
      auto target = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      target->RunHandOff();
      lock.lock();
    }
  }

  const std::optional<std::chrono::milliseconds> period_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::weak_ptr<Target>> targets_;
  std::deque<std::shared_ptr<Target>> work_;
  bool stopped_ = false;
  commons::TaskGroup tasks_{commons::TaskGroup::Options{.name = "the log flush timer"}};
};

}  // namespace

std::shared_ptr<FlushTimer> NewFlushTimer(std::optional<std::chrono::milliseconds> period) {
  return std::make_shared<flushTimer>(period);
}

std::shared_ptr<FlushTimer> ProcessFlushTimer() {
  // Never destroyed: appenders log until the process ends.
  static auto* timer = new std::shared_ptr<FlushTimer>(NewFlushTimer(kFlushPeriod));
  return *timer;
}

}  // namespace fg::logupload::appender
