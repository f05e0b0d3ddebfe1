/*
 * Hands out the functions configuration's logger as the shadow sync's own.
 */
#include "syncmanager/logger.h"

#include "functions/config/config.h"

namespace fg::syncmanager {

logging::Logger& Logger() {
  return functions::config::Logger();
}

}  // namespace fg::syncmanager
