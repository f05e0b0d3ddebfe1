#include "logupload/appender/flush_timer.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "commons/clock.h"
#include "commons/demand_task.h"
#include "commons/periodic.h"

namespace fg::logupload::appender {

namespace {

class flushTimer final : public FlushTimer {
 public:
  explicit flushTimer(std::optional<std::chrono::milliseconds> period) {
    if (period) {
      ticks_ = std::make_unique<commons::Periodic>(commons::RealClock(), *period, [this] { TickNow(); });
    }
  }
  ~flushTimer() override {
    if (ticks_) ticks_->Stop();
    handOffs_.Stop();
    handOffs_.Wait();
    // Hand-offs given before the end still run: their records are not to be lost.
    runHandOffs();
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
      work_.push_back(std::move(target));
    }
    // Without a thread the hand-offs run here: late beats never.
    if (!handOffs_.Kick()) runHandOffs();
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

  std::size_t HandOffTasks() const override { return handOffs_.Running(); }

 private:
  // Runs the hand-offs given so far, one at a time in the order given.
  void runHandOffs() {
    for (;;) {
      std::shared_ptr<Target> target;
      {
        std::lock_guard lock(mu_);
        if (work_.empty()) return;
        target = std::move(work_.front());
        work_.pop_front();
      }
      target->RunHandOff();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Target>> targets_;
  std::deque<std::shared_ptr<Target>> work_;
  // Ticks on the clock's timer thread: a tick only looks at the appenders' buffers.
  std::unique_ptr<commons::Periodic> ticks_;
  // Hand-offs wait for the log upload: they get a task of their own while there are some.
  commons::DemandTask handOffs_{"the log hand-off", [this](std::stop_token) { runHandOffs(); }};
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
