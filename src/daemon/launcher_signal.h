#pragma once
#include <sys/types.h>

#include <string>

namespace fg::daemon {

// Tells the launcher how the start went: SIGUSR1 when every system function started, SIGUSR2
// when the daemon runs but their start failed. Nothing is sent for a pid below 1, nor once the
// daemon's parent is no longer that pid: a launcher that has gone away may have its pid reused
// by an unrelated process. parentPid is the daemon's parent as the caller reads it at the moment
// of sending (getppid). A failure is logged and otherwise ignored.
//
// A cause (why the start failed) goes with the signal, so the launcher can say it even where no
// file can be written (a full disk): the text is put in a sealed memory file of the daemon's,
// kept open as long as the process runs, and the signal is queued with that file's descriptor
// number as its value, which the launcher reads through /proc/<pid>/fd. Without a cause, or
// when the memory file cannot be made, the signal is sent plain.
void sendSignalToFerngated(pid_t ferngatedPid, int signal, pid_t parentPid, const std::string& cause = {});

}  // namespace fg::daemon
