/*
 * Exercises a command-line flag parser through tables of arguments, comparing bound variables,
 * leftover words, error texts, printed usage and exit status. Harness binds five flags to its own
 * fields and replaces the output and exit hooks, so a bad command line can be examined without
 * ending the test process. Parse stores values as it goes and returns either the remaining words
 * or an error; under the default handling an error also prints and calls the exit hook, with 2 for
 * mistakes and 0 for help. Later tests build a FlagSet directly for the usage layout, the mode
 * that does not exit and mistakes in definitions.
 */
#include "flags/flags.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fg::flags {
namespace {

using Args = std::vector<std::string>;

// A flag set whose output and exit are captured instead of reaching the process.
struct Harness {
  FlagSet fs{"prog"};
  std::string out;
  // Stays empty until the exit hook runs, which tells "no exit" apart from the status 0 of a help
  // request.
  std::optional<int> exitStatus;
  bool x = false;
  // Defining the flag overwrites this initial value with its default, so verbose is true once the
  // constructor ends.
  bool verbose = false;
  int n = 0;
  int64_t big = 0;
  std::string s;

  Harness() {
    // Both hooks capture this, so a Harness must stay where it was built; copying or moving it
    // would leave them writing to the old object.
    fs.SetOutput([this](std::string_view t) { out += t; });
    // Unlike a real exit this returns, so Parse goes on to hand back its error and a test can
    // check both.
    fs.SetExit([this](int status) { exitStatus = status; });
    fs.BoolVar(&x, "x", false, "short boolean");
    fs.BoolVar(&verbose, "verbose", true, "talk more");
    fs.IntVar(&n, "n", 0, "a count");
    fs.Int64Var(&big, "big", 0, "a wide count");
    fs.StringVar(&s, "s", "d", "a text");
  }
};

// The defaults repeat those Harness gives its flags, so a row names only what its arguments
// change. Changing a default in one place requires the same change in the other.
struct OkCase {
  Args args;
  Args rest;
  bool x = false;
  bool verbose = true;
  int n = 0;
  int64_t big = 0;
  std::string s = "d";
};

TEST(FlagSet, ParsesTheAcceptedForms) {
  const std::vector<OkCase> cases = {
      {.args = {}, .rest = {}},
      {.args = {"-x"}, .rest = {}, .x = true},
      {.args = {"--x"}, .rest = {}, .x = true},
      {.args = {"-verbose=false"}, .rest = {}, .verbose = false},
      {.args = {"--verbose=0"}, .rest = {}, .verbose = false},
      // A boolean never takes the next word; parsing stops at it.
      {.args = {"-x", "false", "-n", "3"}, .rest = {"false", "-n", "3"}, .x = true},
      {.args = {"-n", "5", "a"}, .rest = {"a"}, .n = 5},
      {.args = {"--n=5", "-x"}, .rest = {}, .x = true, .n = 5},
      // A value that starts with "-" still belongs to a non-boolean flag.
      {.args = {"-n", "-42"}, .rest = {}, .n = -42},
      {.args = {"-s", "-x"}, .rest = {}, .s = "-x"},
      {.args = {"-s", "--"}, .rest = {}, .s = "--"},
      {.args = {"-s="}, .rest = {}, .s = ""},
      {.args = {"-s=a=b"}, .rest = {}, .s = "a=b"},
      // "--" ends the flags and is consumed; a lone "-" and any other word stop parsing.
      {.args = {"--", "-x"}, .rest = {"-x"}},
      {.args = {"-x", "--", "--"}, .rest = {"--"}, .x = true},
      {.args = {"-", "-x"}, .rest = {"-", "-x"}},
      {.args = {"word", "-x"}, .rest = {"word", "-x"}},
      {.args = {"-x", "", "-n=1"}, .rest = {"", "-n=1"}, .x = true},
      // The last of repeated flags wins.
      {.args = {"-n=1", "-n=2"}, .rest = {}, .n = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    auto rest = h.fs.Parse(c.args);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    // The leftovers come back from Parse and stay available through Args. For -x, --, -- the first
    // "--" is consumed and the second is returned as an ordinary word.
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(h.fs.Args(), c.rest);
    EXPECT_EQ(h.x, c.x);
    EXPECT_EQ(h.verbose, c.verbose);
    EXPECT_EQ(h.n, c.n);
    EXPECT_EQ(h.big, c.big);
    EXPECT_EQ(h.s, c.s);
    // A parse that succeeds prints nothing and does not touch the exit hook.
    EXPECT_EQ(h.out, "");
    EXPECT_FALSE(h.exitStatus.has_value());
  }
}

TEST(FlagSet, BooleanSpellings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},  {"t", true},     {"T", true},     {"true", true},   {"TRUE", true},  {"True", true},
      {"0", false}, {"f", false},    {"F", false},    {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& [text, want] : cases) {
    Harness h;
    // Starting from the opposite value proves that Parse stored something. For "false" the flag's
    // default would otherwise already match.
    h.x = !want;
    ASSERT_TRUE(h.fs.Parse(Args{"-x=" + text}).has_value()) << text;
    EXPECT_EQ(h.x, want) << text;
  }
  // Case is not simply ignored: true, True and TRUE pass, but tRUE does not. Surrounding blanks
  // are not trimmed either.
  for (const char* bad : {"yes", "no", "tRUE", "", "2", " true"}) {
    EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
  }
}

TEST(FlagSet, IntegerForms) {
  struct Case {
    std::string text;
    std::optional<int> want;  // none: parse error
  };
  // The prefix picks the base, and a bare leading 0 means octal: 017 is 1*8+7 = 15, while 08 fails
  // because 8 is no octal digit. A sign comes before the prefix, so -0x10 is -16. An underscore
  // may stand between digits or right after a prefix, as in 0x_1F, but not first, last or doubled.
  const std::vector<Case> cases = {
      {"0", 0},          {"10", 10},         {"+7", 7},          {"-7", -7},        {"0x1F", 31},
      {"0X1f", 31},      {"0o17", 15},       {"0O17", 15},       {"017", 15},       {"0b101", 5},
      {"0B101", 5},      {"1_000", 1000},    {"0x_1F", 31},      {"0b_1", 1},       {"-0x10", -16},
      {"08", {}},        {"0x", {}},         {"0b", {}},         {"0b2", {}},       {"1__0", {}},
      {"_1", {}},        {"1_", {}},         {"0x_", {}},        {"", {}},          {"+", {}},
      {"-", {}},         {" 5", {}},         {"5 ", {}},         {"1e3", {}},       {"abc", {}},
      {"--5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    // The "=" form keeps the text in one argument, so that "" and " 5" reach the number parser
    // unchanged.
    auto rest = h.fs.Parse(Args{"-n=" + c.text});
    if (c.want) {
      ASSERT_TRUE(rest.has_value()) << rest.error().Message();
      EXPECT_EQ(h.n, *c.want);
    } else {
      ASSERT_FALSE(rest.has_value());
      EXPECT_EQ(rest.error().Message(), "bad value " + Quote(c.text) + " for flag -n: not a whole number");
      EXPECT_EQ(h.exitStatus, 2);
    }
  }
}

TEST(FlagSet, IntegerRangeFollowsTheFlagWidth) {
  struct Case {
    std::string arg;
    bool ok;
    // Zero is also the Harness default, so an accepted row checks that the flag it does not name
    // was left alone.
    int n = 0;
    int64_t big = 0;
  };
  // The rows sit on both sides of each limit. 2147483648 is one too many for -n but fits -big,
  // whose own limit is 9223372036854775807. 0xffffffffffffffff is refused and not wrapped around
  // to -1.
  const std::vector<Case> cases = {
      {"-n=2147483647", true, INT32_MAX},
      {"-n=-2147483648", true, INT32_MIN},
      {"-n=0x7fffffff", true, INT32_MAX},
      {"-n=2147483648", false},
      {"-n=-2147483649", false},
      {"-big=2147483648", true, 0, 2147483648LL},
      {"-big=9223372036854775807", true, 0, INT64_MAX},
      {"-big=-9223372036854775808", true, 0, INT64_MIN},
      {"-big=9223372036854775808", false},
      {"-big=-9223372036854775809", false},
      {"-big=99999999999999999999999", false},
      {"-big=0xffffffffffffffff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Harness h;
    auto rest = h.fs.Parse(Args{c.arg});
    if (c.ok) {
      ASSERT_TRUE(rest.has_value()) << rest.error().Message();
      EXPECT_EQ(h.n, c.n);
      EXPECT_EQ(h.big, c.big);
    } else {
      ASSERT_FALSE(rest.has_value());
      // The ending separates a number that is too large from text that is no number, which gets
      // "not a whole number" instead.
      EXPECT_THAT(rest.error().Message(), ::testing::EndsWith(": out of range"));
      EXPECT_EQ(h.exitStatus, 2);
    }
  }
}

TEST(FlagSet, BadCommandLinesPrintTheErrorAndUsageAndExit2) {
  // Messages name a flag with one dash however it was typed, so --nope=1 is reported as -nope,
  // while a malformed argument is repeated whole. In the last row the control byte and the lone
  // \xff are escaped, but the valid UTF-8 pair \xc3\xa9 passes through as it is.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"-nope"}, "unknown flag: -nope"},
      {{"--nope=1"}, "unknown flag: -nope"},
      {{"-x", "-nope"}, "unknown flag: -nope"},
      {{"-n=abc"}, "bad value \"abc\" for flag -n: not a whole number"},
      {{"-n", "abc"}, "bad value \"abc\" for flag -n: not a whole number"},
      {{"-n"}, "flag -n needs a value"},
      {{"-x", "-s"}, "flag -s needs a value"},
      {{"-x=maybe"}, "bad value \"maybe\" for flag -x: not true or false"},
      {{"-x="}, "bad value \"\" for flag -x: not true or false"},
      {{"---x"}, "malformed flag: ---x"},
      {{"-=x"}, "malformed flag: -=x"},
      {{"--=x"}, "malformed flag: --=x"},
      // Values are quoted with escapes in the message.
      {{"-n=a\"b\\\t\n\x01\xff\xc3\xa9"}, "bad value \"a\\\"b\\\\\\t\\n\\x01\\xff\xc3\xa9\" for flag -n: not a whole number"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Harness h;
    auto rest = h.fs.Parse(args);
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().Message(), message);
    // The tag lets a caller tell a request for help from a mistake, as both come back as errors.
    EXPECT_FALSE(rest.error().Is(kHelpTag));
    EXPECT_EQ(h.exitStatus, 2);
    EXPECT_EQ(h.out, message + "\nUsage: prog [flags]\n" + h.fs.Defaults());
  }
}

TEST(FlagSet, HelpPrintsTheUsageAndExits0) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(arg);
    Harness h;
    // Help takes effect where it stands: -x before it has been stored by then, while -n=3 after it
    // is never reached and n stays 0.
    auto rest = h.fs.Parse(Args{"-x", arg, "-n=3"});
    ASSERT_FALSE(rest.has_value());
    EXPECT_TRUE(rest.error().Is(kHelpTag));
    EXPECT_EQ(rest.error().Message(), kHelpText);
    EXPECT_EQ(h.exitStatus, 0);
    // Only the usage is printed; the error's own text goes to the caller alone.
    EXPECT_EQ(h.out, "Usage: prog [flags]\n" + h.fs.Defaults());
    EXPECT_TRUE(h.x);
    EXPECT_EQ(h.n, 0);
  }
  // "-help=x" is still a help request, as the name alone decides.
  Harness h;
  EXPECT_FALSE(h.fs.Parse(Args{"-help=x"}).has_value());
  EXPECT_EQ(h.exitStatus, 0);
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  Harness h;
  // Defining h removes its built-in meaning, so Parse carries on past it and stops at "more" with
  // a normal result.
  bool* help = h.fs.Bool("h", false, "show help");
  auto rest = h.fs.Parse(Args{"-h", "more"});
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(*help);
  EXPECT_EQ(*rest, Args{"more"});
  EXPECT_EQ(h.out, "");
}

