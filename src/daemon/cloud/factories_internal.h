#pragma once
// The module's factories (daemon/cloud_module.h), one per concern, each in a file of its own
// here; module.cpp makes them once, over the one key server they share.
#include <memory>

#include "daemon/cloud_module.h"

namespace fg::keyserver {
class KSLogger;
class KeysteadSecurityObjectLoader;
}  // namespace fg::keyserver

namespace fg::daemon::cloud {

// The daemon's key server and its log: made by the module, configured by the configuration
// load, read by everything after.
struct Keys {
  std::shared_ptr<keyserver::KSLogger> log;
  std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> loader;
};
Keys NewKeys();

std::shared_ptr<const TlsKeysFactory> NewTlsKeys(Keys keys);
std::shared_ptr<const CloudClientFactory> NewCloudClients(Keys keys);
std::shared_ptr<const DeploymentFactory> NewDeployments(Keys keys);
std::shared_ptr<const LogClientFactory> NewLogClients(Keys keys);
std::shared_ptr<const LogUploadFactory> NewLogUpload(std::shared_ptr<const LogClientFactory> logClients);

}  // namespace fg::daemon::cloud
