/*
 * Checks how configuration records merge and copy, together with the helpers beside them:
 * log-level bits, a cancellable sleep, fixed errors and readers of absent values. The merge tests
 * fill a base record, lay a second one over it and read the base back, since merging changes its
 * receiver, while copying returns a new record. The sleep tests run on a fake clock, so no real
 * time has to pass.
 */
#include "cloudsdk/config/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/errors/errors.h"

namespace fg::cloudsdk::config {
namespace {

using namespace std::chrono_literals;

TEST(ConfigMerge, ASetFieldWinsEvenWithItsZeroValue) {
  Config base;
  base.WithMaxRetries(3).WithRegion("eu-north-1").WithDisableSSL(true);
  Config over;
  // Zero here is a value that was set, so it replaces the 3; a merge that tested for non-zero
  // would lose it.
  over.WithMaxRetries(0);
  base.MergeIn(over);
  EXPECT_EQ(base.MaxRetries, 0);
  EXPECT_EQ(base.Region, "eu-north-1");  // not set in over: kept
  EXPECT_EQ(base.DisableSSL, true);
}

TEST(ConfigMerge, AnAbsentRecordChangesNothing) {
  Config base;
  base.WithRegion("r");
  base.MergeIn({nullptr});
  EXPECT_EQ(base.Region, "r");
}

TEST(ConfigMerge, EndpointModeOfZeroKeepsTheReceivers) {
  Config base;
  base.WithTokenvendRegionalEndpoint(2).WithStorixMidmarchRegionalEndpoint(1);
  Config over;
  // The other mode stays zero in this record, which counts as not set: the receiver keeps its 2
  // there, while this one goes from 1 to 2.
  over.WithStorixMidmarchRegionalEndpoint(2);
  base.MergeIn(over);
  EXPECT_EQ(base.TokenvendRegionalEndpoint, 2);
  EXPECT_EQ(base.StorixMidmarchRegionalEndpoint, 2);
}

TEST(ConfigMerge, ReferenceAndFunctionFieldsAreTakenWhenSet) {
  Config base;
  auto logger = NewDefaultLogger();
  base.WithLogger(logger);
  int slept = 0;
  Config over;
  // The callable holds a reference to the local counter, so the count shows that the merged field
  // runs this very function.
  over.WithSleepDelay([&](Duration) { ++slept; });
  over.Retryer = 5;
  base.MergeIn(over);
  EXPECT_EQ(base.Logger, logger);
  ASSERT_TRUE(base.SleepDelay);
  base.SleepDelay(1s);
  EXPECT_EQ(slept, 1);
  EXPECT_TRUE(base.Retryer.has_value());
}

TEST(ConfigCopy, CopiesFieldByFieldAndLeavesTheReceiverAlone) {
  Config base;
  base.WithRegion("a").WithMaxRetries(2).WithCredentials(AnonymousCredentials());
  Config over;
  over.WithRegion("b");
  Config same = base.Copy();
  EXPECT_EQ(same.Region, "a");
  EXPECT_EQ(same.MaxRetries, 2);
  EXPECT_EQ(same.Credentials, base.Credentials);  // the same cache, shared
  Config merged = base.Copy({&over});
  EXPECT_EQ(merged.Region, "b");
  EXPECT_EQ(base.Region, "a");
}

TEST(LogLevel, AtLeastAndMatchesCompareBits) {
  struct Case {
    std::optional<LogLevelType> level;
    LogLevelType v;
    bool atLeast, matches;
  };
  // An absent level carries no bits, so it fails even against 0x0001. 0x1003 meets the body level
  // and 0x1000 does not, because the low bits are missing.
  const Case cases[] = {
      {0x1008, LogDebug, true, true},
      {0x1000, LogDebugWithHTTPBody, false, false},
      {0x1003, LogDebugWithHTTPBody, true, true},
      {std::nullopt, LogDebug, false, false},
      {std::nullopt, 0x0001, false, false},
      {0x0002, LogDebug, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtLeast(c.level, c.v), c.atLeast) << Value(c.level) << " " << c.v;
    EXPECT_EQ(Matches(c.level, c.v), c.matches) << Value(c.level) << " " << c.v;
  }
  EXPECT_EQ(Value(std::nullopt), 0u);
}

TEST(SleepWithContext, AnEndedContextReturnsAtOnce) {
  std::stop_source src;
  src.request_stop();
  commons::FakeClock clock;  // never advanced: only the stop can end the wait
  auto st = SleepWithContext(src.get_token(), 1s, &clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
}

TEST(SleepWithContext, WaitsOnTheClockUntilTheDurationPasses) {
  commons::FakeClock clock;
  std::optional<Status> result;
  // The empty token can never be stopped, so the clock alone ends this wait.
  std::jthread sleeper([&] { result = SleepWithContext({}, 2s, &clock); });
  // The sleeper must be waiting before time moves: if the clock advanced first, the two seconds
  // would be counted from the later time and the join would hang.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(2s);
  // Joining first makes the thread's write to the result visible to the reads below.
  sleeper.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(FixedErrors, MissingRegionAndEndpointAreSdkErrorsHandedOutOnce) {
  EXPECT_EQ(ErrMissingRegion().Message(), "MissingRegion: could not find region configuration");
  EXPECT_EQ(errors::Code(ErrMissingRegion()), "MissingRegion");
  EXPECT_TRUE(ErrMissingRegion().SameAs(ErrMissingRegion()));
  EXPECT_EQ(ErrMissingEndpoint().Message(), "MissingEndpoint: 'Endpoint' configuration is required for this service");
}

TEST(ValueHelpers, AbsentValuesReadAsZero) {
  EXPECT_FALSE(BoolValue(std::nullopt));
  EXPECT_EQ(StringValue(std::nullopt), "");
  EXPECT_EQ(IntValue(std::nullopt), 0);
  EXPECT_EQ(IntValue(7), 7);
  EXPECT_EQ(URLHostname("https://[::1]:8443/x"), "::1");
  EXPECT_EQ(URLHostname("https://logs.example.com/"), "logs.example.com");
}

TEST(AnonymousCredentials, IsTheOneUnsignedObject) {
  EXPECT_EQ(AnonymousCredentials(), AnonymousCredentials());
  // The credentials package's unsigned object is the same one: requests compare by identity.
  EXPECT_EQ(AnonymousCredentials(), credentials::UnsignedCredentials());
  // Its empty static keys are never fetched for signing; asked anyway, they say they are empty.
  auto v = AnonymousCredentials()->Get();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(credentials::kEmptyStaticCreds));
}

}  // namespace
}  // namespace fg::cloudsdk::config
