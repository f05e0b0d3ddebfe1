/*
 * Tests the subject trie on its own, without sources or configuration: filters go in through Add,
 * topics are looked up with RetrieveRoutes, and the order and number of the returned routes are
 * compared. Fixed examples cover matching, ordering, refused filters and the text dump, and one
 * test measures how child names spread over the tables. The last test builds random tables and
 * checks every lookup against one regular expression per filter, so the trie is compared with an
 * independent statement of the matching rules.
 */
#include "routing/route_trie.h"

#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "support/colliding_names.h"

namespace fg::routing {
namespace {

// The trie matches on the filter passed to Add, not on the one stored in the route, so most tests
// leave the latter empty. Each target gives its own id.
RoutePtr route(const std::string& target, const std::string& filter = "") {
  return std::make_shared<const Route>(Route{"id-" + target, "src", ZrnTypeFunction, filter, target, ZrnTypeFunction});
}

std::vector<std::string> targets(const std::vector<RoutePtr>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r->Target);
  return out;
}

TEST(RouteTrie, OrdersHashRoutesLevelByLevelThenExactNodes) {
  RouteTrie trie;
  ASSERT_TRUE(trie.Add("a/b", route("T1")));
  ASSERT_TRUE(trie.Add("#", route("T2")));
  ASSERT_TRUE(trie.Add("a/+", route("T3")));
  ASSERT_TRUE(trie.Add("a/#", route("T4")));
  ASSERT_TRUE(trie.Add("+/b", route("T5")));
  // T2 hangs on the root's "#" and T4 on the one below "a", so they lead. T1, T3 and T5 are exact
  // matches, tried as a/b, a/+, +/b.
  EXPECT_EQ(targets(trie.RetrieveRoutes("a/b")), (std::vector<std::string>{"T2", "T4", "T1", "T3", "T5"}));

  // Deeper: "#" routes of each level in frontier order (literal before "+"), then exact nodes.
  RouteTrie deep;
  for (auto [filter, target] : std::vector<std::pair<std::string, std::string>>{
           {"+/+/#", "P1"}, {"x/y/z", "X1"}, {"x/#", "X2"}, {"x/y/#", "X3"}, {"+/y/z", "P2"},
           {"x/+/z", "X4"}, {"+/#", "P3"}, {"x/y/z", "X5"}}) {
    ASSERT_TRUE(deep.Add(filter, route(target)));
  }
  // Level one gives x/# (X2) and +/# (P3), level two gives x/y/# (X3) and +/+/# (P1). Then come
  // the exact nodes x/y/z, x/+/z and +/y/z; X1 and X5 share the first of them and keep the order
  // in which they were added.
  EXPECT_EQ(targets(deep.RetrieveRoutes("x/y/z")),
            (std::vector<std::string>{"X2", "P3", "X3", "P1", "X1", "X5", "X4", "P2"}));
}

TEST(RouteTrie, MatchesTopicsLevelByLevel) {
  struct Case {
    std::string filter;
    std::string topic;
    bool match;
  };
  // Empty levels count as levels: "a/" has two, "/" has two and "" has one, which is why "a/#"
  // matches "a/" but not "a". The string with a NUL needs its explicit length, or it would end at
  // the NUL and become a plain "a".
  const Case cases[] = {
      {"a/#", "a", false},       {"a/#", "a/b", true},       {"a/#", "a/b/c", true},
      {"a/#", "a/", true},       {"a/+/b", "a//b", true},    {"a/+/b", "a/b", false},
      {"+", "", true},           {"#", "", true},            {"+/+", "/", true},
      {"/a", "/a", true},        {"a/", "a", false},         {"a", "A", false},
      // The system's "$" topics: no wildcard in the first level.
      {"$zanth/+", "$zanth/x", true}, {"+/x", "$zanth/x", false}, {"#", "$zanth/x", false},
      {"+/#", "$zanth/x", false},     {"$zanth/#", "$zanth/x/y", true}, {"a/$x", "a/$x", true},
      {"+/$x", "a/$x", true},
      // "+" and "#" inside a level are literal levels, and topics never hold them.
      {"+a", "+a", false},       {"+a", "ba", false},        {"a/+#", "a/+#", false},
      {"a/++/b", "a/x/b", false},
      {"#", "a/#", false},       {"+", "+", false},          {"#", std::string("a\0", 2), false},
  };
  for (const auto& c : cases) {
    RouteTrie trie;
    // Add accepts filters such as "+a" or "a/++/b" even though no topic can reach them, so a
    // failed match here comes from the lookup and not from a refusal.
    ASSERT_TRUE(trie.Add(c.filter, route("T"))) << c.filter;
    EXPECT_EQ(trie.RetrieveRoutes(c.topic).size(), c.match ? 1u : 0u)
        << "filter '" << c.filter << "' topic '" << c.topic << "'";
  }
}

TEST(RouteTrie, RefusesBadFiltersAndDuplicateTargets) {
  RouteTrie trie;
  struct Case {
    std::string filter;
    std::string target;
    std::string want;
  };
  // The cases run in order against one trie. The second "a/b" with T is refused because the first
  // is already there, while another target on that node, or T on another node, is accepted.
  const Case cases[] = {
      {"", "T", "Length of subject needs to be greater than 0."},
      {"a#", "T", "The subscribe topic is in invalid format."},
      {"a/#/b", "T", "The subscribe topic is in invalid format."},
      {"a+", "T", "The subscribe topic is in invalid format."},
      {std::string("a\0", 2), "T", "The subscribe topic is in invalid format."},
      {"a/b", "T", ""},
      {"a/b", "T", "Duplicate entry is not allowed"},
      {"a/b", "U", ""},
      {"a/b/c", "T", ""},
  };
  for (const auto& c : cases) {
    auto got = trie.Add(c.filter, route(c.target));
    // An empty want stands for success.
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.filter << " -> " << c.target;
  }
  // The refused duplicate left nothing behind: T appears once.
  EXPECT_EQ(targets(trie.RetrieveRoutes("a/b")), (std::vector<std::string>{"T", "U"}));
}

TEST(RouteTrie, DumpsEveryNode) {
  RouteTrie trie;
  ASSERT_TRUE(trie.Add("a/b", route("T1")));
  ASSERT_TRUE(trie.Add("a/b", route("T2")));
  ASSERT_TRUE(trie.Add("a/b", route("T1")).has_value() == false);
  ASSERT_TRUE(trie.Add("+", route("T3")));
  // "+" was added last but is printed first, so siblings do not appear in the order they were
  // added. Nodes without routes are listed too, and numChildren counts direct children only.
  EXPECT_EQ(trie.String(),
            "+=[name=+ numChildren=0 subscriptions=[T3]]\n"
            "a=[name=a numChildren=1 subscriptions=[]]\n"
            "    b=[name=b numChildren=0 subscriptions=[T1, T2]]\n");
}

// Levels a deployment chose to share one std::hash, at the root and one level down: they spread
// over each node's table as any names do, and every one still finds its route. Keyed, some slot
// of these tables holds more than 12 of the 1,000 less than once in 10^7 runs; slotted by
// std::hash, one holds them all.
TEST(RouteTrie, LevelsChosenToCollideUnderStdHashSpreadOverTheChildTables) {
  // The levels must be free of "/", "+" and "#": a slash would split one into two levels, and a
  // topic holding a wildcard character matches nothing.
  const std::vector<std::string> levels = fg::testing::NamesOfOneStdHash(1000, "/+#");
  // Checks the premise on the first and last name; without a shared hash the slot limit below
  // would prove nothing.
  ASSERT_EQ(std::hash<std::string_view>{}(levels[0]), std::hash<std::string_view>{}(levels[999]));
  // The empty prefix puts all 1,000 names directly under the root, "site/" puts them under one
  // child.
  for (const std::string& under : {std::string(), std::string("site/")}) {
    SCOPED_TRACE(under);
    RouteTrie trie;
    for (const auto& level : levels) ASSERT_TRUE(trie.Add(under + level, route("to-" + level)));
    EXPECT_LE(trie.LargestChildSlot(), 12u);
    for (size_t i : {0, 500, 999}) {
      EXPECT_EQ(targets(trie.RetrieveRoutes(under + levels[i])), (std::vector<std::string>{"to-" + levels[i]}));
    }
  }
}

// A filter as the pattern it stands for: "+" is one level of anything but "/", a final "#"
// one or more further levels (anything after the "/" before it), other levels literal.
std::string filterRegex(const std::string& filter) {
  std::string re = "^";
  size_t start = 0;
  for (;;) {
    size_t slash = filter.find('/', start);
    std::string level = filter.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The star lets "+" stand for an empty level, as in "a//b".
    if (level == "+") re += "[^/]*";
    else if (level == "#" && slash == std::string::npos) re += "(?s:.*)";
    else re += RE2::QuoteMeta(level);
    // The last level has no slash after it, so the loop ends here, after that level was added. A
    // filter ending in "/" therefore still contributes its empty last level.
    if (slash == std::string::npos) break;
    re += "/";
    start = slash + 1;
  }
  return re + "$";
}

TEST(RouteTrie, AgreesWithAPatternPerFilterOnRandomTables) {
  // "+a" is a valid literal level that no generated topic contains, and "c" occurs only in topics,
  // so just a wildcard can match it.
  const std::vector<std::string> filterLevels = {"a", "b", "", "+", "$x", "+a"};
  const std::vector<std::string> topicLevels = {"a", "b", "", "$x", "c"};
  // The fixed seed repeats the same filters and topics in every run, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int round = 0; round < 200; ++round) {
    RouteTrie trie;
    struct Added {
      std::string target;
      bool wildFirst;  // "+" or "#" as the first level: never matches a "$" topic
      std::unique_ptr<testing::Oracle> oracle;
    };
    std::vector<Added> added;
    for (int i = 0; i < 12; ++i) {
      const int levels = 1 + rng() % 4;
      std::string filter;
      for (int l = 0; l < levels; ++l) filter += (l ? "/" : "") + pick(filterLevels);
      // About a quarter of the filters get a final "#", and about one in eight is then replaced by
      // "#" alone.
      if (rng() % 4 == 0) filter += "/#";
      if (rng() % 8 == 0) filter = "#";
      // A single empty level yields an empty filter, which Add refuses.
      if (filter.empty()) filter = "a";
      // Targets are unique within a round, so the same filter drawn twice is not refused as a
      // duplicate.
      const std::string target = "T" + std::to_string(i);
      ASSERT_TRUE(trie.Add(filter, route(target, filter))) << filter;
      // Without a slash, find returns npos and substr keeps the whole filter.
      const std::string first = filter.substr(0, filter.find('/'));
      added.push_back({target, first == "+" || first == "#", std::make_unique<testing::Oracle>(filterRegex(filter))});
    }
    for (int t = 0; t < 40; ++t) {
      const int levels = 1 + rng() % 5;
      std::string topic;
      for (int l = 0; l < levels; ++l) topic += (l ? "/" : "") + pick(topicLevels);
      // Order is not compared here, but counts are: a route returned twice fails the test.
      std::multiset<std::string> want;
      for (const auto& a : added) {
        // The patterns know nothing of the "$" rule, so it is applied here, before the pattern is
        // asked.
        if (a.wildFirst && topic.starts_with('$')) continue;
        if (a.oracle->Matches(topic)) want.insert(a.target);
      }
      auto got = targets(trie.RetrieveRoutes(topic));
      EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want) << "topic '" << topic << "'";
    }
  }
}

}  // namespace
}  // namespace fg::routing
