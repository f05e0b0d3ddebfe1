#pragma once
// The rules for MQTT's UTF-8 encoded strings (topic names and filters, client identifiers,
// user names, the protocol name): well-formed UTF-8 (shortest forms, no surrogates, nothing
// above U+10FFFF), no U+0000, and at most 65,535 bytes, as the two-byte length prefix allows.
#include <cstddef>
#include <string_view>

#include "commons/error.h"

namespace fg::mqtt {

inline constexpr size_t kMaxStringLength = 65'535;

// Ok, or "too long (N bytes, at most 65535)", "invalid UTF-8 at byte N", "U+0000 at byte N".
Status CheckUtf8String(std::string_view s);

}  // namespace fg::mqtt
