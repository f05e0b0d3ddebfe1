#include "cloudsdk/credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <condition_variable>
#include <random>
#include <thread>

#include "cloudsdk/errors/errors.h"
#include "commons/clock.h"
#include "commons/timefmt.h"
#include "support/waiting.h"

namespace fg::cloudsdk::credentials {
namespace {

using namespace std::chrono_literals;

// A provider whose retrievals a test releases one at a time.
class GatedProvider final : public ProviderWithContext {
 public:
  Result<Value> Retrieve() override { return RetrieveWithContext({}); }
  Result<Value> RetrieveWithContext(std::stop_token ctx) override {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, ctx, [&] { return released > 0; });
    if (ctx.stop_requested() && released == 0) return Fail(Error("stopped"));
    --released;
    if (fail) return Fail(Error("no credentials"));
    expired = false;
    return Value{"id", "secret", "token", "Gated"};
  }
  bool IsExpired() override {
    std::lock_guard lock(mu);
    return expired;
  }
  void Release() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::condition_variable_any cv;
  int calls = 0, released = 0;
  bool fail = false, expired = true;
};

TEST(CredentialCache, OneRetrievalServesEveryWaitingCaller) {
  auto p = std::make_shared<GatedProvider>();
  Credentials creds(p);
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (auto v = creds.Get(); v && v->SecretAccessKey == "secret") ++ok;
    });
  ASSERT_TRUE(testing::WaitUntil([&] { return p->Calls() == 1; }));
  p->Release();
  callers.clear();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(p->Calls(), 1);
  EXPECT_FALSE(creds.IsExpired());
}

TEST(CredentialCache, AFailedRetrievalCachesNothingAndExpireForgets) {
  auto p = std::make_shared<GatedProvider>();
  Credentials creds(p);
  p->fail = true;
  p->Release();
  auto failed = creds.Get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no credentials");
  p->fail = false;
  p->Release();
  ASSERT_TRUE(creds.Get());
  ASSERT_TRUE(creds.Get());
  EXPECT_EQ(p->Calls(), 2);
  creds.Expire();
  EXPECT_TRUE(creds.IsExpired());
  p->Release();
  ASSERT_TRUE(creds.Get());
  EXPECT_EQ(p->Calls(), 3);
}

TEST(CredentialCache, ACancelledCallerGetsRequestCanceled) {
  auto p = std::make_shared<GatedProvider>();
  Credentials creds(p);
  std::stop_source first, second;
  std::optional<Result<Value>> a, b;
  std::jthread ta([&] { a = creds.GetWithContext(first.get_token()); });
  ASSERT_TRUE(testing::WaitUntil([&] { return p->Calls() == 1; }));
  std::jthread tb([&] { b = creds.GetWithContext(second.get_token()); });
  second.request_stop();  // a waiter gives up; the retrieval goes on
  tb.join();
  ASSERT_TRUE(b && !*b);
  EXPECT_EQ(b->error().Message(), "RequestCanceled: request context canceled\ncaused by: context canceled");
  EXPECT_TRUE(b->error().Is(kRequestCanceled));
  auto record = errors::As(b->error());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Code(), "RequestCanceled");
  EXPECT_EQ(record->Message(), "request context canceled");
  ASSERT_TRUE(record->OrigErr());
  EXPECT_EQ(record->OrigErr()->Message(), "context canceled");
  first.request_stop();  // the retrieving caller gives up too
  ta.join();
  ASSERT_TRUE(a && !*a);
  EXPECT_TRUE(a->error().Is(kRequestCanceled));
}

