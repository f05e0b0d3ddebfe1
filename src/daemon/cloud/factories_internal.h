#pragma once
// The module's factories (daemon/cloud_module.h), one per concern, each in a file of its own
// here; module.cpp hands them out.
#include "daemon/cloud_module.h"

namespace fg::daemon::cloud {

const TlsKeysFactory& TlsKeys();
const CloudClientFactory& CloudClients();
const DeploymentFactory& Deployments();

}  // namespace fg::daemon::cloud
