#pragma once
// The characters of a thing name ([a-zA-Z0-9:_-]). A name goes into topics and request paths as
// it is, so anything else ("/", "?", "%", "..") could change which resource is meant. The cloud
// holds a thing name to 128 bytes, and so does every store of ours that a name keys.
#include <cstddef>
#include <string_view>

namespace fg::commons {

inline constexpr std::size_t kMaxThingNameBytes = 128;

constexpr bool IsThingNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '-';
}

// A non-empty name of those characters only, of at most kMaxThingNameBytes.
constexpr bool IsThingName(std::string_view name) {
  if (name.empty() || name.size() > kMaxThingNameBytes) return false;
  for (char c : name) {
    if (!IsThingNameChar(c)) return false;
  }
  return true;
}

}  // namespace fg::commons
