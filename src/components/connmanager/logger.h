#pragma once
// The one logger every package of the connection manager writes to: the one named by
// MY_FUNCTION_ZRN, or "conn_manager" in a process started without it.
#include <string_view>

#include "logging/logging.h"

namespace fg::components::connmanager {

inline constexpr std::string_view kDefaultLoggerName = "conn_manager";

logging::Logger& Logger();

}  // namespace fg::components::connmanager
