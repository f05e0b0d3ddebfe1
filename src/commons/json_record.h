#pragma once
// JSON records read and written from one field list per record type. A record declares its
// fields once, in the order in which they are written:
//
//   constexpr commons::JsonField kCoreFields[] = {
//       commons::Field<&Core::ThingZrn>("ThingZrn"),
//       commons::Field<&Core::CertZrn>("CertZrn"),
//   };
//   constexpr commons::JsonRecord<Core> kCore{kCoreFields};
//
// and one reader and one writer walk the list. A member is a text, a bool, an integer of any
// width, a double, a duration (integer nanoseconds), a nested record (given with its own
// list), JSON text kept as written (RawField), an enumerated value read from its name (given
// with its JsonEnum table of names), or a value with a codec of its own (a text run through a
// parser, a number with a range of its own); texts, numbers, bools, durations and
// records may sit in std::optional (or std::shared_ptr, which reads and writes alike),
// std::vector or std::map keyed by text, and lists and maps in an optional.
//
// Reading follows the document rules of commons/json.h (names in any letter case, an exact
// match winning; unknown members ignored; null like absent; a value of the wrong type, a
// number out of range or a failing codec makes the whole document unreadable), and:
// - a record that is null or absent leaves its members as they are (zero in a fresh record);
//   one that is not an object fails with the parser's type error ("json: field Data of type
//   object cannot hold a JSON string") or with the record's own text;
// - an optional that is null or absent is emptied; a list or map that is null or absent is
//   emptied too, and a null element reads as the zero value;
// - a field marked kJsonRequired that is absent or null fails with
//   "json: required field <path> is missing";
// - a codec's reader sees every member that is present, null included;
// - an enumerated member that is absent keeps its value; one that is null reads as the name ""
//   when the table has it, and otherwise keeps its value too.
// Reading stops at the first fault, in field order.
//
// Writing uses the byte-exact writer (commons/json_writer.h): members in field order, an empty
// optional as null, lists and maps as [] and {} (maps in their own order); kJsonOmitEmpty
// leaves a member out when it is empty (an empty text, list or map, an empty optional, false,
// zero), kJsonNullWhenEmpty writes an empty list or map as null.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/error.h"
#include "commons/json.h"
#include "commons/json_writer.h"

