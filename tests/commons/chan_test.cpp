/*
 * Exercises the channel as a bounded queue and, at capacity 0, as a direct hand-over between two
 * threads. Blocking calls run in jthreads while the test thread sends, closes or requests a stop.
 * Results are mostly plain locals written by those threads, so a test joins the thread before it
 * reads them. The last tests push many values through at once and carry a type that can only be
 * moved.
 */
#include "commons/chan.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/waitgroup.h"

namespace fg::commons {
namespace {

using namespace std::chrono_literals;

// Retries `attempt` until it succeeds or ten seconds pass; false on time-out.
template <class F>
bool eventually(F attempt) {
  // The deadline is looked at only after a failed attempt, so the attempt runs at least once. The
  // steady clock keeps wall clock changes from stretching or cutting the limit.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!attempt()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Chan, TrySendFillsExactlyTheBufferWhenNobodyReceives) {
  for (std::size_t cap : {0u, 1u, 3u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    for (std::size_t i = 0; i < cap; ++i) EXPECT_TRUE(ch.TrySend(static_cast<int>(i)));
    // With capacity 0 the loop above sends nothing, so this is the first send and must already
    // fail.
    EXPECT_FALSE(ch.TrySend(99));
    EXPECT_EQ(ch.Size(), cap);
    for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(ch.TryRecv(), static_cast<int>(i));  // in order
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
}

TEST(Chan, RendezvousHandsTheValueToAWaitingReceiver) {
  Chan<std::string> ch(0);
  EXPECT_FALSE(ch.TrySend("early"));  // nobody is receiving: nothing is kept
  std::optional<std::string> got;
  std::jthread receiver([&] { got = ch.Recv(); });
  // Once the receiver waits, a non-blocking send goes straight to it.
  ASSERT_TRUE(eventually([&] { return ch.TrySend("hello"); }));
  // The receiver thread writes got without a lock; joining first makes the read below free of a
  // data race.
  receiver.join();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, RendezvousSendReturnsOnlyOnceTheValueIsTaken) {
  Chan<int> ch(0);
  std::atomic<int> sent{0};
  std::jthread sender([&] {
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(ch.Send(i));
      // Stored only after Send has returned, so the counter may lag behind the hand-over but
      // cannot run ahead of it. Before the test receives 2, for example, it can be at most 1.
      sent = i;
    }
  });
  for (int i = 1; i <= 3; ++i) {
    // The sender can be at most one value ahead of what was received: the one it is handing over.
    EXPECT_LE(sent.load(), i - 1);
    EXPECT_EQ(ch.Recv(), i);
  }
  sender.join();
  EXPECT_EQ(sent.load(), 3);
}

TEST(Chan, ReceiverThatTimesOutLeavesNoValueStranded) {
  // Values a sender hands to a receiver on a rendezvous channel are never left in between.
  Chan<int> ch(0);
  // The 50 microsecond timeout and the send race on purpose, and many rounds give different
  // interleavings a chance. Whether the value was delivered does not matter, only that none stays
  // behind.
  for (int round = 0; round < 200; ++round) {
    std::jthread receiver([&] { (void)ch.RecvFor(std::chrono::microseconds(50)); });
    (void)ch.TrySend(round);
    receiver.join();
    ASSERT_EQ(ch.Size(), 0u) << round;
  }
}

TEST(Chan, CloseWakesEveryReceiverAndBlockedSender) {
  Chan<int> ch(0);
  constexpr int kReceivers = 4;
  std::atomic<int> woke{0};
  std::vector<std::jthread> receivers;
  for (int i = 0; i < kReceivers; ++i)
    receivers.emplace_back([&] {
      EXPECT_EQ(ch.Recv(), std::nullopt);
      woke.fetch_add(1);
    });
  // Some receivers may not have reached Recv yet. They get nullopt either way, so no handshake is
  // needed before closing.
  ch.Close();
  // Destroying a jthread joins it, so the count is final after this line.
  receivers.clear();
  EXPECT_EQ(woke.load(), kReceivers);

  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  std::optional<bool> sent;
  // The buffer is full and nobody receives, so this send can end only through Close, whether it is
  // already blocked or starts later.
  std::jthread sender([&] { sent = full.Send(2); });
  full.Close();
  sender.join();
  EXPECT_EQ(sent, false);
}

TEST(Chan, ClosedChannelDrainsThenReportsNothing) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  ch.Close();  // harmless
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  // Closing keeps buffered values, so 1 and 2 still come out in order. The long timeout would make
  // a needless wait on a closed channel obvious.
  EXPECT_EQ(ch.RecvFor(1h), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.RecvFor(1h), std::nullopt);  // closed: no wait at all
}

TEST(Chan, RecvForGivesUpAfterItsTimeout) {
  Chan<int> ch(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.RecvFor(20ms), std::nullopt);
  // Only the lower bound is checked, because a busy machine may wake the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(ch.Closed());
}

TEST(Chan, StopTokenEndsBlockedCalls) {
  Chan<int> ch(0);
  // The outer optional tells whether Recv returned at all, the inner one whether it brought a
  // value.
  std::optional<std::optional<int>> received;
  std::optional<bool> sent;
  std::jthread receiver([&](std::stop_token st) { received = ch.Recv(st); });
  // The stop may arrive before or after the thread enters Recv, and the call has to end in both
  // cases.
  receiver.request_stop();
  receiver.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, std::nullopt);

  std::jthread sender([&](std::stop_token st) { sent = ch.Send(1, st); });
  sender.request_stop();
  sender.join();
  EXPECT_EQ(sent, false);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  for (std::size_t cap : {0u, 1u, 8u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
    // Counts the producers only. Close must come after their last Send, since an earlier one would
    // make sends fail; the consumers then drain the rest and leave their loops on nullopt.
    WaitGroup producers;
    producers.Add(kProducers);
    std::vector<std::jthread> threads;
    for (int p = 0; p < kProducers; ++p)
      threads.emplace_back([&, p] {
        // Producer p sends p * 2000 to p * 2000 + 1999, so the four ranges do not overlap and a
        // repeated number means a duplicated delivery.
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch.Send(p * kEach + i));
        producers.Done();
      });
    // Sized before the consumers start, and each appends only to its own slot, so no lock is
    // needed.
    std::vector<std::vector<int>> got(kConsumers);
    for (int c = 0; c < kConsumers; ++c)
      threads.emplace_back([&, c] {
        while (auto v = ch.Recv()) got[c].push_back(*v);
      });
    producers.Wait();
    ch.Close();
    threads.clear();
    std::multiset<int> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    // The total shows a loss or surplus; comparing with the set, which drops repeats, then shows
    // whether a duplicate is hiding a loss.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kEach));
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size());
  }
}

TEST(Chan, CarriesMoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(5)));
  auto v = ch.Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
}

}  // namespace
}  // namespace fg::commons
