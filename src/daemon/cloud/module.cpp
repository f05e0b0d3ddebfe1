// The daemon's cloud module (see daemon/cloud_module.h): the entry, and the interface's calls
// forwarded to the packages the module carries.
#include <utility>

#include "daemon/cloud_module.h"
#include "httpclient/httpclient.h"

namespace fg::daemon {
namespace {

class Module final : public CloudModule {
 public:
  std::shared_ptr<const httpclient::HttpClient> GenerateHttpClient(
      std::shared_ptr<const httpclient::TlsConfig> tls, std::chrono::nanoseconds timeout) const override {
    return httpclient::GenerateHttpClient(std::move(tls), timeout);
  }
};

}  // namespace
}  // namespace fg::daemon

extern "C" __attribute__((visibility("default"))) fg::daemon::CloudModule* fg_cloud_module() {
  static fg::daemon::Module module;
  return &module;
}
