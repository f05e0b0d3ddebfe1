/*
 * Fetches the component's logger by name on each call, giving kDefaultLoggerName to the name
 * lookup.
 */
#include "functions/streammanager/config/config.h"

namespace fg::functions::streammanager::config {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

}  // namespace fg::functions::streammanager::config
