#pragma once
// The shape model of the cloud SDK: an operation's input, output and error records are plain
// structs of optional members, and each is described once by a table of field descriptors
// (name, location, location name, required, minimum, sensitive, timestamp format, payload, blob,
// JSON value). Every codec of the SDK (the JSON body codec, JSON-RPC, validation, the text
// rendering, the reply-metadata binding) walks these tables at run time; none is written per
// shape.
//
// A field's C++ type is one of the value kinds below, wrapped in the layers of
// commons/json_record.h: std::optional or std::shared_ptr (absent or present), std::vector
// (a list) and std::map keyed by text (a map, walked in byte order of its keys). A nested record
// is held by std::shared_ptr (a field) or std::optional (a list element), so absent and
// present-but-empty stay distinct everywhere. A raw payload may also be a stream
// (ReadableStream, SeekableStream): held as itself, absent while it holds no reader; only the
// REST binding moves it (as the body), every other codec passes it by.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cloudsdk/body/body.h"
#include "cloudsdk/request/request.h"
#include "commons/json_record.h"

namespace fg::cloudsdk::protocol {

using TimePoint = std::chrono::system_clock::time_point;

// A free-form JSON document carried inside a text field: held as its compact JSON text.
struct JSONValue {
  std::string json;
  friend bool operator==(const JSONValue&, const JSONValue&) = default;
};

// A payload that is a stream. A readable one as a reply payload is the reply body itself, still
// open: the caller owns it and closes it. A seekable one as a request payload is the body every
// attempt rewinds to where it stood when it was handed over; as a reply payload it is the reply
// body read into memory, whose close does nothing. Copies share the reader.
struct ReadableStream {
  std::shared_ptr<body::Reader> Reader;
  ReadableStream() = default;
  template <class R>
    requires std::is_base_of_v<body::Reader, R>
  ReadableStream(std::shared_ptr<R> r) : Reader(std::move(r)) {}
  explicit operator bool() const { return Reader != nullptr; }
  friend bool operator==(const ReadableStream&, const ReadableStream&) = default;
};
struct SeekableStream {
  std::shared_ptr<body::Reader> Reader;
  SeekableStream() = default;
  template <class R>
    requires std::is_base_of_v<body::Reader, R>
  SeekableStream(std::shared_ptr<R> r) : Reader(std::move(r)) {}
  explicit operator bool() const { return Reader != nullptr; }
  friend bool operator==(const SeekableStream&, const SeekableStream&) = default;
};

// What a field holds below its optional, list and map layers.
enum class ValueKind : uint8_t {
  String,     // std::string
  Blob,       // std::string of bytes, base64 on the wire
  Int64,      // int64_t (wire types "long" and "integer")
  Double,     // double
  Bool,       // bool
  Time,       // TimePoint
  JSONValue,  // JSONValue
  Structure,  // a nested shape with its own descriptor
  ReadableStream,  // ReadableStream, a payload only, never below a layer
  SeekableStream,  // SeekableStream, the same
};

// Whether the kind is a stream's.
constexpr bool IsStream(ValueKind k) { return k == ValueKind::ReadableStream || k == ValueKind::SeekableStream; }
// The reader a stream field's value holds; null when none.
inline const std::shared_ptr<body::Reader>& StreamReader(ValueKind k, const void* v) {
  return k == ValueKind::ReadableStream ? static_cast<const ReadableStream*>(v)->Reader
                                        : static_cast<const SeekableStream*>(v)->Reader;
}

// Field flags.
inline constexpr uint8_t kRequired = 1;          // validation: must be present
inline constexpr uint8_t kSensitive = 2;         // never rendered by value
inline constexpr uint8_t kIdempotencyToken = 4;  // an empty text gets a fresh token when built
inline constexpr uint8_t kIgnore = 8;            // never written to a body ("ignore")
inline constexpr uint8_t kNoBody = 16;           // never written to nor read from a body (reply metadata)
inline constexpr uint8_t kFlattened = 32;        // query and XML: list items (map entries) without a wrapper
inline constexpr uint8_t kXMLOmit = 64;          // XML: never filled from a reply

struct ShapeInfo;
using Layer = commons::json_record_internal::Layer;

// One descriptor line.
struct FieldInfo {
  std::string_view name;             // the member's name; upper-case first letter: it crosses the wire
  std::string_view location;         // "" (body), "uri", "querystring", "header", "headers", "statusCode"
  std::string_view locationName;     // wire name (JSON key, header, label); empty: name
  uint8_t flags = 0;
  int64_t min = 0;                   // minimum length or value; 0: none
  std::string_view timestampFormat;  // "iso8601", "rfc822", "unixTimestamp"; empty: the codec's default
  bool payload = false;              // the shape's payload field: its value is the whole body
  ValueKind kind = ValueKind::String;
  const Layer* layers = nullptr;     // outermost first
  const ShapeInfo* shape = nullptr;  // ValueKind::Structure
  void* (*member)(void* record) = nullptr;
  // Query and XML names of list items and map entries; empty: "member", "key", "value".
  std::string_view locationNameList;
  std::string_view locationNameKey;
  std::string_view locationNameValue;

