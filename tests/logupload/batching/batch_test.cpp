// Packing a group's requests into uploads: the service's limits decide where a batch ends, a
// batch never spans two streams (two days), and several requests merge into one time order.
#include "logupload/batching/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fg::logupload::batching {
namespace {

namespace logs = cloudsdk::logs;

// A named request whose events have the given times and message sizes.
ToBeMerged Req(const std::string& id, std::vector<int64_t> times, std::size_t bytes = 1,
               const std::string& stream = "2026/12/16/150987654321/group-1/core1") {
  auto in = std::make_shared<logs::PutLogEventsInput>();
  std::vector<std::optional<logs::InputLogEvent>> events;
  // Each message is a run of the given length, so an event counts as bytes + kEventOverhead toward
  // the batch's size.
  for (int64_t t : times) events.push_back(logs::InputLogEvent().SetMessage(std::string(bytes, 'm')).SetTimestamp(t));
  in->SetLogEvents(std::move(events)).SetLogGroupName("/zanth/ferngate/FerngateSystem/runtime").SetLogStreamName(stream);
  return NewToBeMergedRequest(storage::Request{in, id}, std::make_shared<commons::Chan<storage::LogResult>>(1));
}

// Dereferences the event list, the events and their timestamps unchecked, which holds because Req
// sets them all.
std::vector<int64_t> Times(const sender::Attempt& a) {
  std::vector<int64_t> out;
  for (const auto& e : *a.Request->LogEvents) out.push_back(*e->Timestamp);
  return out;
}

// The merge takes 1 from first, 2 and 3 from second, then 4 from first. Once 3 is taken second has
// run out, so its id comes before first's although it was added later.
TEST(BatchTest, MergesRequestsByTimeAndNamesThemInTheOrderTheyEnded) {
  Batch b;
  ToBeMerged first = Req("first", {1, 4});
  ToBeMerged second = Req("second", {2, 3});
  ASSERT_TRUE(b.Add(first).value());
  ASSERT_TRUE(b.Add(second).value());
  EXPECT_EQ(b.Size(), 4 * (1 + kEventOverhead));
  sender::Attempt a = b.Merge();
  EXPECT_EQ(Times(a), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(a.RequestIds, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(a.doneChans.size(), 2u);
  EXPECT_EQ(a.Request->LogStreamName.value_or(""), "2026/12/16/150987654321/group-1/core1");
  EXPECT_EQ(a.Count, 0);
  EXPECT_TRUE(b.Empty());
}

TEST(BatchTest, ALoneRequestPassesAsItIs) {
  Batch b;
  ToBeMerged only = Req("only", {5, 6});
  // Held from the start so that the check after Merge compares pointers: a lone request's own
  // input comes out, not a rebuilt copy.
  const auto input = only.Request.Input;
  ASSERT_TRUE(b.Add(only).value());
  sender::Attempt a = b.Merge();
  EXPECT_EQ(a.Request, input);
  EXPECT_EQ(a.RequestIds, (std::vector<std::string>{"only"}));
}

// Where a batch ends: at the service's size and count limits, and where the stream changes.
TEST(BatchTest, EndsAtTheLimitsAndAtAnotherStream) {
  // One event of n counted bytes.
  auto sized = [](int64_t counted) { return Req("r", {1}, static_cast<std::size_t>(counted - kEventOverhead)); };
  struct Case {
    const char* name;
    ToBeMerged first, next;
    // Whether next fits beside first: 1,047,576 + 1,000 bytes reach the limit exactly and join,
    // 1,001 do not; 9,999 + 1 events join, 9,999 + 2 do not.
    bool joins;
  } cases[] = {
      {"exactly 1,048,576 counted bytes", sized(kMaxBatchBytes - 1000), sized(1000), true},
      {"one byte over", sized(kMaxBatchBytes - 1000), sized(1001), false},
      {"exactly 10,000 events", Req("r", std::vector<int64_t>(9999, 1)), Req("r", {1}), true},
      {"10,001 events", Req("r", std::vector<int64_t>(9999, 1)), Req("r", {1, 2}), false},
      {"23:59:59.999 then 00:00:00.000 UTC: the next day's stream",
       Req("r", {1797465599999}, 1, "2026/12/16/150987654321/group-1/core1"),
       Req("r", {1797465600000}, 1, "2026/12/17/150987654321/group-1/core1"), false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Batch b;
    ASSERT_TRUE(b.Add(k.first).value());
    // A request that does not fit is a plain false, not an error, so the assertion checks that Add
    // worked and *joined holds its answer.
    auto joined = b.Add(k.next);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, k.joins);
    // A request joins whole or not at all: beside 9,999 events, neither of two more is taken
    // though one would fit.
    EXPECT_EQ(b.RequestCount(), k.joins ? 2u : 1u);
    if (!k.joins) {
      // It opens the next batch.
      Batch next;
      // The refusal must leave the request's events in place, or this Add would fail as it does
      // for a request without events.
      EXPECT_TRUE(next.Add(k.next).value());
    }
  }
}

TEST(BatchTest, RefusesARequestWithoutEventsAndKeepsTheOthers) {
  Batch b;
  ToBeMerged kept = Req("kept", {1});
  ToBeMerged empty = Req("empty", {});
  ASSERT_TRUE(b.Add(kept).value());
  auto r = b.Add(empty);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("attempt to pop a LogEvent from an already merged request, requestId: empty"),
            std::string::npos);
  // The failed Add leaves the batch as it was, so kept still merges alone.
  EXPECT_EQ(b.RequestCount(), 1u);
  EXPECT_EQ(b.Merge().RequestIds, (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace fg::logupload::batching
