#include "daemon/launcher_signal.h"

#include <unistd.h>

#include <mutex>

#include "logging/logging.h"
#include "utils/process.h"

namespace fg::daemon {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }
std::mutex gHookMu;
std::function<pid_t()> gParentPid = [] { return ::getppid(); };
}  // namespace

void SetParentPidHook(std::function<pid_t()> hook) {
  std::lock_guard lk(gHookMu);
  gParentPid = hook ? std::move(hook) : std::function<pid_t()>([] { return ::getppid(); });
}

void sendSignalToFerngated(pid_t ferngatedPid, int signal) {
  if (ferngatedPid < 1) return;
  pid_t parent;
  {
    std::lock_guard lk(gHookMu);
    parent = gParentPid();
  }
  if (parent != ferngatedPid) {
    logger().Warnf("Not signalling ferngated: it is no longer the daemon's parent.", logging::Int("pid", ferngatedPid),
              logging::Int("parentPid", parent));
    return;
  }
  if (auto st = utils::SignalPid(ferngatedPid, signal); !st) {
    logger().Errorf("Failed to signal ferngated.", logging::Int("pid", ferngatedPid),
               logging::NamedErrorString("errorString", st.error()));
  }
}

}  // namespace fg::daemon
