#pragma once
// Running a program to its end and reading what it writes: the one place that does it. The
// program is started as Start starts it (process/spawner.h), so this is for a caller that
// collects its own children (the launcher, a system component's program, tools and tests); a
// process with a reaper hands its children to the reaper instead.
//
// Standard output and error are read through pipes while the program runs, so one that writes
// more than a pipe holds never stalls. Reading ends when every collected stream has ended; after
// the program's own end a stream that something it started still holds is waited for only
// within the time limit (at least 100 ms), so a lingering grandchild cannot hold the caller.
#include <chrono>
#include <string>

#include "commons/error.h"
#include "process/spawner.h"

namespace fg::process {

struct RunOptions {
  // Standard output into RunOutput::Out; otherwise it goes where SpawnOptions::Files[1] says.
  bool CollectOut = true;
  // Standard error into RunOutput::Err; otherwise it goes where SpawnOptions::Files[2] says.
  bool CollectErr = false;
  // Standard error goes wherever standard output goes (into Out when that is collected).
  bool MergeErr = false;
  // Once this has passed the program is killed with SIGKILL (its whole process group when it
  // has one of its own); zero: no limit.
  std::chrono::milliseconds Limit{0};
};

struct RunOutput {
  int Status = 0;         // the raw wait status
  bool TimedOut = false;  // killed when the limit passed
  std::string Out;        // standard output (and error, when merged), if collected
  std::string Err;        // standard error, if collected apart
};

// Runs the program to its end. Fails when it cannot be started (Start's "start <path>: ...")
// or waited for ("pipe <path>: ...", "wait <path>: ..."); how it ended is the caller's to judge.
// A program in a process group of its own has the rest of its group killed when it has ended,
// so nothing it left behind outlives the run.
Result<RunOutput> Run(SpawnOptions options, const RunOptions& run = {});

// The exit code of a raw wait status: its code, or 128 + the signal that ended it.
int ExitCode(int waitStatus);

}  // namespace fg::process
