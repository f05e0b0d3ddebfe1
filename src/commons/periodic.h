#pragma once
#include <functional>
#include <memory>

#include "commons/clock.h"

namespace fg::commons {

// Calls f every period on the clock's timer thread (in the Advance of a FakeClock), the first
// call one period from the start. Deadlines missed while the timer thread ran late are skipped,
// not made up for in a burst. The calls share the timer thread with every other timer: f should
// be short, and kick a task (commons::DemandTask) for work that may wait.
class Periodic {
 public:
  // The clock must outlive the calls.
  Periodic(Clock& clock, Duration period, std::function<void()> f);
  // Stops.
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // No call starts once this returns, and a call under way on another thread has ended. From
  // inside f it only keeps later calls from starting. Idempotent.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fg::commons
