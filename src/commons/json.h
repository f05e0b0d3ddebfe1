#pragma once
// Reading JSON documents by this system's rules:
// - member names match without regard to ASCII letter case, an exact match winning; among
//   several members that differ only in case, the last one in the document is taken;
// - members nobody asks for are ignored;
// - JSON null reads like an absent member (zero value, or an empty optional);
// - a value of the wrong JSON type is an error that names the field by its path
//   ("json: field coreThing.ivrelMqttPort of type 32-bit integer cannot hold a JSON string",
//   "json: field Content[2].FunctionZrn of type text cannot hold a JSON number"); the path
//   holds the names of a map's members, which the document chose, so errors show it (and a
//   number's text) escaped and cut as commons::CutText does, at 1024 bytes;
// - integers are range-checked for their width and a number written with a fraction or an
//   exponent is never an integer ("1.0" and "1e2" are refused where an integer is due).
//
// A JsonValue is a cheap handle into an immutable parsed document; copies share the document.
// Looking a member up in a value that is not an object gives a value that carries the type
// error, and every getter of that value (and of values reached through it) fails with it, so a
// reader can chain lookups and check the results of its getters only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commons/error.h"

namespace fg::commons {

// Member names compare this way: equal after folding ASCII letters to lower case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

class JsonValue;

namespace json_internal {
struct Doc;
struct Node;
}  // namespace json_internal

namespace json {
// Nesting deeper than this refuses the document (a guard against stack-hungry input).
inline constexpr int kMaxDepth = 512;

// Parses one JSON document (surrounding white space allowed). Syntax errors read as
// "json: input ends before the value is complete" or "json: unexpected character 'x' at offset
// N" (N counts bytes from 0); nesting deeper than kMaxDepth gives "json: nesting deeper than 512
// levels". Invalid UTF-8 in strings reads as U+FFFD and a lone surrogate escape as \ufffd, as
// lenient peers write them. A number beyond the range of a double ("1e400") is kept as its text
// and fails only a getter that asks for it, as a number that does not fit.
Result<JsonValue> Parse(std::string_view text);

// The JSON text with, inside its strings, each byte that starts no valid UTF-8 sequence written
// as forBadByte and each escaped surrogate that is not half of a pair (\uD800..\uDFFF alone)
// written as forLoneSurrogate; nullopt when the text has neither.
std::optional<std::string> ReplaceMalformedInStrings(std::string_view text, std::string_view forBadByte,
                                                     std::string_view forLoneSurrogate);

// For a reader that wants a few members of a document and nothing of the rest: a document of
// the members of text's top-level object whose names (escapes read) match one of names as
// Parse matches them, in their order and each as written, so that parsing it reads those members
// exactly as parsing text would, while the rest is only scanned (no tree, no recursion). A
// top-level value that is no object gives an empty value of its kind ("[]", "\"\"", "0",
// "true", "false", "null"), which a record reader refuses as it would the value. Nothing when
// the scan finds text not to be one JSON value within kMaxDepth; Parse then says why.
std::optional<std::string> KeepTopMembers(std::string_view text, std::span<const std::string_view> names);
}  // namespace json

class JsonValue {
 public:
  enum class Type { Absent, Null, Bool, Number, String, Array, Object };

  // An absent value (what Get gives for a member that is not there).
  JsonValue();

  Type type() const;
  bool IsAbsent() const;
  bool IsNull() const;
  // True for an absent member and for JSON null: both read as "not given".
  bool IsNullOrAbsent() const;
  bool IsObject() const;
  bool IsArray() const;
  bool IsString() const;
  bool IsNumber() const;
  bool IsBool() const;

  // Where this value sits in its document, as used in error texts ("" for the root).
  const std::string& Path() const;
  // The type error this value carries (see above), if any.
  Status Check() const;

  // The member of an object by the matching rules above. Absent when the object has no such
  // member or this value is itself null or absent; a carrier of the type error when this
  // value is of another JSON type.
  JsonValue Get(std::string_view name) const;
  // True when Get(name) finds a member that is not null.
  bool Has(std::string_view name) const;