// Many callers on an empty cache share one retrieval; the one that started it gives up through
// its stop token while it runs: it alone gets RequestCanceled, at once, and the retrieval goes on
// for the others and fills the cache for later callers.
TEST(CredentialCache, OneCallerGivingUpFailsNoneOfTheOthers) {
  auto p = std::make_shared<GatedProvider>();
  Credentials creds(p);
  std::stop_source quitter;
  std::optional<Result<Value>> gaveUp;
  std::jthread quits([&] { gaveUp = creds.GetWithContext(quitter.get_token()); });
  ASSERT_TRUE(testing::WaitUntil([&] { return p->Calls() == 1; }));
  constexpr int kCallers = 32;
  std::atomic<int> ok{0}, started{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      ++started;
      if (auto v = creds.Get(); v && v->AccessKeyID == "id" && v->ProviderName == "Gated") ++ok;
    });
  ASSERT_TRUE(testing::WaitUntil([&] { return started == kCallers; }));
  quitter.request_stop();
  quits.join();  // returns while the retrieval still waits for its release
  ASSERT_TRUE(gaveUp && !*gaveUp);
  EXPECT_TRUE(gaveUp->error().Is(kRequestCanceled));
  EXPECT_EQ(ok, 0);
  p->Release();
  callers.clear();
  EXPECT_EQ(ok, kCallers);
  EXPECT_EQ(p->Calls(), 1);
  auto later = creds.Get();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->SecretAccessKey, "secret");
  EXPECT_EQ(p->Calls(), 1);
}

// The first caller gives up too: the retrieval is the cache's, not the caller's, so it is not cut
// short, and the next caller finds what it stored.
TEST(CredentialCache, TheRetrievalOutlivesTheCallerThatStartedIt) {
  auto p = std::make_shared<GatedProvider>();
  Credentials creds(p);
  std::stop_source first;
  std::optional<Result<Value>> a;
  std::jthread ta([&] { a = creds.GetWithContext(first.get_token()); });
  ASSERT_TRUE(testing::WaitUntil([&] { return p->Calls() == 1; }));
  first.request_stop();
  ta.join();
  ASSERT_TRUE(a && !*a);
  EXPECT_TRUE(a->error().Is(kRequestCanceled));
  p->Release();  // the retrieval was still waiting: nobody stopped it
  ASSERT_TRUE(testing::WaitUntil([&] { return !creds.IsExpired(); }));
  auto v = creds.Get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->SessionToken, "token");
  EXPECT_EQ(p->Calls(), 1);
}

TEST(CredentialCache, DestroyingTheCacheStopsARetrievalThatHangs) {
  auto p = std::make_shared<GatedProvider>();
  testing::FinishesWithin([&] {
    auto creds = std::make_unique<Credentials>(p);
    std::stop_source caller;
    std::jthread t([&] { (void)creds->GetWithContext(caller.get_token()); });  // gives up below
    ASSERT_TRUE(testing::WaitUntil([&] { return p->Calls() == 1; }));
    caller.request_stop();
    t.join();
    creds.reset();  // the provider sees the cache's stop and returns
  });
}

// A provider that always reports expiry, counting how many retrievals overlap.
class AlwaysExpired final : public Provider {
 public:
  Result<Value> Retrieve() override {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    ++calls;
    --running;
    if (fail) return Fail(Error("source down"));
    return Value{"id" + std::to_string(calls.load()), "secret", "", "Always"};
  }
  bool IsExpired() override { return true; }
  std::atomic<int> running{0}, most{0}, calls{0};
  std::atomic<bool> fail{false};
};

TEST(CredentialCache, AnAlwaysExpiredProviderIsAskedOnEveryReadOneReadAtATime) {
  auto p = std::make_shared<AlwaysExpired>();
  Credentials creds(p);
  std::vector<std::jthread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (creds.Get()) ++ok;
    });
  readers.clear();
  EXPECT_EQ(ok, 160);
  EXPECT_EQ(p->most, 1) << "retrievals never overlap";
  EXPECT_GE(p->calls, 1);
  const int before = p->calls;
  ASSERT_TRUE(creds.Get());
  EXPECT_EQ(p->calls, before + 1) << "a lone read always asks";
  // A failing source is every read's error for as long as it reports expiry.
  p->fail = true;
  for (int i = 0; i < 3; ++i) {
    auto v = creds.Get();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "source down");
  }
  EXPECT_EQ(p->calls, before + 4);
}

