#include "scheduler/ticker.h"

#include <mutex>

namespace fg::scheduler {

struct Ticker::State {
  State(commons::Clock& c, commons::Duration p) : clock(c), period(p) {}
  commons::Clock& clock;
  const commons::Duration period;
  commons::Chan<commons::SteadyTime> ticks{1};
  std::mutex mu;  // over stopped and timer; taken before the clock's own lock, never after it
  bool stopped = false;
  std::shared_ptr<commons::Timer> timer;
};

Ticker::Ticker(commons::Clock& clock, commons::Duration period) : state_(std::make_shared<State>(clock, period)) {
  std::lock_guard lk(state_->mu);
  arm(state_, clock.Now() + period);
}

Ticker::~Ticker() { Stop(); }

commons::Chan<commons::SteadyTime>& Ticker::C() { return state_->ticks; }

void Ticker::Stop() {
  std::lock_guard lk(state_->mu);
  state_->stopped = true;
  if (state_->timer) state_->timer->Stop();
  state_->timer.reset();
}

void Ticker::arm(const std::shared_ptr<State>& s, commons::SteadyTime due) {
  // Called with s->mu held.
  if (s->stopped) return;
  std::weak_ptr<State> weak = s;
  s->timer = s->clock.AfterFunc(due - s->clock.Now(), [weak, due] {
    auto st = weak.lock();
    if (!st) return;
    // Under the lock, so that a Stop that came while this callback was on its way wins: no
    // tick is sent once Stop has returned.
    std::lock_guard lk(st->mu);
    if (st->stopped) return;
    st->ticks.TrySend(due);
    // The next deadline after now: deadlines missed while the clock's thread ran late are
    // skipped, not delivered in a burst.
    const commons::SteadyTime now = st->clock.Now();
    commons::SteadyTime next = due + st->period;
    if (next <= now) next += st->period * ((now - next) / st->period + 1);
    arm(st, next);
  });
}

}  // namespace fg::scheduler
