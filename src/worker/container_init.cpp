/*
 * Starts the container runtime's initialisation in this process and ends the process through a
 * fatal log line if that call ever returns.
 */
#include "worker/container_init.h"

#include "logging/logging.h"
#include "sandbox/sandbox.h"

namespace fg::worker {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

}  // namespace

void InitContainer() {
  auto st = sandbox::StartInitialization();
  if (!st) logger().Fatalf("Failed to initialize container.", logging::String("errorString", st.error().Message()));
  logger().Fatalf("Worker failed to init.");
}

}  // namespace fg::worker
