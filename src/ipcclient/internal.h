#pragma once
// Shared by the client's sources.
#include "logging/logging.h"

namespace fg::ipcclient {

// The logger of the process's own function (MY_FUNCTION_ZRN).
logging::Logger& Logger();

}  // namespace fg::ipcclient
