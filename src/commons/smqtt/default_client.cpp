#include "commons/smqtt/pool.h"

namespace fg::commons::smqtt {

// The one reference to the real client: programs that always pass a factory of their own can
// stand in for it while they are built without the client.
ClientCreateFunc DefaultClientCreate() {
  return [](std::shared_ptr<ivrel::sdk::ConnectionInput> input) { return ivrel::sdk::NewDeviceClient(std::move(input)); };
}

}  // namespace fg::commons::smqtt
