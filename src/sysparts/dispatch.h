#pragma once
// The system-components program's entry: one executable for every system component, which one
// it runs being chosen by the single flag runAs.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fg::sysparts {

// A component's entry; it runs until the component stops.
using Entry = std::function<void()>;

struct Mode {
  std::string Key;  // the runAs value
  Entry Run;        // empty for a mode that only returns
};

// The modes in the order they are compared: the seven system functions by the names of the
// system-function table (so they always match what the daemon passes), then "canary" and
// "streamManager".
std::vector<Mode> Modes();

// The first steps of a system-component process, before anything else runs (argv0: its first
// argument):
// - it makes itself non-dumpable: its memory, environment (its worker token) and descriptors
//   under /proc are then out of reach of every other process of its user. The daemon already
//   starts it so (worker/system_program.h); this holds when the program was executed otherwise;
// - it ignores SIGPIPE: a log line written after the daemon's end of a log pipe has gone is lost
//   (the write fails with EPIPE, which the pipe appender drops like any write error), it does
//   not end the component; children it starts get the default back from the spawner;
// - it names itself after its program (the last part of argv0): executed from a descriptor, the
//   kernel would name it after the descriptor's number;
// - it puts /dev/null on each log descriptor it was started without (logging::EnsureLogDescriptors).
// A step that fails leaves things as they were; none of them can do harm by failing.
void PrepareComponentProcess(const char* argv0);

// The standard logger's line on standard error: local "YYYY/MM/DD HH:MM:SS ", the text, a line feed.
void StdLog(std::string_view text);

// The whole program: parses the command line (a malformed one or a help request ends the process
// with the parser's status), refuses a repeated, missing or unknown mode with status 1, else runs
// the mode's entry and returns 0 when it returns.
int Main(int argc, const char* const* argv, const std::vector<Mode>& modes);

}  // namespace fg::sysparts