namespace fg::commons {

// What a field holds, below its optional, list and map layers.
enum class JsonKind : uint8_t {
  Text, Bool, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Double, Duration,
  Record,  // a nested record with its own field list
  Raw,     // a std::string holding JSON text, read and written as it stands
  Codec,   // read and written by the field's own JsonCodec
  Enum,    // an enum or integer read from its name through the field's JsonEnum
};

// Field flags.
inline constexpr uint8_t kJsonRequired = 1;       // absent or null fails the reading
inline constexpr uint8_t kJsonOmitEmpty = 2;      // left out of written JSON when empty
inline constexpr uint8_t kJsonNullWhenEmpty = 4;  // an empty list or map is written as null

// A member's own reading and writing. read is called for a member that is present (null
// included) with the field's name; without it the record is only written, and reading it fails.
// write writes exactly one value. empty, when given, tells kJsonOmitEmpty whether to leave the
// member out.
struct JsonCodec {
  Status (*read)(const JsonValue& v, std::string_view name, void* member);
  Status (*write)(JsonWriter& w, const void* member);
  bool (*empty)(const void* member) = nullptr;
};

// One name of an enumerated value. A value may have several names (another spelling, the empty
// text for a default); the first one in the table is the one written.
struct JsonEnumName {
  std::string_view name;
  int64_t value;
};

// Enumeration flags.
inline constexpr uint8_t kJsonEnumFoldCase = 1;  // names match in any ASCII letter case; a refused
                                                 // text is shown in lower case
inline constexpr uint8_t kJsonEnumAsNumber = 2;  // written as its number rather than its name

// The names of an enumerated member (an enum, or an integer with named constants) and the texts
// that refuse what has none: unknownName for a text that names no value ("{}" stands for the
// text, escaped and cut as the path in a type error), unknownValue for a value to write by name
// that has none ("{}" stands for the number).
struct JsonEnum {
  std::span<const JsonEnumName> names;
  std::string_view unknownName;
  std::string_view unknownValue = {};
  uint8_t flags = 0;
};

// The value a name stands for, or the table's refusal.
Result<int64_t> ParseEnumName(const JsonEnum& e, std::string_view text);
// The first name of a value, or the table's refusal.
Result<std::string_view> EnumName(const JsonEnum& e, int64_t value);

// An std::optional<std::string> of bytes, written as standard base64 text and null for none;
// read from base64 text, null or absent. A value that is no base64 text fails naming its member
// only ("json: field <name> is not base64"), never its content, which may be a secret.
extern const JsonCodec kOptionalBase64Bytes;

namespace json_record_internal {

// One optional, list or map around a member's value; the functions see the container itself.
struct Layer {
  enum class Kind : uint8_t { Optional, List, Map } kind;
  const Layer* inner;  // the next layer in, or null when the element comes next
  bool (*has)(const void* c);                 // optional: holds a value
  void (*reset)(void* c);                     // all: empty it
  void* (*emplace)(void* c);                  // optional: a fresh value in it
  size_t (*size)(const void* c);              // list, map
  void* (*at)(void* c, size_t i);             // list: element i; optional: its value
  void (*resize)(void* c, size_t n);          // list
  void* (*insert)(void* c, std::string key);  // map: a fresh value under key
  // map: visit(ctx, key, value) for every entry in the map's order.
  void (*each)(const void* c, void* ctx, void (*visit)(void* ctx, const std::string& key, const void* value));
};

template <class T>
struct Shape {
  using Element = T;
  static constexpr const Layer* layers = nullptr;
};

template <class T>
struct Shape<std::optional<T>> {
  using Element = typename Shape<T>::Element;
  static constexpr Layer layer{
      Layer::Kind::Optional,
      Shape<T>::layers,
      [](const void* c) { return static_cast<const std::optional<T>*>(c)->has_value(); },
      [](void* c) { static_cast<std::optional<T>*>(c)->reset(); },
      [](void* c) -> void* { return &static_cast<std::optional<T>*>(c)->emplace(); },
      nullptr,
      [](void* c, size_t) -> void* { return &**static_cast<std::optional<T>*>(c); },
      nullptr, nullptr, nullptr};
  static constexpr const Layer* layers = &layer;
};

// A shared value reads and writes like an optional one; reading makes a fresh value.
template <class T>
struct Shape<std::shared_ptr<T>> {
  using Element = typename Shape<std::remove_const_t<T>>::Element;
  using C = std::shared_ptr<T>;
  static constexpr Layer layer{
      Layer::Kind::Optional,
      Shape<std::remove_const_t<T>>::layers,
      [](const void* c) { return static_cast<bool>(*static_cast<const C*>(c)); },
      [](void* c) { static_cast<C*>(c)->reset(); },
      [](void* c) -> void* {
        auto fresh = std::make_shared<std::remove_const_t<T>>();
        void* at = fresh.get();
        *static_cast<C*>(c) = std::move(fresh);
        return at;
      },
      nullptr,
      [](void* c, size_t) -> void* { return const_cast<std::remove_const_t<T>*>(static_cast<C*>(c)->get()); },
      nullptr, nullptr, nullptr};
  static constexpr const Layer* layers = &layer;
};

template <class T, class A>
struct Shape<std::vector<T, A>> {
  using Element = typename Shape<T>::Element;
  using C = std::vector<T, A>;
  static constexpr Layer layer{
      Layer::Kind::List,
      Shape<T>::layers,
      nullptr,
      [](void* c) { static_cast<C*>(c)->clear(); },
      nullptr,
      [](const void* c) { return static_cast<const C*>(c)->size(); },
      [](void* c, size_t i) -> void* { return &(*static_cast<C*>(c))[i]; },
      [](void* c, size_t n) { static_cast<C*>(c)->resize(n); },
      nullptr, nullptr};
  static constexpr const Layer* layers = &layer;
};

template <class T, class Cmp, class A>
struct Shape<std::map<std::string, T, Cmp, A>> {
  using Element = typename Shape<T>::Element;
  using C = std::map<std::string, T, Cmp, A>;
  static constexpr Layer layer{
      Layer::Kind::Map,
      Shape<T>::layers,
      nullptr,
      [](void* c) { static_cast<C*>(c)->clear(); },
      nullptr,
      [](const void* c) { return static_cast<const C*>(c)->size(); },
      nullptr,
      nullptr,
      [](void* c, std::string key) -> void* {
        return &static_cast<C*>(c)->insert_or_assign(std::move(key), T{}).first->second;
      },
      [](const void* c, void* ctx, void (*visit)(void*, const std::string&, const void*)) {
        for (const auto& [k, v] : *static_cast<const C*>(c)) visit(ctx, k, &v);
      }};
  static constexpr const Layer* layers = &layer;
};

template <class T>
constexpr bool kIsScalar = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                           std::is_same_v<T, double> || std::is_same_v<T, std::chrono::nanoseconds> ||
                           (std::is_integral_v<T> && sizeof(T) <= 8);

template <class T>
constexpr JsonKind kindOf() {
  if constexpr (std::is_same_v<T, std::string>) return JsonKind::Text;
  else if constexpr (std::is_same_v<T, bool>) return JsonKind::Bool;
  else if constexpr (std::is_same_v<T, double>) return JsonKind::Double;
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return JsonKind::Duration;
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return JsonKind::Int8;
    else if constexpr (sizeof(T) == 2) return JsonKind::Int16;
    else if constexpr (sizeof(T) == 4) return JsonKind::Int32;
    else return JsonKind::Int64;
  } else {
    if constexpr (sizeof(T) == 1) return JsonKind::Uint8;
    else if constexpr (sizeof(T) == 2) return JsonKind::Uint16;
    else if constexpr (sizeof(T) == 4) return JsonKind::Uint32;
    else return JsonKind::Uint64;
  }
}

// An enumerated member's value, as a number.
struct IntegerAccess {
  int64_t (*get)(const void* member);
  void (*set)(void* member, int64_t value);
};
template <class E>
inline constexpr IntegerAccess kIntegerAccess{
    [](const void* m) { return static_cast<int64_t>(*static_cast<const E*>(m)); },
    [](void* m, int64_t v) { *static_cast<E*>(m) = static_cast<E>(v); },
};

// The member a pointer to member names, found in a record given as void*.
template <auto M>
struct Member;
template <class C, class T, T C::*M>
struct Member<M> {
  using Record = C;
  using Type = T;
  static void* at(void* record) { return &(static_cast<C*>(record)->*M); }
};

}  // namespace json_record_internal

