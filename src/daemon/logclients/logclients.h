#pragma once
// The daemon's log clients: the log service's client for a region, made from the daemon's one
// cloud SDK session and signing with the credentials the token exchange hands the core's
// certificate. It lives in the daemon's cloud module (it needs
// TLS and libcurl); the daemon reaches it through CloudModule::LogClients().NewLogClient
// (src/daemon/cloud/log_clients.cpp).
#include <memory>

#include "daemon/cloud_module.h"

namespace fg::keyserver {
class KeysteadSecurityObjectLoader;
}  // namespace fg::keyserver

namespace fg::daemon::logclients {

// Reads the core's certificate from keys at each NewLogClient, so a client built after the
// configuration load sees it.
std::shared_ptr<const LogClientFactory> NewFactory(std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> keys);

}  // namespace fg::daemon::logclients
