/*
 * Hands out one logger reference, looked up on first use.
 */
#include "ipc/logger.h"

namespace fg::ipc {

logging::Logger& logger() {
  // Concurrent first calls wait here for a single lookup.
  static logging::Logger& l = logging::GetLogger("runtime");
  return l;
}

}  // namespace fg::ipc
