/*
 * Repeats an operation until it succeeds, its error forbids more, or a limit or stop request ends
 * the loop. Retry and RetryNoExpire share backoff for the length of a wait and mayRetry for the
 * verdict; Retry also keeps the errors and the sum of waits, from which timeoutError builds the
 * final report. Clock and random source are process-wide hooks, read afresh for each use, so
 * replacing one also affects loops already running.
 */
#include "retry/retry.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "commons/duration.h"
#include "commons/parse_int.h"

namespace fg::retry {

namespace {

using std::chrono::nanoseconds;

// Null stands for the real clock. A replacement must stay alive until no wait is using it, since a
// running loop holds the bare pointer during its sleep.
std::atomic<commons::Clock*> gClock{nullptr};

commons::Clock& clock() {
  commons::Clock* c = gClock.load();
  return c ? *c : commons::RealClock();
}

uint64_t seedFromKernel() {
  uint64_t seed = 0;
  auto* p = reinterpret_cast<unsigned char*>(&seed);
  std::size_t got = 0;
  while (got < sizeof seed) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has; only other errors fall through to the clocks.
    const ssize_t n = getrandom(p + got, sizeof seed - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Without the kernel's source, a time-derived seed still keeps devices apart.
      return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
  }
  return seed;
}

double defaultRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen(seedFromKernel());
  // Each draw changes the generator's state, so concurrent retries must take turns.
  std::lock_guard lk(mu);
  // The top 53 bits scaled into [0, 1): never 1, unlike some library helpers.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

std::mutex gRandomMu;
RandomFn gRandom;

double uniform() {
  RandomFn fn;
  {
    std::lock_guard lk(gRandomMu);
    // Copied under the lock but called outside it, so a hook that is slow or calls SetRandom
    // itself cannot block on this mutex.
    fn = gRandom;
  }
  return fn ? fn() : defaultRandom();
}

// A float in its shortest form: the shortest digits that read back the same, in plain form unless the
// decimal exponent is below -4 or at least 6 ("2", "1.5", "1e+06", "1e-05").
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "[-]d[.ddd]e[+-]XX"
  const bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  const auto e = sci.find('e');
  const int exp = commons::ParseInteger<int>(std::string_view(sci).substr(e + 1)).value_or(0);
  // From here the value is its bare digits and a decimal exponent: 12.5 arrives as "1.25e+01" and
  // becomes "125" with exponent 1.
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point

  std::string out;
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // 0.00015 has digits "15" and exponent -4, so three zeros go between the point and the digits.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    // Exponent 3 means four integer digits: 1500 has digits "15" and is padded with two zeros,
    // while 12.5 has more digits than its two integer places and gets a point after "12".
    const auto intDigits = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      out = digits + std::string(intDigits - digits.size(), '0');
    } else {
      out = digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  }
  return neg ? "-" + out : out;
}

// The wait after attempt `attempt`, in nanoseconds, never negative and never overflowing.
nanoseconds backoff(nanoseconds unit, double multiplier, double coefficient, double maxBackoff,
                    uint64_t attempt, bool jitter) {
  // With multiplier 2, coefficient 2 and cap 10, attempts 0 to 3 give 2, 4, 8 and 10. A power that
  // overflows to infinity under a positive multiplier also ends at the cap.
  double x = std::min(maxBackoff, multiplier * std::pow(coefficient, static_cast<double>(attempt)));
  if (jitter) {
    x *= uniform();
    if (x == 0) x = uniform();
  }
  if (!(x >= 1)) return nanoseconds::zero();  // also NaN and negative factors
  // Only whole units are waited: a factor of 2.7 with a unit of one second waits two seconds, and
  // a factor below 1 has already returned zero.
  const double ns = std::floor(x) * static_cast<double>(unit.count());
  if (!(ns > 0)) return nanoseconds::zero();
  // As a double the int64 maximum rounds up to 2^63, so >= catches every value the cast below
  // could not hold.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return nanoseconds::max();
  return nanoseconds(static_cast<int64_t>(ns));
}

