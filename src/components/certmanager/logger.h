#pragma once
// The one logger every package of the device certificate manager writes to: the one named by
// MY_FUNCTION_ZRN, or "device_certificate_manager" in a process started without it.
#include <string_view>

#include "logging/logging.h"

namespace fg::components::certmanager {

inline constexpr std::string_view kDefaultLoggerName = "device_certificate_manager";

logging::Logger& Logger();

}  // namespace fg::components::certmanager
