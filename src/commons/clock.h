#pragma once
// Time as a replaceable dependency. Code that waits or schedules goes through a Clock so that
// tests can drive time with a FakeClock instead of sleeping.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace fg::commons {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A function scheduled to run once after a delay.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the call. True when this prevented it; false when it already ran, is running, or
  // was stopped before. It never waits for a running callback, so a callback may take locks that
  // the stopping code holds.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for measuring intervals.
  virtual SteadyTime Now() const = 0;
  // Calendar time, for stamps shown to people and other systems.
  virtual WallTime WallNow() const = 0;
  // Blocks for d. Returns true when the whole duration passed, false when the stop token fired
  // first (at once when it already had). A duration of zero or less returns at once.
  virtual bool Sleep(Duration d, std::stop_token st = {}) = 0;
  // Runs f once after d on the clock's own timer thread (RealClock) or in the Advance call that
  // reaches its time (FakeClock). Dropping the handle does not cancel the call; Stop does.
  // Callbacks should be short: they share one thread.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
};

// The process-wide real clock.
Clock& RealClock();

// A clock that moves only when a test calls Advance. Now() starts at a fixed arbitrary point.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  SteadyTime Now() const override;
  WallTime WallNow() const override;
  bool Sleep(Duration d, std::stop_token st = {}) override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;

  // Moves time forward by d: timers that come due run on the calling thread in deadline order,
  // each at its own deadline, then sleepers whose deadline has passed wake up.
  void Advance(Duration d);
  // Waits (in real time, at most `timeout`) until at least n callers are blocked in Sleep with
  // a deadline not yet reached. True when they are.
  bool BlockUntil(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // With auto-advance on, Sleep moves time forward by its own duration (running timers that
  // come due, as Advance does) and returns at once: for code under test that only needs its
  // waits to pass and be measured.
  void SetAutoAdvance(bool on);
  // Callers blocked in Sleep whose deadline is not yet reached.
  std::size_t Sleepers() const;
  // Timers scheduled and neither run nor stopped.
  std::size_t PendingTimers() const;
  // The sum of every duration passed to Sleep so far (including sleeps cut short).
  Duration TotalSlept() const;

 private:
  struct State;
  // Shared with the timers handed out, so a timer may outlive its clock.
  std::shared_ptr<State> state_;
};

}  // namespace fg::commons
