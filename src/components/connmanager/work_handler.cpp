#include "components/connmanager/work_handler.h"

#include <filesystem>
#include <system_error>

#include "components/connmanager/logger.h"
#include "logging/logging.h"

namespace fg::components::connmanager {

namespace {

using logging::NamedErrorString;
using logging::String;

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
  // A function publishes to a device at will.
  logging::LogLimited(connmanager::Logger(), forwardLog_, logging::LogLevel::Info,
                      "Message received for device. Will forward the message if the device exists in the system.",
                      String("deviceId", deviceId), String("subject", subject));
  if (auto st = deps_.sendToDevice(deviceId, subject, input); !st) return std::unexpected(st.error());
  return std::string();
}

void FGStarling::ReloadAfterCertUpdate() {
  auto& log = connmanager::Logger();
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(deps_.certPath, ec);
  if (ec) {
    const Error err = Error::Format("stat {}: {}", deps_.certPath, ec.message());
    if (ec == std::errc::no_such_file_or_directory) {
      log.Debugf("Certificate file does not exist.", NamedErrorString("errorString", err));
    } else {
      log.Errorf("Certificate error: Unable to load certificate.", NamedErrorString("errorString", err));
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
