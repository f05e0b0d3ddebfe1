#include "cloudsdk/credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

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
  EXPECT_EQ(b->error().Message(), "RequestCanceled: request context canceled");
  EXPECT_TRUE(b->error().Is(kRequestCanceled));
  ASSERT_TRUE(b->error().Cause());
  EXPECT_EQ(b->error().Cause()->Message(), "context canceled");
  first.request_stop();  // the retrieving caller gives up too
  ta.join();
  ASSERT_TRUE(a && !*a);
  EXPECT_TRUE(a->error().Is(kRequestCanceled));
}

}  // namespace
}  // namespace fg::cloudsdk::credentials
