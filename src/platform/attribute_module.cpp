/*
 * Answers attribute queries: the one attribute it knows is passed to
 * RequiresNonOverlappingOverlayDirs, and any other is false.
 */
#include "platform/kernel_version.h"
#include "platform/platform.h"

namespace fg::platform {

namespace {

class linuxAttributeModule final : public IPlatAttribute {
 public:
  Result<bool> HasPlatformAttribute(int attribute) override {
    if (attribute == NonOverlappingOverlayDirsAttribute) return platform::RequiresNonOverlappingOverlayDirs();
    return false;
  }
};

}  // namespace

IPlatAttribute& GetPlatAttributeModule() {
  // Never deleted, so the reference stays valid during static destruction.
  static linuxAttributeModule* m = new linuxAttributeModule;
  return *m;
}

}  // namespace fg::platform
