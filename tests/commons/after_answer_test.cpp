/*
 * Checks a scoped queue of deferred work: while an AfterAnswer lives, Defer adds to the innermost
 * one, and Run or the scope's end drains it; with none alive, the work runs at once.
 */
#include "commons/after_answer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace fg::commons {
namespace {

TEST(AfterAnswer, WithoutAScopeWorkRunsAtOnce) {
  std::string seen;
  AfterAnswer::Defer([&] { seen += "a"; });
  EXPECT_EQ(seen, "a");
}

TEST(AfterAnswer, DeferredWorkRunsInOrderWithWhatItDefersAndPastWorkThatThrows) {
  std::string seen;
  {
    AfterAnswer after;
    AfterAnswer::Defer([&] {
      seen += "1";
      AfterAnswer::Defer([&] { seen += "3"; });
    });
    AfterAnswer::Defer([] { throw std::runtime_error("broken"); });
    AfterAnswer::Defer([&] { seen += "2"; });
    EXPECT_EQ(seen, "");
    // Four pieces run here, counting the one deferred by the first, and the result is 1 because
    // one of them threw.
    EXPECT_EQ(after.Run(), 1u);
    EXPECT_EQ(seen, "123");
    AfterAnswer::Defer([&] { seen += "4"; });
  }
  // The scope's end runs what was left; after it, work runs at once again.
  EXPECT_EQ(seen, "1234");
  AfterAnswer::Defer([&] { seen += "5"; });
  EXPECT_EQ(seen, "12345");
}

TEST(AfterAnswer, AnInnerScopeKeepsItsOwnWork) {
  std::string seen;
  AfterAnswer outer;
  AfterAnswer::Defer([&] { seen += "o"; });
  {
    AfterAnswer inner;
    AfterAnswer::Defer([&] { seen += "i"; });
  }
  // The inner scope's end drains only its own queue, so "o" waits for the outer Run.
  EXPECT_EQ(seen, "i");
  outer.Run();
  EXPECT_EQ(seen, "io");
}

}  // namespace
}  // namespace fg::commons
