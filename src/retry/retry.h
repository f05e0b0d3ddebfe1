#pragma once
// Runs an operation again after failures, with an exponentially growing, capped and optionally
// randomised back-off between attempts. An attempt's error can forbid further attempts by
// carrying a retry verdict (Error::WithRetry(false)), on itself or on its root cause.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commons/clock.h"
#include "commons/error.h"

namespace fg::retry {

// An attempt: success, or the error of the failed attempt.
using Operation = std::function<Status()>;

// The kind tag of the error Retry returns when it gives up; its group holds the attempts' errors,
// that of attempt i at place i.
inline constexpr ErrorKind kRetryTimeoutError{"retryTimeoutError"};

// The error that decides whether another attempt makes sense (one whose ShouldRetry() is set):
// the error itself when it carries a verdict, else its root cause when that differs from it
// and carries one, else none. Errors between the two are not looked at.
const Error* FirstRetryChecker(const Error& err);

// Runs op until it succeeds, an error forbids retrying (returned as it came), maxAttempts
// attempts have failed, or the next wait would take the total waited past maxTotalWait; the last
// two give up with a retryTimeoutError. Attempt i waits unit * floor(min(maxBackoff,
// multiplier * backoffCoefficient^i)) afterwards, the factor scaled by a random number in [0, 1)
// with jitter. A stop request during a wait ends the routine with the last attempt's error.
// maxAttempts 0 is taken as 1.
Status Retry(std::string_view taskName, std::chrono::nanoseconds unit, double multiplier,
             double backoffCoefficient, double maxBackoff, uint32_t maxAttempts,
             std::chrono::nanoseconds maxTotalWait, bool jitter, const Operation& op,
             std::stop_token st = {});

// Retry without an attempt limit or a total: returns only on success, on an error that forbids
// retrying, or (with the last attempt's error) on a stop request. The task name is not used.
Status RetryNoExpire(std::string_view taskName, std::chrono::nanoseconds unit, double multiplier,
                     double backoffCoefficient, double maxBackoff, bool jitter, const Operation& op,
                     std::stop_token st = {});

// Hooks for tests. Each returns the hook it replaces.
// The clock the waits go through; nullptr restores the real clock. Not owned.
commons::Clock* SetClock(commons::Clock* clock);
// The source of uniform random numbers in [0, 1) for jitter; an empty function restores the
// default: one generator per process, seeded once from the kernel's random source so that
// devices started together do not retry in step, and safe for concurrent use.
using RandomFn = std::function<double()>;
RandomFn SetRandom(RandomFn fn);

}  // namespace fg::retry
