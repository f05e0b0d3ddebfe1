/*
 * Holds the one process-wide logger behind a mutex, with an atomic flag that lets callers skip
 * formatting without locking, and looks up the MQTT key through a loader.
 */
#include "keystead/common/principal.h"

#include <atomic>
#include <mutex>

namespace fg::keystead {

namespace {
std::mutex gLoggerMu;
std::shared_ptr<KSLogger> gLogger;
std::atomic<bool> gLoggerSet{false};
}  // namespace

void SetKSLogger(std::shared_ptr<KSLogger> logger) {
  std::lock_guard lock(gLoggerMu);
  gLogger = std::move(logger);
  gLoggerSet.store(gLogger != nullptr, std::memory_order_release);
}

bool KsLogEnabled() { return gLoggerSet.load(std::memory_order_acquire); }

void KsLog(int level, std::string_view message) {
  // The copy keeps the logger alive and lets Log run after the lock is released, so it may log
  // again without deadlock.
  std::shared_ptr<KSLogger> l;
  {
    std::lock_guard lock(gLoggerMu);
    l = gLogger;
  }
  if (l) l->Log(level, message);
}

Result<std::shared_ptr<const PrivateKey>> GetMqttPrivateKey(const SecurityObjectResolverLoader& loader) {
  auto p = loader.GetPrincipalByName(kMqttCertificate);
  return loader.LoadKey(p ? p->PrivateKeyPath : std::string());
}

}  // namespace fg::keystead
