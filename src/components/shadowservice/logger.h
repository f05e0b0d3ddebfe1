#pragma once
// The logger of the shadow components: the one named by MY_FUNCTION_ZRN, or "umbrel" in a
// process started without it.
#include "logging/logging.h"

namespace fg::components::shadowservice {

inline constexpr std::string_view kDefaultLoggerName = "umbrel";

logging::Logger& Logger();

}  // namespace fg::components::shadowservice
