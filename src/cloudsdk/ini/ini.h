#pragma once
// The INI parser of the shared credentials and config files: a lexer turns the whole file into
// tokens, a table-driven shift-reduce parser turns them into one small tree per statement and a
// visitor fills named sections of typed values. The grammar is lenient in places (a value runs to
// the end of its line, indented lines after a dropped statement are skipped) and strict in
// others (a few malformed lines fail the whole file); no partial result is ever returned.
//
// The parse table is built once at start-up and only read; each parse owns everything else, so
// parses may run on any number of threads at once. A parse holds the input, its code points and
// eight bytes per token, and visits each statement as it completes instead of keeping them all.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::cloudsdk::ini {

enum class ValueType : std::uint8_t { NONE, FLOAT, INT, STRING, QUOTED_STRING, BOOL };
// "NONE", "FLOAT", "INT", "STRING", "" (quoted string), "BOOL".
std::string_view String(ValueType t);

// Kind of every parse failure: the error's text is "INIParseError: <msg>".
inline constexpr ErrorKind kParseError{"cloudsdk.ini.ParseError"};
inline constexpr std::string_view kParseErrorCode = "INIParseError";
// The message of a parse error (its text without the code); empty for other errors.
std::string ParseErrorMessage(const Error& err);
// Code of an unreadable file (an SDK error of cloudsdk/errors).
inline constexpr std::string_view kErrCodeUnableToReadFile = "FailedRead";
// The largest file or input read. These files hold a few profiles; a larger one is refused with
// the error "<path> is larger than <n> bytes" (commons::kFileTooLarge), which is not a
// "FailedRead", so the loader reports it instead of passing over the file.
inline constexpr std::size_t kMaxFileBytes = 2 << 20;

class Value {
 public:
  ValueType Type = ValueType::NONE;

  bool BoolValue() const { return boolean_; }
  std::int64_t IntValue() const { return integer_; }
  double FloatValue() const { return decimal_; }
  // A quoted string without its quotes and with its escapes read; any other value with spaces
  // and line feeds at either end removed.
  std::string StringValue() const;
  // "decimal: %f", "integer: %d", "string: %s", "quoted string: %s", "bool: %t", "union not set".
  std::string Text() const;

 private:
  friend class Builder;
  std::string raw_;  // UTF-8
  std::int64_t integer_ = 0;
  double decimal_ = 0;
  bool boolean_ = false;
};

class Section {
 public:
  bool Has(std::string_view key) const;
  // NONE and false when absent.
  std::pair<ValueType, bool> ValueTypeOf(std::string_view key) const;
  // False or zero when absent or of another type.
  bool Bool(std::string_view key) const;
  std::int64_t Int(std::string_view key) const;
  double Float64(std::string_view key) const;
  // Empty when absent, else the value's StringValue.
  std::string String(std::string_view key) const;

  std::map<std::string, Value, std::less<>> values;
};

class Sections {
 public:
  // Names compared exactly (case and inner white space count).
  const Section* GetSection(std::string_view name) const;
  // Every section name in ascending byte order.
  std::vector<std::string> List() const;

  std::map<std::string, Section, std::less<>> container;
  // Set by OpenFile, judged on the file it read: why another user could have written it, "" when
  // only this user or root could (commons::ReadRegularFile).
  std::string Untrusted;
};

// Opens the file read-only and parses it. An open failure is the SDK error "FailedRead" "unable
// to open file", a read failure "FailedRead" "unable to read file"; so is a path that names no
// regular file (a directory, a FIFO, a device), which is never read. The open never blocks. A
// file above kMaxFileBytes fails as said there; everything else that goes wrong is a parse error.
Result<Sections> OpenFile(const std::string& path);
// Parses the whole input (UTF-8; each invalid byte reads as U+FFFD). Input above kMaxFileBytes
// is refused (commons::kFileTooLarge).
Result<Sections> Parse(std::string_view input);

}  // namespace fg::cloudsdk::ini
