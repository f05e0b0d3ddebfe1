#include "commons/duration.h"

#include <cstdint>

namespace fg::commons {

namespace {

// Writes the fraction of v / 10^prec (".123", trailing zeros and a bare point left out) in
// front of pos and returns v / 10^prec.
uint64_t putFraction(char* buf, size_t& pos, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--pos] = '.';
  return v;
}

void putInt(char* buf, size_t& pos, uint64_t v) {
  if (v == 0) {
    buf[--pos] = '0';
    return;
  }
  for (; v > 0; v /= 10) buf[--pos] = static_cast<char>('0' + v % 10);
}

// The text between quotes in an error: printable ASCII as it is (with \" and \\), every other
// byte as \xNN.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

Error invalid(std::string_view orig) { return Error("invalid duration " + quote(orig)); }

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// The leading [0-9]*; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading [0-9]* of a fraction: digits past what fits are read and ignored.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // micro sign, Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t pos = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = ~u + 1;
  if (u < 1000000000) {
    // Below one second the unit shrinks so the digits stay few: 1.2ms, 15µs, 3ns.
    int prec = 0;
    buf[--pos] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--pos] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--pos] = '\xB5';
      buf[--pos] = '\xC2';
    } else {
      prec = 6;
      buf[--pos] = 'm';
    }
    u = putFraction(buf, pos, u, prec);
    putInt(buf, pos, u);
  } else {
    buf[--pos] = 's';
    u = putFraction(buf, pos, u, 9);
    putInt(buf, pos, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--pos] = 'm';
      putInt(buf, pos, u % 60);  // minutes
      u /= 60;
      if (u > 0) {
        buf[--pos] = 'h';
        putInt(buf, pos, u);  // hours
      }
    }
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - pos);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(invalid(text));
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(invalid(text));
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return Fail(invalid(text));
    bool pre = s.size() != before;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return Fail(invalid(text));  // no digits, as in ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(Error("missing unit in duration " + quote(text)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitOf(u);
    if (unit == 0) return Fail(Error("unknown unit " + quote(u) + " in duration " + quote(text)));
    if (v > kMaxMagnitude / unit) return Fail(invalid(text));
    v *= unit;
    if (f > 0) {
      // The fraction goes through a double, which is exact to the nanosecond even for hours.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(invalid(text));
    }
    d += v;
    if (d > kMaxMagnitude) return Fail(invalid(text));
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~d + 1));
  if (d > kMaxMagnitude - 1) return Fail(invalid(text));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace fg::commons
