#pragma once
#include <sys/types.h>

#include "commons/error.h"

namespace fg::commons {

// Sends the signal to the process with that id. Ids of 0 and below are refused: kill() would
// take them as a process group, or as every process the caller may signal.
Status SignalPid(pid_t pid, int signal);

}  // namespace fg::commons
