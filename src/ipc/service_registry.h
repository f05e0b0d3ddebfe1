#pragma once
// The daemon's function registry seen as the IPC service reads it.
#include <memory>

#include "ipc/service.h"

namespace fg::registry {
class Registry;
}

namespace fg::ipc {

std::shared_ptr<ServiceRegistry> NewServiceRegistry(std::shared_ptr<const registry::Registry> registry);

}  // namespace fg::ipc
