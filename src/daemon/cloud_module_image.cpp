#include "daemon/cloud_module.h"

#include <cstring>

#include "clonebinary/clonebinary.h"

// The module's bytes, placed in the daemon's program by its build (src/daemon/cloud), which no
// other program links; hidden, so they are no exported name of the daemon.
extern "C" {
extern const unsigned char fg_cloud_module_image_begin[] __attribute__((visibility("hidden")));
extern const unsigned char fg_cloud_module_image_end[] __attribute__((visibility("hidden")));
}

namespace fg::daemon {

std::span<const unsigned char> CloudModuleImage() {
  return std::span<const unsigned char>(fg_cloud_module_image_begin,
                                        static_cast<size_t>(fg_cloud_module_image_end - fg_cloud_module_image_begin));
}

Result<CloudModule*> LoadCloudModule() {
  if (const int fd = clonebinary::SplitPartFile(); fd >= 0) return OpenCloudModuleFile(fd);
  // Left out of the copy, where only zeros read, and not handed over: this is not the process
  // the copy was made for.
  const auto image = CloudModuleImage();
  if (image.size() < 4 || std::memcmp(image.data(), "\x7f" "ELF", 4) != 0)
    return Fail(Error("load the cloud module: the program's copy holds none of its bytes"));
  return OpenCloudModule(image, kCloudModuleName);
}

}  // namespace fg::daemon
