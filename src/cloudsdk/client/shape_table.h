#pragma once
// The words of the tables a service client is generated from, and what their expansions share.
// A service describes itself in three tables in its own folder, each a list of macro lines:
//
//   shapes.def      FG_SDK_SHAPE(Name, Role), its FG_SDK_FIELD lines, FG_SDK_SHAPE_END(Name)
//   errors.def      FG_SDK_ERROR(Name, Fields)                   (error_table.h)
//   operations.def  FG_SDK_OP(Name, "METHOD", "/path", ...)      (service_client.h)
//
// and has them expanded by the .inc files of this folder: shape_structs.inc and
// error_structs.inc in its headers (the structs), shape_defs.inc, error_defs.inc and
// operation_defs.inc in its .cpp files (descriptors, member functions, methods). Nothing else
// is written per shape, error or operation. An .inc is included at file scope with the
// service's namespace in FG_SDK_NAMESPACE and the table's file name in a second macro; it
// undefines both.
//
// Shapes. Role is INPUT (an input with marks, which answers Validate), INPUT_UNCHECKED (an
// input without marks), OUTPUT, NESTED, or NESTED_VALIDATED (a nested record with a Validate of
// its own). Nested records come before the shapes that hold them.
// FG_SDK_FIELD(Shape, Field, Kind, Where, "wireName", required, min, sensitive): Kind is
// STRING, LONG, INTEGER, DOUBLE, BOOLEAN, TIME, LIST_STRING, MAP_STRING, REC(Record),
// LIST(Record), LIST_LIST(Record), READABLE_STREAM or SEEKABLE_STREAM; Where is BODY, HEADER,
// QUERY or PAYLOAD (the field is the whole raw body: a text or a stream, one field a shape);
// required and sensitive are 0 or 1 (a sensitive value renders as a placeholder in every text
// form); min is the least length or value (0: none).
// A shape is a struct with an optional member for each field, each with a chaining setter
// (SetA(...).SetB(...)), and Shape() (its descriptor, for the codecs) and String(). A field
// that is absent differs from one present but empty; nested records are held by
// std::shared_ptr (shared with whoever set them), entries of lists of records by std::optional;
// a stream is held as itself (protocol::ReadableStream, protocol::SeekableStream), absent while
// it holds no reader.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

// A field's value as its setter takes it, and the member that holds it. A record is named with
// "struct" so that a member of the same name never hides it.
#define FG_SDK_VALUE_STRING std::string
#define FG_SDK_VALUE_LONG int64_t
#define FG_SDK_VALUE_INTEGER int64_t
#define FG_SDK_VALUE_DOUBLE double
#define FG_SDK_VALUE_BOOLEAN bool
#define FG_SDK_VALUE_TIME ::fg::cloudsdk::protocol::TimePoint
#define FG_SDK_VALUE_LIST_STRING std::vector<std::string>
#define FG_SDK_VALUE_MAP_STRING std::map<std::string, std::string>
#define FG_SDK_VALUE_REC(R) std::shared_ptr<struct R>
#define FG_SDK_VALUE_LIST(R) std::vector<std::optional<struct R>>
#define FG_SDK_VALUE_LIST_LIST(R) std::vector<std::vector<std::optional<struct R>>>
#define FG_SDK_VALUE_READABLE_STREAM ::fg::cloudsdk::protocol::ReadableStream
#define FG_SDK_VALUE_SEEKABLE_STREAM ::fg::cloudsdk::protocol::SeekableStream

#define FG_SDK_MEMBER_STRING std::optional<FG_SDK_VALUE_STRING>
#define FG_SDK_MEMBER_LONG std::optional<FG_SDK_VALUE_LONG>
#define FG_SDK_MEMBER_INTEGER std::optional<FG_SDK_VALUE_INTEGER>
#define FG_SDK_MEMBER_DOUBLE std::optional<FG_SDK_VALUE_DOUBLE>
#define FG_SDK_MEMBER_BOOLEAN std::optional<FG_SDK_VALUE_BOOLEAN>
#define FG_SDK_MEMBER_TIME std::optional<FG_SDK_VALUE_TIME>
#define FG_SDK_MEMBER_LIST_STRING std::optional<FG_SDK_VALUE_LIST_STRING>
#define FG_SDK_MEMBER_MAP_STRING std::optional<FG_SDK_VALUE_MAP_STRING>
#define FG_SDK_MEMBER_REC(R) FG_SDK_VALUE_REC(R)
#define FG_SDK_MEMBER_LIST(R) std::optional<FG_SDK_VALUE_LIST(R)>
#define FG_SDK_MEMBER_LIST_LIST(R) std::optional<FG_SDK_VALUE_LIST_LIST(R)>
#define FG_SDK_MEMBER_READABLE_STREAM FG_SDK_VALUE_READABLE_STREAM
#define FG_SDK_MEMBER_SEEKABLE_STREAM FG_SDK_VALUE_SEEKABLE_STREAM