struct JsonFieldList;

// One member of a record; made by Field and RawField below.
struct JsonField {
  std::string_view name;
  JsonKind kind;
  uint8_t flags;
  void* (*member)(void* record);
  const json_record_internal::Layer* layers;  // outermost first; null for a plain value
  const JsonFieldList* record;                // JsonKind::Record
  const JsonCodec* codec;                     // JsonKind::Codec
  const JsonEnum* enumeration;                // JsonKind::Enum, with how its value is reached:
  const json_record_internal::IntegerAccess* integer;
};

// A record's fields, and the text that replaces the parser's type error when the record is
// given as something other than an object ("{type}" and "{path}" name what was found where).
struct JsonFieldList {
  std::span<const JsonField> fields;
  std::string_view notObject;
};

// A field list for records of type R.
template <class R>
struct JsonRecord {
  constexpr JsonRecord(std::span<const JsonField> fields, std::string_view notObject = {})
      : list{fields, notObject} {}
  JsonFieldList list;
};

// A text, number, bool or duration member, or an optional, list or map of them.
template <auto M>
constexpr JsonField Field(std::string_view name, uint8_t flags = 0) {
  using I = json_record_internal::Member<M>;
  using S = json_record_internal::Shape<typename I::Type>;
  using E = typename S::Element;
  static_assert(json_record_internal::kIsScalar<E>, "a record member is given with its field list");
  return JsonField{
      name, json_record_internal::kindOf<E>(), flags, &I::at, S::layers, nullptr, nullptr, nullptr, nullptr};
}

