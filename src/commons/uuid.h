#pragma once
// UUID texts: 32 lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by "-".
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::commons {

// A new random version-4 UUID. The bits come from the kernel's random source, never from a
// seeded generator: these texts serve as tokens.
std::string UUID();

// The text form of exactly 16 bytes, taken as they are; any other length fails with
// "Given slice is not valid UUID sequence".
Result<std::string> BytesToUUID(std::span<const uint8_t> bytes);

// The 16 bytes of a UUID text (hyphens anywhere are skipped, digits of either case); anything
// but 32 hexadecimal digits fails with "invalid UUID text".
Result<std::array<uint8_t, 16>> UUIDToBytes(std::string_view text);

}  // namespace fg::commons
