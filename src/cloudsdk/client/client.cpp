/*
 * Builds service clients and decides whether and how long a failed request waits before it is
 * tried again. New settles on one retryer, and NewRequest hands it to every request along with the
 * client's handlers. The default retryer doubles a jittered delay per retry, adds a throttled
 * reply's Retry-After and holds the sum to a maximum. All jitter comes from one locked generator,
 * so clients on different threads share its sequence.
 */
#include "cloudsdk/client/client.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "cloudsdk/body/body.h"

namespace fg::cloudsdk::client {

namespace {

// The process-wide random source of the retry jitter, seeded once with the clock.
struct SharedRandom {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

SharedRandom& Random() {
  // Created on first use and never destroyed, so it stays usable for code still running while the
  // process exits.
  static auto* r = new SharedRandom();
  return *r;
}

// d plus a random duration in [0, d).
Duration JitterDelay(Duration d) {
  if (d <= Duration{0}) return d;
  return d + Duration(SharedRandomInt63n(d.count()));
}

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  // The demangler allocates the name with malloc; freeing null after a failure is harmless.
  std::free(name);
  return out;
}

}  // namespace

std::int64_t SharedRandomInt63n(std::int64_t n) {
  if (n <= 0) return 0;
  auto& r = Random();
  // Each draw changes the generator's state, so draws and reseeding must take turns.
  std::lock_guard lock(r.mu);
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(r.gen);
}

void SeedSharedRandom(std::int64_t seed) {
  auto& r = Random();
  std::lock_guard lock(r.mu);
  r.gen.seed(static_cast<std::uint64_t>(seed));
}

std::optional<Duration> RetryAfterDelay(const request::Request& r) {
  if (!r.HTTPResponse) return std::nullopt;
  const int status = r.HTTPResponse->StatusCode;
  if (status != 429 && status != 503) return std::nullopt;
  const std::string v = r.HTTPResponse->Header.Get("Retry-After");
  if (v.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  const char* first = v.data();
  // from_chars accepts a minus sign but not a plus.
  if (*first == '+') ++first;
  auto [p, ec] = std::from_chars(first, v.data() + v.size(), seconds);
  if (p != v.data() + v.size()) return std::nullopt;  // the date form, or no number at all
  // Beyond any delay a retryer waits; a negative number waits nothing.
  constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 32;
  // On overflow from_chars still consumes the digits but leaves the number at 0, so the sign picks
  // which limit applies.
  if (ec == std::errc::result_out_of_range) seconds = v.front() == '-' ? 0 : kMaxSeconds;
  else if (ec != std::errc()) return std::nullopt;
  seconds = std::clamp<std::int64_t>(seconds, 0, kMaxSeconds);
  return std::chrono::seconds(seconds);
}

Duration DefaultRetryer::RetryRules(const request::Request& r) const {
  if (NumMaxRetries == 0) return Duration{0};
  // The defaults apply to a copy; durations under what the arithmetic needs are raised to it.
  auto orDefault = [](Duration d, Duration def, Duration floor) {
    // The floors keep the logarithm below on a positive number and half the maximum at one tick or
    // more.
    if (d == Duration{0}) return def;
    return std::max(d, floor);
  };
  const bool throttle = r.IsErrorThrottle();
  Duration minDelay = throttle ? orDefault(MinThrottleDelay, kDefaultMinThrottleDelay, Duration{1})
                               : orDefault(MinRetryDelay, kDefaultMinRetryDelay, Duration{1});
  Duration maxDelay = throttle ? orDefault(MaxThrottleDelay, kDefaultMaxThrottleDelay, Duration{2})
                               : orDefault(MaxRetryDelay, kDefaultMaxRetryDelay, Duration{2});
  Duration initial{0};
  if (throttle) {
    if (auto ra = RetryAfterDelay(r)) initial = *ra;
  }

  const int n = std::max(r.RetryCount, 0);
  // The bit length of minDelay: 1000 ticks give 10, since 1000 is below 2^10. Jitter can nearly
  // double the delay and the shift adds n bits, so the product stays under 2^(k+n+1); the test
  // below keeps that within 63 bits.
  const int k = static_cast<int>(std::log2(static_cast<double>(minDelay.count()))) + 1;
  Duration delay;
  if (k < 63 - n) {
    delay = Duration((std::int64_t{1} << n) * JitterDelay(minDelay).count());
    // With a 30 ms minimum and a retry count of 3, the wait is 8 times 30 to 60 ms, so 240 to 480
    // ms. Past the maximum it is drawn again from the upper half, 150 to 300 s for 300 s, so
    // capped waits still differ.
    if (delay > maxDelay) delay = JitterDelay(maxDelay / 2);
  } else {
    delay = JitterDelay(maxDelay / 2);
  }
  // A Retry-After beyond the maximum does not stretch the wait past it.
  if (initial > Duration{0}) {
    // Compared by subtraction so that a huge Retry-After cannot overflow the sum. With a maximum
    // of 300 s and a delay of 1 s, 120 s gives 121 s and 400 s gives 300 s.
    if (initial >= maxDelay - delay) return std::max(delay, maxDelay);
    return delay + initial;
  }
  return delay;
}

bool DefaultRetryer::ShouldRetry(const request::Request& r) const {
  if (NumMaxRetries == 0) return false;
  // An explicit verdict on the request wins either way; the error is classified only without one.
  if (r.Retryable) return *r.Retryable;
  return r.IsErrorRetryable() || r.IsErrorThrottle();
}

std::unique_ptr<request::Request> Client::NewRequest(std::shared_ptr<request::Operation> op, request::ShapeRef params,
                                                     request::ShapeRef data) const {
  return request::New(Config, ClientInfo, Handlers, Retryer, std::move(op), params, data);
}

void Client::AddDebugHandlers() {
  Handlers.Send.PushFrontNamed(LogHTTPRequestHandler());
  Handlers.Send.PushBackNamed(LogHTTPResponseHandler());
}

std::unique_ptr<Client> New(config::Config cfg, request::ClientInfo info, const request::Handlers& handlers,
                            std::vector<Option> options) {
  auto c = std::make_unique<Client>();
  c->Config = std::move(cfg);
  c->ClientInfo = std::move(info);
  c->Handlers = handlers.Copy();

  const auto& configured = c->Config.Retryer;
  // any_cast matches the stored type exactly, not its bases, so a pointer to DefaultRetryer needs
  // its own test below. A null pointer of either type falls through to the default.
  if (auto* r = std::any_cast<std::shared_ptr<request::Retryer>>(&configured); r && *r) {
    c->Retryer = *r;
  } else if (auto* d = std::any_cast<std::shared_ptr<DefaultRetryer>>(&configured); d && *d) {
    c->Retryer = *d;
  } else {
    if (configured.has_value() && c->Config.Logger)
      config::LogLine(*c->Config.Logger,
                      fmt::format("WARNING: {} does not implement request.Retryer; using DefaultRetryer instead",
                                  TypeName(configured.type())));
    auto retryer = std::make_shared<DefaultRetryer>();
    retryer->NumMaxRetries = !c->Config.MaxRetries || *c->Config.MaxRetries == -1 ? kDefaultRetryerMaxNumRetries
                                                                                   : *c->Config.MaxRetries;
    c->Retryer = std::move(retryer);
  }
  c->AddDebugHandlers();
  // Options run last, so they see the finished client and can replace anything set above, the
  // retryer included.
  for (auto& o : options)
    if (o) o(*c);
  return c;
}

}  // namespace fg::cloudsdk::client
