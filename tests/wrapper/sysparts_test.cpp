// The Sysparts program run as the daemon runs it: a real process, its status and standard error.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "group/system/system_lumos.h"
#include "support/child_program.h"

namespace {

struct Outcome {
  int status = -1;  // exit status; -1 when killed or not ended in time
  std::string out;
  std::string err;
};

// Runs the program with the arguments and an empty environment; kills it after 20 s.
Outcome RunSysparts(const std::vector<std::string>& args, const std::string& argv0 = FG_BIN_DIR "/Sysparts") {
  std::vector<std::string> argv{argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  fg::testing::ChildOptions options;
  options.program = FG_BIN_DIR "/Sysparts";
  options.environment = std::vector<std::string>{"TZ=UTC"};
  options.mergeErr = false;
  const auto ran = fg::testing::RunProgram(argv, options, std::chrono::seconds(20));
  return Outcome{ran.signalled ? -1 : ran.status, ran.out, ran.err};
}

// The standard logger's line: date and time, a blank, the text.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

void ExpectRefusal(const Outcome& o, const std::string& text) {
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(std::regex_match(o.err, std::regex(kStamp + std::regex_replace(text, std::regex(R"([\[\]\\.^$|()*+?{}])"), R"(\$&)") + "\n")))
      << o.err;
}

TEST(Sysparts, CanaryEndsAtOnceWithNothingWritten) {
  const Outcome o = RunSysparts({"-runAs=canary"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(Sysparts, FlagFormsAreTheParsers) {
  EXPECT_EQ(RunSysparts({"--runAs=canary"}).status, 0);
  EXPECT_EQ(RunSysparts({"-runAs", "canary"}).status, 0);
}

// Every mode whose component this program does not carry yet must fail, never pass for a run;
// a built component started without its environment fails too, but on its own terms.
TEST(Sysparts, ComponentModesEndWithFatalWithoutTheirComponentOrEnvironment) {
  std::vector<std::string> keys;
  for (const auto& lumo : fg::group::system::SystemLumos()) keys.push_back(lumo.Name);
  keys.emplace_back(fg::group::system::kStreamManagerRunAs);
  ASSERT_EQ(keys.size(), 8u);
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const Outcome o = RunSysparts({"-runAs=" + key});
    EXPECT_EQ(o.status, 1);
    const bool notBuilt = std::regex_match(
        o.err, std::regex(R"(\[[^\]]+\]\[FATAL\]-system component )" + key + " is not built yet\n"));
    EXPECT_EQ(notBuilt, !fg::group::system::ComponentBuilt(key)) << o.err;
  }
}

// The modes in the order the program compares them, as its usage and refusals list them.
std::string KnownModes() {
  std::string known;
  for (const auto& lumo : fg::group::system::SystemLumos()) known += lumo.Name + ", ";
  return " (one of: " + known + "canary, " + std::string(fg::group::system::kStreamManagerRunAs) + ")";
}

TEST(Sysparts, RefusalsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string known = KnownModes();
  const Case cases[] = {
      {{}, "None of the system component is enabled" + known},
      {{"-runAs="}, "None of the system component is enabled" + known},
      {{"-runAs=shadow", "-runAs=shadow"}, "More than 1 mode is enabled[-runAs=shadow -runAs=shadow]"},
      // A word after the flags is not parsed, yet still names a second mode.
      {{"-runAs=canary", "xrunAsy"}, "More than 1 mode is enabled[-runAs=canary xrunAsy]"},
      {{"-runAs=Shadow"}, "invalid mode provided Shadow" + known},
      {{"-runAs=canary "}, "invalid mode provided canary " + known},
      {{"-runAs=router"}, "invalid mode provided router" + known},
      {{"-runAs=bogus"}, "invalid mode provided bogus" + known},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = RunSysparts(c.args);
    ExpectRefusal(o, c.line);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Sysparts, ProgramPathCountsAsAWord) {
  // The path is among the words searched, so a path naming a mode leaves room for no flag.
  const Outcome o = RunSysparts({"-runAs=canary"}, "/opt/runAs/Sysparts");
  ExpectRefusal(o, "More than 1 mode is enabled[-runAs=canary]");
  EXPECT_EQ(RunSysparts({}, "/opt/runAs/Sysparts").status, 1);
}

TEST(Sysparts, MalformedCommandLineAndHelpUseTheParsersStatuses) {
  const Outcome undefinedFlag = RunSysparts({"-mode=canary"});
  EXPECT_EQ(undefinedFlag.status, 2);
  EXPECT_NE(undefinedFlag.err.find("flag provided but not defined: -mode"), std::string::npos) << undefinedFlag.err;
  EXPECT_NE(undefinedFlag.err.find("which system component the executable will run as"), std::string::npos);

  EXPECT_EQ(RunSysparts({"-runAs"}).status, 2);  // a text flag without its value

  // Help lists every mode.
  for (const char* ask : {"-h", "--help"}) {
    const Outcome help = RunSysparts({ask});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("  -runAs string\n    \twhich system component the executable will run as" + KnownModes()),
              std::string::npos)
        << help.err;
  }
}

}  // namespace