TEST(FlagSet, ContinueOnErrorReturnsTheErrorWithoutExiting) {
  FlagSet fs("cmd", ErrorHandling::ContinueOnError);
  std::string out;
  bool exited = false;
  fs.SetOutput([&](std::string_view t) { out += t; });
  // Set although it must not run: a wrong call is then recorded as a failure and does not end the
  // test process.
  fs.SetExit([&](int) { exited = true; });
  fs.Int("n", 1, "count");
  auto rest = fs.Parse(Args{"-n=x"});
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().Message(), "bad value \"x\" for flag -n: not a whole number");
  EXPECT_FALSE(exited);
  // The message and usage are printed in this mode as well; what it leaves out is the exit.
  EXPECT_EQ(out, "bad value \"x\" for flag -n: not a whole number\nUsage: cmd [flags]\n  -n int\n    \tcount (default 1)\n");
}

TEST(FlagSet, UsageListsFlagsByNameInTheStandardLayout) {
  FlagSet fs("prog");
  std::string out;
  fs.SetOutput([&](std::string_view t) { out += t; });
  // Defined out of order on purpose: port comes first here but is listed after pid.
  fs.Int("port", 8000, "port number");
  fs.String("core-dir", "", "core directory");
  fs.Bool("version", false, "FGC Version");
  fs.Bool("i", false, "insecure mode");
  fs.Bool("connectionManager", true, "enable connection manager");
  fs.Int64("pid", 0, "a pid");
  fs.Int("n", -3, "a count");
  // The backquoted word replaces the type name, giving "-name file", and loses its quotes in the
  // text. The second line of the text is indented like the first, and the default is shown quoted
  // and escaped.
  fs.String("name", "a \"b\"\n", "a `file` to read\nsecond line");
  fs.String("mode", "fast", "speed");
  fs.Usage();
  // Defaults of "", false and 0 are not shown, so core-dir, version and pid have no "(default
  // ...)". Booleans carry no type name, and the one-letter -i has its text on the same line after
  // a tab. An Int64 flag is listed as int, like an Int.
  EXPECT_EQ(out,
            "Usage: prog [flags]\n"
            "  -connectionManager\n"
            "    \tenable connection manager (default true)\n"
            "  -core-dir string\n"
            "    \tcore directory\n"
            "  -i\tinsecure mode\n"
            "  -mode string\n"
            "    \tspeed (default \"fast\")\n"
            "  -n int\n"
            "    \ta count (default -3)\n"
            "  -name file\n"
            "    \ta file to read\n"
            "    \tsecond line (default \"a \\\"b\\\"\\n\")\n"
            "  -pid int\n"
            "    \ta pid\n"
            "  -port int\n"
            "    \tport number (default 8000)\n"
            "  -version\n"
            "    \tFGC Version\n");

  // With an empty name no extra blank is left before "[flags]", and a set without flags lists
  // nothing below it.
  FlagSet unnamed("");
  std::string out2;
  unnamed.SetOutput([&](std::string_view t) { out2 += t; });
  unnamed.Usage();
  EXPECT_EQ(out2, "Usage: [flags]\n");
}