TEST(CredentialCache, ExpireMakesTheNextReadAskEvenAProviderThatNeverExpires) {
  auto creds = NewStaticCredentials("ZKIDFGTEST00000001", "SECRET", "");
  auto v = creds->Get();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->ProviderName, "StaticProvider");
  EXPECT_TRUE(v->HasKeys());
  EXPECT_FALSE(creds->IsExpired());
  creds->Expire();
  EXPECT_TRUE(creds->IsExpired());
  ASSERT_TRUE(creds->Get());
  EXPECT_FALSE(creds->IsExpired());
}

TEST(ExpiryWindow, MovesTheExpirationEarlierByAPositiveWindowOnly) {
  struct Case {
    const char* what;
    commons::Duration window;
    commons::Duration lasts;  // from now: still valid at this point, expired just after
  } cases[] = {
      {"no window", commons::Duration::zero(), std::chrono::hours(1)},
      {"a negative window", -std::chrono::minutes(5), std::chrono::hours(1)},
      {"a five-minute window", std::chrono::minutes(5), std::chrono::minutes(55)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    commons::FakeClock clock;
    Expiry e([&] { return clock.WallNow(); });
    EXPECT_TRUE(e.IsExpired()) << "never set";
    e.SetExpiration(clock.WallNow() + std::chrono::hours(1), c.window);
    EXPECT_EQ(e.ExpiresAt(), clock.WallNow() + c.lasts);
    clock.Advance(c.lasts);
    EXPECT_FALSE(e.IsExpired()) << "exactly at the expiration still counts";
    clock.Advance(std::chrono::microseconds(1));
    EXPECT_TRUE(e.IsExpired());
  }
}

// An expiration that the window would move below the clock's first instant is that instant:
// long past, so expired, where the subtraction alone would wrap to the clock's far end.
TEST(ExpiryWindow, NeverWrapsAnEarlyExpirationToTheFarFuture) {
  struct Case {
    const char* what;
    commons::WallTime expiration;
    commons::Duration window;
    commons::WallTime recorded;
  } cases[] = {
      {"a date near the first instant less five minutes", *commons::ParseRfc3339("1677-09-21T00:12:45Z"),
       std::chrono::minutes(5), commons::WallTime::min()},
      {"the first instant less a nanosecond", commons::WallTime::min(), 1ns, commons::WallTime::min()},
      {"a date before 1970 less the longest window", commons::WallTime(-1s), commons::Duration::max(),
       commons::WallTime::min()},
      {"the last instant less five minutes", commons::WallTime::max(), std::chrono::minutes(5),
       commons::WallTime::max() - std::chrono::minutes(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Expiry e;
    e.SetExpiration(c.expiration, c.window);
    EXPECT_EQ(e.ExpiresAt(), c.recorded);
    EXPECT_EQ(e.IsExpired(), c.recorded < commons::RealClock().WallNow());
  }
}

// A count of milliseconds from a peer becomes an instant within the clock's range: one beyond it
// is the range's end, never a wrap to the other end.
TEST(WallTimeFromUnixMilli, ClampsToWhatTheClockHolds) {
  struct Case {
    std::int64_t millis;
    commons::WallTime want;
    bool expired;
  } cases[] = {
      {1893456000123, commons::WallTime(std::chrono::milliseconds(1893456000123)), false},
      {0, commons::WallTime{}, true},
      {-9223372036855, commons::WallTime::min(), true},
      {std::numeric_limits<std::int64_t>::min(), commons::WallTime::min(), true},
      {10000000000000, commons::WallTime::max(), false},
      {std::numeric_limits<std::int64_t>::max(), commons::WallTime::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    const commons::WallTime got = WallTimeFromUnixMilli(c.millis);
    // The ends are the last whole milliseconds the clock holds.
    EXPECT_LE(std::chrono::abs(got - c.want), std::chrono::milliseconds(1));
    Expiry e;
    e.SetExpiration(got, 0s);
    EXPECT_EQ(e.IsExpired(), c.expired);
  }
}

// A provider that succeeds with the empty value gave no credentials: nothing is held, and every
// read asks again.
// A provider that always gives the same value and never expires it on its own.
class FixedProvider final : public Provider, public Expirer {
 public:
  explicit FixedProvider(Value v) : value(std::move(v)) {}
  Result<Value> Retrieve() override {
    ++calls;
    return value;
  }
  bool IsExpired() override { return false; }
  commons::WallTime ExpiresAt() override { return commons::WallTime::max(); }
  Value value;
  int calls = 0;
};

TEST(CredentialCache, TheEmptyValueCountsAsNothingCached) {
  auto p = std::make_shared<FixedProvider>(Value{});
  Credentials creds(p);
  for (int i = 1; i <= 2; ++i) {
    auto v = creds.Get();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_FALSE(v->HasKeys());
    EXPECT_EQ(p->calls, i);
    EXPECT_TRUE(creds.IsExpired());
    EXPECT_EQ(creds.ExpiresAt().value_or(commons::WallTime::max()), commons::WallTime{});
  }
}

// Only the empty Value is nothing: one with no keys but a provider's name is what that provider
// gave, and is cached like any other.
TEST(CredentialCache, AValueWithOnlyAProviderNameIsCached) {
  auto p = std::make_shared<FixedProvider>(Value{"", "", "", "NamedOnly"});
  Credentials creds(p);
  for (int i = 1; i <= 2; ++i) {
    auto v = creds.Get();
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_FALSE(v->HasKeys());
    EXPECT_EQ(v->ProviderName, "NamedOnly");
    EXPECT_EQ(p->calls, 1);
    EXPECT_FALSE(creds.IsExpired());
    EXPECT_EQ(creds.ExpiresAt().value_or(commons::WallTime{}), commons::WallTime::max());
  }
}

// A provider that embeds an expiry and says when it ends.
class ExpiringProvider final : public Provider, public Expirer {
 public:
  explicit ExpiringProvider(commons::FakeClock& clock) : clock_(clock), expiry_([this] { return clock_.WallNow(); }) {}
  Result<Value> Retrieve() override {
    ++calls;
    expiry_.SetExpiration(clock_.WallNow() + std::chrono::minutes(15), std::chrono::minutes(5));
    return Value{"id", "secret", "token", "Expiring"};
  }
  bool IsExpired() override { return expiry_.IsExpired(); }
  commons::WallTime ExpiresAt() override { return expiry_.ExpiresAt(); }
  int calls = 0;

 private:
  commons::FakeClock& clock_;
  Expiry expiry_;
};

TEST(CredentialCache, FollowsItsProvidersExpiryWindow) {
  commons::FakeClock clock;
  auto p = std::make_shared<ExpiringProvider>(clock);
  Credentials creds(p);
  auto none = creds.ExpiresAt();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, commons::WallTime{}) << "nothing cached yet";
  ASSERT_TRUE(creds.Get());
  auto at = creds.ExpiresAt();
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, clock.WallNow() + std::chrono::minutes(10));
  clock.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(creds.Get());
  EXPECT_EQ(p->calls, 1);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(creds.Get());
  EXPECT_EQ(p->calls, 2) << "asked again inside the window, before the real expiration";
}

TEST(CredentialCache, ExpiresAtOfAProviderWithoutExpiry) {
  auto creds = NewStaticCredentials("", "", "");
  auto at = creds->ExpiresAt();
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().Message(), "ProviderNotExpirer: provider  does not support ExpiresAt()");
  EXPECT_TRUE(at.error().Is(kProviderNotExpirer));
  auto filled = NewStaticCredentials("a", "b", "");
  ASSERT_TRUE(filled->Get());
  EXPECT_EQ(filled->ExpiresAt().error().Message(), "ProviderNotExpirer: provider StaticProvider does not support ExpiresAt()");
}

// ExpiresAt while a retrieval runs gives the cached value's expiry without waiting, and without
// touching the provider, which writes its expiry with no lock of its own. The two threads are
// kept in step by relaxed flags only, which order nothing: a read of the provider's expiry
// here is a data race that a ThreadSanitizer build reports.
TEST(CredentialCache, ExpiresAtDuringARetrievalGivesTheCachedExpiry) {
  class Provider final : public credentials::Provider, public Expirer {
   public:
    Result<Value> Retrieve() override {
      if (calls.fetch_add(1, std::memory_order_relaxed) == 1) {
        entered.store(true, std::memory_order_relaxed);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!read.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
      }
      expiry.SetExpiration(base + std::chrono::hours(calls.load(std::memory_order_relaxed)), 0s);
      return Value{"id", "secret", "", "Racing"};
    }
    bool IsExpired() override { return true; }  // every read retrieves
    commons::WallTime ExpiresAt() override { return expiry.ExpiresAt(); }

    const commons::WallTime base = commons::WallTime(std::chrono::seconds(1'800'000'000));
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false}, read{false};
    Expiry expiry;
  };
  auto p = std::make_shared<Provider>();
  Credentials creds(p);
  ASSERT_TRUE(creds.Get());
  std::jthread second([&] { EXPECT_TRUE(creds.Get()); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!p->entered.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(p->entered.load(std::memory_order_relaxed));
  auto at = creds.ExpiresAt();
  p->read.store(true, std::memory_order_relaxed);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, p->base + 1h);  // the first retrieval's, cached with its value
  second.join();
  EXPECT_EQ(creds.ExpiresAt().value_or(commons::WallTime{}), p->base + 2h);
}

TEST(StaticCredentials, IncompleteKeysFailEveryRead) {
  for (auto [id, secret] : {std::pair{"ZKIDFGTEST00000001", ""}, std::pair{"", "SECRET"}, std::pair{"", ""}}) {
    auto creds = NewStaticCredentials(id, secret, "token");
    for (int i = 0; i < 2; ++i) {
      auto v = creds->Get();
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), "EmptyStaticCreds: static credentials are empty");
      EXPECT_TRUE(v.error().Is(kEmptyStaticCreds));
      EXPECT_EQ(ProviderNameOf(v.error()), "StaticProvider");
    }
  }
  auto named = NewStaticCredentialsFromCreds({"a", "b", "c", "Mine"})->Get();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->ProviderName, "Mine");
}

