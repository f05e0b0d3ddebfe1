#include "syncmanager/logger.h"

namespace fg::syncmanager {

logging::Logger& Logger() {
  return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar(kDefaultLoggerName));
}

}  // namespace fg::syncmanager
