#pragma once
// The one reader of integers written as text. A text is an optional sign ('+' or '-'; signed
// results only) followed by digits of the base and nothing else: no blanks, no line feed, no
// empty text. Leading zeros are fine. Base 0 takes the base from a prefix after the sign ("0x"
// hexadecimal, "0o" or a bare leading "0" octal, "0b" binary, else decimal) and allows one "_"
// between digits; bases 2 to 36 take digits only.
//
// Errors read `"<text>" is not an integer` or `"<text>" is out of range` (the text as given) and carry kErrSyntax or kErrRange with the text as payload. A caller that
// reports in words of its own tells the two apart by kind; one that names the function wraps
// the error with what it was reading (Error::Wrap("Space", e)). Digits are read from the left, so a text that
// overflows before a stray character is out of range.
#include <climits>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "commons/error.h"

namespace fg::commons {

inline constexpr ErrorKind kErrSyntax{"integer.syntax"};
inline constexpr ErrorKind kErrRange{"integer.range"};

// bitSize (1 to 64) bounds the value: a result must fit a signed or unsigned integer that wide.
Result<int64_t> ParseInt(std::string_view text, int base = 10, int bitSize = 64);
Result<uint64_t> ParseUint(std::string_view text, int base = 10, int bitSize = 64);

// The same for a result of type T, with T's width and signedness.
template <std::integral T>
  requires(!std::is_same_v<T, bool>)
Result<T> ParseInteger(std::string_view text, int base = 10) {
  constexpr int kBits = static_cast<int>(sizeof(T) * CHAR_BIT);
  if constexpr (std::is_signed_v<T>) {
    auto v = ParseInt(text, base, kBits);
    if (!v) return Fail(v.error());
    return static_cast<T>(*v);
  } else {
    auto v = ParseUint(text, base, kBits);
    if (!v) return Fail(v.error());
    return static_cast<T>(*v);
  }
}

}  // namespace fg::commons
