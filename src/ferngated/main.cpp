/*
 * Runs the launcher over the real system and returns its status.
 */
#include "ferngated/launcher.h"
#include "ferngated/system_lib.h"

int main(int argc, char** argv) {
  auto sys = fg::ferngated::NewDefaultSystemLib(argc, argv);
  return fg::ferngated::Main(*sys);
}