  std::string_view WireName() const { return locationName.empty() ? name : locationName; }
  bool Exported() const { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }
  bool Required() const { return flags & kRequired; }
  bool Sensitive() const { return flags & kSensitive; }
  const void* At(const void* record) const { return member(const_cast<void*>(record)); }
  void* At(void* record) const { return member(record); }
};

// One shape: its name, its fields in declaration order and how to make an empty one. It is
// the type a request's input and output records carry (request::ShapeRef).
struct ShapeInfo : request::ShapeType {
  std::string_view name;
  std::span<const FieldInfo> fields;
  bool hasValidate = false;  // the shape answers Validate (see validate.h)
  // A fresh, empty value of the shape and its deletion, for type-erased holders.
  void* (*make)() = nullptr;
  void (*destroy)(void*) = nullptr;

  constexpr ShapeInfo(std::string_view n, std::span<const FieldInfo> f, bool v, void* (*mk)(), void (*del)(void*))
      : name(n), fields(f), hasValidate(v), make(mk), destroy(del) {}

  // The payload field, or null when the shape has none.
  const FieldInfo* Payload() const {
    for (const auto& f : fields) {
      if (f.payload) return &f;
    }
    return nullptr;
  }

  std::string_view ShapeName() const override { return name; }
  bool HasValidate() const override { return hasValidate; }
  // The marks of the descriptor checked (validate.h).
  Status Validate(const void* record) const override;
  // Whether a field of the shape, or of a record nested in it, is marked sensitive: such
  // records are rendered with a placeholder and left out of debug dumps (prettify.h).
  bool HasSensitive() const override;
};

// A request's reference to a shape value.
template <class T>
request::ShapeRef Ref(T* value) {
  return request::ShapeRef{value, &T::Shape()};
}

namespace shape_internal {

template <class T>
constexpr ValueKind kindOf() {
  if constexpr (std::is_same_v<T, std::string>) return ValueKind::String;
  else if constexpr (std::is_same_v<T, int64_t>) return ValueKind::Int64;
  else if constexpr (std::is_same_v<T, double>) return ValueKind::Double;
  else if constexpr (std::is_same_v<T, bool>) return ValueKind::Bool;
  else if constexpr (std::is_same_v<T, TimePoint>) return ValueKind::Time;
  else if constexpr (std::is_same_v<T, JSONValue>) return ValueKind::JSONValue;
  else if constexpr (std::is_same_v<T, ReadableStream>) return ValueKind::ReadableStream;
  else if constexpr (std::is_same_v<T, SeekableStream>) return ValueKind::SeekableStream;
  else return ValueKind::Structure;
}

}  // namespace shape_internal

// Describes member M. The value kind follows the member's type (a byte string is asked for with
// blob); a nested shape is given with its descriptor.
struct FieldOptions {
  std::string_view location;
  std::string_view locationName;
  uint8_t flags = 0;
  int64_t min = 0;
  std::string_view timestampFormat;
  bool payload = false;
  bool blob = false;
  std::string_view locationNameList;
  std::string_view locationNameKey;
  std::string_view locationNameValue;
};

template <auto M>
constexpr FieldInfo Describe(std::string_view name, FieldOptions o, const ShapeInfo* shape = nullptr) {
  using I = commons::json_record_internal::Member<M>;
  using S = commons::json_record_internal::Shape<typename I::Type>;
  using E = typename S::Element;
  ValueKind kind = shape_internal::kindOf<E>();
  if (o.blob) kind = ValueKind::Blob;
  return FieldInfo{name,   o.location, o.locationName, o.flags, o.min, o.timestampFormat,
                   o.payload, kind,    S::layers,      shape,   &I::at,
                   o.locationNameList, o.locationNameKey, o.locationNameValue};
}

// make and destroy of a ShapeInfo for type T.
template <class T>
void* MakeShape() {
  return new T();
}
template <class T>
void DestroyShape(void* p) {
  delete static_cast<T*>(p);
}


}  // namespace fg::cloudsdk::protocol
