/*
 * Tests a collector that gathers the errors of several steps and turns them into at most one. Add
 * and Join return a new aggregator and leave their operands unchanged, so results must be taken
 * from the return value. Aggregated then gives nothing, the single error itself, or a group,
 * depending on how many were collected.
 */
#include "commons/error_aggregator.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

// Turns errors into their texts in the same order, so a whole list can be compared at once.
std::vector<std::string> messages(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Message());
  return out;
}

TEST(ErrorAggregator, AddKeepsOnlyPresentErrorsAndLeavesTheReceiverAlone) {
  const ErrorAggregator empty;
  const Status ok = Ok();
  const Status failed = Fail("close write end");
  // Four arguments but two errors: the empty optional and the successful Status add nothing, and
  // the failed Status contributes its error.
  const ErrorAggregator a = empty.Add(Error("close read end"), std::optional<Error>{}, ok, failed);
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(messages(a.Errors()), (std::vector<std::string>{"close read end", "close write end"}));

  const ErrorAggregator b = a.Add(std::optional<Error>(Error("third")));
  EXPECT_EQ(a.Errors().size(), 2u);
  EXPECT_EQ(b.Errors().size(), 3u);
}

TEST(ErrorAggregator, JoinAppendsTheOthersErrors) {
  const ErrorAggregator a = ErrorAggregator().Add(Error("a1"));
  const ErrorAggregator b = ErrorAggregator().Add(Error("b1"), Error("b2"));
  const ErrorAggregator j = a.Join(b);
  EXPECT_EQ(messages(j.Errors()), (std::vector<std::string>{"a1", "b1", "b2"}));
  EXPECT_EQ(a.Errors().size(), 1u);
  EXPECT_TRUE(ErrorAggregator().Join(ErrorAggregator()).Empty());
}

TEST(ErrorAggregator, AggregatedByNumberOfErrors) {
  EXPECT_EQ(ErrorAggregator().Aggregated(), std::nullopt);

  const Error only("invalid nil user id");
  auto one = ErrorAggregator().Add(only).Aggregated();
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->SameAs(only));  // the very error, not a copy

  const Error g("invalid nil group id"), m("invalid nil file mode");
  auto many = ErrorAggregator().Add(g, m).Aggregated();
  ASSERT_TRUE(many.has_value());
  // A group's message is a heading followed by one line for each error in the order added. The
  // originals stay reachable through Group, so callers need not take the text apart.
  EXPECT_EQ(many->Message(), "multiple errors:\ninvalid nil group id\ninvalid nil file mode");
  ASSERT_EQ(many->Group().size(), 2u);
  EXPECT_TRUE(many->Group()[0].SameAs(g));
  EXPECT_TRUE(many->Group()[1].SameAs(m));
}

TEST(RemoveNilErrors, KeepsPresentErrorsInOrder) {
  const std::vector<std::optional<Error>> in = {std::nullopt, Error("x"), std::nullopt, Error("y")};
  EXPECT_EQ(messages(RemoveNilErrors(in)), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(RemoveNilErrors({}).empty());
}

}  // namespace
}  // namespace fg::commons
