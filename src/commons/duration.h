#pragma once
// Duration texts in the compact form used in logs, errors and the group file:
// hours, minutes and seconds with a decimal fraction ("1h2m3.5s", "1m30s", "24h0m0s", "3s"),
// smaller units below one second ("1.5ms", "1µs", "15ns"), and "0s" for zero.
#include <chrono>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::commons {

std::string FormatDuration(std::chrono::nanoseconds d);

// An optional sign, then one or more decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), such as "300ms", "-1.5h" or "2h45m"; "0" needs
// no unit. Errors: invalid duration "x", missing unit in duration "x",
// unknown unit "u" in duration "x" (non-ASCII and control bytes shown as \xNN).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace fg::commons
