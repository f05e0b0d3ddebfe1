/*
 * Looks the logger up by name on every call, caching nothing here.
 */
#include "components/certmanager/logger.h"

namespace fg::components::certmanager {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

}  // namespace fg::components::certmanager
