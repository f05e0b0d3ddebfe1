/*
 * Looks up the connection manager's logger by name on every call.
 */
#include "components/connmanager/logger.h"

namespace fg::components::connmanager {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

}  // namespace fg::components::connmanager