// A nested record, or an optional, list or map of them.
template <auto M, class R>
constexpr JsonField Field(std::string_view name, const JsonRecord<R>& record, uint8_t flags = 0) {
  using I = json_record_internal::Member<M>;
  using S = json_record_internal::Shape<typename I::Type>;
  static_assert(std::is_same_v<typename S::Element, R>, "the field list is not the member's");
  return JsonField{name, JsonKind::Record, flags, &I::at, S::layers, &record.list, nullptr, nullptr, nullptr};
}

// A member of any type with a codec of its own; no layers are looked for.
template <auto M>
constexpr JsonField Field(std::string_view name, const JsonCodec& codec, uint8_t flags = 0) {
  using I = json_record_internal::Member<M>;
  return JsonField{name, JsonKind::Codec, flags, &I::at, nullptr, nullptr, &codec, nullptr, nullptr};
}

// An enum or integer member read from its name and written as its name or number (see JsonEnum);
// no layers are looked for.
template <auto M>
constexpr JsonField Field(std::string_view name, const JsonEnum& enumeration, uint8_t flags = 0) {
  using I = json_record_internal::Member<M>;
  using T = typename I::Type;
  static_assert(std::is_enum_v<T> || (std::is_integral_v<T> && !std::is_same_v<T, bool>),
                "a named value is an enum or an integer");
  return JsonField{name, JsonKind::Enum, flags, &I::at, nullptr, nullptr, nullptr, &enumeration,
                   &json_record_internal::kIntegerAccess<T>};
}

// A std::string member (or an optional, list or map of them) that holds JSON text: read as
// the text of the value as written (null as the empty text), written unchanged (the empty text
// as null).
template <auto M>
constexpr JsonField RawField(std::string_view name, uint8_t flags = 0) {
  using I = json_record_internal::Member<M>;
  using S = json_record_internal::Shape<typename I::Type>;
  static_assert(std::is_same_v<typename S::Element, std::string>);
  return JsonField{name, JsonKind::Raw, flags, &I::at, S::layers, nullptr, nullptr, nullptr, nullptr};
}

// The walkers, on records given as void*; use the typed forms below.
Status ReadJsonRecord(const JsonValue& v, const JsonFieldList& fields, void* out);
Status WriteJsonRecord(JsonWriter& w, const JsonFieldList& fields, const void* in);

// Reads v into out.
template <class R>
Status ReadJson(const JsonValue& v, const JsonRecord<R>& record, R& out) {
  return ReadJsonRecord(v, record.list, &out);
}

// Parses a whole document into a fresh record.
template <class R>
Result<R> ParseJson(std::string_view text, const JsonRecord<R>& record) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  R out{};
  if (auto st = ReadJsonRecord(*doc, record.list, &out); !st) return Fail(st.error());
  return out;
}

// Writes v as one value.
template <class R>
Status WriteJson(JsonWriter& w, const JsonRecord<R>& record, const R& v) {
  return WriteJsonRecord(w, record.list, &v);
}

// A list of records as one value.
template <class R>
Status WriteJson(JsonWriter& w, const JsonRecord<R>& record, const std::vector<R>& list) {
  w.BeginArray();
  for (const R& v : list) {
    if (auto st = WriteJsonRecord(w, record.list, &v); !st) return st;
  }
  w.EndArray();
  return Ok();
}

// v as a whole document; indent as for JsonWriter.
template <class R>
Result<std::string> ToJson(const JsonRecord<R>& record, const R& v, std::string_view indent = {}) {
  JsonWriter w(indent);
  if (auto st = WriteJsonRecord(w, record.list, &v); !st) return Fail(st.error());
  return w.Finish();
}

}  // namespace fg::commons
