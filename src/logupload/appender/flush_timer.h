#pragma once
// The one flush timer and hand-off task of the process's internal appenders. Every 2.5 s it
// asks each live appender to hand off a batch that has gone stale, on the clock's timer thread
// (a tick only looks at the buffers); the hand-offs the appenders give it run one at a time on
// a task that runs while there are some, so the pipeline costs no thread while nothing is
// handed off, and one however many log groups there are. Tests make their own timer and tick
// it by hand.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace fg::logupload::appender {

inline constexpr auto kFlushPeriod = std::chrono::milliseconds(2500);

class FlushTimer {
 public:
  // An appender as the timer sees it. Neither call is made with the timer's lock held.
  class Target {
   public:
    virtual ~Target() = default;
    // A tick: hand off a stale batch.
    virtual void Tick() = 0;
    // Run the hand-off given to Submit.
    virtual void RunHandOff() = 0;
  };

  virtual ~FlushTimer() = default;
  // Ticks reach target while it lives, until Unregister.
  virtual void Register(std::weak_ptr<Target> target) = 0;
  virtual void Unregister(const Target* target) = 0;
  // Runs target's hand-off on the timer's task.
  virtual void Submit(std::shared_ptr<Target> target) = 0;
  // The registered targets that live.
  virtual std::vector<std::shared_ptr<Target>> Targets() = 0;
  // A tick now, on the calling thread.
  virtual void TickNow() = 0;
  // Tasks running hand-offs now (0 or 1).
  virtual std::size_t HandOffTasks() const = 0;
};

// A timer ticking every period (none: only TickNow ticks). Destroying it waits for the
// hand-offs still given; it may end anywhere, on its own hand-off task or tick too.
std::shared_ptr<FlushTimer> NewFlushTimer(std::optional<std::chrono::milliseconds> period);

// The process's timer (kFlushPeriod), started on first use and never stopped.
std::shared_ptr<FlushTimer> ProcessFlushTimer();

}  // namespace fg::logupload::appender
