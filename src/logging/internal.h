#pragma once
// Helpers shared by the files of the logging package; not part of its interface.
#include <cstdint>
#include <string>
#include <string_view>

namespace fg::logging::internal {

// Local wall-clock time of unixMillis, broken down.
struct LocalTime {
  int year, month, day, hour, minute, second, millis;
  long offsetSeconds;  // east of UTC
};
LocalTime ToLocalTime(int64_t unixMillis);


}  // namespace fg::logging::internal