// Callers branch on the code: each error of the cache and its small providers is an SDK error
// with its code, also when a provider's name is carried around it.
TEST(CredentialErrors, AreSdkErrorsWithTheirCodes) {
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* code;
    Error err;
    std::string message;
  } cases[] = {
      {"RequestCanceled", NewStaticCredentials("a", "b", "")->GetWithContext(stopped.get_token()).error(),
       "request context canceled"},
      {"NoCredentialProviders", NewCredentials(std::make_shared<ChainProvider>(std::vector<std::shared_ptr<Provider>>{}))->Get().error(),
       "no valid providers in chain. Deprecated.\n\tFor verbose messaging see zanth.Config.CredentialsChainVerboseErrors"},
      {"NoCredentialProviders",
       NewCredentials(std::make_shared<ChainProvider>(std::vector<std::shared_ptr<Provider>>{}, true))->Get().error(),
       "no valid providers in chain"},
      {"EmptyStaticCreds", NewStaticCredentials("", "b", "")->Get().error(), "static credentials are empty"},
      {"ProviderNotExpirer", NewStaticCredentials("a", "b", "")->ExpiresAt().error(),
       "provider  does not support ExpiresAt()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(errors::Code(c.err), c.code);
    EXPECT_EQ(errors::MessageOf(c.err), c.message);
    EXPECT_TRUE(c.err.Is(ErrorKind{c.code}));
  }
}

