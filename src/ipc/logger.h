#pragma once
// The package's one logger: the IPC service logs as part of the runtime ("runtime").
#include "logging/logging.h"

namespace fg::ipc {

logging::Logger& logger();

}  // namespace fg::ipc
