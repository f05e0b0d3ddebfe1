#pragma once
// The launcher's actions: start, stop, restart and version of the daemon.
#include <chrono>
#include <string>

#include "ferngated/system_lib.h"

namespace fg::ferngated {

inline constexpr std::string_view kPidFileName = "ferngated.pid";

// The launcher's waits. The defaults are the product's; tests shorten them.
struct Timings {
  // Progress dot and liveness look during a stop.
  std::chrono::milliseconds Tick{1000};
  // SIGTERM is repeated at this interval during a stop.
  std::chrono::milliseconds TermInterval{20000};
  // SIGKILL after this long.
  std::chrono::milliseconds KillTimeout{60000};
  // Added to postStartHealthCheckTimeout for the start-up wait.
  std::chrono::milliseconds StartupGrace{10000};
};

// Runs the launcher with sys's arguments and ends the process through sys.OSExit. Returns the
// status only when OSExit returns (a test's SystemLib).
int Main(SystemLib& sys, const Timings& timings = {});

}  // namespace fg::ferngated
