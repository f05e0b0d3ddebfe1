// The daemon's cloud module (see daemon/cloud_module.h): the entry, and the interface's calls
// forwarded to the packages the module carries.
#include <utility>

#include "config/key_server.h"
#include "daemon/cloud_module.h"
#include "daemon/deployments/deployments.h"
#include "httpclient/httpclient.h"
#include "keystead/common/principal.h"
#include "keystead/common/tls.h"
#include "keystead/core/loader.h"
#include "keystead/remote/server/server.h"
#include "logging/logging.h"

namespace fg::daemon {
namespace {

class keysteadLogger final : public keystead::KSLogger {
 public:
  void Log(int level, std::string_view message) override {
    // Format-string records, as the library's own lines are: its debug ones stay behind the
    // trace switch like every other plain debug line, and nothing turns that on.
    if (level == 3) return;
    const logging::LogLevel l = level == 4   ? logging::LogLevel::Info
                                : level == 5 ? logging::LogLevel::Warn
                                             : logging::LogLevel::Error;
    logging::GetLogger("runtime").Log(l, fmt::format("[{}]{}", level, message));
  }
};

class Module final : public CloudModule {
 public:
  std::shared_ptr<const httpclient::HttpClient> GenerateHttpClient(
      std::shared_ptr<const httpclient::TlsConfig> tls, std::chrono::nanoseconds timeout) const override {
    return httpclient::GenerateHttpClient(std::move(tls), timeout);
  }

  void PrepareLibraries() const override { httpclient::LoadTlsLibraryConfig(); }

  void InstallKeyServerConfigurator() const override {
    config::SetKeyServerConfigurator(keystead::NewKeyServerConfigurator(keys_));
  }

  Result<CloudHttpClients> MakeCloudHttpClients(std::chrono::nanoseconds timeout) const override {
    auto tls = keystead::GenerateIvrelHttpTLSConfig(*keys_);
    if (!tls)
      return Fail(Error::WithCause("Error occured while generating TLS config: " + tls.error().Message(), tls.error()));
    return CloudHttpClients{httpclient::GenerateHttpClient(*tls, timeout), httpclient::GenerateHttpClient(nullptr, timeout)};
  }

  Result<std::string> IvrelCertFingerprint() const override {
    return keystead::GetIvrelCertFingerprint(*keys_);
  }

  Result<std::unique_ptr<Running>> StartDeployments(DeploymentSettings settings) const override {
    return deployments::Start(std::move(settings), keys_);
  }

  std::shared_ptr<ipc::HttpHandler> NewRemoteCryptoRoutes() const override {
    return keystead::remote::NewRemoteCryptoHandler(keys_, keysteadLog_);
  }

 private:
  // Key-server log lines go to the runtime logger, "[<level>]" in front of the message.
  const std::shared_ptr<keystead::KSLogger> keysteadLog_ = std::make_shared<keysteadLogger>();
  // The daemon's key server: configured by the configuration load, read by everything after.
  const std::shared_ptr<keystead::KeysteadSecurityObjectLoader> keys_ = keystead::NewSecurityObjectLoader(keysteadLog_);
};

}  // namespace
}  // namespace fg::daemon

extern "C" __attribute__((visibility("default"))) fg::daemon::CloudModule* fg_cloud_module() {
  static fg::daemon::Module module;
  return &module;
}
