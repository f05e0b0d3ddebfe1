/*
 * Gives the package's logger, looking its name up again on each call.
 */
#include "certmanager/config/config.h"

namespace fg::certmanager::config {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

}  // namespace fg::certmanager::config
