/*
 * Gives the shadow components one replaceable process-wide clock, kept in a function-local slot
 * that Clock and SetClock reach only under the same mutex.
 */
#include "components/shadowservice/epoch.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace fg::components::shadowservice {

namespace {

std::mutex& clockMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const Epoch>& clockSlot() {
  static std::shared_ptr<const Epoch> clock = std::make_shared<TrueEpoch>();
  return clock;
}

}  // namespace

int64_t TrueEpoch::Timestamp() const {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Returns a shared pointer by value, so a caller may go on using its clock after SetClock has
// replaced it.
std::shared_ptr<const Epoch> Clock() {
  std::lock_guard lock(clockMu());
  return clockSlot();
}

int64_t Now() { return Clock()->Timestamp(); }

std::shared_ptr<const Epoch> SetClock(std::shared_ptr<const Epoch> epoch) {
  if (!epoch) epoch = std::make_shared<TrueEpoch>();
  std::lock_guard lock(clockMu());
  return std::exchange(clockSlot(), std::move(epoch));
}

}  // namespace fg::components::shadowservice
