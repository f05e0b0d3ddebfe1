#pragma once
#include <sys/types.h>

#include <functional>

namespace fg::daemon {

// Tells the launcher how the start went: SIGUSR1 when every system function started, SIGUSR2
// when the daemon runs but their start failed. Nothing is sent for a pid below 1, nor once the
// daemon's parent is no longer that pid: a launcher that has gone away may have its pid reused
// by an unrelated process. A failure is logged and otherwise ignored.
void sendSignalToFerngated(pid_t ferngatedPid, int signal);

// The parent-pid lookup, replaceable in tests.
void SetParentPidHook(std::function<pid_t()> hook);

}  // namespace fg::daemon
