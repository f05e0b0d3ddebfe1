/*
 * Finds the shadow components' logger by function name, falling back to a default.
 */
#include "components/shadowservice/logger.h"

namespace fg::components::shadowservice {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

}  // namespace fg::components::shadowservice
