/*
 * Covers three small containers: an LRU set that reports evicted keys through a callback, a set,
 * and a counter per key. The LRU tests drive a fixture that records evictions, so both the
 * remaining order and the evicted keys can be compared. Threaded tests join their workers by
 * clearing the vector before they check totals.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/counter.h"
#include "commons/lru.h"
#include "commons/set.h"

namespace fg::commons {
namespace {

using Keys = std::vector<std::string>;

// The callback keeps a pointer to this object, so a fixture must stay where it was built and not
// be copied or moved. The evicted list is declared before the LRU, so it exists first and is
// destroyed last.
struct LruFixture {
  Keys evicted;
  LRU<std::string> lru;
  explicit LruFixture(std::size_t max) : lru(max, [this](const std::string& k) { evicted.push_back(k); }) {}
};

TEST(LRU, EvictsTheLeastRecentlyUsedKey) {
  LruFixture f(2);
  // The second "a" makes "b" the oldest, so "c", the third key in a cache for two, pushes out "b".
  for (const char* k : {"a", "b", "a", "c"}) f.lru.Put(k);
  EXPECT_EQ(f.evicted, Keys{"b"});
  EXPECT_EQ(f.lru.List(), (Keys{"a", "c"}));  // least recently used first
  EXPECT_EQ(f.lru.Size(), 2u);
}

TEST(LRU, PutOfAPresentKeyOnlyMovesIt) {
  LruFixture f(2);
  f.lru.Put("a");
  f.lru.Put("b");
  f.lru.Put("a");
  f.lru.Put("a");
  EXPECT_TRUE(f.evicted.empty());
  EXPECT_EQ(f.lru.List(), (Keys{"b", "a"}));
}

TEST(LRU, ContainsLeavesTheOrderAlone) {
  LruFixture f(2);
  f.lru.Put("a");
  f.lru.Put("b");
  EXPECT_TRUE(f.lru.Contains("a"));
  EXPECT_FALSE(f.lru.Contains("z"));
  f.lru.Put("c");  // "a" was not refreshed by Contains, so it goes
  EXPECT_EQ(f.evicted, Keys{"a"});
}

TEST(LRU, RemoveIsSilentAndRemoveOldestReportsTheEviction) {
  LruFixture f(3);
  f.lru.RemoveOldest();  // empty: nothing happens
  f.lru.Remove("absent");
  EXPECT_TRUE(f.evicted.empty());
  for (const char* k : {"a", "b", "c"}) f.lru.Put(k);
  // An explicit Remove does not reach the callback. With "b" gone, "a" is still the oldest and is
  // the one reported next.
  f.lru.Remove("b");
  EXPECT_TRUE(f.evicted.empty());
  f.lru.RemoveOldest();
  EXPECT_EQ(f.evicted, Keys{"a"});
  EXPECT_EQ(f.lru.List(), Keys{"c"});

  LRU<int> noCallback(1);  // no callback is fine
  noCallback.Put(1);
  // Capacity is 1, so this put already evicts and has to cope with the absent callback.
  noCallback.Put(2);
  noCallback.RemoveOldest();
  EXPECT_EQ(noCallback.Size(), 0u);
}

TEST(LRU, StaysConsistentUnderConcurrentPuts) {
  constexpr int kThreads = 8, kEach = 1000;
  std::atomic<int> evictions{0};
  // The counter is atomic because the callback may run on several threads at once.
  LRU<int> lru(100, [&](const int&) { evictions.fetch_add(1); });
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        lru.Put(t * kEach + i);
        (void)lru.Contains(i);
        (void)lru.List();
      }
    });
  threads.clear();
  EXPECT_EQ(lru.Size(), 100u);
  // All 8000 keys are distinct, so each put adds one and all but the last 100 kept must have been
  // evicted: 7900.
  EXPECT_EQ(evictions.load(), kThreads * kEach - 100);
}

TEST(Set, AddContainsFirstListRemove) {
  Set<std::string> s;
  EXPECT_EQ(s.First(), std::nullopt);
  EXPECT_TRUE(s.Contains());  // no elements asked about
  EXPECT_TRUE(s.Add("a"));
  EXPECT_FALSE(s.Add("a"));
  EXPECT_TRUE(s.Add("b"));
  EXPECT_TRUE(s.Contains("a", "b"));
  EXPECT_FALSE(s.Contains("a", "c"));
  auto first = s.First();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(s.Contains(*first));
  auto all = s.List();
  // Sorted so that the check does not depend on the order List returns.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Keys{"a", "b"}));
  s.Remove("a");
  s.Remove("never there");
  EXPECT_EQ(s.List(), Keys{"b"});
}

TEST(Counter, CountsPerKey) {
  Counter<std::string> c;
  EXPECT_EQ(c.Value("w1"), 0);
  // An unknown key counts from 0 and there is no floor, so the first decrement gives -1. Resetting
  // "w1" later leaves this key as it is.
  EXPECT_EQ(c.Decrement("fresh"), -1);
  EXPECT_EQ(c.Increment("w1"), 1);
  EXPECT_EQ(c.Increment("w1"), 2);
  EXPECT_EQ(c.Value("w1"), 2);
  c.Reset("w1");
  EXPECT_EQ(c.Value("w1"), 0);
  EXPECT_EQ(c.Increment("w1"), 1);
  EXPECT_EQ(c.Value("fresh"), -1);
}

TEST(Counter, ConcurrentIncrementsAreNotLost) {
  Counter<int> c;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c.Increment(7);
    });
  threads.clear();
  EXPECT_EQ(c.Value(7), 8000);
}

}  // namespace
}  // namespace fg::commons
