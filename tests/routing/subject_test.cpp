/*
 * Checks the subject, filter and topic rules in two ways. Tables of hand-picked texts pin the
 * exact error messages and the edges of each limit. Exhaustive runs then feed every short text
 * over a small alphabet both to the hand-written check and to an oracle built from the defining
 * pattern, and require the same answer. The last test covers the step from a client context to a
 * source and subject, where the subject limits apply again.
 */
#include "routing/subject.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base64.h"
#include "ipcwire/client_context.h"
#include "oracle.h"

namespace fg::routing {
namespace {

using ipcwire::ClientContextBuilder;

// The result has n slashes and 2n + 1 bytes, so slashes(8) is 17 bytes long and can break only the
// slash rule.
std::string slashes(int n) {
  std::string s = "a";
  for (int i = 0; i < n; ++i) s += "/a";
  return s;
}

TEST(ValidateSubject, AppliesTheSlashRuleThenTheSizeRule) {
  const std::string tooManySlashes = "The message subject contains more than 7 slashes.";
  const std::string tooLong = "The message topic exceeded the max allowed size of 256 bytes.";
  struct Case {
    std::string subject;
    std::string want;  // "" when accepted
  };
  // Each limit is tested on both sides: 7 and 8 slashes, 256 and 257 bytes. The exemption needs
  // the exact lower-case prefix at the very start, though no slash after it: "a/$zanth/" plus
  // slashes(6) has 2 + 6 = 8 slashes and is refused.
  const Case cases[] = {
      {"", ""},
      {slashes(7), ""},
      {slashes(8), tooManySlashes},
      {"////////", tooManySlashes},
      // The system's own subjects have no slash limit, but the same size limit.
      {"$zanth" + slashes(20), ""},
      {"$zanthx/" + slashes(20), ""},
      {"$Zanth/" + slashes(7), tooManySlashes},
      {"a/$zanth/" + slashes(6), tooManySlashes},
      {std::string(256, 'x'), ""},
      {std::string(257, 'x'), tooLong},
      {"$zanth" + std::string(251, '/'), tooLong},
      // Both limits broken: the slashes are reported.
      {std::string(300, '/'), tooManySlashes},
  };
  for (const auto& c : cases) {
    auto got = ValidateSubject(c.subject);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.subject;
  }
}

TEST(SubscribeFilter, KnownCases) {
  struct Case {
    std::string filter;
    bool valid;
  };
  // A '+' passes at the start of a level or right after another '+', so "+a" is valid and "a+" is
  // not.
  const Case cases[] = {
      {"a/#", true},   {"#", true},     {"a#", false},   {"#/a", false},  {"a/#/b", false},
      {"a+", false},   {"a/b+", false}, {"+a", true},    {"a/++/b", true}, {"+#", true},
      {"/a", true},    {"a/", true},    {"//", true},    {"+", true},      {"+/+/#", true},
      {"$zanth/+", true}, {"a/+b/c", true}, {"a/+b+", false}, {"##", false}, {"/#", true},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidSubscribeFilter(c.filter), c.valid) << c.filter;
}

// Every text up to a length over the bytes that matter, against the defining patterns.
template <class F>
void forEveryText(std::string_view alphabet, size_t maxLen, F&& f) {
  std::string s;
  std::vector<size_t> idx;
  for (size_t len = 0; len <= maxLen; ++len) {
    idx.assign(len, 0);
    for (;;) {
      s.clear();
      for (size_t i : idx) s += alphabet[i];
      f(s);
      // The indices count like an odometer whose first digit moves fastest: a digit that reaches
      // the alphabet size returns to 0 and carries into the next. A carry out of the last digit
      // leaves k == len and ends this length. For length 0 that happens at once, after f has seen
      // the empty text.
      size_t k = 0;
      while (k < len && ++idx[k] == alphabet.size()) idx[k++] = 0;
      if (k == len) break;
    }
  }
}

TEST(SubscribeFilter, AgreesWithTheDefiningPatternOnEveryShortText) {
  testing::Oracle oracle(testing::kFilterPattern);
  ASSERT_TRUE(oracle.ok()) << oracle.error();
  // The NUL is appended as a character because a string built from a literal stops at its first
  // NUL.
  const std::string alphabet = std::string("a+#/") + '\0';
  int accepted = 0;
  forEveryText(alphabet, 7, [&](const std::string& s) {
    const bool want = oracle.Matches(s);
    accepted += want;
    ASSERT_EQ(IsValidSubscribeFilter(s), want) << "filter '" << s << "'";
  });
  // Guards against an oracle that matches almost nothing, with which the comparison would prove
  // little.
  EXPECT_GT(accepted, 1000);
}

TEST(Topic, AgreesWithTheDefiningPatternOnEveryShortText) {
  testing::Oracle oracle(testing::kTopicPattern);
  ASSERT_TRUE(oracle.ok()) << oracle.error();
  const std::string alphabet = std::string("a+#/$\xff\n") + '\0';
  forEveryText(alphabet, 5, [&](const std::string& s) {
    ASSERT_EQ(IsValidTopic(s), oracle.Matches(s)) << "topic '" << s << "'";
  });
}

TEST(MessageSourceAndSubject, ReadsTheClientContext) {
  auto ok = GetMessageSourceAndSubject(ClientContextBuilder().WithSource("cloud").WithSubject("a/b").Build());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Source, "cloud");
  EXPECT_EQ(ok->Subject, "a/b");

  struct Case {
    ipcwire::ClientContext ctx;
    std::string want;
  };
  // The source is checked first, so the empty context reports only that. An empty source counts as
  // missing.
  const Case cases[] = {
      {ipcwire::ClientContext(), "Invalid ClientContext. Source is required."},
      {ClientContextBuilder().WithSubject("a").Build(), "Invalid ClientContext. Source is required."},
      {ClientContextBuilder().WithSource("").WithSubject("a").Build(), "Invalid ClientContext. Source is required."},
      {ClientContextBuilder().WithSource("cloud").Build(), "Invalid ClientContext. Subject is required."},
      {ClientContextBuilder().WithSource("cloud").WithSubject(slashes(8)).Build(),
       "The message subject contains more than 7 slashes."},
  };
  for (const auto& c : cases) {
    auto got = GetMessageSourceAndSubject(c.ctx);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace fg::routing
