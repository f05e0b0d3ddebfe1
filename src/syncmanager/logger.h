#pragma once
// The shadow sync's logger: the one named by MY_FUNCTION_ZRN, or "syncmanager" without it.
#include <string_view>

#include "logging/logging.h"

namespace fg::syncmanager {

inline constexpr std::string_view kDefaultLoggerName = "syncmanager";

logging::Logger& Logger();

}  // namespace fg::syncmanager
