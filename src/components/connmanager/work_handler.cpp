#include "components/connmanager/work_handler.h"

#include <filesystem>
#include <system_error>

#include "commons/quote.h"
#include "components/connmanager/logger.h"
#include "components/connmanager/msgtranslator.h"
#include "logging/logging.h"

namespace fg::components::connmanager {

namespace {

using logging::LogLevel;
using logging::LogLimited;
using logging::NamedErrorString;
using logging::String;

// Why a message for a device can never reach one: a device id no device can have (a client id
// holds at most kMaxClientIdBytes), or a message beyond the bounds of one a device sends itself.
Status validateDeviceMessage(std::string_view deviceId, std::string_view subject, std::string_view payload) {
  if (deviceId.size() > deviceserver::kMaxClientIdBytes) {
    return Failf("The device id exceeded max allowed size of {} bytes.", deviceserver::kMaxClientIdBytes);
  }
  return ValidatePayloadAndSubject(subject, payload);
}

}  // namespace

Result<std::string> FGStarling::Handle(std::string_view input, const componentruntime::Context& ctx) {
  const auto& custom = ctx.ClientContext();
  const std::string_view subject = custom.Get(ipcwire::kSubjectKey);
  if (subject.empty()) {
    return Failf("Invalid request error: {} received a message with an improper format. It requires a subject.",
                 ctx.FunctionName());
  }
  if (subject == kReloadSubject) {
    ReloadAfterCertUpdate();
    return std::string();
  }
  const std::string_view deviceId = custom.Get(ipcwire::kDeviceIdKey);
  if (deviceId.empty()) {
    return Failf("Invalid request error: {} received a message with an improper format. It requires a device id.",
                 ctx.FunctionName());
  }
  // A message addressed to a device straight away is held to the bounds of one the device sent
  // itself (and of a routed one): the device takes no more from a function than from the group,
  // and nothing is queued that no device could receive. A subject that came as text that is not
  // UTF-8 reads with U+FFFD in its place, so the context says so.
  Status valid = validateDeviceMessage(deviceId, subject, input);
  if (valid && !custom.WellFormed(ipcwire::kSubjectKey)) {
    valid = Fail("The message subject is not a topic a device can receive: topic name: invalid UTF-8.");
  }
  if (auto st = valid; !st) {
    LogLimited(connmanager::Logger(), logs_.refused, LogLevel::Error, "Message for device refused.",
               String("deviceId", deviceserver::ShownClientId(deviceId)), NamedErrorString("errorString", st.error()));
    return Failf("Invalid request error: {} received a message with an improper format. {}", ctx.FunctionName(),
                 st.error().Message());
  }
  // A function publishes to a device at will.
  LogLimited(connmanager::Logger(), logs_.forward, LogLevel::Info,
             "Message received for device. Will forward the message if the device exists in the system.",
             String("deviceId", deviceserver::ShownClientId(deviceId)),
             String("subject", commons::CutText(subject, kMaxSubjectBytes, "subject")));
  if (auto st = deps_.sendToDevice(deviceId, subject, input); !st) return std::unexpected(st.error());
  return std::string();
}

size_t FGStarling::InputBound() const { return kMaxPayloadBytes; }

void FGStarling::ReloadAfterCertUpdate() {
  auto& log = connmanager::Logger();
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(deps_.certPath, ec);
  if (ec) {
    const Error err = Error::Format("stat {}: {}", deps_.certPath, ec.message());
    // Any function may send the reload notice at will, and each runs this check.
    if (ec == std::errc::no_such_file_or_directory) {
      LogLimited(log, logs_.noCert, LogLevel::Debug, "Certificate file does not exist.",
                 NamedErrorString("errorString", err));
    } else {
      LogLimited(log, logs_.certError, LogLevel::Error, "Certificate error: Unable to load certificate.",
                 NamedErrorString("errorString", err));
    }
    return;
  }
  std::lock_guard lk(mutex_);
  if (modified <= lastCertModifiedTime_) return;
  lastCertModifiedTime_ = modified;
  log.Infof("Certificate is modified.",
            logging::Time("lastModifiedTime", std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(modified))));
  deps_.reloadServer();
}

void FGStarling::CheckForNewCert(std::stop_token st) {
  while (!stop_.Closed() && !st.stop_requested()) {
    ReloadAfterCertUpdate();
    (void)stop_.RecvFor(deps_.checkInterval, st);  // ends early once stopped
  }
  if (st.stop_requested()) return;  // the component is stopping: nothing unexpected
  connmanager::Logger().Errorf("Unexpectedly stop checking for new certificates.");
}

}  // namespace fg::components::connmanager
