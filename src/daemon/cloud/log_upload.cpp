// The cloud log upload, for the daemon (daemon/cloud_module.h: LogUploadFactory).
#include "daemon/cloud/factories_internal.h"
#include "logupload/appender/appender.h"
#include "logupload/cloud/pusher.h"

namespace fg::daemon::cloud {
namespace {

class logUpload final : public LogUploadFactory {
 public:
  explicit logUpload(std::shared_ptr<const LogClientFactory> logClients) : logClients_(std::move(logClients)) {}

  Result<InternalLogAppender> NewInternalAppender(const ExecutionConfig& config, std::string_view componentType,
                                                  std::string_view name,
                                                  std::chrono::nanoseconds clientTimeout) const override {
    // Only the first call's maker is used: the pipeline is the process's.
    logupload::processor::CloudPusherMaker makeCloud =
        [clients = logClients_, clientTimeout](const logupload::storage::NearlogConfig& c)
        -> Result<std::shared_ptr<logupload::storage::Logger>> {
      logupload::cloud::PusherOptions options;
      // The log service of the group's region (at its FIPS endpoint in FIPS mode), through the
      // daemon's one session, signed with what the token exchange hands the core's certificate.
      options.makeClient = [clients, clientTimeout](const logupload::cloud::LogClientSettings& s) {
        return clients->NewLogClient(LogClientSettings{.region = s.region,
                                                       .tokenExchangeEndpoint = s.config->FgHTTPEndpoint,
                                                       .timeout = clientTimeout,
                                                       .endpoint = s.endpoint});
      };
      return logupload::cloud::NewZANTHSkylogLogger(c, std::move(options));
    };
    auto made = logupload::appender::NewInternalAppender(config, componentType, name, std::move(makeCloud));
    if (!made) return Fail(made.error());
    return InternalLogAppender{std::move(made->appender), std::move(made->cloudError)};
  }

  void StopBy(std::chrono::steady_clock::time_point deadline) const override {
    logupload::appender::StopBy(deadline);
  }

  Drops Dropped() const override {
    const auto cloud = logupload::cloud::ProcessDropped();
    return Drops{.events = cloud.events, .requests = cloud.requests, .handOff = logupload::appender::DroppedRecords()};
  }

 private:
  const std::shared_ptr<const LogClientFactory> logClients_;
};

}  // namespace

std::shared_ptr<const LogUploadFactory> NewLogUpload(std::shared_ptr<const LogClientFactory> logClients) {
  return std::make_shared<logUpload>(std::move(logClients));
}

}  // namespace fg::daemon::cloud
