#include "logupload/appender/flush_timer.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <stop_token>
#include <vector>

#include "commons/clock.h"
#include "commons/periodic.h"
#include "commons/task_group.h"

namespace fg::logupload::appender {

namespace {

// What the ticks and the hand-off task work on. Each holds it for as long as it runs, and none
// of them holds the timer: a hand-off may drop the last reference to an appender, and with it
// the last one to the appender's timer, which then ends on that very task. The task group is
// made for that end (it waits for the other tasks and lets this one finish on its own), and
// the task finishes on this state, which it still holds.
struct Shared {
  std::mutex mu;
  std::vector<std::weak_ptr<FlushTimer::Target>> targets;
  std::deque<std::shared_ptr<FlushTimer::Target>> work;
  // A run of the hand-offs is under way: whatever is queued, it takes. Under mu.
  bool running = false;

  std::vector<std::shared_ptr<FlushTimer::Target>> Targets() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<FlushTimer::Target>> out;
    for (const auto& t : targets)
      if (auto p = t.lock()) out.push_back(std::move(p));
    return out;
  }

  void Tick() {
    for (const auto& t : Targets()) t->Tick();
  }

  // Runs the hand-offs queued, one at a time in the order given, until none is left.
  void RunHandOffs() {
    for (;;) {
      std::shared_ptr<FlushTimer::Target> target;
      {
        std::lock_guard lock(mu);
        if (work.empty()) {
          running = false;
          return;
        }
        target = std::move(work.front());
        work.pop_front();
      }
      try {
        target->RunHandOff();
      } catch (...) {
        // The run ends here (its task group reports it); the next Submit starts another.
        std::lock_guard lock(mu);
        running = false;
        throw;
      }
    }
  }
};

class flushTimer final : public FlushTimer {
 public:
  explicit flushTimer(std::optional<std::chrono::milliseconds> period) {
    if (period) {
      ticks_ = std::make_unique<commons::Periodic>(commons::RealClock(), *period, [s = shared_] { s->Tick(); });
    }
  }
  // The hand-offs given before the end still run: their records are not to be lost. The task
  // under way takes them all, and the group waits for it, unless this is that task.
  ~flushTimer() override {
    if (ticks_) ticks_->Stop();
  }

  void Register(std::weak_ptr<Target> target) override {
    std::lock_guard lock(shared_->mu);
    std::erase_if(shared_->targets, [](const auto& t) { return t.expired(); });
    shared_->targets.push_back(std::move(target));
  }

  void Unregister(const Target* target) override {
    std::lock_guard lock(shared_->mu);
    std::erase_if(shared_->targets, [target](const auto& t) {
      auto p = t.lock();
      return !p || p.get() == target;
    });
  }

  void Submit(std::shared_ptr<Target> target) override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->work.push_back(std::move(target));
      if (shared_->running) return;
      shared_->running = true;
    }
    // Without a thread the hand-offs run here: late beats never.
    tasks_.StartOrRun("the log hand-off", [s = shared_](std::stop_token) { s->RunHandOffs(); });
  }

  std::vector<std::shared_ptr<Target>> Targets() override { return shared_->Targets(); }

  void TickNow() override { shared_->Tick(); }

  std::size_t HandOffTasks() const override { return tasks_.Running(); }

 private:
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Hand-offs wait for the log upload: they get a task of their own while there are some.
  commons::TaskGroup tasks_{commons::TaskGroup::Options{.name = "the log hand-off"}};
  // Ticks on the clock's timer thread: a tick only looks at the appenders' buffers. Stopped
  // before the group ends, as a tick may hand off.
  std::unique_ptr<commons::Periodic> ticks_;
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
