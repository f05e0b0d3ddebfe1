#pragma once
// A periodic timer on the commons clock. Ticks fall due at whole multiples of the period after
// the ticker is made; the channel holds one tick, and ticks that fall due while one still waits
// are dropped. A slow receiver thus finds one tick at once and then gets the regular period again.
#include <memory>

#include "commons/chan.h"
#include "commons/clock.h"

namespace fg::scheduler {

class Ticker {
 public:
  // The period must be positive. The clock must outlive the ticker.
  Ticker(commons::Clock& clock, commons::Duration period);
  // Stops the ticker.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Each tick carries the time it fell due.
  commons::Chan<commons::SteadyTime>& C();
  // No tick falls due afterwards; a tick already waiting stays receivable. Idempotent.
  void Stop();

 private:
  struct State;
  // Schedules the tick due then; the caller holds the state's lock.
  static void arm(const std::shared_ptr<State>& s, commons::SteadyTime due);

  // Shared with the clock's timer callback, which holds it weakly.
  std::shared_ptr<State> state_;
};

}  // namespace fg::scheduler
