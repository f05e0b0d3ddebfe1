#include "cloudmqtt/pool/pool.h"

namespace fg::cloudmqtt::pool {

// The one reference to the real client: programs that always pass a factory of their own can
// stand in for it while they are built without the client.
ClientCreateFunc DefaultClientCreate() {
  return [](std::shared_ptr<cloudmqtt::ConnectionInput> input) { return cloudmqtt::NewDeviceClient(std::move(input)); };
}

}  // namespace fg::cloudmqtt::pool