TEST(FlagSet, BoundVariablesTakeTheDefaultAtDefinition) {
  FlagSet fs("prog");
  // The variables start out different, so a can become true only through its definition.
  bool a = false, b = true;
  fs.BoolVar(&a, "a", true, "");
  fs.BoolVar(&b, "b", true, "");
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  ASSERT_TRUE(fs.Parse(Args{"-a=false", "-b=f"}).has_value());
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  // The default shown stays the one given at definition.
  EXPECT_EQ(fs.Lookup("a")->DefValue, "true");
  EXPECT_EQ(fs.Lookup("missing"), nullptr);
}

TEST(FlagSet, SetLookupAndIsSet) {
  Harness h;
  ASSERT_TRUE(h.fs.Parse(Args{"-n", "4", "rest"}).has_value());
  EXPECT_TRUE(h.fs.Parsed());
  EXPECT_TRUE(h.fs.IsSet("n"));
  // IsSet reports whether a value was given, not whether there is one: s already holds its default
  // "d".
  EXPECT_FALSE(h.fs.IsSet("s"));
  EXPECT_EQ(h.fs.NArg(), 1u);

  // A value set by hand counts as given, just like one from the command line.
  ASSERT_TRUE(h.fs.Set("s", "v").has_value());
  EXPECT_EQ(h.s, "v");
  EXPECT_TRUE(h.fs.IsSet("s"));
  auto bad = h.fs.Set("n", "x");
  ASSERT_FALSE(bad.has_value());
  // Set returns the bare reason. The "bad value ... for flag -n" in front of it appears only in
  // errors from Parse.
  EXPECT_EQ(bad.error().Message(), "not a whole number");
  auto missing = h.fs.Set("zz", "1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no such flag -zz");
}