// False when the error's verdict forbids another attempt.
bool mayRetry(const Error& err) {
  const Error* checker = FirstRetryChecker(err);
  // An error without a verdict counts as retryable.
  return !checker || checker->ShouldRetry().value_or(true);
}

Error timeoutError(std::string_view taskName, uint32_t haveTried, uint32_t maxAttempts, nanoseconds waited,
                   double multiplier, double coefficient, bool jitter, const std::vector<Error>& errors) {
  std::string list = "[";
  // The list has one place per allowed attempt, so two failures out of three print as "[a b
  // <nil>]".
  for (uint32_t i = 0; i < maxAttempts; ++i) {
    if (i > 0) list += ' ';
    list += i < errors.size() ? errors[i].Message() : std::string("<nil>");
  }
  list += ']';
  return Error(fmt::format("the requested task has timed out, taskName: {}, haveTried: {} out of {}, "
                           "totalWaitTime: {}, multiplier: {}, backoffCoefficient: {}, jitterEnabled: {}, "
                           "retryErrors: {}",
                           taskName, haveTried, maxAttempts, commons::FormatDuration(waited), formatFloat(multiplier),
                           formatFloat(coefficient), jitter, list))
      .WithGroup(errors)
      .Tagged(kRetryTimeoutError);
}

}  // namespace

// The result points at err or its root, not at a copy, so use it only while err lives.
const Error* FirstRetryChecker(const Error& err) {
  if (err.ShouldRetry().has_value()) return &err;
  const Error& root = err.Root();
  if (!root.SameAs(err) && root.ShouldRetry().has_value()) return &root;
  return nullptr;
}

Status Retry(std::string_view taskName, nanoseconds unit, double multiplier, double backoffCoefficient,
             double maxBackoff, uint32_t maxAttempts, nanoseconds maxTotalWait, bool jitter, const Operation& op,
             std::stop_token st) {
  // With 0 the loop would still make one attempt, but the report would say 1 out of 0 and list no
  // error.
  maxAttempts = std::max<uint32_t>(maxAttempts, 1);
  // Attempts are made in order, so the errors so far are exactly the first places of the list.
  std::vector<Error> errors;
  nanoseconds waited{0};
  for (uint32_t attempt = 0;; ++attempt) {
    Status s = op();
    if (s) return s;
    errors.push_back(s.error());
    // Tested before the attempt limit, so a forbidding error on the last attempt is returned as
    // itself and not wrapped in a timeout.
    if (!mayRetry(s.error())) return s;
    if (attempt + 1 >= maxAttempts) break;
    const nanoseconds wait = backoff(unit, multiplier, backoffCoefficient, maxBackoff, attempt, jitter);
    // Comparing with the remainder avoids waited + wait, which could overflow when the wait is
    // nanoseconds::max(). With 3s waited of 5s, a wait of 4s exceeds the 2s left and gives up
    // without sleeping. Time spent inside op is not counted.
    if (waited > maxTotalWait || wait > maxTotalWait - waited) break;
    if (!clock().Sleep(wait, st)) return s;
    waited += wait;
  }
  return Fail(timeoutError(taskName, static_cast<uint32_t>(errors.size()), maxAttempts, waited, multiplier,
                           backoffCoefficient, jitter, errors));
}

Status RetryNoExpire(std::string_view, nanoseconds unit, double multiplier, double backoffCoefficient,
                     double maxBackoff, bool jitter, const Operation& op, std::stop_token st) {
  // This loop has no bound, so it keeps no errors and no total, and its memory does not grow with
  // the attempts.
  for (uint64_t attempt = 0;; ++attempt) {
    Status s = op();
    if (s || !mayRetry(s.error())) return s;
    const nanoseconds wait = backoff(unit, multiplier, backoffCoefficient, maxBackoff, attempt, jitter);
    if (!clock().Sleep(wait, st)) return s;
  }
}

commons::Clock* SetClock(commons::Clock* c) { return gClock.exchange(c); }

RandomFn SetRandom(RandomFn fn) {
  std::lock_guard lk(gRandomMu);
  // The swap installs the new function and leaves the old one in fn, ready to return, in one
  // locked step.
  std::swap(gRandom, fn);
  return fn;
}

}  // namespace fg::retry
