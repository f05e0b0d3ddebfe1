/*
 * Fixes the results of cleaning, joining and splitting slash-separated paths as plain text.
 */
#include "commons/path.h"

#include <gtest/gtest.h>

namespace fg::commons {
namespace {

// A ".." above the root vanishes, while a relative path keeps it: "a/../.." gives "..". Dots
// inside a longer name are ordinary characters.
TEST(CleanPath, LexicalRules) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/c/d/../../..", "/a"},
      {"/d/../../..", "/"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"../../a/..", "../.."},
      {"a/b/../../c", "c"},
      {"./", "."},
      {"a/./b", "a/b"},
      {"log/crash.log", "log/crash.log"},
      {"zrn.zanth.lumo...function.X.1", "zrn.zanth.lumo...function.X.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input: " << c.in;
}

// Joining nothing but empty elements gives "", whereas cleaning "" gives ".".
TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/w", "", "var"}), "/w/var");
  EXPECT_EQ(JoinPath({"/w/", "/var/", "log/crash.log"}), "/w/var/log/crash.log");
  EXPECT_EQ(JoinPath({"/a/b/c/d", "..", "..", ".."}), "/a");
  EXPECT_EQ(JoinPath({"a", ".."}), ".");
}

// After a trailing slash the last element is empty, so "/w/c/d/" loses only that slash.
TEST(DirName, LastElementDropped) {
  EXPECT_EQ(DirName("/w/c/d"), "/w/c");
  EXPECT_EQ(DirName("/w"), "/");
  EXPECT_EQ(DirName("w"), ".");
  EXPECT_EQ(DirName("/w/c/d/"), "/w/c");
}

}  // namespace
}  // namespace fg::commons
