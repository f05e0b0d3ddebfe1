/*
 * Runs a function repeatedly through one-shot timers: each firing marks the call as running, calls
 * the function unlocked, then arms the next timer. Stopping sets a flag under the same mutex,
 * cancels the pending timer and waits for a running call to end.
 */
#include "commons/periodic.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace fg::commons {

struct Periodic::State {
  State(Clock& c, Duration p, std::function<void()> fn) : clock(c), period(p), f(std::move(fn)) {}
  Clock& clock;
  const Duration period;
  const std::function<void()> f;
  std::mutex mu;  // taken before the clock's own lock, never after it
  std::condition_variable cv;  // a call ended
  bool stopped = false;
  bool calling = false;
  std::thread::id caller;
  std::shared_ptr<Timer> timer;

  // Under mu.
  static void arm(const std::shared_ptr<State>& s, SteadyTime due) {
    if (s->stopped) return;
    // Held weakly so that a pending callback does not keep the state alive.
    std::weak_ptr<State> weak = s;
    s->timer = s->clock.AfterFunc(due - s->clock.Now(), [weak, due] {
      auto st = weak.lock();
      if (!st) return;
      {
        std::lock_guard lk(st->mu);
        // A Stop that came while this call was on its way wins.
        if (st->stopped) return;
        st->calling = true;
        st->caller = std::this_thread::get_id();
      }
      // Clears the flag in a destructor, so it happens even if f throws; otherwise Stop could wait
      // forever.
      struct Called {
        State& s;
        ~Called() {
          std::lock_guard lk(s.mu);
          s.calling = false;
          s.cv.notify_all();
        }
      };
      {
        Called called{*st};
        st->f();
      }
      std::lock_guard lk(st->mu);
      const SteadyTime now = st->clock.Now();
      SteadyTime next = due + st->period;
      // Skips missed deadlines but keeps the original grid: with period 10, due 100 and now 125,
      // next goes from 110 to 130.
      if (next <= now) next += st->period * ((now - next) / st->period + 1);
      arm(st, next);
    });
  }
};

Periodic::Periodic(Clock& clock, Duration period, std::function<void()> f)
    : state_(std::make_shared<State>(clock, std::max(period, Duration(1)), std::move(f))) {
  std::lock_guard lk(state_->mu);
  State::arm(state_, clock.Now() + state_->period);
}

Periodic::~Periodic() { Stop(); }

void Periodic::Stop() {
  std::unique_lock lk(state_->mu);
  state_->stopped = true;
  if (state_->timer) state_->timer->Stop();
  state_->timer.reset();
  // Called from inside f, waiting would block on the very call that is waiting.
  if (state_->calling && state_->caller == std::this_thread::get_id()) return;
  state_->cv.wait(lk, [&] { return !state_->calling; });
}

}  // namespace fg::commons
