// The daemon's cloud module (see daemon/cloud_module.h): the entry, handing out the factories
// of this folder.
#include "daemon/cloud/factories_internal.h"

namespace fg::daemon::cloud {
namespace {

class cloudModule final : public CloudModule {
 public:
  const TlsKeysFactory& TlsKeys() const override { return cloud::TlsKeys(); }
  const CloudClientFactory& CloudClients() const override { return cloud::CloudClients(); }
  const DeploymentFactory& Deployments() const override { return cloud::Deployments(); }
};

}  // namespace
}  // namespace fg::daemon::cloud

extern "C" __attribute__((visibility("default"))) fg::daemon::CloudModule* fg_cloud_module() {
  static fg::daemon::cloud::cloudModule module;
  return &module;
}
