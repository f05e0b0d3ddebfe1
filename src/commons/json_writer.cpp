/*
 * Builds a JSON document in one string and formats the strings and floating-point numbers that go
 * into it. Values pass through beforeValue(), which checks that one may stand here and, in an
 * array, writes the comma and line break; in an object, Key() does that and must precede each
 * value. scopes_, first_ and keyPending_ record the position, and done_ marks a complete top-level
 * value. The first fault is kept and makes later calls write nothing, so callers may chain calls
 * and test once, in Finish().
 */
#include "commons/json_writer.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "commons/parse_int.h"
#include "commons/quote.h"
#include "commons/utf8.h"

namespace fg::commons {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes that go out as they are, with the full escapes and with the minimal ones: a
// table, as every string of every record and document goes through the scan.
struct PlainAscii {
  bool full[128];
  bool minimal[128];  // log lines: DEL escaped too
};
// Computed at compile time. t{} starts every entry as false, so control bytes below 0x20 are never
// plain. The tables differ in four bytes: <, > and & are plain only in minimal, DEL only in full.
constexpr PlainAscii kPlain = [] {
  PlainAscii t{};
  for (int c = 0x20; c < 0x80; ++c) {
    const bool mark = c == '"' || c == '\\';
    t.minimal[c] = !mark && c != 0x7F;
    t.full[c] = !mark && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

// The code point of a valid UTF-8 sequence of two to four bytes.
char32_t codePoint(std::string_view seq) {
  // The lead byte gives its low 5, 4 or 3 bits and each later byte 6 more: E2 82 AC gives 2, then
  // 0x82, then 0x20AC.
  char32_t r = static_cast<unsigned char>(seq[0]) & (seq.size() == 2 ? 0x1F : seq.size() == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < seq.size(); ++k) r = (r << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
  return r;
}

void appendHex4(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// r as \uXXXX, or as its surrogate pair above U+FFFF.
void appendUnicodeEscape(std::string& out, char32_t r) {
  if (r <= 0xFFFF) {
    appendHex4(out, static_cast<unsigned>(r));
    return;
  }
  // U+1F600 leaves 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
  const unsigned v = static_cast<unsigned>(r) - 0x10000;
  appendHex4(out, 0xD800 + (v >> 10));
  appendHex4(out, 0xDC00 + (v & 0x3FF));
}

// Shortest round-trip digits of v, written plain for 1e-6 <= |v| < 1e21 and in exponent form
// otherwise; the exponent has at least two digits when positive and none to spare when negative.
template <class F>
Result<std::string> formatFloating(F v, bool useExponent) {
  // JSON has no spelling for NaN or the infinities, so they are refused before any digits are
  // made.
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");

  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  digits += sci[0];
  // A single digit has no point, as in 5e+00, where e is at 1; otherwise the digits after the
  // point start at 2.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  const int exp10 = ParseInteger<int>(sci.substr(e + 1)).value_or(0);

  if (useExponent) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += 'e';
    if (exp10 < 0) out += fmt::format("-{}", -exp10);
    else out += fmt::format("+{:02}", exp10);
    return out;
  }
  // Digits 12345 with exp10 3 give point 4 and 1234.5; digits 12 with exp10 -4 give point -3 and
  // 0.00012; digit 1 with exp10 20 gives point 21 and twenty added zeros.
  int point = exp10 + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point)).append(".").append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

// Copies runs of unescaped bytes in one go: start marks where the pending run begins, and flush()
// appends it up to i. Each escape must flush before it writes and then move start past the escaped
// bytes, or text would be lost or doubled.
void AppendJsonString(std::string& out, std::string_view s, JsonEscapes escapes) {
  const bool full = escapes == JsonEscapes::Full;
  const bool* plain = full ? kPlain.full : kPlain.minimal;
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (plain[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n = utf8::ValidSequenceLength(s.substr(i));
    if (n == 0) {
      flush();
      out += "\\ufffd";
      // Only one byte is skipped, so a valid sequence right after a bad byte is still recognised.
      start = ++i;
      continue;
    }
    if (!full) {
      const char32_t r = codePoint(s.substr(i, n));
      if (!PrintableNonAscii(r)) {
        flush();
        appendUnicodeEscape(out, r);
        i += n;
        start = i;
        continue;
      }
      i += n;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in some readers of embedded JSON.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += "\\u202";
      // The low four bits of A8 or A9 are 8 or 9, the last digit of the escape.
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

// Zero is kept out of the exponent form, so it is written as 0, and negative zero as -0.
Result<std::string> FormatJsonDouble(double v) {
  double a = std::fabs(v);
  return formatFloating(v, a != 0 && (a < 1e-6 || a >= 1e21));
}

// Formatting as float keeps the digits short: 0.1f gives 0.1, where widening it to double first
// would give 0.10000000149011612.
Result<std::string> FormatJsonFloat(float v) {
  float a = std::fabs(v);
  return formatFloating(v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

// Only the first message is kept, as later ones may merely follow from it.
void JsonWriter::fail(std::string message) {
  if (!error_) error_ = Error(std::move(message));
}

void JsonWriter::newline(size_t depth) {
  if (indent_.empty()) return;
  out_ += '\n';
  for (size_t i = 0; i < depth; ++i) out_ += indent_;
}

// Must run before a value's text is appended; on false nothing may be written. After a key the
// comma and line break are already out, so only keyPending_ is cleared.
bool JsonWriter::beforeValue() {
  if (error_) return false;
  if (scopes_.empty()) {
    if (done_) {
      fail("json writer: a second top-level value");
      return false;
    }
    return true;
  }
  if (scopes_.back() == Scope::Object) {
    if (!keyPending_) {
      fail("json writer: object member without a key");
      return false;
    }
    keyPending_ = false;
    return true;
  }
  if (!first_) out_ += ',';
  first_ = false;
  newline(scopes_.size());
  return true;
}

JsonWriter& JsonWriter::BeginObject() {
  if (!beforeValue()) return *this;
  out_ += '{';
  scopes_.push_back(Scope::Object);
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  if (!beforeValue()) return *this;
  out_ += '[';
  scopes_.push_back(Scope::Array);
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (error_) return *this;
  if (scopes_.empty() || scopes_.back() != Scope::Object || keyPending_) {
    fail("json writer: EndObject without an open object");
    return *this;
  }
  // An empty object closes on the same line as {}; otherwise the brace goes on a new line, one
  // level further out.
  if (!first_) newline(scopes_.size() - 1);
  out_ += '}';
  scopes_.pop_back();
  // first_ is a single flag for all scopes. The closed object was itself an item of the scope
  // around it, so the next item there needs a comma.
  first_ = false;
  done_ = scopes_.empty();
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (error_) return *this;
  if (scopes_.empty() || scopes_.back() != Scope::Array) {
    fail("json writer: EndArray without an open array");
    return *this;
  }
  if (!first_) newline(scopes_.size() - 1);
  out_ += ']';
  scopes_.pop_back();
  first_ = false;
  done_ = scopes_.empty();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  if (error_) return *this;
  if (scopes_.empty() || scopes_.back() != Scope::Object || keyPending_) {
    fail("json writer: key outside an object");
    return *this;
  }
  if (!first_) out_ += ',';
  first_ = false;
  newline(scopes_.size());
  AppendJsonString(out_, name);
  out_ += indent_.empty() ? ":" : ": ";
  // Bars a second key and EndObject() until a value has been written.
  keyPending_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  if (!beforeValue()) return *this;
  AppendJsonString(out_, v);
  done_ = scopes_.empty();
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  if (!beforeValue()) return *this;
  out_ += fmt::format_int(v).str();
  done_ = scopes_.empty();
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  if (!beforeValue()) return *this;
  out_ += fmt::format_int(v).str();
  done_ = scopes_.empty();
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  // Formatting comes first, so a refused number leaves no comma behind and only sets the error.
  auto text = FormatJsonDouble(v);
  if (!text) {
    if (!error_) error_ = text.error();
    return *this;
  }
  return Raw(*text);
}

JsonWriter& JsonWriter::Float(float v) {
  auto text = FormatJsonFloat(v);
  if (!text) {
    if (!error_) error_ = text.error();
    return *this;
  }
  return Raw(*text);
}

JsonWriter& JsonWriter::Bool(bool v) { return Raw(v ? "true" : "false"); }

JsonWriter& JsonWriter::Null() { return Raw("null"); }

// The text is appended unchecked, so it must be exactly one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (!beforeValue()) return *this;
  out_.append(json);
  done_ = scopes_.empty();
  return *this;
}

Result<std::string> JsonWriter::Finish() {
  // The stored error is tested first, since a fault often leaves scopes open and the message about
  // that would hide the cause.
  if (error_) return Fail(*error_);
  if (!scopes_.empty() || keyPending_) return Fail("json writer: unfinished document");
  if (!done_) return Fail("json writer: nothing written");
  return out_;
}

}  // namespace fg::commons
