// Environment and argument lists: entries by name, the environment a process was given, the
// expansion of references and the arrays exec takes.
#include "process/environment.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fg::process {
namespace {

TEST(Environment, EntriesAreReadAndWrittenByName) {
  EXPECT_EQ(EnvEntry("A", "b=c"), "A=b=c");
  EXPECT_EQ(EnvEntry("EMPTY", ""), "EMPTY=");
  // The name ends at the first '='. An entry starting with '=' has an empty name, which is a
  // different answer from no name at all.
  EXPECT_EQ(EnvName("A=b=c"), "A");
  EXPECT_EQ(EnvName("=x"), "");
  EXPECT_FALSE(EnvName("no-separator"));

  const std::vector<std::string> env = {"A=1", "B=", "junk", "A=2"};
  EXPECT_EQ(EnvValue(env, "A"), "2");  // the last one, as a program sees it
  EXPECT_EQ(EnvValue(env, "B"), "");
  EXPECT_FALSE(EnvValue(env, "junk"));
  EXPECT_FALSE(EnvValue(env, "C"));
}

// Clients match a no_proxy entry by its text: each loopback host is named, before what the list
// said, unless the list names it itself (a blank around an entry aside).
TEST(Environment, NoProxyNamesEveryLoopbackHostOnce) {
  const struct {
    const char* in;
    const char* out;
  } lists[] = {
      {"", "localhost,127.0.0.1,::1"},
      {"corp.local", "localhost,127.0.0.1,::1,corp.local"},
      {"localhost", "127.0.0.1,::1,localhost"},
      {" ::1 ,10.0.0.0/8", "localhost,127.0.0.1, ::1 ,10.0.0.0/8"},
      {"127.0.0.1,localhost,::1", "127.0.0.1,localhost,::1"},
      {"127.0.0.10,localhost.corp", "localhost,127.0.0.1,::1,127.0.0.10,localhost.corp"},
  };
  for (const auto& l : lists) EXPECT_EQ(WithLoopbackNoProxy(l.in), l.out) << l.in;

  // Both spellings always come out set. A missing one is appended with the other's list, or with
  // the loopback hosts alone if neither was given. An empty NO_PROXY counts as given, so it does
  // not take over the c of no_proxy.
  const struct {
    const char* what;
    std::vector<std::string> in, out;
  } envs[] = {
      {"none", {"A=1"}, {"A=1", "no_proxy=localhost,127.0.0.1,::1", "NO_PROXY=localhost,127.0.0.1,::1"}},
      {"one case only",
       {"NO_PROXY=corp", "A=1"},
       {"NO_PROXY=localhost,127.0.0.1,::1,corp", "A=1", "no_proxy=localhost,127.0.0.1,::1,corp"}},
      {"both, different",
       {"no_proxy=a", "NO_PROXY=b"},
       {"no_proxy=localhost,127.0.0.1,::1,a", "NO_PROXY=localhost,127.0.0.1,::1,b"}},
      {"several of a name: the last counts, one stays",
       {"no_proxy=a", "B=2", "no_proxy=c", "NO_PROXY="},
       {"B=2", "no_proxy=localhost,127.0.0.1,::1,c", "NO_PROXY=localhost,127.0.0.1,::1"}},
  };
  for (const auto& e : envs) EXPECT_EQ(WithLoopbackNoProxyEntries(e.in), e.out) << e.what;
}

TEST(Environment, TheGivenArrayOrThisProcesssOwn) {
  char a[] = "X=1", b[] = "Y=2";
  char* envp[] = {a, b, nullptr};
  EXPECT_EQ(EnvironmentOf(envp), (std::vector<std::string>{"X=1", "Y=2"}));
  // Without an argument the environment is read at the time of the call, so a variable set just
  // before is seen.
  ASSERT_EQ(::setenv("FG_ENVIRONMENT_TEST", "here", 1), 0);
  EXPECT_EQ(EnvValue(EnvironmentOf(), "FG_ENVIRONMENT_TEST"), "here");
  ::unsetenv("FG_ENVIRONMENT_TEST");
}

TEST(Environment, ReferencesExpandInBothFormsAndNothingElseDoes) {
  // Unknown names expand to nothing. A name runs as far as it can, so in "${A}${B}c$A_" the last
  // reference is to A_, not A, and the result is "ac". Forms without a valid name, such as "$1" or
  // "${}", stay as written.
  const auto lookup = [](std::string_view name) -> std::string { return name == "A" ? "a" : ""; };
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"$A/${A}", "a/a"}, {"${A}${B}c$A_", "ac"}, {"$$:$1:${}:${9x}:$", "$$:$1:${}:${9x}:$"}, {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandReferences(c.in, lookup).value(), c.out);
  }
  // An unclosed brace is an error, unlike the invalid names above; the message quotes the text
  // from the '$' on.
  auto open = ExpandReferences("x${A", lookup);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "missing closing brace in ${A");
}

TEST(Environment, CStringsEndInNull) {
  const std::vector<std::string> args = {"prog", "", "last"};
  const CStrings c(args);
  EXPECT_STREQ(c.Get()[0], "prog");
  EXPECT_STREQ(c.Get()[1], "");
  EXPECT_STREQ(c.Get()[2], "last");
  EXPECT_EQ(c.Get()[3], nullptr);
  // Even an empty list yields an array with its closing null.
  EXPECT_EQ(CStrings({}).Get()[0], nullptr);
}

}  // namespace
}  // namespace fg::process
