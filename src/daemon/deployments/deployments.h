#pragma once
// The deployment machinery of the daemon, wired once at the end of its start: the
// deployment-service client, the deployment file utilities, the deployment agent and the
// deployment shadow, whose run loop starts under supervision, and the daemon's system shadows,
// which open the daemon's own cloud MQTT connection and feed the deployment shadow.
//
// It lives in the daemon's cloud module (it needs TLS and libcurl); the daemon reaches it
// through CloudModule::Deployments().StartDeployments (src/daemon/cloud/deployments.cpp).
#include <memory>

#include "commons/error.h"
#include "daemon/cloud_module.h"
#include "keyserver/principal.h"

namespace fg::daemon::deployments {

inline constexpr const char* kDefaultTmpDirectory = "/tmp/ferngate";

using Settings = DeploymentSettings;

// The wiring. Its errors are the start-up's fatal ones ("Ferngate deployment error: ...", the
// artifact directory that cannot be made); a cloud connection that cannot be opened is not one:
// the daemon then runs without it and receives no deployments until its next start. keys is the
// daemon's key server (the cloud connection's certificate, the new vaults' data keys).
Result<std::unique_ptr<Running>> Start(Settings settings, std::shared_ptr<const keyserver::SecurityObjectResolverLoader> keys);

}  // namespace fg::daemon::deployments