TEST(FlagSet, ParseFromArgvSkipsTheProgramName) {
  Harness h;
  const char* argv[] = {"/bin/prog", "-x", "tail"};
  // The count includes the program name, so 3 leaves two words to parse. This array has no closing
  // null pointer, which makes the count its only bound.
  auto rest = h.fs.Parse(3, argv);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(h.x);
  EXPECT_EQ(*rest, Args{"tail"});
}

// Flags of another kind plug in through Value.
class ListValue final : public Value {
 public:
  // Set appends, so a repeated flag collects its values where the built-in kinds keep the last
  // one.
  std::vector<std::string> items;
  Status Set(std::string_view t) override {
    // This text becomes the end of Parse's message, after the quoted value and the flag's name.
    if (t.empty()) return Fail("empty item");
    items.emplace_back(t);
    return Ok();
  }
  std::string String() const override { return ""; }
  // Decides whether the listing shows a default: String gives "", which counts as zero here, so
  // none appears.
  bool IsZero(std::string_view t) const override { return t.empty(); }
};

TEST(FlagSet, CustomValues) {
  Harness h;
  auto owned = std::make_unique<ListValue>();
  // Taken before ownership moves into the flag set, and usable only as long as h lives.
  ListValue* list = owned.get();
  h.fs.Var(std::move(owned), "item", "an item");
  ASSERT_TRUE(h.fs.Parse(Args{"-item", "a", "-item=b"}).has_value());
  EXPECT_EQ(list->items, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(h.fs.Parse(Args{"-item="}).has_value());
  EXPECT_EQ(h.exitStatus, 2);
  EXPECT_THAT(h.out, ::testing::StartsWith("bad value \"\" for flag -item: empty item\n"));
  // A kind the set does not know is listed with "value" as its type name.
  EXPECT_THAT(h.fs.Defaults(), ::testing::HasSubstr("  -item value\n    \tan item\n"));
}

TEST(FlagSetDeathTest, DefinitionMistakesAbort) {
  // The threadsafe style runs the test binary again for each death check instead of carrying on in
  // a forked copy, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so its abort does not end the test run; the pattern is
  // matched against what the child wrote to standard error.
  EXPECT_DEATH(
      {
        FlagSet fs("prog");
        fs.Bool("x", false, "");
        fs.Int("x", 0, "");
      },
      "prog flag redefined: x");
  EXPECT_DEATH({ FlagSet("prog").Bool("-x", false, ""); }, "flag -x begins with -");
  EXPECT_DEATH({ FlagSet("prog").Bool("a=b", false, ""); }, "flag a=b contains =");
}

}  // namespace
}  // namespace fg::flags
