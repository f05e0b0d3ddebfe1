#pragma once
#include <sys/types.h>

namespace fg::daemon {

// Tells the launcher how the start went: SIGUSR1 when every system function started, SIGUSR2
// when the daemon runs but their start failed. Nothing is sent for a pid below 1, nor once the
// daemon's parent is no longer that pid: a launcher that has gone away may have its pid reused
// by an unrelated process. parentPid is the daemon's parent as the caller reads it at the moment
// of sending (getppid). A failure is logged and otherwise ignored.
void sendSignalToFerngated(pid_t ferngatedPid, int signal, pid_t parentPid);

}  // namespace fg::daemon