TEST(UnsignedCredentials, IsOneSharedObjectWithoutKeys) {
  const auto& a = UnsignedCredentials();
  const auto& b = UnsignedCredentials();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), NewStaticCredentials("", "", "").get());
  EXPECT_TRUE(a->Get().error().Is(kEmptyStaticCreds));
}

// A provider of a chain: its name, whether it succeeds, and whether it reports expiry.
class Link final : public Provider {
 public:
  Link(std::string name, bool works, std::vector<std::string>& log) : name_(std::move(name)), works_(works), log_(log) {}
  Result<Value> Retrieve() override {
    log_.push_back(name_);
    if (!works_) return Fail(Error(name_ + " failed"));
    return Value{"id-" + name_, "secret", "", name_};
  }
  bool IsExpired() override { return expired; }
  bool expired = false;

 private:
  std::string name_;
  bool works_;
  std::vector<std::string>& log_;
};

TEST(ChainProvider, TakesTheFirstThatWorksInOrderAndFollowsItsExpiry) {
  std::vector<std::string> log;
  auto a = std::make_shared<Link>("a", false, log);
  auto b = std::make_shared<Link>("b", true, log);
  auto c = std::make_shared<Link>("c", true, log);
  ChainProvider chain({a, b, c});
  EXPECT_TRUE(chain.IsExpired()) << "nothing retrieved yet";
  auto v = chain.Retrieve();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ProviderName, "b");
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(chain.IsExpired());
  b->expired = true;
  EXPECT_TRUE(chain.IsExpired());
  c->expired = true;
  a->expired = false;
  b->expired = false;
  EXPECT_FALSE(chain.IsExpired()) << "only the one that succeeded counts";
}

