// The launcher with shortened waits, for tests of the stop schedule and the start-up wait. The
// waits come from the environment (milliseconds); unset ones keep the product's values.
#include <stdlib.h>

#include <chrono>
#include <string>

#include "ferngated/launcher.h"
#include "ferngated/system_lib.h"

namespace {
void fromEnv(const char* name, std::chrono::milliseconds& into) {
  if (const char* v = getenv(name); v && *v) into = std::chrono::milliseconds(std::stoll(v));
}
}  // namespace

int main(int argc, char** argv) {
  fg::ferngated::Timings t;
  fromEnv("FG_TEST_TICK_MS", t.Tick);
  fromEnv("FG_TEST_TERM_INTERVAL_MS", t.TermInterval);
  fromEnv("FG_TEST_KILL_TIMEOUT_MS", t.KillTimeout);
  fromEnv("FG_TEST_STARTUP_GRACE_MS", t.StartupGrace);
  auto sys = fg::ferngated::NewDefaultSystemLib(argc, argv);
  return fg::ferngated::Main(*sys, t);
}
