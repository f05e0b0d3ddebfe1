#pragma once
// UUID texts: 32 lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by "-".
#include <cstdint>
#include <span>
#include <string>

#include "commons/error.h"

namespace fg::utils {

// A new random version-4 UUID. The bits come from the kernel's random source, never from a
// seeded generator: these texts serve as tokens.
std::string UUID();

// The text form of exactly 16 bytes, taken as they are; any other length fails with
// "Given slice is not valid UUID sequence".
Result<std::string> BytesToUUID(std::span<const uint8_t> bytes);

}  // namespace fg::utils
