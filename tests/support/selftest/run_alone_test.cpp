// RunAlone, the run of one case in a fresh run of its test program, on this program's own
// cases: the outcome is that case's alone, whatever the whole run's settings, and nothing the
// run started outlives it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_program.h"
#include "support/files.h"
#include "support/in_child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Names the file in which AloneCase.LeavesAProcessBehind writes the pid of what it left.
constexpr const char* kLeftPidFile = "FG_SELFTEST_LEFT_PID_FILE";

// The cases the checks below run alone; in the program's whole run each passes at once.
TEST(AloneCase, Passes) {}

TEST(AloneCase, Fails) {
  if (RunningAlone()) ADD_FAILURE() << "the case failed in its run alone";
}

TEST(AloneCase, NeverEnds) {
  if (!RunningAlone()) return;
  for (;;) ::pause();
}

// Passes, leaving a process behind in its run's process group.
TEST(AloneCase, LeavesAProcessBehind) {
  const char* file = std::getenv(kLeftPidFile);
  if (!RunningAlone() || file == nullptr) return;
  const RunResult r = RunProgram({"/bin/sh", "-c", "sleep 1000 >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(r.status, 0) << r.out;
  WriteFile(file, r.out);
}

TEST(RunAlone, ACaseThatPassesAloneIsNoFailure) { EXPECT_EQ(RunAlone("AloneCase.Passes"), ""); }

// A filter that selects nothing passes as well; here that is a failure.
TEST(RunAlone, ANameThatSelectsNoCaseIsAFailure) {
  EXPECT_THAT(RunAlone("AloneCase.NoSuchCase"), HasSubstr("0 tests"));
}

TEST(RunAlone, ACaseThatFailsAloneGivesTheRunsOutput) {
  const std::string r = RunAlone("AloneCase.Fails");
  EXPECT_THAT(r, HasSubstr("ended with status 1"));
  EXPECT_THAT(r, HasSubstr("the case failed in its run alone"));
}

TEST(RunAlone, ACaseStillRunningAtItsLimitIsKilled) {
  EXPECT_THAT(RunAlone("AloneCase.NeverEnds", 1), HasSubstr("(killed after its limit)"));
}

// What the whole run was given for its own output or its share of the cases does not reach
// the run alone.
TEST(RunAlone, TheWholeRunsSettingsDoNotDecideTheOutcome) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"coloured output", {{"GTEST_COLOR", "yes"}}},
      {"a shard that holds no case of the run alone", {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    EXPECT_EQ(RunAlone("AloneCase.Passes"), "");
  }
}

// Whether the process is gone: ended (a zombie until whoever adopted it collects it), or its pid
// now another program's.
bool SleepGone(pid_t pid) {
  const auto task = ReadTaskState("/proc/" + std::to_string(pid));
  return !task || task->name != "sleep" || task->state == 'Z';
}

TEST(RunAlone, WhatTheRunStartedEndsWithIt) {
  const TempDir dir("fg-run-alone");
  const std::string file = dir / "left";
  ScopedEnv env;
  env.Set(kLeftPidFile, file);
  ASSERT_EQ(RunAlone("AloneCase.LeavesAProcessBehind"), "");
  const std::string text = ReadFile(file);
  ASSERT_FALSE(text.empty());
  const pid_t left = std::stoi(text);
  ASSERT_GT(left, 0);
  const bool gone = WaitUntil([&] { return SleepGone(left); }, 10s);
  if (!gone) ::kill(left, SIGKILL);
  EXPECT_TRUE(gone) << "the process the run left, " << left << ", still runs";
}

}  // namespace
}  // namespace fg::testing
