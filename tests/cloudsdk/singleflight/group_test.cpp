// The single-flight group: callers of a key that arrive while its run is going share that run
// (whether they came through Do or DoChan), runs of different keys and runs one after another
// stay apart, an error reaches every sharer, and Forget lets a new run start beside the old one
// without the old one's end removing the new one.
#include "cloudsdk/singleflight/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/waiting.h"

namespace fg::cloudsdk::singleflight {
namespace {

using namespace std::chrono_literals;

// A function the test lets finish when it chooses; counts its runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> runs{0};

  Group<std::string>::Fn Fn(std::string value, bool fail = false) {
    return [this, value, fail]() -> fg::Result<std::string> {
      ++runs;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      if (fail) return Fail(Error(value));
      return value;
    };
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

Result<std::string> received(const std::shared_ptr<Group<std::string>::Queue>& ch) {
  auto r = ch->RecvFor(10s);
  EXPECT_TRUE(r) << "no outcome in time";
  return r.value_or(Result<std::string>{});
}

TEST(SingleFlight, CallersArrivingDuringARunShareIt) {
  Group<std::string> g;
  Gate gate;
  Result<std::string> first;
  std::jthread runner([&] { first = g.Do("k", gate.Fn("one")); });
  ASSERT_TRUE(testing::WaitUntil([&] { return gate.runs == 1; }));
  // Joiners of the running call; their own functions never run.
  Gate unused;
  auto a = g.DoChan("k", unused.Fn("two"));
  auto b = g.DoChan("k", unused.Fn("three"));
  // Another key runs on its own.
  Gate other;
  other.Open();
  auto elsewhere = received(g.DoChan("other", other.Fn("four")));
  EXPECT_EQ(elsewhere.Val, "four");
  EXPECT_FALSE(elsewhere.Shared);

  gate.Open();
  runner.join();
  for (const auto& r : {first, received(a), received(b)}) {
    EXPECT_EQ(r.Val, "one");
    EXPECT_FALSE(r.Err);
    EXPECT_TRUE(r.Shared);
  }
  EXPECT_EQ(gate.runs, 1);
  EXPECT_EQ(unused.runs, 0);
}

TEST(SingleFlight, RunsOneAfterAnotherAreNotShared) {
  Group<std::string> g;
  Gate gate;
  gate.Open();
  auto one = g.Do("k", gate.Fn("v"));
  auto two = received(g.DoChan("k", gate.Fn("v")));
  EXPECT_FALSE(one.Shared);
  EXPECT_FALSE(two.Shared);
  EXPECT_EQ(gate.runs, 2);
}

TEST(SingleFlight, AnErrorReachesEverySharer) {
  Group<std::string> g;
  Gate gate;
  auto a = g.DoChan("k", gate.Fn("down", true));
  ASSERT_TRUE(testing::WaitUntil([&] { return gate.runs == 1; }));
  auto b = g.DoChan("k", gate.Fn("unused"));
  gate.Open();
  for (const auto& r : {received(a), received(b)}) {
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "down");
    EXPECT_TRUE(r.Val.empty());
    EXPECT_TRUE(r.Shared);
  }
}

TEST(SingleFlight, ForgetStartsANewRunThatTheOldOneLeavesInPlace) {
  Group<std::string> g;
  Gate old, fresh, unused;
  auto a = g.DoChan("k", old.Fn("old"));
  ASSERT_TRUE(testing::WaitUntil([&] { return old.runs == 1; }));
  g.Forget("k");
  auto b = g.DoChan("k", fresh.Fn("fresh"));
  ASSERT_TRUE(testing::WaitUntil([&] { return fresh.runs == 1; }));
  old.Open();
  auto ra = received(a);
  EXPECT_EQ(ra.Val, "old");
  EXPECT_FALSE(ra.Shared);
  // The old run's end left the new one under the key: a caller now joins it.
  auto c = g.DoChan("k", unused.Fn("unused"));
  fresh.Open();
  for (const auto& r : {received(b), received(c)}) {
    EXPECT_EQ(r.Val, "fresh");
    EXPECT_TRUE(r.Shared);
  }
  EXPECT_EQ(unused.runs, 0);
  g.Forget("absent");  // nothing to forget
}

TEST(SingleFlight, AWaiterCanLeaveWhileTheRunGoesOn) {
  Group<std::string> g;
  Gate gate;
  auto ch = g.DoChan("k", gate.Fn("late"));
  std::stop_source gaveUp;
  gaveUp.request_stop();
  EXPECT_FALSE(ch->Recv(gaveUp.get_token()));
  gate.Open();
  // The outcome still arrives for whoever holds the queue; the group waits for the run.
  EXPECT_EQ(received(ch).Val, "late");
}

}  // namespace
}  // namespace fg::cloudsdk::singleflight
