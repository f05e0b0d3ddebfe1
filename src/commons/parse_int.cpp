/*
 * Turns text into integers bounded by a bit size. Both readers check the bit size, then pass the
 * digits to one unsigned scanner, which returns a failure class rather than an error; a helper
 * turns that class into an error that shows the caller's whole text, sign included. The signed
 * reader strips the sign before the scan and applies the signed range after it.
 */
#include "commons/parse_int.h"

#include <fmt/format.h>

#include "commons/quote.h"

namespace fg::commons {

namespace {

// Folds ASCII letters to lower case but alters other characters too, so the result is only good
// for comparing with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// The text is often another party's (a document's field): it shows escaped and cut.
constexpr std::size_t kMaxShownText = 256;

Error syntaxError(std::string_view text) {
  return Error::Format("{} is not an integer", QuoteCut(text, kMaxShownText, "text")).Tagged(kErrSyntax, std::string(text));
}

Error rangeError(std::string_view text) {
  return Error::Format("{} is out of range", QuoteCut(text, kMaxShownText, "text")).Tagged(kErrRange, std::string(text));
}

// With base 0, "_" may only stand between digits; the base prefix counts as a digit.
bool underscoresBetweenDigits(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' a digit or prefix, '_' an underscore,
  // '!' anything else. So "0x_1f" passes, while "1__2" fails at its second underscore and "12_" at
  // the final check.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Failure { None, Syntax, Range, Base };

// The magnitude of the unsigned text s, at most maxVal.
Failure magnitude(std::string_view s, int base, uint64_t maxVal, uint64_t& out) {
  if (s.empty()) return Failure::Syntax;
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with something after it: "0x" alone is taken as octal, where 'x' has
      // the value 33 and is a syntax error.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // A lone "0" leaves nothing to scan and yields 0, because the check for empty text has
        // already run.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Failure::Base;
  }
  const auto ubase = static_cast<uint64_t>(base);
  const uint64_t cutoff = UINT64_MAX / ubase + 1;  // the first n for which n*base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    uint64_t d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a') + 10;
    } else {
      return Failure::Syntax;
    }
    if (d >= ubase) return Failure::Syntax;
    // Must come before the multiplication, which would wrap. In base 10 the cutoff is
    // 1844674407370955162, and ten times that no longer fits 64 bits.
    if (n >= cutoff) return Failure::Range;
    n *= ubase;
    const uint64_t n1 = n + d;
    // The first test catches an addition that wraps, which the comparison with maxVal would miss
    // at 64 bits. For 8 bits, 25 followed by '6' gives 256, above 255.
    if (n1 < n || n1 > maxVal) return Failure::Range;
    n = n1;
  }
  // Checks s0, not s, since the prefix has been cut from s and an underscore right after it is
  // allowed.
  if (underscores && !underscoresBetweenDigits(s0)) return Failure::Syntax;
  out = n;
  return Failure::None;
}

std::unexpected<Error> fail(Failure f, std::string_view text, int base) {
  if (f == Failure::Base) return Failf("parsing \"{}\": invalid base {}", text, base);
  return Fail(f == Failure::Range ? rangeError(text) : syntaxError(text));
}

// The largest unsigned value bitSize bits hold.
uint64_t unsignedMax(int bitSize) { return bitSize == 64 ? UINT64_MAX : (uint64_t{1} << bitSize) - 1; }

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int base, int bitSize) {
  if (bitSize < 1 || bitSize > 64) return Failf("parsing \"{}\": invalid bit size {}", text, bitSize);
  uint64_t v = 0;
  if (const Failure f = magnitude(text, base, unsignedMax(bitSize), v); f != Failure::None) return fail(f, text, base);
  return v;
}

Result<int64_t> ParseInt(std::string_view text, int base, int bitSize) {
  if (bitSize < 1 || bitSize > 64) return Failf("parsing \"{}\": invalid bit size {}", text, bitSize);
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t un = 0;
  if (const Failure f = magnitude(digits, base, unsignedMax(bitSize), un); f != Failure::None) return fail(f, text, base);
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);  // the magnitude of the smallest value
  // With 8 bits the cutoff is 128: "127" and "-128" pass, "128" and "-129" do not.
  if ((!neg && un >= cutoff) || (neg && un > cutoff)) return Fail(rangeError(text));
  // -cutoff itself fits: negate in unsigned arithmetic to stay defined.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

}  // namespace fg::commons
