#pragma once
// The logger of the stream-processor launcher: the one named by MY_FUNCTION_ZRN, or
// "stream_manager" in a process started without it.
#include "logging/logging.h"

namespace fg::components::streammanager {

inline constexpr std::string_view kDefaultLoggerName = "stream_manager";

logging::Logger& Logger();

}  // namespace fg::components::streammanager
