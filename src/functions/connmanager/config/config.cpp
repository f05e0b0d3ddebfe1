/*
 * Looks the connection manager's logger up by the function ZRN variable on each call.
 */
#include "functions/connmanager/config/config.h"

namespace fg::functions::connmanager::config {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

}  // namespace fg::functions::connmanager::config
