/*
 * Wraps kill() so that a refused pid or a failed call becomes a Status.
 */
#include "commons/signal_process.h"

#include <cerrno>
#include <csignal>

namespace fg::commons {

Status SignalPid(pid_t pid, int signal) {
  if (pid <= 0) return Failf("invalid pid {}", pid);
  if (kill(pid, signal) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

}  // namespace fg::commons