// The descriptor of the record a field's kind nests, for the field's descriptor line.
#define FG_SDK_NESTED_STRING nullptr
#define FG_SDK_NESTED_LONG nullptr
#define FG_SDK_NESTED_INTEGER nullptr
#define FG_SDK_NESTED_DOUBLE nullptr
#define FG_SDK_NESTED_BOOLEAN nullptr
#define FG_SDK_NESTED_TIME nullptr
#define FG_SDK_NESTED_LIST_STRING nullptr
#define FG_SDK_NESTED_MAP_STRING nullptr
#define FG_SDK_NESTED_REC(R) &k##R##Shape
#define FG_SDK_NESTED_LIST(R) &k##R##Shape
#define FG_SDK_NESTED_LIST_LIST(R) &k##R##Shape
#define FG_SDK_NESTED_READABLE_STREAM nullptr
#define FG_SDK_NESTED_SEEKABLE_STREAM nullptr

// Where a field travels (the descriptor's location).
#define FG_SDK_WHERE_BODY ""
#define FG_SDK_WHERE_HEADER "header"
#define FG_SDK_WHERE_QUERY "querystring"
#define FG_SDK_WHERE_PAYLOAD ""
#define FG_SDK_PAYLOAD_BODY false
#define FG_SDK_PAYLOAD_HEADER false
#define FG_SDK_PAYLOAD_QUERY false
#define FG_SDK_PAYLOAD_PAYLOAD true

// Which roles answer Validate.
#define FG_SDK_VALIDATES_INPUT true
#define FG_SDK_VALIDATES_NESTED_VALIDATED true
#define FG_SDK_VALIDATES_INPUT_UNCHECKED false
#define FG_SDK_VALIDATES_OUTPUT false
#define FG_SDK_VALIDATES_NESTED false
#define FG_SDK_VALIDATE_DECL_INPUT ::fg::Status Validate() const;
#define FG_SDK_VALIDATE_DECL_NESTED_VALIDATED ::fg::Status Validate() const;
#define FG_SDK_VALIDATE_DECL_INPUT_UNCHECKED
#define FG_SDK_VALIDATE_DECL_OUTPUT
#define FG_SDK_VALIDATE_DECL_NESTED
#define FG_SDK_VALIDATE_DEF_INPUT(Name) \
  ::fg::Status Name::Validate() const { return ::fg::cloudsdk::protocol::Validate(Shape(), this); }
#define FG_SDK_VALIDATE_DEF_NESTED_VALIDATED(Name) FG_SDK_VALIDATE_DEF_INPUT(Name)
#define FG_SDK_VALIDATE_DEF_INPUT_UNCHECKED(Name)
#define FG_SDK_VALIDATE_DEF_OUTPUT(Name)
#define FG_SDK_VALIDATE_DEF_NESTED(Name)

// A shape's struct: opened by its shape line, one member and setter a field line, closed by
// its end line. FG_SDK_SHAPE_MEMBERS is what a service adds to every shape (empty by default).
#define FG_SDK_STRUCT_OPEN(Name, Role)                          \
  struct Name {                                                 \
    using Self = Name;                                          \
    static const ::fg::cloudsdk::protocol::ShapeInfo& Shape();  \
    std::string String() const;                                 \
    FG_SDK_SHAPE_MEMBERS                                        \
    FG_SDK_VALIDATE_DECL_##Role
#define FG_SDK_STRUCT_MEMBER(S, F, K, WHERE, KEY, REQ, MIN, SENS) \
  FG_SDK_MEMBER_##K F;                                            \
  Self& Set##F(FG_SDK_VALUE_##K v) {                              \
    F = std::move(v);                                             \
    return *this;                                                 \
  }
#define FG_SDK_STRUCT_CLOSE(Name) \
  }                               \
  ;