TEST(ChainProvider, AggregatesEveryErrorInOrderWhenVerbose) {
  std::vector<std::string> log;
  auto a = std::make_shared<Link>("a", false, log);
  auto b = std::make_shared<Link>("b", false, log);
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<Provider>> providers;
    bool verbose;
    std::string text;
    std::size_t grouped;
  } cases[] = {
      {"verbose", {a, b}, true, "NoCredentialProviders: no valid providers in chain\ncaused by: a failed\nb failed", 2},
      {"terse", {a, b}, false,
       "NoCredentialProviders: no valid providers in chain. Deprecated.\n"
       "\tFor verbose messaging see zanth.Config.CredentialsChainVerboseErrors",
       0},
      {"empty and verbose", {}, true, "NoCredentialProviders: no valid providers in chain", 0},
      {"empty", {}, false,
       "NoCredentialProviders: no valid providers in chain. Deprecated.\n"
       "\tFor verbose messaging see zanth.Config.CredentialsChainVerboseErrors",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    auto creds = NewCredentials(std::make_shared<ChainProvider>(c.providers, c.verbose));
    auto v = creds->Get();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.text);
    EXPECT_TRUE(v.error().Is(kNoCredentialProviders));
    ASSERT_EQ(v.error().Group().size(), c.grouped);
    for (std::size_t i = 0; i < c.grouped; ++i) EXPECT_EQ(v.error().Group()[i].Message(), log[i] + " failed");
    EXPECT_EQ(log.size(), c.providers.size());
    EXPECT_TRUE(creds->IsExpired());
  }
}

TEST(ErrorProvider, AlwaysFailsWithItsErrorUnderItsName) {
  auto creds = NewCredentials(std::make_shared<ErrorProvider>(Error("no source configured"), "Nowhere"));
  for (int i = 0; i < 2; ++i) {
    auto v = creds->Get();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "no source configured");
    EXPECT_EQ(ProviderNameOf(v.error()), "Nowhere");
  }
}

// Callers that give up at random moments while retrievals come and go: every read ends in a
// value or in RequestCanceled, retrievals never overlap, and no task outlives the cache.
TEST(CredentialCache, CallersGivingUpAtRandomNeverBreakIt) {
  const auto threadsBefore = testing::ThreadCount();
  {
    auto p = std::make_shared<AlwaysExpired>();
    Credentials creds(p);
    std::atomic<int> values{0}, canceled{0}, other{0};
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        std::mt19937 rng(77 + t);
        for (int i = 0; i < 100; ++i) {
          std::stop_source stop;
          if (rng() % 3 == 0) stop.request_stop();
          std::optional<std::jthread> quitter;
          if (rng() % 3 == 0) quitter.emplace([&stop] { stop.request_stop(); });
          auto v = creds.GetWithContext(stop.get_token());
          if (v) {
            ++values;
          } else if (v.error().Is(kRequestCanceled)) {
            ++canceled;
          } else {
            ++other;
          }
        }
      });
    }
    callers.clear();
    EXPECT_EQ(values + canceled, 800);
    EXPECT_EQ(other, 0);
    EXPECT_GT(values, 0);
    EXPECT_GT(canceled, 0);
    EXPECT_EQ(p->most, 1);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ThreadCount() <= threadsBefore; }));
}

}  // namespace
}  // namespace fg::cloudsdk::credentials
