/*
 * Hands out the shadow service's own logger, so both components share it.
 */
#include "components/shadowsync/logger.h"

#include "components/shadowservice/logger.h"

namespace fg::components::shadowsync {

logging::Logger& Logger() {
  return components::shadowservice::Logger();
}

}  // namespace fg::components::shadowsync
