#pragma once
// The connection manager's work handler. Two kinds of work arrive: messages that functions, the
// cloud or shadows address to a device (the router hands them over with "subject" and
// "deviceId" in the client context), and the reload notice of the device certificate manager
// (subject "$zanth/ferngate/lifecycle/reload", no payload) after it has written a new server
// certificate. Besides, CheckForNewCert looks at the certificate file every 300 s and reloads
// the server when the file changed, so a certificate written without a notice is still served.
// The component runs the same check as its runtime's chore (componentruntime::Chore) instead.
//
// ReloadAfterCertUpdate is entered from the work task and from the check (task or chore); its
// mutex makes the check, the update of the last modification time and the reload one step.
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "commons/chan.h"
#include "commons/error.h"
#include "componentruntime/runtime.h"
#include "logging/repeat_limiter.h"

namespace fg::components::connmanager {

inline constexpr std::string_view kHandlerName = "FGMessageBroker";
inline constexpr std::string_view kReloadSubject = "$zanth/ferngate/lifecycle/reload";
inline constexpr std::chrono::seconds kCertCheckInterval{300};

struct FGStarlingDeps {
  std::string certPath;                // FGC_MQTT_SERVER_CRT
  std::function<void()> reloadServer;  // the server manager's reload
  // Queues a payload for a connected device (the translator's SendToFGAD).
  std::function<Status(std::string_view deviceId, std::string_view subject, std::string_view payload)> sendToDevice;
  std::chrono::milliseconds checkInterval = kCertCheckInterval;
};

class FGStarling final : public componentruntime::LifeCycleWorkHandler {
 public:
  explicit FGStarling(FGStarlingDeps deps) : deps_(std::move(deps)) {}

  const std::string Name{kHandlerName};

  Status Before() override { return Ok(); }
  Status After() override { return Ok(); }
  // Errors: "Invalid request error: <function> received a message with an improper format. It
  // requires a subject." (or "... It requires a device id."); the same opening followed by "The
  // device id exceeded max allowed size of 128 bytes." (a device id no client id can be), or by
  // the error of ValidatePayloadAndSubject for a message beyond the bounds of a device's own
  // (payload, subject size, levels, a subject that is no MQTT topic name), which is not sent; or
  // the error of queueing for the device. Each refusal writes a limited line.
  // A device that is not connected is no error: the payload is dropped.
  Result<std::string> Handle(std::string_view input, const componentruntime::Context& ctx) override;
  // A message for a device holds at most a device's own payload (kMaxPayloadBytes): the runtime
  // keeps no more of a longer one than that and a byte, which the check above then refuses.
  size_t InputBound() const override;

  // Reloads the server when the certificate file's modification time is later than at the last
  // reload decision (the first check after start always counts an existing file as modified).
  void ReloadAfterCertUpdate();
  // Checks every interval until StopCertCheck; then logs "Unexpectedly stop checking for new
  // certificates.". A stop request on st (the component stopping) ends it without that line.
  void CheckForNewCert(std::stop_token st = {});
  void StopCertCheck() { stop_.Close(); }
  std::chrono::milliseconds CheckInterval() const { return deps_.checkInterval; }

 private:
  const FGStarlingDeps deps_;
  std::mutex mutex_;  // over lastCertModifiedTime_ and the reload it decides
  // Earlier than any file: the first check counts an existing file as modified.
  std::chrono::file_clock::time_point lastCertModifiedTime_ = std::chrono::file_clock::time_point::min();
  commons::Chan<std::monostate> stop_{0};
  // Lines any function can repeat at will (a message for a device, the reload notice): each is
  // said at most ten times every ten seconds, the next carrying the count of those held back.
  struct {
    logging::RepeatLimiter forward, refused, noCert, certError;
  } logs_;
};

}  // namespace fg::components::connmanager
