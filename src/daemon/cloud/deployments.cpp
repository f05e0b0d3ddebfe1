// The deployment machinery and the daemon's system shadows, for the daemon
// (daemon/cloud_module.h: DeploymentFactory).
#include <utility>

#include "daemon/cloud/factories_internal.h"
#include "daemon/deployments/deployments.h"
#include "keyserver/loader.h"

namespace fg::daemon::cloud {
namespace {

class deploymentFactory final : public DeploymentFactory {
 public:
  explicit deploymentFactory(Keys keys) : keys_(std::move(keys)) {}

  Result<std::unique_ptr<Running>> StartDeployments(DeploymentSettings settings) const override {
    return deployments::Start(std::move(settings), keys_.loader);
  }

 private:
  const Keys keys_;
};

}  // namespace

std::shared_ptr<const DeploymentFactory> NewDeployments(Keys keys) {
  return std::make_shared<const deploymentFactory>(std::move(keys));
}

}  // namespace fg::daemon::cloud
