#pragma once
// A program a test starts and must not leave behind: ChildProgram kills and reaps it (its whole
// process group when it has one of its own) when the object goes, however the test ended.
// Standard output and error can be collected while it runs, sent to files, or thrown away.
// Started through the system's own spawner (fork lock, empty signal mask and default signal
// dispositions in the child). No GoogleTest here: the benchmarks use it too.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/fd.h"
#include "process/run.h"

namespace fg::testing {

struct ChildOptions {
  // The file to run when it is not argv[0] (a program that looks at the name it was called by).
  std::string program;
  // Added to, or replacing in, this process's environment.
  std::map<std::string, std::string> env;
  // The child's whole environment ("name=value"), instead of this process's own and env.
  std::optional<std::vector<std::string>> environment;
  std::string dir;  // working directory; empty: this process's
  // Runs as this user, with the group of the same number and no supplementary groups.
  std::optional<uint32_t> uid;
  std::optional<mode_t> umask;  // applied by a shell that then executes the program
  // A process group of its own, so that the end of the scope kills whatever it started too.
  bool ownProcessGroup = false;

  // Where standard output goes: collected by this object (Output), written to a file (made
  // anew), or /dev/null. Standard error goes the same way, into the same stream, unless
  // mergeErr is false: then it has its own sink (collected: Stderr). Standard input is /dev/null.
  enum class Sink { Collect, File, Null };
  Sink out = Sink::Collect;
  bool mergeErr = true;
  Sink err = Sink::Collect;
  std::string outFile, errFile;
};

class ChildProgram {
 public:
  // argv[0] is the program (unless the options name it): a path, or a name looked up in PATH.
  // Throws std::runtime_error when
  // the program cannot be started ("start <path>: <reason>").
  explicit ChildProgram(std::vector<std::string> argv, ChildOptions options = {});
  // Kills the program (or its group) and reaps it.
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t Pid() const { return pid_; }

  // True once it has ended (then reaped, its status kept).
  bool Exited();
  // Its exit code, 128 + the signal that ended it; nothing while it still runs after limit.
  // Once it has ended, also waits (at most 2 s, within limit) until its collected output has.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The raw wait status, once it has ended.
  std::optional<int> WaitStatus() const { return status_; }
  // Sends a signal (to the group when it has its own); nothing once it has ended.
  void Signal(int sig);
  // SIGTERM, then SIGKILL when it has not ended within grace; reaps it. Gives its exit code
  // (128 + signal) as Wait does.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL and reap.
  void Kill();

  // What it wrote so far: output and error merged (or standard output alone when apart).
  std::string Output() const;
  std::string Stderr() const;
  // Waits until the output holds text at or after from; where it starts, or nothing when the
  // time ran out or the output ended first.
  std::optional<size_t> WaitForOutput(const std::string& text,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20), size_t from = 0);
  // Waits until both collected streams have ended (the program and whatever inherited them
  // closed them); false when the time ran out.
  bool WaitForOutputEnd(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void read();
  bool reap(int flags);

  bool ownGroup_ = false;
  pid_t pid_ = -1;
  commons::UniqueFd pidfd_;
  std::optional<int> status_;

  // Collected output: a reader thread drains the pipes until they end or stop_ is signalled.
  commons::UniqueFd outRead_, errRead_, stopRead_, stopWrite_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool ended_ = true;
};

// What a program that ran to its end left.
struct RunResult {
  int status = -1;         // exit code, or 128 + signal
  bool signalled = false;  // ended by a signal
  bool timedOut = false;   // killed after the limit
  std::string out, err;   // standard output and error, apart
};

// Runs the program to its end (killed after limit) and gives what it wrote where the options
// collect it (out holds both streams when they are merged).
RunResult RunProgram(std::vector<std::string> argv, ChildOptions options = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// The exit code of a raw wait status: its code, or 128 + the signal that ended it.
using process::ExitCode;

}  // namespace fg::testing
