/*
 * Adapts a logger to the callback a task group reports through.
 */
#include "logging/task_report.h"

#include <string>

#include "logging/logging.h"

namespace fg::logging {

commons::TaskGroup::Report TaskReport(Logger& logger) {
  // Captures a reference, so copies of the callback share one logger.
  return [&logger](const std::string& message, const std::string& stacktrace) {
    logger.Errorf(message, String("stacktrace", stacktrace));
  };
}

}  // namespace fg::logging
