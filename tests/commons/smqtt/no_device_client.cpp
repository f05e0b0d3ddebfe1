// This program always gives the pool a client factory of its own, and is built without the
// real cloud MQTT client: a weak stand-in satisfies the pool's reference to it, and gives way to
// the real one wherever that is linked in.
#include "ivrel/sdk/device.h"

namespace fg::ivrel::sdk {

__attribute__((weak)) Result<std::shared_ptr<IDevice>> NewDeviceClient(std::shared_ptr<ConnectionInput>) {
  return Fail("no cloud MQTT client in this program");
}

}  // namespace fg::ivrel::sdk
