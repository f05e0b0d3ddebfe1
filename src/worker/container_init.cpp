#include "worker/container_init.h"

#include "logging/logging.h"
#include "sandbox/sandbox.h"

namespace fg::worker {

void InitContainer() {
  auto& log = logging::GetLogger("runtime");
  auto st = sandbox::StartInitialization();
  if (!st) log.Fatalf("Failed to initialize container.", logging::String("errorString", st.error().Message()));
  log.Fatalf("Worker failed to init.");
}

}  // namespace fg::worker
