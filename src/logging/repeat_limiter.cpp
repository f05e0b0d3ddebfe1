/*
 * Admission uses no timer: a window ends only when a later call, under the mutex, finds it
 * expired.
 */
#include "logging/repeat_limiter.h"

namespace fg::logging {

std::optional<uint64_t> RepeatLimiter::Admit(Clock::time_point now) {
  std::lock_guard lk(mu_);
  // Zero passed_ makes the first call open the window, whatever the clock reads.
  if (passed_ == 0 || now - windowStart_ >= window_) {
    windowStart_ = now;
    passed_ = 0;
  }
  if (passed_ >= burst_) {
    ++pending_;
    ++total_;
    return std::nullopt;
  }
  ++passed_;
  const uint64_t dropped = pending_;
  // Drops outlive their window until reported here; total_ is never reset.
  pending_ = 0;
  return dropped;
}

uint64_t RepeatLimiter::Suppressed() const {
  std::lock_guard lk(mu_);
  return total_;
}

}  // namespace fg::logging
