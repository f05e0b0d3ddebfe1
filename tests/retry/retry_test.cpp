/*
 * Runs Retry and RetryNoExpire against a fake clock, so back-offs of seconds or hours cost no real
 * time. The fixture puts the clock behind the package's hook, the operation from failing() notes
 * the fake time of each call, and waits() turns those times into the gaps that the tests compare.
 * Most tests let the clock advance by itself; the last one moves it by hand to watch a wait begin
 * and be stopped. The call times double as the operation's call counter, so a test that runs
 * several cases has to clear them between runs.
 */
#include "retry/retry.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commons/clock.h"

namespace fg::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Puts a fake clock (and optionally a scripted random source) behind the package's hooks.
class RetryTest : public ::testing::Test {
 protected:
  // With auto-advance on, a wait moves the fake time itself, so a retry loop can run on the test's
  // own thread without anyone calling Advance.
  void SetUp() override {
    clock_.SetAutoAdvance(true);
    prevClock_ = SetClock(&clock_);
  }
  // The hooks outlive the fixture. The earlier clock must be back before clock_ is destroyed, and
  // the empty function removes a scripted random source that would otherwise serve later tests.
  void TearDown() override {
    SetClock(prevClock_);
    SetRandom({});
  }

  // An operation that fails with "e<i>" (or what `make` builds) for its first `failures` calls
  // and notes the fake time of every call, so the waits between calls can be read back.
  Operation failing(int failures, std::function<Error(int)> make = {}) {
    // The number of times already noted is this call's index, so the first call is 0 and the call
    // with index `failures` succeeds. `make` is captured by value because the operation is used
    // after failing() has returned.
    return [this, failures, make] {
      const int i = static_cast<int>(callTimes_.size());
      callTimes_.push_back(clock_.Now());
      if (i >= failures) return Ok();
      return Status(Fail(make ? make(i) : Error(fmt::format("e{}", i))));
    };
  }

  // There is one gap fewer than there are calls: calls at 0 s, 1 s and 3 s give 1 s and 2 s. No
  // call or a single call gives an empty list.
  std::vector<nanoseconds> waits() const {
    std::vector<nanoseconds> out;
    for (std::size_t i = 1; i < callTimes_.size(); ++i) out.push_back(callTimes_[i] - callTimes_[i - 1]);
    return out;
  }

  // The queue is held by a shared pointer so that copies of the function draw from one sequence.
  // Running dry is reported as a test failure, and 0.5 is returned because front() on an empty
  // deque is undefined.
  static void scriptRandom(std::vector<double> values) {
    auto q = std::make_shared<std::deque<double>>(values.begin(), values.end());
    SetRandom([q] {
      if (q->empty()) ADD_FAILURE() << "more random numbers drawn than scripted";
      if (q->empty()) return 0.5;
      double v = q->front();
      q->pop_front();
      return v;
    });
  }

  commons::FakeClock clock_;
  commons::Clock* prevClock_ = nullptr;
  std::vector<commons::SteadyTime> callTimes_;
};

struct BackoffCase {
  std::string name;
  int failures;
  uint32_t maxAttempts;
  nanoseconds maxTotalWait;
  std::vector<nanoseconds> waits;
  std::string error;  // empty: success
};

