/*
 * Tests a two-way shutdown handshake: one side closes a wait channel to ask a loop to end, and the
 * loop closes a receipt channel to confirm it. A registry hands out such pairs, and
 * WaitForAllClosed closes the wait channels it lists and returns a wait group that reaches zero
 * once the receipts it counts are in.
 */
#include "commons/closer.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

using namespace std::chrono_literals;

// A channel that was closed gives nothing at once; an open one holds the wait to the limit.
bool isClosed(Chan<Empty>& ch) { return !ch.RecvFor(0ms).has_value() && ch.Closed(); }

TEST(CloseWithReceipt, OnlyTheFirstCloseAndAcknowledgeTakeEffect) {
  CloseWithReceipt c;
  EXPECT_FALSE(c.WaitChannel().Closed());
  EXPECT_FALSE(c.ReceiptChannel().Closed());
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.Close());
  EXPECT_TRUE(isClosed(c.WaitChannel()));
  EXPECT_FALSE(c.ReceiptChannel().Closed());
  EXPECT_TRUE(c.Acknowledge());
  EXPECT_FALSE(c.Acknowledge());
  EXPECT_TRUE(isClosed(c.ReceiptChannel()));
}

TEST(CloseWithReceipt, ConcurrentClosesHaveExactlyOneEffect) {
  CloseWithReceipt c;
  std::atomic<int> wins{0};
  {
    std::vector<std::jthread> ts;
    // A winning Close adds 1 and a winning Acknowledge adds 10, so 11 means exactly one of each;
    // two winning closes would give 12. The enclosing block joins the threads before the sum is
    // read.
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { wins += c.Close() ? 1 : 0; wins += c.Acknowledge() ? 10 : 0; });
  }
  EXPECT_EQ(wins.load(), 11);
}

TEST(WaitForAllClosed, ReachesZeroOnceEveryStoppedLoopAcknowledged) {
  auto reg = NewClosers();
  std::vector<std::jthread> loops;
  for (int i = 0; i < 3; ++i) {
    CloserPtr c = reg->CreateCloser();
    // Each thread captures its own CloserPtr by value, because the loop variable is gone before
    // the thread ends.
    loops.emplace_back([c] {
      (void)c->WaitChannel().RecvFor(10s);  // the loop's wait for its stop signal
      c->Acknowledge();
    });
  }
  auto wg = WaitForAllClosed(*reg);
  EXPECT_TRUE(wg->WaitFor(10s));
  for (const CloserPtr& c : reg->ListClosers()) EXPECT_TRUE(c->ReceiptChannel().Closed());
}

TEST(WaitForAllClosed, NeverReachesZeroWhileALoopDoesNotAcknowledge) {
  auto reg = NewClosers();
  CloserPtr quiet = reg->CreateCloser();
  CloserPtr polite = reg->CreateCloser();
  auto wg = WaitForAllClosed(*reg);
  polite->Acknowledge();
  // The one receipt given lowers the count but cannot bring it to zero. A timed-out wait leaves
  // the group usable, as the second wait below shows.
  EXPECT_FALSE(wg->WaitFor(50ms));
  EXPECT_TRUE(quiet->WaitChannel().Closed());
  quiet->Acknowledge();
  EXPECT_TRUE(wg->WaitFor(10s));
}

TEST(WaitForAllClosed, CountsOnlyTheSignalsThisCallClosed) {
  struct Case {
    const char* name;
    bool closeFirst, ackFirst, refresh;
  };
  // All three cases must be at zero without waiting, for different reasons: the refreshed registry
  // lists nothing, a signal closed earlier is not counted even though no receipt ever comes, and a
  // receipt given in advance counts as soon as the signal is closed.
  const Case cases[] = {
      {"no signals after a refresh", false, false, true},
      {"a signal closed earlier is skipped", true, false, false},
      {"acknowledged before closed still ends at once", false, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reg = NewClosers();
    CloserPtr c = reg->CreateCloser();
    if (tc.closeFirst) c->Close();
    if (tc.ackFirst) c->Acknowledge();
    if (tc.refresh) reg->Refresh();
    auto wg = WaitForAllClosed(*reg);
    EXPECT_TRUE(wg->WaitFor(0ms));
    // Only a signal this call could reach and had not been closed is closed now.
    EXPECT_EQ(c->WaitChannel().Closed(), !tc.refresh);
    // Refresh empties the list, but c stays usable through the pointer held here, with its signal
    // still open.
    EXPECT_EQ(reg->ListClosers().empty(), tc.refresh);
  }
}

TEST(WaitForAllClosed, EmptyRegistryIsAtZeroAtOnce) {
  auto reg = NewClosers();
  EXPECT_TRUE(WaitForAllClosed(*reg)->WaitFor(0ms));
}

TEST(Closers, ListsInCreationOrder) {
  auto reg = NewClosers();
  CloserPtr a = reg->CreateCloser(), b = reg->CreateCloser();
  EXPECT_EQ(reg->ListClosers(), (std::vector<CloserPtr>{a, b}));
}

}  // namespace
}  // namespace fg::commons
