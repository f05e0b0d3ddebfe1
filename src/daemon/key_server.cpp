/*
 * Connects the daemon to the key-server library. The two install functions register hooks with the
 * configuration and the library's logging, while the others build their result on demand from the
 * default security object loader: HTTP clients, a certificate fingerprint and a route handler.
 */
#include "daemon/key_server.h"

#include "config/key_server.h"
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
    // Any level other than 4 or 5 is logged as an error, unknown ones included. Level 5 with "x"
    // gives a warning reading "[5]x".
    const logging::LogLevel l = level == 4 ? logging::LogLevel::Info
                                : level == 5 ? logging::LogLevel::Warn
                                             : logging::LogLevel::Error;
    logging::GetLogger("runtime").Log(l, fmt::format("[{}]{}", level, message));
  }
};

}  // namespace

void InstallKeyServerConfigurator() {
  config::SetKeyServerConfigurator(keystead::NewKeyServerConfigurator(keystead::GetDefaultSecurityObjectLoader()));
}

void InstallKeysteadLogger() { keystead::SetKSLogger(std::make_shared<keysteadLogger>()); }

// A TLS failure returns before either client is made, so callers get both or none.
Result<CloudHttpClients> MakeCloudHttpClients(std::chrono::nanoseconds timeout) {
  auto tls = keystead::GenerateIvrelHttpTLSConfig(*keystead::GetDefaultSecurityObjectLoader());
  if (!tls) return Fail(Error::WithCause("Error occured while generating TLS config: " + tls.error().Message(), tls.error()));
  // The order must match the struct, cloud first: both fields have the same type, so a swap would
  // still compile.
  return CloudHttpClients{httpclient::GenerateHttpClient(*tls, timeout), httpclient::GenerateHttpClient(nullptr, timeout)};
}

Result<std::string> IvrelCertFingerprint() {
  return keystead::GetIvrelCertFingerprint(*keystead::GetDefaultSecurityObjectLoader());
}

std::shared_ptr<ipc::HttpHandler> NewRemoteCryptoRoutes() {
  return keystead::remote::NewRemoteCryptoHandler(keystead::GetDefaultSecurityObjectLoader());
}

}  // namespace fg::daemon