TEST_F(RetryTest, BacksOffExponentiallyWithinAttemptAndTotalLimits) {
  const std::string prefix =
      "the requested task has timed out, taskName: report, haveTried: ";
  const std::vector<BackoffCase> cases = {
      {"success at once", 0, 5, 60s, {}, ""},
      {"success on the third attempt", 2, 5, 60s, {1s, 2s}, ""},
      {"always failing, all attempts", 99, 5, 60s, {1s, 2s, 4s, 8s},
       prefix + "5 out of 5, totalWaitTime: 15s, multiplier: 1, backoffCoefficient: 2, "
                "jitterEnabled: false, retryErrors: [e0 e1 e2 e3 e4]"},
      {"total wait cuts off before the third wait", 99, 5, 5s, {1s, 2s},
       prefix + "3 out of 5, totalWaitTime: 3s, multiplier: 1, backoffCoefficient: 2, "
                "jitterEnabled: false, retryErrors: [e0 e1 e2 <nil> <nil>]"},
      {"a wait that exactly fills the total is made", 99, 5, 3s, {1s, 2s},
       prefix + "3 out of 5, totalWaitTime: 3s, multiplier: 1, backoffCoefficient: 2, "
                "jitterEnabled: false, retryErrors: [e0 e1 e2 <nil> <nil>]"},
      {"the cap holds the factor at the maximum back-off", 99, 7, 1h, {1s, 2s, 4s, 8s, 10s, 10s},
       prefix + "7 out of 7, totalWaitTime: 35s, multiplier: 1, backoffCoefficient: 2, "
                "jitterEnabled: false, retryErrors: [e0 e1 e2 e3 e4 e5 e6]"},
      {"a single attempt never waits", 99, 1, 60s, {},
       prefix + "1 out of 1, totalWaitTime: 0s, multiplier: 1, backoffCoefficient: 2, "
                "jitterEnabled: false, retryErrors: [e0]"},
      {"zero attempts still makes the first one", 99, 0, 60s, {},
       prefix + "1 out of 1, totalWaitTime: 0s, multiplier: 1, backoffCoefficient: 2, "
                "jitterEnabled: false, retryErrors: [e0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callTimes_.clear();
    // The unit is 1 s and the factor starts at 1, doubles after each wait and is held at 10. Five
    // attempts therefore wait 1 + 2 + 4 + 8 = 15 s, and seven wait 35 s. With a total of 5 s, the
    // first two waits use 3 s and the next one of 4 s would reach 7 s, so the loop ends after the
    // third attempt.
    Status s = Retry("report", 1s, 1, 2, 10, c.maxAttempts, c.maxTotalWait, false, failing(c.failures));
    EXPECT_EQ(waits(), c.waits);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value());
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_TRUE(s.error().Is(kRetryTimeoutError));
    // The attempts' own errors travel with it, in order.
    ASSERT_EQ(s.error().Group().size(), callTimes_.size());
    // The group holds an error only for attempts that were made; the <nil> places in the message
    // have no entry here.
    for (std::size_t i = 0; i < callTimes_.size(); ++i)
      EXPECT_EQ(s.error().Group()[i].Message(), fmt::format("e{}", i));
  }
}

