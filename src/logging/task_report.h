#pragma once
// The report of a task group's escaped exceptions on a logger: every package above logging
// gives its task groups this report, so a task's abnormal end is in the log with its stack.
#include "commons/task_group.h"

namespace fg::logging {

class Logger;

// Logs the report's line at ERROR on the logger, with the field `stacktrace`. The logger must
// outlive the group.
commons::TaskGroup::Report TaskReport(Logger& logger);

}  // namespace fg::logging
