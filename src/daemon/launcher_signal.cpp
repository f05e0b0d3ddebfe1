#include "daemon/launcher_signal.h"

#include <errno.h>
#include <signal.h>

#include <mutex>

#include "clonebinary/clonebinary.h"
#include "commons/fd.h"
#include "commons/signal_process.h"
#include "logging/logging.h"

namespace fg::daemon {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// The cause handed to the launcher last. The launcher reads it after the signal, at a moment the
// daemon cannot know, so it stays open (one small file, at most one per start).
std::mutex causeMu;
commons::UniqueFd causeFile;

// The cause in a sealed memory file; -1 when none could be made.
int causeDescriptor(const std::string& cause) {
  auto fd = clonebinary::memfdCreate("ferngate start failure");
  if (!fd) return -1;
  commons::UniqueFd file(*fd);
  if (!commons::WriteAll(file.Get(), cause, {}, commons::FdKind::NotSocket) || !clonebinary::memfdSeal(file.Get()))
    return -1;
  std::lock_guard lock(causeMu);
  causeFile = std::move(file);
  return causeFile.Get();
}

}  // namespace

void sendSignalToFerngated(pid_t ferngatedPid, int signal, pid_t parent, const std::string& cause) {
  if (ferngatedPid < 1) return;
  if (parent != ferngatedPid) {
    logger().Warnf("Not signalling ferngated: it is no longer the daemon's parent.", logging::Int("pid", ferngatedPid),
              logging::Int("parentPid", parent));
    return;
  }
  Status sent = Ok();
  if (const int fd = cause.empty() ? -1 : causeDescriptor(cause); fd >= 0) {
    union sigval value {};
    value.sival_int = fd;
    if (::sigqueue(ferngatedPid, signal, value) != 0) sent = Fail(SysError("sigqueue", errno));
  } else {
    sent = commons::SignalPid(ferngatedPid, signal);
  }
  if (!sent) {
    logger().Errorf("Failed to signal ferngated.", logging::Int("pid", ferngatedPid),
               logging::NamedErrorString("errorString", sent.error()));
  }
}

}  // namespace fg::daemon
