#include "daemon/launcher_signal.h"

#include "logging/logging.h"
#include "commons/signal_process.h"

namespace fg::daemon {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

}  // namespace

void sendSignalToFerngated(pid_t ferngatedPid, int signal, pid_t parent) {
  if (ferngatedPid < 1) return;
  if (parent != ferngatedPid) {
    logger().Warnf("Not signalling ferngated: it is no longer the daemon's parent.", logging::Int("pid", ferngatedPid),
              logging::Int("parentPid", parent));
    return;
  }
  if (auto st = commons::SignalPid(ferngatedPid, signal); !st) {
    logger().Errorf("Failed to signal ferngated.", logging::Int("pid", ferngatedPid),
               logging::NamedErrorString("errorString", st.error()));
  }
}

}  // namespace fg::daemon
