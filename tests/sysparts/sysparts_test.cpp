// The Sysparts program run as the daemon runs it: a real process, its status and standard error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <thread>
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

// Runs the program with an empty environment and each of its log descriptors (1 to 6) a pipe
// whose reading end is gone, as after the daemon's end of its log pipes went away; the raw wait
// status, -1 when it did not end within 20 s (it is killed then).
int RunWithReaderlessLogPipes(const std::vector<std::string>& args) {
  std::vector<std::string> argv{FG_BIN_DIR "/Sysparts"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  char tz[] = "TZ=UTC";
  char* envp[] = {tz, nullptr};
  // Above the child's descriptors, so placing one never overwrites another.
  int writeEnds[7] = {-1, -1, -1, -1, -1, -1, -1};
  for (int fd = 1; fd <= 6; ++fd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    ::close(p[0]);
    writeEnds[fd] = ::fcntl(p[1], F_DUPFD_CLOEXEC, 100);
    ::close(p[1]);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The default disposition, whatever this test process has: the program must set its own.
    ::signal(SIGPIPE, SIG_DFL);
    for (int fd = 1; fd <= 6; ++fd) ::dup2(writeEnds[fd], fd);
    ::execve(argv[0].c_str(), cargv.data(), envp);
    ::_exit(127);
  }
  for (int fd = 1; fd <= 6; ++fd) ::close(writeEnds[fd]);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// A line written to a log pipe without a reader is lost; the program goes on and ends as it
// would have (here: its refusal, or a component without its environment ending with status 1),
// never by SIGPIPE.
TEST(Sysparts, LogPipesWithoutAReaderLoseLinesNotTheProcess) {
  std::vector<std::vector<std::string>> cases = {{}, {"-runAs=router"}};
  for (const auto& lumo : fg::group::system::SystemLumos()) cases.push_back({"-runAs=" + lumo.Name});
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const int status = RunWithReaderlessLogPipes(args);
    ASSERT_NE(status, -1);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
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
  EXPECT_NE(undefinedFlag.err.find("unknown flag: -mode"), std::string::npos) << undefinedFlag.err;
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
