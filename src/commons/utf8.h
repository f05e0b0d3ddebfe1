#pragma once
// UTF-8 validity as the JSON reader and writer apply it: shortest forms only, no surrogates,
// nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace fg::commons::utf8 {

// The length (1 to 4) of the valid UTF-8 sequence at the start of s, or 0 when s is empty or
// does not start with one.
size_t ValidSequenceLength(std::string_view s);

// True when the whole of s is valid UTF-8.
bool Valid(std::string_view s);

// s with each byte that starts no valid sequence replaced by U+FFFD (as the log encoder writes
// it); s itself when it is valid.
std::string ToValid(std::string s);

}  // namespace fg::commons::utf8
