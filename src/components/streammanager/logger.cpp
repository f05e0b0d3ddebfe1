/*
 * Resolves the launcher's logger by name on each call, keeping no reference.
 */
#include "components/streammanager/logger.h"

namespace fg::components::streammanager {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

}  // namespace fg::components::streammanager
