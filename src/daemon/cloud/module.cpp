// The daemon's cloud module (see daemon/cloud_module.h): the entry, handing out the factories
// of this folder over one key server.
#include "daemon/cloud/factories_internal.h"

namespace fg::daemon::cloud {
namespace {

class cloudModule final : public CloudModule {
 public:
  const TlsKeysFactory& TlsKeys() const override { return *tlsKeys_; }
  const CloudClientFactory& CloudClients() const override { return *cloudClients_; }
  const DeploymentFactory& Deployments() const override { return *deployments_; }
  const LogClientFactory& LogClients() const override { return *logClients_; }
  const LogUploadFactory& LogUpload() const override { return *logUpload_; }

 private:
  // Members are initialised in declaration order, so the keys come first: the factories below are
  // made from them, and each that takes keys gets this same set.
  const Keys keys_ = NewKeys();
  const std::shared_ptr<const TlsKeysFactory> tlsKeys_ = NewTlsKeys(keys_);
  const std::shared_ptr<const CloudClientFactory> cloudClients_ = NewCloudClients(keys_);
  const std::shared_ptr<const DeploymentFactory> deployments_ = NewDeployments(keys_);
  const std::shared_ptr<const LogClientFactory> logClients_ = NewLogClients(keys_);
  // Takes the log client factory in place of the keys, so it must stay declared after logClients_;
  // uploads and LogClients() then share one factory.
  const std::shared_ptr<const LogUploadFactory> logUpload_ = NewLogUpload(logClients_);
};

}  // namespace
}  // namespace fg::daemon::cloud

extern "C" __attribute__((visibility("default"))) fg::daemon::CloudModule* fg_cloud_module() {
  // Built on the first call, with all its factories; later calls return the same pointer, which
  // the caller must not delete.
  static fg::daemon::cloud::cloudModule module;
  return &module;
}