TEST_F(RetryTest, TimeoutTextUsesCompactDurationsAndShortestFloats) {
  struct Case {
    nanoseconds unit;
    double multiplier, coefficient, cap;
    std::string expected;  // "totalWaitTime: ..., multiplier: ..., backoffCoefficient: ..."
  };
  const std::vector<Case> cases = {
      {1s, 90, 1, 100, "totalWaitTime: 1m30s, multiplier: 90, backoffCoefficient: 1"},
      {1h, 1, 1, 10, "totalWaitTime: 1h0m0s, multiplier: 1, backoffCoefficient: 1"},
      {1500ms, 1, 1.5, 1, "totalWaitTime: 1.5s, multiplier: 1, backoffCoefficient: 1.5"},
      {1ms, 2.5, 1, 10, "totalWaitTime: 2ms, multiplier: 2.5, backoffCoefficient: 1"},
      {1us, 1, 1, 10, "totalWaitTime: 1\u00b5s, multiplier: 1, backoffCoefficient: 1"},
      {1ns, 7, 1, 10, "totalWaitTime: 7ns, multiplier: 7, backoffCoefficient: 1"},
      {1s, 0.5, 0.25, 10, "totalWaitTime: 0s, multiplier: 0.5, backoffCoefficient: 0.25"},
      {1ns, 1e6, 1, 1e7, "totalWaitTime: 1ms, multiplier: 1e+06, backoffCoefficient: 1"},
      {1s, 1, 1e-05, 10, "totalWaitTime: 1s, multiplier: 1, backoffCoefficient: 1e-05"},
      {1s, 1, 0.0001, 10, "totalWaitTime: 1s, multiplier: 1, backoffCoefficient: 0.0001"},
      {1s, 1, 123456, 10, "totalWaitTime: 1s, multiplier: 1, backoffCoefficient: 123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    callTimes_.clear();
    // Two attempts make a single wait, so the total is the unit times the whole part of the
    // multiplier: 1 ms at 2.5 gives 2ms. The coefficient would first count in a second wait, so
    // here it is only printed.
    Status s = Retry("t", c.unit, c.multiplier, c.coefficient, c.cap, 2, 1000h, false, failing(99));
    ASSERT_FALSE(s.has_value());
    // The text on both sides of the fragment keeps a number from matching as the start of a longer
    // one, such as 1 in 1.5.
    EXPECT_NE(s.error().Message().find(", " + c.expected + ", jitterEnabled: false, retryErrors: [e0 e1]"),
              std::string::npos)
        << s.error().Message();
  }
}

TEST_F(RetryTest, FractionOfTheFactorIsDropped) {
  // 2.9 units wait two units; 0.7 waits nothing at all.
  Status s = Retry("t", 1s, 2.9, 1, 10, 3, 1h, false, failing(99));
  EXPECT_EQ(waits(), (std::vector<nanoseconds>{2s, 2s}));
  callTimes_.clear();
  s = Retry("t", 1s, 0.7, 1, 10, 3, 1h, false, failing(99));
  EXPECT_EQ(waits(), (std::vector<nanoseconds>{0s, 0s}));
  // Clearing the call times does not reset the clock, so this is the sum over both runs: 2 s + 2 s
  // from the first and nothing from the second.
  EXPECT_EQ(clock_.TotalSlept(), 4s);
}

TEST_F(RetryTest, AnErrorThatForbidsRetryingIsReturnedAsItCame) {
  struct Case {
    std::string name;
    // Receives the attempt's index, counted from 0.
    std::function<Error(int)> make;
    std::size_t attempts;
    bool timedOut;
  };
  // Must stay alive through the loop below, since some of the cases capture it by reference.
  const Error root = Error("permission denied").WithRetry(false);
  const std::vector<Case> cases = {
      {"the second attempt's error answers false",
       [](int i) { return i == 1 ? Error("rejected").WithRetry(false) : Error("busy"); }, 2, false},
      {"a wrapped error whose root cause answers false",
       [&](int) { return Error::Wrap("publish", Error::Wrap("connect", root)); }, 1, false},
      {"an error answering true is retried",
       [](int) { return Error("busy").WithRetry(true); }, 3, true},
      {"a verdict between the outermost error and the root is not looked at",
       [](int) { return Error::Wrap("outer", Error::Wrap("middle", Error("root")).WithRetry(false)); }, 3, true},
      {"the error's own verdict wins over its root's",
       [&](int) { return Error::Wrap("outer", root).WithRetry(true); }, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callTimes_.clear();
    std::vector<Error> made;
    // Keeps a copy of each error it returns, which failing() does not, so that the result can be
    // compared with the last one made.
    auto op = [&]() -> Status {
      callTimes_.push_back(clock_.Now());
      made.push_back(c.make(static_cast<int>(made.size())));
      return Fail(made.back());
    };
    Status s = Retry("t", 1s, 1, 2, 10, 3, 1h, false, op);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(callTimes_.size(), c.attempts);
    EXPECT_EQ(s.error().Is(kRetryTimeoutError), c.timedOut);
    if (!c.timedOut) {
      EXPECT_TRUE(s.error().SameAs(made.back()));
    }
  }
}

TEST(FirstRetryChecker, LooksAtTheErrorThenOnlyAtItsRootCause) {
  const Error plain("x");
  const Error verdict = Error("v").WithRetry(false);
  EXPECT_EQ(FirstRetryChecker(plain), nullptr);
  // For an error with its own verdict the result is the address of the argument, so the argument
  // has to outlive the use of the pointer.
  EXPECT_EQ(FirstRetryChecker(verdict), &verdict);
  const Error wrapped = Error::Wrap("ctx", verdict);
  ASSERT_NE(FirstRetryChecker(wrapped), nullptr);
  EXPECT_TRUE(FirstRetryChecker(wrapped)->SameAs(verdict));
  // The verdict sits on "b", which is neither the outermost error nor the root, so it does not
  // count.
  EXPECT_EQ(FirstRetryChecker(Error::Wrap("a", Error::Wrap("b", plain).WithRetry(false))), nullptr);
}

TEST_F(RetryTest, JitterScalesTheFactorAndBelowOneWaitsNothing) {
  struct Case {
    std::string name;
    double multiplier;
    std::vector<double> randoms;
    std::vector<nanoseconds> waits;
  };
  const std::vector<Case> cases = {
      // Factors 1, 2, 4 scaled by 0.5: 0.5 gives no wait, then 1 and 2 units.
      {"half of each factor", 1, {0.5, 0.5, 0.5}, {0s, 1s, 2s}},
      // Factor 8 (capped at 10) times 0.99 keeps 7 whole units.
      {"large factor", 8, {0.99, 0.99, 0.99}, {7s, 9s, 9s}},
      // A product of exactly 0 draws a fresh number in its place, itself below 1.
      {"zero product draws again", 4, {0.0, 0.9, 0.25, 0.0, 0.3}, {0s, 2s, 0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callTimes_.clear();
    scriptRandom(c.randoms);
    // Four attempts make three waits. In the last case factor 4 times 0.0 is 0, so 0.9 is drawn
    // instead and gives no wait; 8 times 0.25 gives 2 s; the factor is then held at 10, its
    // product with 0.0 is 0 again, and 0.3 gives no wait. That uses all five numbers.
    Status s = Retry("t", 1s, c.multiplier, 2, 10, 4, 1h, true, failing(99));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(waits(), c.waits);
    EXPECT_NE(s.error().Message().find("jitterEnabled: true"), std::string::npos);
  }
}

TEST_F(RetryTest, DefaultRandomSourceServesManyThreadsWithinTheFactor) {
  // Each call makes one jittered wait of floor(4 * r) seconds, r in [0, 1): 0 to 3 seconds.
  constexpr int kThreads = 8, kCalls = 50;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads use an operation of their own because failing() appends to callTimes_ without a
    // lock.
    threads.emplace_back([] {
      for (int i = 0; i < kCalls; ++i) (void)Retry("t", 1s, 4, 1, 10, 2, 1h, true, [] { return Status(Fail("x")); });
    });
  }
  // Destroying a jthread joins it, so the slept total is read only after all threads have ended.
  threads.clear();
  EXPECT_LE(clock_.TotalSlept(), kThreads * kCalls * 3s);
  EXPECT_GT(clock_.TotalSlept(), 0s);  // all 400 draws below 0.25 would take odds of 4^-400
}

TEST_F(RetryTest, NoExpireRetriesUntilSuccessWithTheFactorHeldAtTheCap) {
  Status s = RetryNoExpire("ignored", 1s, 1, 2, 10, false, failing(7));
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(waits(), (std::vector<nanoseconds>{1s, 2s, 4s, 8s, 10s, 10s, 10s}));
}

TEST_F(RetryTest, NoExpireEndsOnAnErrorThatForbidsRetrying) {
  const Error stop = Error::Wrap("subscribe", Error("not authorized").WithRetry(false));
  // Index 3 is the fourth call, hence four calls and no fifth.
  Status s = RetryNoExpire("ignored", 1s, 1, 2, 10, false,
                           failing(99, [&](int i) { return i == 3 ? stop : Error("offline"); }));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().SameAs(stop));
  EXPECT_EQ(callTimes_.size(), 4u);
}

TEST_F(RetryTest, WaitsBlockUntilTimeIsAdvancedAndAStopEndsThem) {
  clock_.SetAutoAdvance(false);
  std::atomic<int> calls{0};
  std::optional<Status> result;
  // Declared after `calls` and `result`, so it is destroyed first. If an assertion leaves the test
  // early, the destructor requests a stop and joins while both are still alive.
  std::jthread worker([&](std::stop_token st) {
    result = RetryNoExpire("ignored", 1s, 1, 2, 10, false,
                           [&]() -> Status {
                             calls.fetch_add(1);
                             return Fail("offline");
                           },
                           st);
  });
  // Without this the count could be read before the worker has made its first attempt and gone
  // into its wait.
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_EQ(calls.load(), 1);
  clock_.Advance(999ms);  // not yet: the first wait is a whole second
  EXPECT_EQ(calls.load(), 1);
  clock_.Advance(1ms);
  ASSERT_TRUE(clock_.BlockUntil(1));
  // The second wait (2 s) has begun only after the second attempt.
  EXPECT_EQ(calls.load(), 2);
  // The fake time is not moved again, so only the stop can end the 2 s wait. The caller then gets
  // the operation's last error, and no further attempt is made.
  worker.request_stop();
  // `result` is a plain optional written by the worker; it may be read only after the join.
  worker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Message(), "offline");
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace fg::retry
