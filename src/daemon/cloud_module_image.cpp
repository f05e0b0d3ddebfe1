#include "daemon/cloud_module.h"

// The module's bytes, placed in the daemon's program by its build (src/daemon/cloud), which no
// other program links; hidden, so they are no exported name of the daemon.
extern "C" {
extern const unsigned char fg_cloud_module_image_begin[] __attribute__((visibility("hidden")));
extern const unsigned char fg_cloud_module_image_end[] __attribute__((visibility("hidden")));
}

namespace fg::daemon {

Result<CloudModule*> LoadCloudModule() {
  return OpenCloudModule(
      std::span<const unsigned char>(fg_cloud_module_image_begin,
                                     static_cast<size_t>(fg_cloud_module_image_end - fg_cloud_module_image_begin)),
      kCloudModuleName);
}

}  // namespace fg::daemon