  // The elements of an array, in order; none for null or absent; an error for other types.
  // Bind the result before looping: `for (auto& x : *v.Items())` loops over a destroyed list.
  Result<std::vector<JsonValue>> Items() const;
  // The members of an object in document order with their names exactly as written (the last
  // of duplicate names only); none for null or absent; an error for other types.
  Result<std::vector<std::pair<std::string, JsonValue>>> Members() const;

  // Scalar conversions. T is one of std::string, bool, double, float, int8_t ... int64_t,
  // uint8_t ... uint64_t. Null and absent give the zero value; a value of another JSON type or
  // a number that does not fit T is an error naming the field.
  template <class T>
  Result<T> As() const;
  // As As<T>, but null and absent give an empty optional.
  template <class T>
  Result<std::optional<T>> AsOptional() const;

  // Member shortcuts: Get(name).As...
  Result<std::string> GetString(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<double> GetDouble(std::string_view name) const;
  template <class T>
  Result<T> GetInt(std::string_view name) const;
  template <class T>
  Result<std::optional<T>> GetOptional(std::string_view name) const;

  // The exact text of this value in the document (empty for an absent value), for keeping a
  // sub-document as it was written.
  std::string_view Raw() const;

  // "object", "array", "string", "number", "bool", "null" or "absent".
  std::string_view TypeName() const;

 private:
  using Doc = json_internal::Doc;
  using Node = json_internal::Node;
  friend Result<JsonValue> json::Parse(std::string_view text);

  JsonValue(std::shared_ptr<const Doc> doc, const Node* node, std::string path);
  static JsonValue Carrier(Error e, std::string path);
  std::string childPath(std::string_view name) const;
  Error typeError(std::string_view wanted) const;
  Error numberError(std::string_view wanted) const;
  Result<int64_t> signedIn(int64_t lo, int64_t hi, std::string_view typeName) const;
  Result<uint64_t> unsignedIn(uint64_t hi, std::string_view typeName) const;

  std::shared_ptr<const Doc> doc_;
  const Node* node_ = nullptr;
  std::string path_;
  std::shared_ptr<const Error> error_;
};

template <>
Result<std::string> JsonValue::As<std::string>() const;
template <>
Result<bool> JsonValue::As<bool>() const;
template <>
Result<double> JsonValue::As<double>() const;
template <>
Result<float> JsonValue::As<float>() const;
template <>
Result<int8_t> JsonValue::As<int8_t>() const;
template <>
Result<int16_t> JsonValue::As<int16_t>() const;
template <>
Result<int32_t> JsonValue::As<int32_t>() const;
template <>
Result<int64_t> JsonValue::As<int64_t>() const;
template <>
Result<uint8_t> JsonValue::As<uint8_t>() const;
template <>
Result<uint16_t> JsonValue::As<uint16_t>() const;
template <>
Result<uint32_t> JsonValue::As<uint32_t>() const;
template <>
Result<uint64_t> JsonValue::As<uint64_t>() const;

template <class T>
Result<std::optional<T>> JsonValue::AsOptional() const {
  if (error_) return Fail(*error_);
  if (IsNullOrAbsent()) return std::optional<T>();
  auto v = As<T>();
  if (!v) return Fail(v.error());
  return std::optional<T>(std::move(*v));
}

inline Result<std::string> JsonValue::GetString(std::string_view name) const {
  return Get(name).As<std::string>();
}
inline Result<bool> JsonValue::GetBool(std::string_view name) const { return Get(name).As<bool>(); }
inline Result<double> JsonValue::GetDouble(std::string_view name) const { return Get(name).As<double>(); }

template <class T>
Result<T> JsonValue::GetInt(std::string_view name) const {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  return Get(name).As<T>();
}

template <class T>
Result<std::optional<T>> JsonValue::GetOptional(std::string_view name) const {
  return Get(name).AsOptional<T>();
}

}  // namespace fg::commons
