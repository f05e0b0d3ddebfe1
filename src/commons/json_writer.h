#pragma once
// Compact JSON text written byte for byte as this system's peers expect it:
// - strings: '"' and '\' as \" and \\, \n \r \t, other control characters as \u00XX, '<' '>'
//   '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and each byte that is not
//   part of valid UTF-8 as \ufffd; everything else as it is;
// - floating-point numbers in the shortest form that reads back to the same value, plain
//   decimal for magnitudes from 1e-6 up to 1e21 ("100", "0.000001", "-0") and exponent form
//   otherwise ("1e+21", "1e-7", "1.5e-10"); NaN and infinities cannot be written;
// - object members in the order they are given, no white space anywhere; or, with an indent,
//   every member and element on a line of its own, each level indented by the indent once more
//   and a blank after each colon, while empty objects and lists stay "{}" and "[]".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::commons {

// Which escapes a string gets: all of the above, or for log lines all but those of '<' '>' '&',
// which log lines keep as they are, and besides them DEL and every code point that the cutter
// does not show raw (commons::PrintableNonAscii: the C1 controls, the direction controls, the
// line and paragraph separators, the invisible format characters ...) as \uXXXX (a surrogate
// pair above U+FFFF), so that no text can split a log line or hide or reorder part of it.
enum class JsonEscapes { Full, LogLine };
// Appends s as a quoted JSON string with the escapes above.
void AppendJsonString(std::string& out, std::string_view s, JsonEscapes escapes = JsonEscapes::Full);
// s as a quoted JSON string.
std::string JsonString(std::string_view s);
// The number as the writer writes it; an error for NaN and infinities.
Result<std::string> FormatJsonDouble(double v);
// As FormatJsonDouble for a 32-bit float (shortest digits that read back as the same float).
Result<std::string> FormatJsonFloat(float v);

// Writes one JSON value. Commas and colons are placed by the writer; a member value must
// follow every Key. The first failure (a non-finite number, a misplaced call) is kept and
// reported by Finish.
class JsonWriter {
 public:
  // indent: empty for compact text, else what each level is indented by ("\t", "  ").
  // Text given to Raw is inserted as it stands, compact or not.
  explicit JsonWriter(std::string_view indent = {}) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Float(float v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts text that is already JSON, unchanged.
  JsonWriter& Raw(std::string_view json);

  // Shortcuts for a member: Key(name) followed by the value.
  JsonWriter& Member(std::string_view name, std::string_view v) { return Key(name).String(v); }
  JsonWriter& Member(std::string_view name, const char* v) { return Key(name).String(v); }
  JsonWriter& Member(std::string_view name, bool v) { return Key(name).Bool(v); }
  JsonWriter& Member(std::string_view name, int v) { return Key(name).Int(v); }
  JsonWriter& Member(std::string_view name, int64_t v) { return Key(name).Int(v); }
  JsonWriter& Member(std::string_view name, uint64_t v) { return Key(name).Uint(v); }
  JsonWriter& Member(std::string_view name, uint32_t v) { return Key(name).Uint(v); }
  JsonWriter& Member(std::string_view name, double v) { return Key(name).Double(v); }

  // The text written so far.
  const std::string& Text() const { return out_; }
  // The finished document: an error when a call failed or a container is still open.
  Result<std::string> Finish();

 private:
  enum class Scope : uint8_t { Object, Array };
  bool beforeValue();
  void fail(std::string message);
  void newline(size_t depth);

  std::string indent_;
  std::string out_;
  std::vector<Scope> scopes_;
  bool first_ = true;      // no element yet in the innermost container
  bool keyPending_ = false;
  bool done_ = false;      // a complete top-level value was written
  std::optional<Error> error_;
};

}  // namespace fg::commons
