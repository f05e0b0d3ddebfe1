// The deployment machinery and the daemon's system shadows, for the daemon
// (daemon/cloud_module.h: DeploymentFactory).
#include <utility>

#include "daemon/cloud/factories_internal.h"
#include "daemon/deployments/deployments.h"

namespace fg::daemon::cloud {
namespace {

class deploymentFactory final : public DeploymentFactory {
 public:
  Result<std::unique_ptr<Running>> StartDeployments(DeploymentSettings settings) const override {
    return deployments::Start(std::move(settings));
  }
};

}  // namespace

const DeploymentFactory& Deployments() {
  static const deploymentFactory factory;
  return factory;
}

}  // namespace fg::daemon::cloud
