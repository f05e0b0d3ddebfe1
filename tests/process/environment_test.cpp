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
  EXPECT_EQ(EnvName("A=b=c"), "A");
  EXPECT_EQ(EnvName("=x"), "");
  EXPECT_FALSE(EnvName("no-separator"));

  const std::vector<std::string> env = {"A=1", "B=", "junk", "A=2"};
  EXPECT_EQ(EnvValue(env, "A"), "2");  // the last one, as a program sees it
  EXPECT_EQ(EnvValue(env, "B"), "");
  EXPECT_FALSE(EnvValue(env, "junk"));
  EXPECT_FALSE(EnvValue(env, "C"));
}

TEST(Environment, TheGivenArrayOrThisProcesssOwn) {
  char a[] = "X=1", b[] = "Y=2";
  char* envp[] = {a, b, nullptr};
  EXPECT_EQ(EnvironmentOf(envp), (std::vector<std::string>{"X=1", "Y=2"}));
  ASSERT_EQ(::setenv("FG_ENVIRONMENT_TEST", "here", 1), 0);
  EXPECT_EQ(EnvValue(EnvironmentOf(), "FG_ENVIRONMENT_TEST"), "here");
  ::unsetenv("FG_ENVIRONMENT_TEST");
}

TEST(Environment, ReferencesExpandInBothFormsAndNothingElseDoes) {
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
  EXPECT_EQ(CStrings({}).Get()[0], nullptr);
}

}  // namespace
}  // namespace fg::process
