#pragma once
// The key server as the daemon's start-up sets it up: its configuration step inside the
// configuration load, its logger, the TLS configuration towards the device cloud and the two
// HTTP clients made from it.
#include <chrono>
#include <memory>

#include "commons/error.h"

namespace fg::httpclient {
class HttpClient;
}
namespace fg::ipc {
class HttpHandler;
}

namespace fg::daemon {

// Hands the configuration's "crypto" section (or the legacy locations) to the key server; runs
// before the configuration is loaded.
void InstallKeyServerConfigurator();

// Key-server log lines go to the runtime logger, "[<level>]" in front of the message.
void InstallKeysteadLogger();

struct CloudHttpClients {
  // Presents the core's certificate and trusts only the configured authority.
  std::shared_ptr<const httpclient::HttpClient> cloud;
  // The system's authorities, no client certificate.
  std::shared_ptr<const httpclient::HttpClient> plain;
};

// The HTTPS configuration of "RootCACertificate" and "IvrelCertificate" and the two clients, each
// with the timeout. A configuration that cannot be built reads "Error occured while generating
// TLS config: <cause>".
Result<CloudHttpClients> MakeCloudHttpClients(std::chrono::nanoseconds timeout);

// The fingerprint of the core's certificate.
Result<std::string> IvrelCertFingerprint();

// The remote-crypto routes' handler over the key server.
std::shared_ptr<ipc::HttpHandler> NewRemoteCryptoRoutes();

}  // namespace fg::daemon
