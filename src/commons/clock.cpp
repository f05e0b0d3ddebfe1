#include "commons/clock.h"

#include <condition_variable>
#include <iterator>
#include <map>
#include <set>
#include <mutex>
#include <utility>

#include "commons/task_group.h"

namespace fg::commons {

namespace {

// Timers of one clock, ordered by deadline and then by creation. T is the deadline type.
template <class T>
struct TimerTable {
  using Key = std::pair<T, uint64_t>;
  std::map<Key, std::function<void()>> entries;
  uint64_t nextId = 0;

  Key Insert(T deadline, std::function<void()> f) {
    Key k{deadline, nextId++};
    entries.emplace(k, std::move(f));
    return k;
  }
};

// A handle that removes its entry from a table guarded by the owner's mutex. The owner is held
// weakly: a handle kept after its clock is gone stops nothing and says so.
template <class Owner, class T>
class TableTimer final : public Timer {
 public:
  TableTimer(std::weak_ptr<Owner> owner, typename TimerTable<T>::Key key)
      : owner_(std::move(owner)), key_(key) {}
  bool Stop() override {
    auto o = owner_.lock();
    if (!o) return false;
    std::lock_guard lk(o->mu);
    return o->timers.entries.erase(key_) > 0;
  }

 private:
  std::weak_ptr<Owner> owner_;
  typename TimerTable<T>::Key key_;
};

class RealClockImpl final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  bool Sleep(Duration d, std::stop_token st) override {
    if (st.stop_requested()) return false;
    if (d <= Duration::zero()) return true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate never holds: only the deadline or the stop token ends the wait.
    cv.wait_until(lk, st, Now() + d, [] { return false; });
    return !st.stop_requested();
  }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    std::lock_guard lk(state_->mu);
    if (!state_->running) {
      // Without a thread the timer waits for the next call to start one.
      state_->running =
          timerTask_.Start("the clock's timer thread", [s = state_](std::stop_token st) { Run(*s, st); }).has_value();
    }
    auto key = state_->timers.Insert(Now() + std::max(d, Duration::zero()), std::move(f));
    state_->cv.notify_all();
    return std::make_shared<TableTimer<State, SteadyTime>>(state_, key);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    TimerTable<SteadyTime> timers;
    bool running = false;  // the timer thread's task runs
  };

  static void Run(State& s, std::stop_token st) {
    std::unique_lock lk(s.mu);
    // A callback that throws ends this task (its group reports it); the next timer starts another.
    struct Ended {
      State& s;
      std::unique_lock<std::mutex>& lk;
      ~Ended() {
        if (!lk.owns_lock()) lk.lock();
        s.running = false;
      }
    } ended{s, lk};
    while (!st.stop_requested()) {
      if (s.timers.entries.empty()) {
        s.cv.wait(lk, st, [&] { return !s.timers.entries.empty(); });
        continue;
      }
      auto first = s.timers.entries.begin();
      const SteadyTime due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        // Until the deadline, or until a new (possibly earlier) timer arrives: look again then.
        const uint64_t seen = s.timers.nextId;
        s.cv.wait_until(lk, st, due, [&] { return s.timers.nextId != seen; });
        continue;
      }
      auto f = std::move(first->second);
      s.timers.entries.erase(first);
      lk.unlock();
      f();
      lk.lock();
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  TaskGroup timerTask_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers and sleeps may still be in use while statics are torn down at exit.
  static Clock* clock = new RealClockImpl();
  return *clock;
}

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable_any cv;
  Duration offset{0};
  // Deadlines of the callers in Sleep. Those already reached count as woken, so a test that
  // advances time and then waits for the next sleeper never mistakes the last one for it.
  std::multiset<Duration> sleepers;

  std::size_t blocked() const {
    return static_cast<std::size_t>(std::distance(sleepers.upper_bound(offset), sleepers.end()));
  }
  Duration totalSlept{0};
  bool autoAdvance = false;
  TimerTable<Duration> timers;
};

FakeClock::FakeClock() : state_(std::make_shared<State>()) {}
FakeClock::~FakeClock() = default;

namespace {
// A fixed, arbitrary origin keeps fake time far from zero and from the real clock's values.
const SteadyTime kFakeSteadyBase = SteadyTime(std::chrono::hours(1000));
const WallTime kFakeWallBase = WallTime(std::chrono::seconds(1700000000));
}  // namespace

SteadyTime FakeClock::Now() const {
  std::lock_guard lk(state_->mu);
  return kFakeSteadyBase + state_->offset;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lk(state_->mu);
  return kFakeWallBase + std::chrono::duration_cast<WallTime::duration>(state_->offset);
}

bool FakeClock::Sleep(Duration d, std::stop_token st) {
  if (st.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  State& s = *state_;
  std::unique_lock lk(s.mu);
  s.totalSlept += d;
  if (s.autoAdvance) {
    lk.unlock();
    Advance(d);
    return true;
  }
  const Duration deadline = s.offset + d;
  const auto it = s.sleepers.insert(deadline);
  s.cv.notify_all();  // BlockUntil watches the number of sleepers
  const bool reached = s.cv.wait(lk, st, [&] { return s.offset >= deadline; });
  s.sleepers.erase(it);
  s.cv.notify_all();
  return reached;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  std::lock_guard lk(state_->mu);
  auto key = state_->timers.Insert(state_->offset + std::max(d, Duration::zero()), std::move(f));
  return std::make_shared<TableTimer<State, Duration>>(state_, key);
}

void FakeClock::Advance(Duration d) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  const Duration target = s.offset + std::max(d, Duration::zero());
  for (;;) {
    auto first = s.timers.entries.begin();
    if (first == s.timers.entries.end() || first->first.first > target) break;
    // Time stands at each timer's own deadline while it runs; sleepers due by then wake too.
    s.offset = std::max(s.offset, first->first.first);
    auto f = std::move(first->second);
    s.timers.entries.erase(first);
    s.cv.notify_all();
    lk.unlock();
    f();
    lk.lock();
  }
  s.offset = std::max(s.offset, target);
  s.cv.notify_all();
}

bool FakeClock::BlockUntil(std::size_t n, std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  return s.cv.wait_for(lk, timeout, [&] { return s.blocked() >= n; });
}

void FakeClock::SetAutoAdvance(bool on) {
  std::lock_guard lk(state_->mu);
  state_->autoAdvance = on;
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard lk(state_->mu);
  return state_->blocked();
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(state_->mu);
  return state_->timers.entries.size();
}

Duration FakeClock::TotalSlept() const {
  std::lock_guard lk(state_->mu);
  return state_->totalSlept;
}

}  // namespace fg::commons
