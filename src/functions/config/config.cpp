/*
 * Looks the logger up by the function ZRN variable on each call.
 */
#include "functions/config/config.h"

namespace fg::functions::config {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

}  // namespace fg::functions::config
