#pragma once
// The shadow sync's logger: the shadow components' one (named by MY_FUNCTION_ZRN, or "umbrel"
// without it).
#include <string_view>

#include "logging/logging.h"

namespace fg::components::shadowsync {

inline constexpr std::string_view kDefaultLoggerName = "umbrel";

logging::Logger& Logger();

}  // namespace fg::components::shadowsync
