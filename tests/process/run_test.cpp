// Running a program to its end and reading what it wrote, with real programs: the streams
// apart, merged or left where the caller put them, more output than a pipe holds, how it ended,
// the time limit, and what a program leaves behind.
#include "process/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commons/fd.h"
#include "process/shell_options.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::process {
namespace {

using namespace std::chrono_literals;

using scripts::Shell;

TEST(ProcessRun, CollectsTheStreamsAsAskedAndTellsHowTheProgramEnded) {
  struct Case {
    const char* name;
    const char* script;
    RunOptions options;
    std::string out, err;
    int exitCode;
  };
  const Case cases[] = {
      {"output alone", "echo out; echo err >&2; exit 3", {}, "out\n", "", 3},
      {"apart", "echo out; echo err >&2", {.CollectErr = true}, "out\n", "err\n", 0},
      {"merged", "echo out; echo err >&2", {.MergeErr = true}, "out\nerr\n", "", 0},
      {"error alone", "echo out; echo err >&2", {.CollectOut = false, .CollectErr = true}, "", "err\n", 0},
      {"ended by a signal", "echo before; kill -TERM $$", {}, "before\n", "", 128 + SIGTERM},
      {"nothing written", "exit 0", {.CollectErr = true}, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = process::Run(Shell(c.script), c.options);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    EXPECT_EQ(ran->Out, c.out);
    EXPECT_EQ(ran->Err, c.err);
    EXPECT_EQ(ExitCode(ran->Status), c.exitCode);
    EXPECT_FALSE(ran->TimedOut);
  }
}

// Both streams at once, each far beyond what a pipe holds: neither stalls the program.
TEST(ProcessRun, ReadsMoreThanAPipeHoldsOnBothStreams) {
  auto ran = process::Run(
      Shell("head -c 3000000 /dev/zero | tr '\\0' o & head -c 2000000 /dev/zero | tr '\\0' e >&2; wait"),
      {.CollectErr = true, .Limit = 120s});
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_EQ(ExitCode(ran->Status), 0);
  EXPECT_EQ(ran->Out, std::string(3000000, 'o'));
  EXPECT_EQ(ran->Err, std::string(2000000, 'e'));
}

// A stream not collected goes where the caller's descriptors say; standard input is /dev/null
// unless given.
TEST(ProcessRun, LeavesUncollectedStreamsWhereTheCallerPutThem) {
  fg::testing::TempDir dir{"fg-run"};
  const std::string file = dir / "err.txt";
  commons::UniqueFd errFile(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(errFile.Valid());
  SpawnOptions o = Shell("cat; echo to-the-file >&2");
  o.Files = {-1, -1, errFile.Get()};
  auto ran = process::Run(o);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_EQ(ran->Out, "");
  errFile.Reset();
  EXPECT_EQ(fg::testing::ReadFile(file), "to-the-file\n");
}

TEST(ProcessRun, AProgramPastTheLimitIsKilledAndWhatItWroteKept) {
  auto ran = process::Run(Shell("echo started; exec sleep 60"), {.Limit = 300ms});
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_TRUE(ran->TimedOut);
  EXPECT_EQ(ExitCode(ran->Status), 128 + SIGKILL);
  EXPECT_EQ(ran->Out, "started\n");
}

// Something the program started keeps its output open: the run ends with the limit all the same,
// and a program in a group of its own takes the rest of its group with it.
TEST(ProcessRun, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
  SpawnOptions o = Shell("sleep 60 & echo $!");
  o.Setpgid = true;
  auto ran = process::Run(o, {.Limit = 500ms});
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_FALSE(ran->TimedOut);
  EXPECT_EQ(ExitCode(ran->Status), 0);
  const int grandchild = std::stoi(ran->Out);
  // Killed; it is its new parent's to collect, so it may linger as a zombie a moment.
  EXPECT_TRUE(fg::testing::WaitUntil(
      [&] {
        auto stat = fg::testing::ReadFileIfPresent("/proc/" + std::to_string(grandchild) + "/stat");
        return !stat || stat->find(") Z ") != std::string::npos;
      },
      10s));
}

TEST(ProcessRun, AProgramThatCannotStartIsTheError) {
  SpawnOptions o;
  o.Path = "/nonexistent/prog";
  o.Args = {"prog"};
  auto ran = process::Run(o);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Message(), "start /nonexistent/prog: No such file or directory");
}

}  // namespace
}  // namespace fg::process
